// The built service against update mirrors and brokers that misbehave: listings and packages
// that never end, a zip bomb, a mirror that trickles, a full disk, a resolver that never
// answers, and MQTT topics that a broker refuses.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "e2e/UpdateServiceOptions.h"
#include "e2e/WholeServiceHelpers.h"
#include "foundation/JsonText.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "support/SilentResolver.h"
#include "support/TestFolder.h"
#include "support/UpdateServer.h"
#include "support/WebSocketTestClient.h"

namespace tavrix::hostile_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::ServiceProcess;
using test::WebSocketTestClient;
using test::WsMessage;

const std::string listPath = "/downloads/tavrix/update.json";
const std::string criticalPath = "/downloads/tavrix/criticalVersions.txt";
const std::string updaterBody = "#!/bin/sh\necho updater ran\n";

Json ask(int port, const Json& request, std::chrono::milliseconds t = 20s) { return e2e::answerOrNone(port, request, t); }

long statusKiB(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

// What the service may grow by at its peak while a mirror misbehaves, in KiB.
constexpr long peakAllowance = 128 * 1024;

// The mirror, the service's per-user folder (its update folder inside) and a fake sudo.
struct Rig {
    test::UpdateServer server;
    test::TestFolder dataHome;
    test::TestFolder bin;
    int wsPort = test::freeTcpPort();

    Rig() {
        test::writeScript(bin / "sudo", "printf '%s\\n' \"$*\" >> \"" + (bin / "sudo.args").string() + "\"\n");
    }
    fs::path updateFolder() const { return dataHome / "Tavrix" / "update"; }

    // Lists `package` (served at `path` unless empty) with the updater's hash and, when
    // given, an announced size.
    void publish(const std::string& path, const std::string& package, std::optional<std::uint64_t> size = {}) {
        if (!package.empty()) server.serve(path, package);
        Json entry{{"url", server.url(path)}, {"updaterHash", test::sha256Hex(updaterBody)}};
        if (size) entry["size"] = *size;
        Json list{{"version", "3.0"}, {"platforms", {{"HB642", entry}, {"linux", {{"x64", entry}, {"arm64", entry}}}}}};
        server.serve(listPath, toJsonText(list));
        server.serve(criticalPath, "");
    }

    ServiceProcess::Options options(const std::string& baseUrl = "") const {
        return e2e::updateServiceOptions(server, dataHome.path(), bin.path(), wsPort, baseUrl);
    }

    // Starts a download and waits for its end as a subscribed client sees it.
    std::string download(ServiceProcess& service, std::chrono::seconds within = 30s) {
        WebSocketTestClient ws;
        EXPECT_TRUE(ws.connect(wsPort)) << ws.error();
        ws.sendText(R"({"Requests": [], "Channel": "u"})");
        ws.receive(10s);
        EXPECT_EQ(ask(service.tcpPort(), {{"Request", "downloadUpdate"}})["Response"]["status"], "downloading");
        EXPECT_EQ(ws.receive(10s).data, R"({"Request": "downloadUpdate", "Response": {"status": "downloading"}})");
        WsMessage end = ws.receive(within);
        if (end.kind != WsMessage::Kind::TEXT) return "no end";
        return parseJson(end.data)["Response"]["status"].get<std::string>();
    }

    // Nothing installable: no updater, and "installUpdate" refuses without starting one.
    void expectNothingInstallable(ServiceProcess& service) {
        EXPECT_FALSE(fs::exists(updateFolder() / "updater"));
        // Every start of the updater is logged, with its command, before it is made.
        const std::string starting = "['" + (updateFolder() / "updater").string() + "'";
        const std::size_t started = e2e::occurrences(service.log(), starting);
        Json answer = ask(service.tcpPort(), {{"Request", "installUpdate"}});
        EXPECT_EQ(answer["Status"], "error") << toJsonText(answer);
        // The request is answered once its updater, if any, has been started.
        EXPECT_EQ(e2e::occurrences(service.log(), starting), started) << e2e::logTail(service);
        EXPECT_FALSE(fs::exists(bin / "sudo.args"));
        EXPECT_EQ(ask(service.tcpPort(), {{"Request", "checkUpdate"}})["Response"]["downloaded"], false);
    }
};

TEST(HostileMirrorE2E, ListsAndAPackageThatNeverEndAreCutAndTheServiceStaysSmall) {
    Rig rig;
    rig.publish("/packages/endless.zip", "", 1 << 20);
    rig.server.endless("/packages/endless.zip");
    // The start-up check reads the critical list, which never ends.
    rig.server.endless(criticalPath);
    ServiceProcess service(TAVRIX_EXECUTABLE, rig.options());
    const auto started = std::chrono::steady_clock::now();
    service.start();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    const long ready = statusKiB(service.pid(), "VmRSS:");
    Json check = ask(service.tcpPort(), {{"Request", "checkUpdate"}});
    EXPECT_EQ(check["Response"]["available"], true) << toJsonText(check);
    EXPECT_EQ(check["Response"]["critical"], false);

    // A package announced at 1 MiB that goes on for good ends there; so does a list that
    // never ends.
    EXPECT_EQ(rig.download(service), "failed");
    EXPECT_NE(service.log().find("the package is larger than 1048576 bytes"), std::string::npos);
    rig.server.endless(listPath);
    EXPECT_EQ(rig.download(service), "failed");
    EXPECT_NE(service.log().find("the answer is larger than"), std::string::npos);
    rig.expectNothingInstallable(service);
    EXPECT_TRUE(fs::is_empty(rig.updateFolder()));
    // Each fetch holds a few MiB at most (the sanitizers keep what is freed for a while);
    // unbounded, one list took hundreds of MiB.
    EXPECT_LT(statusKiB(service.pid(), "VmHWM:") - ready, peakAllowance) << "KiB above the ready service at the peak";
}

TEST(HostileMirrorE2E, APackageLargerThanAnnouncedAndAZipBombAreRefusedAndNothingIsKept) {
    Rig rig;
    const std::string good = test::makeZip({{"updater", updaterBody}});
    rig.publish("/packages/p.zip", good, good.size() - 1);
    ServiceProcess service(TAVRIX_EXECUTABLE, rig.options());
    service.start();
    const long ready = statusKiB(service.pid(), "VmRSS:");
    EXPECT_EQ(rig.download(service), "failed");
    EXPECT_TRUE(fs::is_empty(rig.updateFolder()));

    // 600 MiB of zeros in an archive of under a MiB: refused before a byte of it is written.
    const std::string bomb = test::makeZip({{"updater", updaterBody}, {"lib/big.bin", "", false, std::uint64_t(600) << 20}});
    ASSERT_LT(bomb.size(), 1u << 20);
    rig.publish("/packages/bomb.zip", bomb);
    EXPECT_EQ(rig.download(service), "failed");
    EXPECT_NE(service.log().find("Update package refused: unpacks to more than"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(rig.updateFolder()));
    rig.expectNothingInstallable(service);
    EXPECT_LT(statusKiB(service.pid(), "VmHWM:") - ready, peakAllowance) << "KiB above the ready service at the peak";

    // The same package announced at its size is taken.
    rig.publish("/packages/p.zip", good, good.size());
    EXPECT_EQ(rig.download(service), "downloaded");
}

TEST(HostileMirrorE2E, ATricklingMirrorIsDroppedAndAGoodPackageIsFetchedAfterIt) {
    Rig rig;
    rig.publish("/packages/slow.zip", "");
    rig.server.trickle("/packages/slow.zip", 2);
    ServiceProcess service(TAVRIX_EXECUTABLE, rig.options());
    service.start();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.download(service, 40s), "failed");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_TRUE(fs::is_empty(rig.updateFolder()));

    rig.publish("/packages/good.zip", test::makeZip({{"updater", updaterBody}}));
    EXPECT_EQ(rig.download(service), "downloaded");
    EXPECT_EQ(test::readFile(rig.updateFolder() / "updater"), updaterBody);
}

// A file system of `size` bytes at `folder`, seen by this test and what it starts only.
void smallFileSystem(const fs::path& folder, const std::string& size) {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "a mount namespace of the test's own";
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()), 0);
}

TEST(HostileMirrorE2E, AFullDiskLeavesNothingInstallable) {
    Rig rig;
    smallFileSystem(rig.dataHome.path(), "4m");
    if (testing::Test::HasFatalFailure()) return;
    // 8 MiB of payload in a small package: the disk fills while it is unpacked.
    rig.publish("/packages/p.zip", test::makeZip({{"updater", updaterBody}, {"payload.bin", "", false, 8 << 20}}));
    ServiceProcess service(TAVRIX_EXECUTABLE, rig.options());
    service.start();
    EXPECT_EQ(rig.download(service), "failed");
    EXPECT_NE(service.log().find("cannot write"), std::string::npos);
    rig.expectNothingInstallable(service);
    EXPECT_TRUE(fs::is_empty(rig.updateFolder()));
    ::umount2(rig.dataHome.path().c_str(), MNT_DETACH);
}

TEST(HostileMirrorE2E, WithAResolverThatNeverAnswersNoClientWaits) {
    Rig rig;
    rig.publish("/packages/p.zip", test::makeZip({{"updater", updaterBody}}));
    test::SilentResolver resolver;
    test::TestFolder etc;
    fs::create_directories(etc / "upper");
    test::writeFile(etc / "upper" / "resolv.conf", "nameserver 127.0.0.1\n");
    test::writeFile(etc / "upper" / "hosts", "127.0.0.1 localhost\n");
    ServiceProcess service(TAVRIX_EXECUTABLE, rig.options("https://updates.tavrix.test/downloads/tavrix"));
    service.privateSystemFolders(etc.path().string(), {});
    service.start(60s);
    EXPECT_NE(service.log().find("You have the latest app version"), std::string::npos);

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        WebSocketTestClient::Options keep;
        keep.keepUpdateCheck = true;
        WebSocketTestClient client;
        const auto connected = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.connect(rig.wsPort, keep)) << client.error();
        WsMessage first = client.receive(10s);
        EXPECT_LT(std::chrono::steady_clock::now() - connected, 1s);
        EXPECT_EQ(parseJson(first.data)["Request"], "checkUpdate") << first.data;

        const auto asked = std::chrono::steady_clock::now();
        Json check = ask(service.tcpPort(), {{"Request", "checkUpdate"}});
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
        EXPECT_EQ(check, (Json{{"Request", "checkUpdate"},
                               {"Status", "ok"},
                               {"Response", {{"available", false}, {"downloaded", false}}}}));
    }
}

// A mosquitto that takes anyone, on a free port.
class Broker {
public:
    Broker() {
        const passwd* me = getpwuid(geteuid());
        test::writeFile(folder_ / "mosquitto.conf", std::string("user ") + (me ? me->pw_name : "root") +
                                                         "\nallow_anonymous true\npersistence false\nlistener " +
                                                         std::to_string(port) + " 127.0.0.1\n");
        process = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"mosquitto", "-v", "-c", (folder_ / "mosquitto.conf").string()});
        auto sub = [&] {
            return std::make_unique<test::ChildProcess>(std::vector<std::string>{
                "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", "#", "-v"});
        };
        if (!eventually([&] { return process->errors().find("running") != std::string::npos; }, 10s))
            throw std::runtime_error("mosquitto did not start: " + process->errors());
        subscriber = sub();
        if (!eventually([&] { return process->errors().find("New client connected") != std::string::npos; }, 10s))
            throw std::runtime_error("the subscriber did not connect");
    }
    std::size_t messagesOn(const std::string& topic) const {
        return e2e::occurrences(subscriber->output(), "\n" + topic + " ") +
               (subscriber->output().rfind(topic + " ", 0) == 0 ? 1 : 0);
    }

    test::TestFolder folder_;
    int port = test::freeTcpPort();
    std::unique_ptr<test::ChildProcess> process;
    std::unique_ptr<test::ChildProcess> subscriber;
};

std::string levels(int n) {
    std::string t = "deep";
    for (int i = 1; i < n; ++i) t += "/l";
    return t;
}

TEST(HostileMirrorE2E, TopicsABrokerRefusesAreNotStoredAndAStoredOneTakesNoOtherDown) {
    Broker broker;
    ServiceProcess::Options options;
    options.settings = Json{{"echo", false}, {"mqtt", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", broker.port}}}};
    ServiceProcess service(TAVRIX_EXECUTABLE, options);
    service.start();
    ASSERT_TRUE(eventually([&] { return service.log().find("Connected successfully") != std::string::npos; }, 10s));
    const std::string storeBefore = test::readFile(service.folder() / "mqttConfig.json");
    const Json every500ms = Json::parse(R"({"Requests": [{"Request": "getVersion", "Interval": 500}]})");
    for (const std::string& topic : {std::string("a\xEF\xBF\xBF"), std::string("a\xC2\x85"), std::string("a\xEF\xB7\x90"),
                                     std::string(70000, 't'), levels(300)}) {
        SCOPED_TRACE(topic.substr(0, 12));
        Json params = every500ms;
        params["Topic"] = topic;
        Json answer = ask(service.tcpPort(), {{"Request", "addMqttTopic"}, {"Params", params}});
        EXPECT_EQ(answer["Status"], "error");
        EXPECT_EQ(answer["StatusMessage"], "Invalid MQTT topic");
    }
    EXPECT_EQ(ask(service.tcpPort(), {{"Request", "getMqttTopicList"}})["Response"], Json::array());
    EXPECT_EQ(test::readFile(service.folder() / "mqttConfig.json"), storeBefore);
    ASSERT_EQ(service.stop(), 0);

    // A store from before the check: a topic the broker drops us for beside a good one.
    Json store = storeBefore.empty() ? Json{{"version", "1.0.0"}} : parseJson(storeBefore);
    store[levels(300)] = every500ms;
    store["good"] = every500ms;
    test::writeFile(service.folder() / "mqttConfig.json", toJsonText(store));
    const std::size_t connectsBefore = e2e::occurrences(service.log(), "Connected successfully");
    service.start();
    ASSERT_TRUE(eventually([&] { return broker.messagesOn("good") >= 1; }, 10s)) << broker.subscriber->output();
    const std::size_t first = broker.messagesOn("good");
    // Ten more rounds of 500 ms on the one connection: the dropped topic costs no reconnect.
    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return broker.messagesOn("good") >= first + 10; }, 30s))
        << broker.subscriber->output();
    // Ten rounds take 5 s; one may fall on either edge of the window.
    EXPECT_LE(std::chrono::steady_clock::now() - since, 5500ms) << broker.subscriber->output();
    const std::string log = service.log();
    EXPECT_EQ(e2e::occurrences(log, "Could not restore MQTT topic " + levels(300)), 1u);
    EXPECT_EQ(e2e::occurrences(log, "Connected successfully") - connectsBefore, 1u) << "no reconnect";
    EXPECT_EQ(e2e::occurrences(log, "Error periodic channel loop"), 0u);
}

}  // namespace
}  // namespace tavrix::hostile_e2e
