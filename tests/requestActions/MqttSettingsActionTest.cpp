// The broker checks and "setMqttConfig" over a settings store and data files of their own:
// what is refused, what is written (and with which permissions), which event follows.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "UserInterface/requests/InterpretInterface.h"
#include "UserInterface/requests/Request.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/EventManager.h"
#include "requestActions/BrokerHostCheck.h"
#include "requestActions/getMqttTopicList.h"
#include "requestActions/setMqttConfig.h"
#include "support/LogCapture.h"
#include "support/TestFolder.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;

// isBlockedIp judges literal addresses and nothing else. A text that is no address is not blocked
// here, and hostRefusal, checked further down, is the one that deals with names.
TEST(BrokerHostCheck, RefusesThisMachineAndReservedAddressesInEveryForm) {
    for (const std::string ip : {"127.0.0.1", "127.1.2.3", "0.0.0.0", "0.1.2.3", "169.254.10.20", "192.168.5.1", "::",
                                 "::1", "fe80::1", "febf::1", "fe80::1%lo", "::ffff:127.0.0.1", "::ffff:169.254.1.1",
                                 "::ffff:192.168.5.1"}) {
        SCOPED_TRACE(ip);
        EXPECT_TRUE(brokerCheck::isBlockedIp(ip));
    }
    for (const std::string ip : {"192.168.5.2", "10.0.0.7", "172.16.0.1", "8.8.8.8", "fec0::1", "2001:db8::1",
                                 "127.0.0.01", "localhost", "not an address"}) {
        SCOPED_TRACE(ip);
        EXPECT_FALSE(brokerCheck::isBlockedIp(ip));
    }
    // One byte is held back from gethostname, so the zero-filled buffer stays terminated even if
    // the name is cut off.
    char own[256] = {};
    ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
    const std::string reserved = brokerCheck::reservedHost;
    // Blanks around the host, upper case and a final dot make no difference, a name below
    // localhost counts as localhost, and so does the machine's own name.
    for (const Json& host : {Json("localhost"), Json(" LocalHost. "), Json("db.localhost"), Json(own), Json(" 127.0.0.1 ")}) {
        SCOPED_TRACE(toJsonText(host));
        EXPECT_EQ(brokerCheck::hostRefusal(host), reserved);
    }
    // Blank text, false and 0 count as no host given. Other values that are not text, such as 12
    // or a list, get a refusal of their own.
    EXPECT_EQ(brokerCheck::hostRefusal(Json("   ")), std::string(brokerCheck::emptyHost));
    EXPECT_EQ(brokerCheck::hostRefusal(Json(false)), std::string(brokerCheck::emptyHost));
    EXPECT_EQ(brokerCheck::hostRefusal(Json(0)), std::string(brokerCheck::emptyHost));
    EXPECT_EQ(brokerCheck::hostRefusal(Json(12)), std::string(brokerCheck::hostNotText));
    EXPECT_EQ(brokerCheck::hostRefusal(Json::array({1})), std::string(brokerCheck::hostNotText));
    // nullopt means that there is nothing to refuse.
    EXPECT_EQ(brokerCheck::hostRefusal(Json("10.0.0.7")), std::nullopt);
    EXPECT_EQ(brokerCheck::hostRefusal(Json("broker.invalid")), std::nullopt) << "an unknown name passes";
}

TEST(BrokerHostCheck, ReadsPortsAsWholeNumbersFromOneTo65535) {
    // A fraction is accepted in a number, 1883.7, but not in a text, as "1883.0" below shows. Text
    // may have blanks around it and a plus sign. true passes and false does not, as 1 and 0 would,
    // and null is not refused.
    for (const Json& ok : {Json(1), Json(65535), Json(1883.7), Json("1883"), Json(" 1883 "), Json("+1883"), Json(true),
                          Json(nullptr)}) {
        SCOPED_TRACE(toJsonText(ok));
        EXPECT_EQ(brokerCheck::portRefusal(ok), std::nullopt);
    }
    // 0 and 65536 lie just outside the range. The last two values are far too large for an integer
    // and must be refused, not wrapped round to some valid port.
    for (const Json& bad : {Json(0), Json(65536), Json(-1), Json(false), Json("abc"), Json("1883.0"), Json("0x75B"),
                           Json(""), Json::array(), Json::object(), Json(1e300), Json("99999999999999999999")}) {
        SCOPED_TRACE(toJsonText(bad));
        EXPECT_EQ(brokerCheck::portRefusal(bad), std::string(brokerCheck::badPort));
    }
}

// Runs the real action on a Config and four data files inside a temporary folder and records the
// MQTT events it causes. send() carries one request through the interpreter, after which a test
// looks at the answer, the files and `events`.
struct MqttSettingsRig {
    // Members are built in the order they are declared below, not in the order of this list. The
    // settings need `home` and `files`, and the action needs the bus, the settings and the data
    // file paths, so moving a declaration can hand over something not yet built.
    MqttSettingsRig()
        : files{home.dir / "config.json", home.dir / "websocketConfig.json", home.dir / "mqttConfig.json"},
          settings(std::make_unique<Config>(files, makeDefaultConfig(home.dir.path()), home.log)),
          dataFiles{home.dir / "mqttp", home.dir / "mqttca_cert", home.dir / "mqttcertfile", home.dir / "mqttkeyfile"},
          action(std::make_shared<setMqttConfigAction>(bus, *settings, dataFiles)),
          interpreter([a = action] { return InterpretInterface::ActionList{a}; }) {
        // Only these two events are recorded, by name and in order of arrival. The callbacks hold
        // `this`, so the rig has to stay where it was built.
        for (EventName e : {EventName::MQTT_RESTART, EventName::MQTT_STOP})
            bus->registerCallback(e, [this, e](const Json&) { events.emplace_back(eventMemberName(e)); });
    }
    Json send(const Json& params) {
        Request request(Json{{"Request", "setMqttConfig"}, {"Params", params}}, "127.0.0.1");
        interpreter.interpret_Request(request);
        return request.get_response();
    }
    test::TestLog home;
    Config::Files files;
    std::unique_ptr<Config> settings;
    setMqttConfigAction::Files dataFiles;
    // Stands before the bus, which is constructed with it, and so is also destroyed after it.
    std::ostringstream busReport;
    std::shared_ptr<EventManager> bus = std::make_shared<EventManager>(busReport);
    std::shared_ptr<setMqttConfigAction> action;
    InterpretInterface interpreter;
    std::vector<std::string> events;
};

// A bad value must stop the request before any good value beside it is saved. In the fourth case
// the password and the certificate "aGk=" ("hi") are in order, yet the broken keyFile keeps both
// from being written.
TEST(SetMqttConfig, ChecksEverythingBeforeWritingAnything) {
    const std::vector<std::pair<Json, std::string>> refusals{
        {{{"host", "localhost"}, {"password", "p"}}, brokerCheck::reservedHost},
        {{{"host", "10.0.0.7"}, {"port", 0}, {"password", "p"}}, brokerCheck::badPort},
        {{{"password", 12}}, "Invalid MQTT broker password: password must be a text"},
        {{{"password", "p"}, {"caCert", "aGk="}, {"keyFile", "not base64!"}},
         "Invalid MQTT TLS file: keyFile is not valid Base64"},
        {{{"password", "p"}, {"certFile", "aGk=\u00e9"}}, "Invalid MQTT TLS file: certFile is not valid Base64"},
        {{{"host", 5}}, brokerCheck::hostNotText},
    };
    for (const auto& [params, text] : refusals) {
        SCOPED_TRACE(toJsonText(params));
        // A new rig for every case, so a file found below can come from no other request.
        MqttSettingsRig rig;
        Json answer = rig.send(params);
        EXPECT_EQ(answer["StatusMessage"], text);
        for (const auto& f : {rig.dataFiles.password, rig.dataFiles.caCert, rig.dataFiles.certFile, rig.dataFiles.keyFile})
            EXPECT_FALSE(fs::exists(f)) << f;
        // The settings file has not been created either, which shows that a host or port was not
        // stored on the way.
        EXPECT_FALSE(fs::exists(rig.files.config));
        EXPECT_TRUE(rig.events.empty());
    }
}

TEST(SetMqttConfig, WritesSecretsPrivatelyStoresValuesAsGivenAndAnnounces) {
    MqttSettingsRig rig;
    // Only a password: the file changes, nothing else, no event.
    EXPECT_EQ(rig.send({{"password", "pw1"}})["Status"], "ok");
    EXPECT_EQ(test::readFile(rig.dataFiles.password), "pw1");
    // The mask leaves just the permission bits, which must be read and write for the owner and
    // nothing for group or others.
    EXPECT_EQ(fs::status(rig.dataFiles.password).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(rig.files.config));
    EXPECT_TRUE(rig.events.empty());

    // The line break inside the Base64 text is skipped: "a2V5" gives "key" and "ZGF0YQ==" gives
    // "data". An empty caCert is valid and produces an empty file.
    Json answer = rig.send({{"host", " 10.0.0.7 "}, {"port", "1883"}, {"keyFile", "a2V5\nZGF0YQ=="}, {"caCert", ""}});
    EXPECT_EQ(answer["Status"], "ok") << toJsonText(answer);
    Json mqtt = rig.settings->getAll()["app"]["mqtt"];
    // The blanks and the port's text form were accepted by the checks but are not tidied up on
    // storing: the values stay as the client sent them.
    EXPECT_EQ(mqtt["host"], " 10.0.0.7 ");
    EXPECT_EQ(mqtt["port"], "1883");
    EXPECT_EQ(test::readFile(rig.dataFiles.keyFile), "keydata");
    EXPECT_EQ(fs::status(rig.dataFiles.keyFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(test::readFile(rig.dataFiles.caCert), "");
    // One event for the whole request, although it changed two settings and two files.
    EXPECT_EQ(rig.events, (std::vector<std::string>{"MQTT_RESTART"}));
    // Read back from disk, to show that the change was saved and not just held in memory.
    EXPECT_EQ(parseJson(test::readFile(rig.files.config))["app"]["mqtt"]["host"], " 10.0.0.7 ");

    rig.send({{"enabled", false}});
    EXPECT_EQ(rig.events.back(), "MQTT_STOP");
    // The request does not mention "enabled", so the false stored by the previous one still
    // applies and the broker connection is not restarted.
    rig.send({{"username", "u"}});
    EXPECT_EQ(rig.events.back(), "MQTT_STOP") << "the stored switch decides";
}

TEST(MqttTopicList, ListsStoredTopicsWithTheirNameInStoreOrder) {
    test::TestLog home;
    Config settings({home.dir / "config.json", home.dir / "websocketConfig.json", home.dir / "mqttConfig.json"},
                    makeDefaultConfig(home.dir.path()), home.log);
    auto action = std::make_shared<mqttTopicList>(settings);
    InterpretInterface interpreter([action] { return InterpretInterface::ActionList{action}; });
    // Sends a new request on each call, so the list reflects the settings at that moment.
    auto list = [&] {
        Request request(Json{{"Request", "getMqttTopicList"}}, "127.0.0.1");
        interpreter.interpret_Request(request);
        return request.get_response()["Response"];
    };
    // Without topics the answer is an empty list, not null.
    EXPECT_EQ(list(), Json::array());
    // The name under which a topic is stored replaces a "Topic" inside its value, so "old" comes
    // out as "b". Storing "b" before "a" shows that the list is not sorted, and the empty object
    // of "a" gains nothing but its name.
    settings.setMqtt(Json::parse(R"({"Topic": "old", "Requests": []})"), "b");
    settings.setMqtt(Json::object(), "a");
    EXPECT_EQ(list(), Json::parse(R"([{"Topic": "b", "Requests": []}, {"Topic": "a"}])"));
}

}  // namespace
}  // namespace tavrix
