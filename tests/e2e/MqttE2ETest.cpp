// MQTT on the built service: a real mosquitto on loopback, topics added, listed, deleted and
// restored after a restart, the published payloads, broker restarts, refusals and TLS.
#include <arpa/inet.h>
#include <pwd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/WholeServiceHelpers.h"
#include "foundation/JsonText.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "support/TestCertificates.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::ServiceProcess;
using test::eventually;

bool portOpen(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A mosquitto with one user ("meter"/"secret"), plain on `port`, and TLS on `tlsPort` when
// certificates are given.
class Broker {
public:
    explicit Broker(const test::TestCertificates* certs = nullptr) : certs_(certs) {
        port = test::freeTcpPort();
        if (certs_) tlsPort = test::freeTcpPort();
        test::runProgram({"mosquitto_passwd", "-b", "-c", (folder_ / "passwd").string(), "meter", "secret"});
        // Run as root, mosquitto would switch to its own user and lose our temporary files.
        const passwd* me = getpwuid(geteuid());
        std::string conf = std::string("user ") + (me ? me->pw_name : "root") + "\n" +
                           "per_listener_settings false\nallow_anonymous false\npersistence false\n"
                           "password_file " + (folder_ / "passwd").string() + "\nlistener " + std::to_string(port) + "\n";
        if (certs_) {
            certs_->folder();
            conf += "listener " + std::to_string(tlsPort) + "\ncafile " + certs_->ca().string() + "\ncertfile " +
                    certs_->cert("broker").string() + "\nkeyfile " + certs_->key("broker").string() +
                    "\ntls_version tlsv1.2\n";
        }
        test::writeFile(folder_ / "mosquitto.conf", conf);
        start();
    }
    void start() {
        process = std::make_unique<ChildProcess>(
            std::vector<std::string>{"mosquitto", "-c", (folder_ / "mosquitto.conf").string()});
        if (!eventually([&] { return portOpen(port); }, 10s)) throw std::runtime_error(process->errors());
    }
    void stop() { process->stop(); }

    // A subscriber of every topic; its output lines are "<topic> <payload>".
    std::unique_ptr<ChildProcess> subscribe() {
        auto sub = std::make_unique<ChildProcess>(std::vector<std::string>{
            "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-u", "meter", "-P", "secret", "-t", "#",
            "-v"});
        // Subscribed once it hears a probe of its own (before the first publication counts).
        const bool heard = eventually(
            [&] {
                test::runProgram({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-u", "meter", "-P",
                                  "secret", "-t", "tavrix-test/subscribed", "-m", "probe"});
                return eventually([&] { return sub->output().find("tavrix-test/subscribed probe") != std::string::npos; },
                                  200ms);
            },
            10s, 0ms);
        if (!heard) throw std::runtime_error("the subscriber did not subscribe within 10 s: " + sub->errors());
        return sub;
    }

    int port = 0;
    int tlsPort = 0;
    std::unique_ptr<ChildProcess> process;

private:
    const test::TestCertificates* certs_;
    test::TestFolder folder_;
};

// The messages a subscriber has seen on `topic`, as parsed payloads.
std::vector<Json> messagesOn(const ChildProcess& sub, const std::string& topic) {
    std::vector<Json> out;
    std::string text = sub.output();
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) break;  // a line still being written
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.rfind(topic + " ", 0) == 0) out.push_back(parseJson(line.substr(topic.size() + 1)));
    }
    return out;
}

class MqttService : public ::testing::Test {
protected:
    void startService(Json mqtt, const std::string& password = "secret") {
        ServiceProcess::Options options;
        options.settings = Json{{"echo", true}, {"mqtt", mqtt}};
        service = std::make_unique<ServiceProcess>(TAVRIX_EXECUTABLE, options);
        test::writeFile(service->folder() / "mqttp", password);
        service->start();
    }
    void TearDown() override {
        if (service) {
            EXPECT_EQ(service->stop(), 0);
        }
    }
    Json ask(const Json& request) {
        return e2e::askRequestPort(service->tcpPort(), request, 30s);
    }
    Json plainBroker(const Broker& broker) {
        return Json{{"enabled", true}, {"host", "127.0.0.1"}, {"port", broker.port}, {"username", "meter"}};
    }

    std::unique_ptr<ServiceProcess> service;
};

const Json versionEvery200ms = Json::parse(R"({"Requests": [{"Request": "getVersion", "Interval": 200}]})");

Json withTopic(Json cfg, const std::string& topic) {
    cfg["Topic"] = topic;
    return cfg;
}

TEST_F(MqttService, TopicsArePublishedListedDeletedAndSurviveARestart) {
    Broker broker;
    startService(plainBroker(broker));
    ASSERT_TRUE(eventually([&] { return service->log().find("Connected successfully") != std::string::npos; }, 10s));
    auto sub = broker.subscribe();

    Json added = ask({{"Request", "addMqttTopic"}, {"Params", withTopic(versionEvery200ms, "plant/a")}});
    ASSERT_EQ(added["Status"], "ok") << toJsonText(added);
    EXPECT_TRUE(added.contains("Echo")) << "the request port keeps its echo";
    ASSERT_EQ(ask({{"Request", "addMqttTopic"},
                   {"Params", withTopic(Json::parse(R"({"Requests": [{"Request": "getVersion", "Interval": 300}]})"),
                                        "plant/b")}})["Status"],
              "ok");

    ASSERT_TRUE(eventually([&] { return messagesOn(*sub, "plant/a").size() >= 3 && !messagesOn(*sub, "plant/b").empty(); }, 10s))
        << sub->output();
    for (const Json& m : messagesOn(*sub, "plant/a")) {
        EXPECT_EQ(m["Status"], "ok");
        EXPECT_FALSE(m.contains("Echo")) << toJsonText(m);
        ASSERT_TRUE(m.contains("timestamp"));
        EXPECT_TRUE(std::regex_match(m["timestamp"].get<std::string>(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})")))
            << m["timestamp"];
    }

    Json list = ask({{"Request", "getMqttTopicList"}});
    ASSERT_EQ(list["Status"], "ok");
    EXPECT_EQ(list["Response"], Json::parse(R"([{"Requests": [{"Request": "getVersion", "Interval": 200}], "Topic": "plant/a"},
                                               {"Requests": [{"Request": "getVersion", "Interval": 300}], "Topic": "plant/b"}])"));
    Json stored = parseJson(test::readFile(service->folder() / "mqttConfig.json"));
    EXPECT_FALSE(stored["plant/a"].contains("Topic"));

    // After a restart both topics run again, from the store.
    ASSERT_EQ(service->stop(), 0);
    service->start();
    sub = broker.subscribe();
    ASSERT_TRUE(eventually([&] { return !messagesOn(*sub, "plant/a").empty() && !messagesOn(*sub, "plant/b").empty(); }, 10s))
        << sub->output();

    Json deleted = ask({{"Request", "deleteMqttTopic"}, {"Params", {{"topic", "plant/a"}}}});
    EXPECT_EQ(deleted["Response"]["message"], "The topic has been deleted successfully");
    EXPECT_EQ(ask({{"Request", "deleteMqttTopic"}, {"Params", {{"topic", "plant/a"}}}})["StatusMessage"],
              "Error delete topic");
    std::this_thread::sleep_for(500ms);
    const auto seen = messagesOn(*sub, "plant/a").size();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(messagesOn(*sub, "plant/a").size(), seen) << "a deleted topic publishes no more";
    EXPECT_EQ(ask({{"Request", "getMqttTopicList"}})["Response"].size(), 1u);
    EXPECT_FALSE(parseJson(test::readFile(service->folder() / "mqttConfig.json")).contains("plant/a"));
}

TEST_F(MqttService, ARefusedTopicStartsNothing) {
    Broker broker;
    startService(plainBroker(broker));
    ASSERT_TRUE(eventually([&] { return service->log().find("Connected successfully") != std::string::npos; }, 10s));
    auto sub = broker.subscribe();
    const std::string storeBefore = test::readFile(service->folder() / "mqttConfig.json");

    Json deep = "end";
    for (int i = 0; i < 40; ++i) deep = Json{{"level", deep}};
    struct Case {
        std::string topic;
        Json entry;
        std::string message;
    };
    const std::vector<Case> cases{
        {"deep", {{"Request", "getVersion"}, {"Interval", 200}, {"Params", deep}}, "The settings are too large"},
        {"nosync", {{"Request", "getVersion"}, {"Interval", 200}, {"startSync", 0}}, "\"startSync\" must not be 0"},
        {"badinterval", {{"Request", "getVersion"}, {"Interval", "often"}}, "invalid literal for int() with base 10: 'often'"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        Json params{{"Requests", Json::array({c.entry})}, {"Topic", c.topic}};
        Json answer = ask({{"Request", "addMqttTopic"}, {"Params", params}});
        EXPECT_EQ(answer["Status"], "error") << toJsonText(answer);
        EXPECT_EQ(answer["StatusMessage"], c.message);
    }
    EXPECT_EQ(ask({{"Request", "getMqttTopicList"}})["Response"], Json::array());
    EXPECT_EQ(test::readFile(service->folder() / "mqttConfig.json"), storeBefore);

    // A topic added after the refused ones publishes for a good while; they publish nothing.
    ASSERT_EQ(ask({{"Request", "addMqttTopic"}, {"Params", withTopic(versionEvery200ms, "control")}})["Status"], "ok");
    ASSERT_TRUE(eventually([&] { return messagesOn(*sub, "control").size() >= 15; }, 20s)) << sub->output();
    for (const auto& c : cases) EXPECT_TRUE(messagesOn(*sub, c.topic).empty()) << c.topic << "\n" << sub->output();
    EXPECT_EQ(ask({{"Request", "getMqttTopicList"}})["Response"].size(), 1u);
}

TEST_F(MqttService, RefusesBadTopicsReservedNamesAndForbiddenBrokersWithoutChangingAnything) {
    Broker broker;
    startService(plainBroker(broker));
    struct Case {
        Json topic;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{{"a/#", "Invalid MQTT topic"},
                                           {"a/+/b", "Invalid MQTT topic"},
                                           {"", "Invalid MQTT topic"},
                                           {"line\nbreak", "Invalid MQTT topic"},
                                           {5, "Invalid MQTT topic"},
                                           {"version", "Channel name 'version' is reserved"}}) {
        SCOPED_TRACE(toJsonText(c.topic));
        Json answer = ask({{"Request", "addMqttTopic"}, {"Params", withTopic(versionEvery200ms, "x")}});
        ASSERT_EQ(answer["Status"], "ok");
        ASSERT_EQ(ask({{"Request", "deleteMqttTopic"}, {"Params", {{"topic", "x"}}}})["Status"], "ok");
        Json params = versionEvery200ms;
        params["Topic"] = c.topic;
        answer = ask({{"Request", "addMqttTopic"}, {"Params", params}});
        EXPECT_EQ(answer["StatusMessage"], c.message);
    }
    EXPECT_EQ(ask({{"Request", "getMqttTopicList"}})["Response"], Json::array());

    const std::string settingsBefore = test::readFile(service->folder() / "config.json");
    const std::string reserved = "Invalid MQTT broker host: internal/reserved addresses are not allowed";
    for (const std::string host : {"127.0.0.1", "localhost", "LOCALHOST.", "db.localhost", "::1", "::ffff:127.0.0.1",
                                   "169.254.3.4", "192.168.5.1", "0.0.0.0", "fe80::1", "127.1.2.3"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(ask({{"Request", "setMqttConfig"}, {"Params", {{"host", host}, {"password", "new"}}}})["StatusMessage"],
                  reserved);
        EXPECT_EQ(ask({{"Request", "setConfig"}, {"Params", {{"app", {{"mqtt", {{"host", host}}}}}}}})["StatusMessage"],
                  reserved);
    }
    EXPECT_EQ(ask({{"Request", "setMqttConfig"}, {"Params", {{"port", 70000}}}})["StatusMessage"],
              "Invalid MQTT broker port: must be an integer between 1 and 65535");
    EXPECT_EQ(ask({{"Request", "setMqttConfig"}, {"Params", {{"host", 5}}}})["StatusMessage"],
              "Invalid MQTT broker host: host must be a text");
    EXPECT_EQ(ask({{"Request", "setMqttConfig"}, {"Params", {{"password", 5}}}})["StatusMessage"],
              "Invalid MQTT broker password: password must be a text");
    EXPECT_EQ(ask({{"Request", "setMqttConfig"}, {"Params", {{"password", "new"}, {"keyFile", "abc"}}}})["StatusMessage"],
              "Invalid MQTT TLS file: keyFile is not valid Base64");
    EXPECT_EQ(test::readFile(service->folder() / "config.json"), settingsBefore);
    EXPECT_EQ(ask({{"Request", "setMqttConfig"}, {"Params", {{"caCert", "aGk="}, {"certFile", "aGk="}, {"keyFile", "a"}}}})["StatusMessage"],
              "Invalid MQTT TLS file: keyFile is not valid Base64");
    EXPECT_EQ(test::readFile(service->folder() / "mqttp"), "secret") << "a refusal writes nothing";
    for (const char* file : {"mqttca_cert", "mqttcertfile", "mqttkeyfile"})
        EXPECT_FALSE(std::filesystem::exists(service->folder() / file)) << file;
    EXPECT_EQ(parseJson(test::readFile(service->folder() / "mqttConfig.json")), Json::parse(R"({"version": "1.0.0"})"));
    // An empty host through setConfig switches the broker off and stays allowed.
    EXPECT_EQ(ask({{"Request", "setConfig"}, {"Params", {{"app", {{"mqtt", {{"host", ""}}}}}}}})["Status"], "ok");
}

TEST_F(MqttService, WrongPasswordIsLoggedAndANewPasswordConnectsWithoutLeakingIt) {
    Broker broker;
    startService(plainBroker(broker), "wrong-password-123");
    ASSERT_TRUE(eventually([&] {
        // mosquitto answers a wrong password with "Not authorized".
        return service->log().find("Connection failed with result code Not authorized") != std::string::npos;
    }, 10s)) << service->log();
    Json answer = ask({{"Request", "setMqttConfig"}, {"Params", {{"password", "secret"}, {"enabled", true}}}});
    EXPECT_EQ(answer["Status"], "ok") << toJsonText(answer);
    EXPECT_TRUE(eventually([&] { return service->log().find("Connected successfully") != std::string::npos; }, 10s));
    EXPECT_EQ(service->log().find("wrong-password-123"), std::string::npos);
    EXPECT_EQ(service->log().find("\"secret\""), std::string::npos);
    EXPECT_EQ(std::filesystem::status(service->folder() / "mqttp").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(MqttService, SetMqttConfigMovesThePublisherToTheBrokerItNames) {
    Broker broker;
    // Settings that reach no broker: a port where nothing listens, a user and password it does not know.
    startService(Json{{"enabled", true}, {"host", "127.0.0.1"}, {"port", test::freeTcpPort()}, {"username", "nobody"}},
                 "old-pass-4711");
    ASSERT_EQ(ask({{"Request", "addMqttTopic"}, {"Params", withTopic(versionEvery200ms, "plant/s")}})["Status"], "ok");
    auto sub = broker.subscribe();

    Json answer = ask({{"Request", "setMqttConfig"},
                       {"Params", {{"port", std::to_string(broker.port)}, {"username", "meter"}, {"password", "secret"}}}});
    ASSERT_EQ(answer["Status"], "ok") << toJsonText(answer);
    EXPECT_TRUE(eventually([&] { return !messagesOn(*sub, "plant/s").empty(); }, 10s)) << service->log();

    // Stored as sent (the port as text), read back without the password.
    Json mqtt = ask({{"Request", "getMqttConfig"}})["Response"];
    EXPECT_EQ(mqtt["port"], std::to_string(broker.port));
    EXPECT_EQ(mqtt["username"], "meter");
    EXPECT_FALSE(mqtt.contains("password"));
    EXPECT_EQ(test::readFile(service->folder() / "mqttp"), "secret");
    EXPECT_EQ(test::readFile(service->folder() / "config.json").find("secret"), std::string::npos);
    const std::string log = service->log();
    EXPECT_EQ(log.find("old-pass-4711"), std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos) << "the broker password in the log";
}

TEST_F(MqttService, PublishingResumesAfterTheBrokerRestarts) {
    Broker broker;
    startService(plainBroker(broker));
    ASSERT_EQ(ask({{"Request", "addMqttTopic"}, {"Params", withTopic(versionEvery200ms, "plant/r")}})["Status"], "ok");
    auto sub = broker.subscribe();
    ASSERT_TRUE(eventually([&] { return !messagesOn(*sub, "plant/r").empty(); }, 10s));
    sub.reset();
    broker.stop();
    std::this_thread::sleep_for(1500ms);
    broker.start();
    sub = broker.subscribe();
    EXPECT_TRUE(eventually([&] { return !messagesOn(*sub, "plant/r").empty(); }, 15s)) << service->log();
}

TEST_F(MqttService, ABrokerThatNeverAnswersTimesOutAndTheServiceGoesOn) {
    // A listener that accepts and stays silent.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(fd, 8);
    startService(Json{{"enabled", true}, {"host", "127.0.0.1"}, {"port", ntohs(a.sin_port)}, {"username", "meter"}});
    // The start-up does not wait for it: the time-out comes after "Tavrix is ready!".
    EXPECT_EQ(ask({{"Request", "getVersion"}})["Status"], "ok");
    EXPECT_TRUE(eventually([&] { return service->log().find("MQTT connection timeout — broker did not respond") != std::string::npos; }, 15s));
    ::close(fd);
}

TEST_F(MqttService, TlsBrokerIsReachedOnceItsCaIsGiven) {
    test::TestCertificates certs;
    certs.server("broker", "localhost");
    Broker broker(&certs);
    startService(Json{{"enabled", true}, {"host", "localhost"}, {"port", broker.tlsPort}, {"username", "meter"},
                      {"ssl", true}});
    EXPECT_EQ(service->log().find("Connected successfully"), std::string::npos) << "not without the test CA";
    ASSERT_EQ(ask({{"Request", "addMqttTopic"}, {"Params", withTopic(versionEvery200ms, "secure/a")}})["Status"], "ok");
    Json answer = ask({{"Request", "setMqttConfig"},
                       {"Params", {{"caCert", test::base64(test::readFile(certs.ca()))}, {"ssl", true}}}});
    EXPECT_EQ(answer["Status"], "ok") << toJsonText(answer);
    auto sub = broker.subscribe();
    EXPECT_TRUE(eventually([&] { return !messagesOn(*sub, "secure/a").empty(); }, 10s)) << service->log();
}

}  // namespace
}  // namespace tavrix
