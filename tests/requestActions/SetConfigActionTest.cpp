// "setConfig" over a settings store of its own: what is stored and saved, which events are
// announced in which order, what is refused, and how failures end the request.
#include "requestActions/setConfig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "UserInterface/requests/InterpretInterface.h"
#include "UserInterface/requests/Request.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/EventManager.h"
#include "support/LogCapture.h"
#include "support/TestFolder.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using Events = std::vector<std::string>;

// Compared as a whole string. One case below also expects it appended to another message, so its
// wording and full stop have to match the interpreter's text exactly.
const std::string unhandledFailure = "An unhandled error occurred during execution. Please try again!";

Json j(const std::string& text) { return parseJson(text); }

// {"Request": "setConfig"} followed by the given members.
Json setConfigCommand(const std::string& members) {
    // A braced list holding one pair whose first part is a string becomes a JSON object here, not
    // an array, so members can be added by key below.
    Json command{{"Request", "setConfig"}};
    // The parsed value needs a name of its own: items() refers into it, and a temporary in the
    // loop header could be gone before the first pass.
    const Json given = j(members);
    // Members land beside "Request", not inside "Params", which is why the callers write "Params"
    // and "Reload" out themselves. A member called "Request" would replace the action's name.
    for (const auto& [key, value] : given.items()) command[key] = value;
    return command;
}

// A settings store in a temporary folder, an event bus whose callbacks record each event with
// the "tcpPort" that the store and the saved file hold at that moment, and an interpreter
// whose table holds the action.
struct Rig {
    // The callbacks are registered in the body, after every member exists, because they capture
    // this and use the store, the paths and the vectors. The file name is a parameter so that a
    // case can point the settings file at a place where saving fails.
    explicit Rig(const std::string& configName = "config.json")
        : files{home.dir / configName, home.dir / "websocketConfig.json", home.dir / "mqttConfig.json"},
          settings(std::make_unique<Config>(files, makeDefaultConfig(home.dir.path()), home.log)),
          action(std::make_shared<setConfigAction>(bus, *settings)),
          interpreter([a = action] { return InterpretInterface::ActionList{a}; }) {
        // Registering for the whole enum, not just for the expected events, makes an unwanted
        // announcement show up in the recorded list and fail the comparison.
        for (int i = 0; i < eventNameCount; ++i) {
            const auto event = static_cast<EventName>(i);
            bus->registerCallback(event, [this, event](const Json&) {
                // A settings file that does not exist yet is recorded as null. An event raised
                // before the first save is thus told apart from one raised after it.
                Json saved = fs::is_regular_file(files.config) ? parseJson(test::readFile(files.config)) : Json();
                // The three vectors grow together under one lock, so the same index in each
                // belongs to the same event.
                std::lock_guard lock(seenMutex);
                announced.emplace_back(eventMemberName(event));
                storedPort.push_back(settings->get("tcpPort"));
                savedPort.push_back(saved.is_object() ? saved["app"]["tcpPort"] : Json());
            });
        }
    }

    // Replaces these "app" members whole, as an earlier writer would have left them.
    void store(const std::string& appMembers) {
        const Json members = j(appMembers);
        // Assigning by key replaces a nested object instead of merging it: storing {"mqtt":
        // {"host": "a"}} leaves an mqtt object without "enabled", a state that one of the event
        // rows depends on.
        settings->edit([&](Json& tree) {
            for (const auto& [key, value] : members.items()) tree["app"][key] = value;
        });
    }

    // Runs {"Request": "setConfig", <members>} and returns the completed answer.
    Json send(const std::string& members, std::optional<std::string> caller = "127.0.0.1", bool trusted = false) {
        // The one flag fills both trailing arguments of Request, so a trusted caller is trusted in
        // both respects. The defaults describe a local, untrusted caller, which is allowed to run
        // the action.
        Request request(setConfigCommand(members), std::move(caller), trusted, trusted);
        // The interpreter works on the request in place and the answer is collected from it
        // afterwards. Cases that inspect request.command after the run build their own Request
        // instead of calling send.
        interpreter.interpret_Request(request);
        return request.get_response();
    }

    // Returns a copy taken under the lock, so the caller can compare it without holding the mutex.
    Events events() {
        std::lock_guard lock(seenMutex);
        return announced;
    }

    // Has to stay the first member: the paths are built from its folder and the store logs to its
    // log, and members are constructed in declaration order.
    test::TestLog home;
    Config::Files files;
    // Declared ahead of the action that works on it, so it is built earlier and destroyed later.
    std::unique_ptr<Config> settings;
    // Precedes the bus, which receives this stream in its initializer and writes to it for as long
    // as it lives.
    std::ostringstream busReport;  // failing callbacks are reported here
    // The action is handed this same bus, so what it announces reaches the recording callbacks.
    std::shared_ptr<EventManager> bus = std::make_shared<EventManager>(busReport);
    std::shared_ptr<setConfigAction> action;
    InterpretInterface interpreter;

    // Guards announced, storedPort and savedPort. It also makes the rig impossible to copy, which
    // suits callbacks that hold its address.
    std::mutex seenMutex;
    Events announced;
    std::vector<Json> storedPort;
    std::vector<Json> savedPort;
};

// Names all five members because Rig::store swaps the whole object. With "enabled" left out, mqtt
// would count as on, as the row "mqtt host while enabled is missing" shows.
const char* const mqttOff = R"({"mqtt": {"enabled": false, "username": "", "port": 1883, "host": "", "ssl": false}})";

// A service's switch and port yield one event together. With wsEnabled going to false and wsPort
// to 9001, the result is STOP_WS alone, since a stopped server needs no restart for its port. A
// port changed while its service is off yields nothing. The order follows the action's table, not
// the order of members in the request, and SET_CONFIG comes last.
TEST(SetConfigAction, AnnouncesOneEventPerChangedServiceInTableOrder) {
    struct Case {
        const char* name;
        std::string stored;  // "app" members set before the request
        std::string request;
        Events events;
    };
    // Values are judged by truth: 0 switches wsEnabled off and 1.0 switches it on. The text
    // "false" is not empty and therefore counts as true, both for "default" and for "Reload". That
    // is why {"default": "false"} takes a stored tcpPort of 9000 back to 8000 and announces
    // RESTART_TCP, while {"default": false} merges.
    const std::vector<Case> cases{
        {"nothing in Params", "{}", R"({"Params": {}})", {}},
        {"tcpPort to the value it has", "{}", R"({"Params": {"app": {"tcpPort": 8000}}})", {}},
        {"tcpPort 8000 to 8005", "{}", R"({"Params": {"app": {"tcpPort": 8005}}})", {"RESTART_TCP"}},
        {"wsEnabled off together with a new wsPort", "{}",
         R"({"Params": {"app": {"wsEnabled": false, "wsPort": 9001}}})", {"STOP_WS"}},
        {"wsPort alone while on", "{}", R"({"Params": {"app": {"wsPort": 9001}}})", {"RESTART_WS"}},
        {"wsPort alone while off", R"({"wsEnabled": false})", R"({"Params": {"app": {"wsPort": 9001}}})", {}},
        {"wsEnabled 0 equals false", "{}", R"({"Params": {"app": {"wsEnabled": 0}}})", {"STOP_WS"}},
        {"wsEnabled back on", R"({"wsEnabled": false})", R"({"Params": {"app": {"wsEnabled": true}}})",
         {"RESTART_WS"}},
        {"wsEnabled 1.0 equals true", R"({"wsEnabled": false})", R"({"Params": {"app": {"wsEnabled": 1.0}}})",
         {"RESTART_WS"}},
        {"activeUI off", "{}", R"({"Params": {"app": {"activeUI": false}}})", {"FLASK_STOP"}},
        {"activeUI back on", R"({"activeUI": 0})", R"({"Params": {"app": {"activeUI": true}}})", {"FLASK_START"}},
        {"kelvora off", "{}", R"({"Params": {"app": {"kelvora": false}}})", {"KELVORA_STOP"}},
        {"kelvora back on", R"({"kelvora": false})", R"({"Params": {"app": {"kelvora": true}}})", {"KELVORA_START"}},
        {"deviceTcpServer on together with a new port", R"({"deviceTcpServer": false})",
         R"({"Params": {"app": {"deviceTcpServer": true, "deviceTcpPort": 9888}}})", {"TCP_CONNECTIONS_START"}},
        {"deviceTcpServer off", "{}", R"({"Params": {"app": {"deviceTcpServer": false}}})", {"TCP_CONNECTIONS_STOP"}},
        {"deviceTcpPort alone while on", "{}", R"({"Params": {"app": {"deviceTcpPort": 9888}}})",
         {"TCP_CONNECTIONS_START"}},
        {"deviceTcpPort alone while off", R"({"deviceTcpServer": false})",
         R"({"Params": {"app": {"deviceTcpPort": 9888}}})", {}},
        {"mqtt host while enabled", "{}", R"({"Params": {"app": {"mqtt": {"host": "broker"}}}})", {"MQTT_RESTART"}},
        {"mqtt host while disabled", mqttOff, R"({"Params": {"app": {"mqtt": {"host": "broker"}}}})", {}},
        {"mqtt host while enabled is missing", R"({"mqtt": {"host": "a"}})",
         R"({"Params": {"app": {"mqtt": {"host": "b"}}}})", {"MQTT_RESTART"}},
        {"mqtt enabled off", "{}", R"({"Params": {"app": {"mqtt": {"enabled": false}}}})", {"MQTT_STOP"}},
        {"mqtt enabled 0", "{}", R"({"Params": {"app": {"mqtt": {"enabled": 0}}}})", {"MQTT_STOP"}},
        {"mqtt enabled on", mqttOff, R"({"Params": {"app": {"mqtt": {"enabled": true}}}})", {"MQTT_RESTART"}},
        {"mqtt members as they are", "{}", R"({"Params": {"app": {"mqtt": {"port": 1883}}}})", {}},
        {"disabledExternalLogin", "{}", R"({"Params": {"app": {"disabledExternalLogin": true}}})",
         {"EXTERNAL_TOKEN_REQ_CHANGE"}},
        {"every row, members given in reverse order", "{}",
         R"({"Params": {"app": {"disabledExternalLogin": true, "mqtt": {"enabled": false}, "deviceTcpServer": false,
                                "kelvora": false, "activeUI": false, "wsEnabled": false, "tcpPort": 8005}},
             "Reload": true})",
         {"RESTART_TCP", "STOP_WS", "FLASK_STOP", "KELVORA_STOP", "TCP_CONNECTIONS_STOP", "MQTT_STOP",
          "EXTERNAL_TOKEN_REQ_CHANGE", "SET_CONFIG"}},
        {"ui, echo, autoDownload and unknown members", "{}",
         R"({"Params": {"ui": {"darkMode": true}, "app": {"echo": false, "autoDownload": {"enabled": true},
                                                          "newThing": 1}, "extra": 2}})",
         {}},
        // The other members of "Params" are ignored: tcpPort and kelvora return to their defaults.
        {"reset from changed settings", R"({"tcpPort": 9000, "wsEnabled": false, "kelvora": false,
                                            "deviceTcpPort": 9888, "disabledExternalLogin": true,
                                            "mqtt": {"enabled": false, "username": "", "port": 1883,
                                                     "host": "h", "ssl": false}})",
         R"({"Params": {"default": true, "app": {"tcpPort": 9000, "kelvora": false}}})",
         {"RESTART_TCP", "RESTART_WS", "KELVORA_START", "TCP_CONNECTIONS_START", "MQTT_RESTART",
          "EXTERNAL_TOKEN_REQ_CHANGE"}},
        {"reset asked with the text false", R"({"tcpPort": 9000})", R"({"Params": {"default": "false"}})",
         {"RESTART_TCP"}},
        {"default false merges", "{}", R"({"Params": {"default": false, "app": {"tcpPort": 8005}}})",
         {"RESTART_TCP"}},
        {"Reload without changes", "{}", R"({"Params": {}, "Reload": true})", {"SET_CONFIG"}},
        {"Reload the text false", "{}", R"({"Params": {}, "Reload": "false"})", {"SET_CONFIG"}},
        {"Reload 0", "{}", R"({"Params": {}, "Reload": 0})", {}},
        {"Reload inside Params", "{}", R"({"Params": {"Reload": true}})", {}},
        {"Reload after a reset to unchanged defaults", "{}", R"({"Params": {"default": 1}, "Reload": true})",
         {"SET_CONFIG"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each row gives it the default settings and empty event lists, so rows can
        // be added or reordered freely.
        Rig rig;
        // Goes straight to the store and past the action, so preparing the old state announces
        // nothing that could end up in the expected list.
        rig.store(c.stored);
        Json answer = rig.send(c.request);
        EXPECT_EQ(answer["Status"], "ok") << toJsonText(answer);
        EXPECT_EQ(rig.events(), c.events);
        // An exception inside a recording callback, for instance from an unreadable settings file,
        // is reported to this stream by the bus and does not reach the test. The check brings it
        // to light.
        EXPECT_EQ(rig.busReport.str(), "");
    }
}

TEST(SetConfigAction, StoresTheMergedTreeAndKeepsItAcrossRestarts) {
    Rig rig;
    const Json defaults = makeDefaultConfig(rig.home.dir.path());
    // Constructing the store writes no file, so the one compared next can only come from the
    // request.
    ASSERT_FALSE(fs::exists(rig.files.config));

    // An empty change still writes the file.
    rig.send(R"({"Params": {}})");
    EXPECT_EQ(test::readFile(rig.files.config), toJsonFileText(defaults));

    // "Reload" and "default" appear here inside "Params". There "Reload" is plain data to be
    // stored, and "default": false asks for a merge and is stored as well.
    rig.send(R"({"Params": {"app": {"wsEnabled": 0, "mqtt": {"host": "broker"}, "newThing": {"a": 1}},
                            "ui": {"darkMode": true}, "extra": [1], "Reload": true, "default": false}})");
    Json tree = rig.settings->getAll();
    // Compared as text because JSON numbers compare by value: 0 and 0.0 would be equal as Json but
    // differ in their written form.
    EXPECT_EQ(toJsonText(tree["app"]["wsEnabled"]), "0") << "stored as given, not as a truth value";
    // mqtt is merged member by member: the request names only the host, and the other four keep
    // their values. The ui object checked below is replaced whole instead.
    EXPECT_EQ(tree["app"]["mqtt"],
              j(R"({"enabled": true, "username": "", "port": 1883, "host": "broker", "ssl": false})"));
    EXPECT_EQ(tree["app"]["newThing"], j(R"({"a": 1})"));
    EXPECT_EQ(tree["ui"], j(R"({"darkMode": true})")) << "the old ui members are gone";
    EXPECT_EQ(tree["extra"], j("[1]"));
    EXPECT_EQ(tree["Reload"], true);
    EXPECT_EQ(tree["default"], false);
    EXPECT_EQ(test::readFile(rig.files.config), toJsonFileText(tree));

    // A null ui keeps the stored one.
    rig.send(R"({"Params": {"ui": null, "app": {"tcpPort": 8005}}})");
    EXPECT_EQ(rig.settings->getAll()["ui"], j(R"({"darkMode": true})"));

    // The next start lays the saved tree over the defaults: what was stored is still there,
    // unknown members included.
    Config restarted(rig.files, defaults, rig.home.log);
    // The values are compared as text where their number form matters, so a wsEnabled of 0 has to
    // come back from the file as 0.
    Json again = restarted.getAll();
    for (const char* key : {"tcpPort", "wsEnabled", "mqtt", "newThing"})
        EXPECT_EQ(toJsonText(again["app"][key]), toJsonText(rig.settings->get(key))) << key;
    for (const char* key : {"extra", "Reload", "default"}) EXPECT_EQ(again[key], tree[key]) << key;
    // Only darkMode is compared: loading over the defaults brings back the built-in ui members
    // that the request had dropped, so the two ui objects are no longer equal as a whole.
    EXPECT_EQ(again["ui"]["darkMode"], true);
}

TEST(SetConfigAction, AResetGivesTheBuiltInValuesEveryTime) {
    Rig rig;
    const Json defaults = makeDefaultConfig(rig.home.dir.path());
    rig.send(R"({"Params": {"app": {"tcpPort": 9000, "newThing": 1}, "ui": {"darkMode": true}, "extra": 2}})");
    // The port 9100 sent along is ignored. Comparing the whole tree also shows that newThing and
    // extra, which the defaults do not name, are removed by the reset.
    rig.send(R"({"Params": {"default": true, "app": {"tcpPort": 9100}}})");
    EXPECT_EQ(toJsonText(rig.settings->getAll()), toJsonText(defaults));

    // Another writer changes the automatic download in place after the reset.
    rig.settings->edit([](Json& tree) { tree["app"]["autoDownload"]["path"] = "/elsewhere"; });
    // Puts the changed path into the file too, so the last check proves that the second reset
    // rewrites it.
    rig.settings->save_config();
    rig.send(R"({"Params": {"default": true}})");
    EXPECT_EQ(toJsonText(rig.settings->getAll()), toJsonText(defaults));
    EXPECT_EQ(test::readFile(rig.files.config), toJsonFileText(defaults));
}

TEST(SetConfigAction, EventsComeAfterTheNewSettingsAreStoredAndSaved) {
    Rig rig;
    rig.send(R"({"Params": {"app": {"tcpPort": 8005}}})");
    ASSERT_EQ(rig.events(), Events{"RESTART_TCP"});
    // The callback has to see 8005 already. An event sent before the store was updated would
    // record 8000 here, and one sent before the save would record null below, as no file exists
    // until then.
    EXPECT_EQ(rig.storedPort, std::vector<Json>{8005});
    EXPECT_EQ(rig.savedPort, std::vector<Json>{8005});
}

TEST(SetConfigAction, AnswerEchoesTheRequestAsSentAndLogsTheReloadFlag) {
    // Echoing is switched on in config(), not in the rig's store. The settings the action changes
    // and the settings the interpreter consults are separate objects in these tests.
    config().edit([](Json& tree) { tree["app"]["echo"] = true; });
    Rig rig;
    for (const auto& [members, flag] : std::vector<std::pair<std::string, std::string>>{
             {R"({"Params": {"app": {"tcpPort": 8005}}, "Reload": true})", "True"},
             {R"({"Params": {}})", "False"}}) {
        // Made anew in each pass, so a line logged by the first request cannot satisfy the check
        // of the second.
        test::LogCapture log;
        // Kept apart from the request because the action removes "Reload" from request.command.
        // The expected echo still contains that flag.
        const Json command = setConfigCommand(members);
        Request request(command, std::string("127.0.0.1"));
        rig.interpreter.interpret_Request(request);
        EXPECT_EQ(toJsonText(request.get_response()),
                  toJsonText(Json{{"Request", "setConfig"}, {"Status", "ok"}, {"Echo", command}}));
        EXPECT_FALSE(request.command.contains("Reload")) << "the action takes the flag out";
        EXPECT_TRUE(log.contains("INFO", "setConfig reload " + flag)) << members;
    }
}

TEST(SetConfigAction, NeedsATokenFromTheAccessPointAndFromOutside) {
    // Set in config(), since the token check happens before the action runs and does not look at
    // the rig's store. With the setting false, callers from outside need a token.
    config().edit([](Json& tree) { tree["app"]["disabledExternalLogin"] = false; });
    struct Case {
        std::optional<std::string> caller;
        bool trusted;
        bool runs;
    };
    // The two rows with the same outside address differ in the trusted flag alone, which shows
    // that the flag decides and not the address. No row sends a token.
    const std::vector<Case> cases{
        {"127.0.0.1", false, true},
        {"192.168.5.20", false, false},
        {"203.0.113.9", false, false},
        {"203.0.113.9", true, true},  // a WebSocket frame the front end vouches for
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caller.value_or("-") + (c.trusted ? " trusted" : ""));
        Rig rig;
        Json answer = rig.send(R"({"Params": {"app": {"tcpPort": 8005}}})", c.caller, c.trusted);
        EXPECT_EQ(answer["Status"], c.runs ? "ok" : "error");
        // 8000 is the built-in port, so a refused request must leave the store as it was, besides
        // answering with an error.
        EXPECT_EQ(rig.settings->get("tcpPort"), c.runs ? 8005 : 8000);
        if (!c.runs) {
            EXPECT_EQ(answer["StatusMessage"], "Invalid or missing token");
        }
    }
}

// Checks run over the whole request before anything is stored. The row with "ui": "dark" also
// holds a valid tcpPort of 8005, and that port must not get through on its own.
TEST(SetConfigAction, RefusesValuesTheServiceCouldNotStartWithOrOfAnotherKindAndChangesNothing) {
    struct Case {
        std::string params;
        std::string message;
    };
    const std::string port = " must be a whole number from 1 to 65535";
    // Port rows probe the edges: 0 and 65536 lie just outside the range, 8005.5 is no whole
    // number, and 18446744073709551615 exceeds a signed 64-bit integer, so narrowing it before the
    // range check could hide its size. Path rows count levels: in "a/../.." the first ".." cancels
    // "a" and the second climbs above the start. For flags, 2 is refused although 0 and 1 pass.
    const std::vector<Case> cases{
        {R"({"app": 5})", R"("app" must be an object)"},
        {R"({"app": null})", R"("app" must be an object)"},
        {R"({"app": [{"tcpPort": 8005}]})", R"("app" must be an object)"},
        {R"({"ui": "dark", "app": {"tcpPort": 8005}})", R"("ui" must be an object)"},
        {R"({"ui": []})", R"("ui" must be an object)"},
        {R"({"app": {"tcpPort": "8005"}})", R"("tcpPort")" + port},
        {R"({"app": {"tcpPort": null}})", R"("tcpPort")" + port},
        {R"({"app": {"tcpPort": true}})", R"("tcpPort")" + port},
        {R"({"app": {"tcpPort": 8005.5}})", R"("tcpPort")" + port},
        {R"({"app": {"tcpPort": 0}})", R"("tcpPort")" + port},
        {R"({"app": {"tcpPort": 65536}})", R"("tcpPort")" + port},
        {R"({"app": {"tcpPort": -8000}})", R"("tcpPort")" + port},
        {R"({"app": {"tcpPort": 18446744073709551615}})", R"("tcpPort")" + port},
        {R"({"app": {"wsPort": {"port": 9001}}})", R"("wsPort")" + port},
        {R"({"app": {"wsPort": 70000}})", R"("wsPort")" + port},
        {R"({"app": {"deviceTcpPort": "8888"}})", R"("deviceTcpPort")" + port},
        {R"({"app": {"mqtt": 5}})", R"("mqtt" must be an object)"},
        {R"({"app": {"mqtt": null}})", R"("mqtt" must be an object)"},
        {R"({"app": {"kelvora": false, "mqtt": "on"}})", R"("mqtt" must be an object)"},
        // A store folder that resolves to nothing or climbs above the root it names.
        {R"({"app": {"autoDownload": {"path": ".."}}})", R"(The "path" parameter is not valid)"},
        {R"({"app": {"autoDownload": {"path": "../x"}}})", R"(The "path" parameter is not valid)"},
        {R"({"app": {"autoDownload": {"path": "a/../.."}, "echo": true}})", R"(The "path" parameter is not valid)"},
        {R"({"app": {"autoDownload": {"path": ""}}})", R"(The "path" parameter is not valid)"},
        {R"({"app": {"autoDownload": {"path": "./"}}})", R"(The "path" parameter is not valid)"},
        {R"({"app": {"autoDownload": {"path": "/data/../../afd"}}})", R"(The "path" parameter is not valid)"},
        // A setting of another kind than its built-in value (a text for a flag, a number for a
        // text): "wsEnabled": "no" would read as on now and stop the WebSocket server at the
        // next start.
        {R"({"app": {"wsEnabled": "no"}})", R"("wsEnabled" must be a flag (true or false))"},
        {R"({"app": {"wsEnabled": "false", "wsPort": 9001}})", R"("wsEnabled" must be a flag (true or false))"},
        {R"({"app": {"activeUI": "no"}})", R"("activeUI" must be a flag (true or false))"},
        {R"({"app": {"mqtt": {"enabled": "false"}}})", R"("enabled" must be a flag (true or false))"},
        {R"({"app": {"kelvora": 2}})", R"("kelvora" must be a flag (true or false))"},
        {R"({"app": {"activeUI": [1]}})", R"("activeUI" must be a flag (true or false))"},
        {R"({"app": {"disabledExternalLogin": null}})", R"("disabledExternalLogin" must be a flag (true or false))"},
        {R"({"app": {"echo": "yes"}})", R"("echo" must be a flag (true or false))"},
        {R"({"app": {"autoDownload": 5}})", R"("autoDownload" must be an object)"},
        {R"({"app": {"autoDownload": {"path": 7}}})", R"("path" must be a text)"},
        {R"({"app": {"autoDownload": {"filters": {"fileTypes": "KXL"}}}})", R"("fileTypes" must be a list)"},
        {R"({"app": {"autoDownload": {"storageClearing": {"storage": {"value": "10"}}}}})", R"("value" must be a number)"},
        {R"({"app": {"mqtt": {"username": 5}}})", R"("username" must be a text)"},
        {R"({"app": {"mqtt": {"ssl": "false"}}})", R"("ssl" must be a flag (true or false))"},
        {R"({"ui": {"darkMode": "true"}})", R"("darkMode" must be a flag (true or false))"},
        {R"({"ui": {"liveView": 3}})", R"("liveView" must be an object)"},
        {R"({"ui": {"thresholdView": {"thresholdRed": "75"}}})", R"("thresholdRed" must be a number)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        Rig rig;
        // Taken before the request, so the comparison covers the complete tree and not just the
        // member that was refused.
        const Json before = rig.settings->getAll();
        // "Reload" is true in each request, so an empty event list also proves that a refusal
        // suppresses SET_CONFIG.
        Json answer = rig.send(R"({"Reload": true, "Params": )" + c.params + "}");
        EXPECT_EQ(answer["Status"], "error");
        EXPECT_EQ(answer["StatusMessage"], c.message);
        EXPECT_EQ(toJsonText(rig.settings->getAll()), toJsonText(before));
        EXPECT_FALSE(fs::exists(rig.files.config)) << "nothing saved";
        EXPECT_EQ(rig.events(), Events{});
    }
}

// A flag given as the number 0 or 1 stays a flag (see the table of events above), and whole
// and fractional numbers are both numbers.
TEST(SetConfigAction, NumbersAreNumbersWholeOrNot) {
    Rig rig;
    // The fraction 75.5 is accepted where the text "75" is refused above: the check asks for the
    // kind of value, not for its exact number type.
    EXPECT_EQ(rig.send(R"({"Params": {"ui": {"thresholdView": {"thresholdRed": 75.5}}}})")["Status"], "ok");
    EXPECT_EQ(rig.settings->getAll()["ui"]["thresholdView"]["thresholdRed"], 75.5);
}

// The automatic download names its copies under the store folder's canonical form; a folder
// given with "." or empty segments is stored in that form, other texts as sent.
TEST(SetConfigAction, StoresANewStoreFolderInItsCanonicalForm) {
    Rig rig;
    // Worked through: "." and the empty segment vanish, "x" is cancelled by the ".." after it, and
    // the closing slash is dropped, which leaves "/data/afd".
    EXPECT_EQ(rig.send(R"({"Params": {"app": {"autoDownload": {"path": "/data/./afd//x/../"}}}})")["Status"], "ok");
    EXPECT_EQ(rig.settings->get("autoDownload")["path"], "/data/afd");
    // The file is checked as well, because the canonical form has to be what the next start reads,
    // not merely what the running store holds.
    EXPECT_EQ(parseJson(test::readFile(rig.files.config))["app"]["autoDownload"]["path"], "/data/afd");
    rig.send(R"({"Params": {"app": {"autoDownload": {"path": "/srv/afd"}}}})");
    EXPECT_EQ(rig.settings->get("autoDownload")["path"], "/srv/afd");
}

TEST(SetConfigAction, StoresWhatTheServiceCanUse) {
    struct Case {
        std::string params;
        Events events;
    };
    // The first row uses both ends of the port range, 1 and 65535, and both are valid. An empty
    // mqtt object and a null ui are accepted too, as requests that change nothing.
    const std::vector<Case> cases{
        {R"({"app": {"tcpPort": 1, "wsPort": 65535, "deviceTcpPort": 9888}})",
         {"RESTART_TCP", "RESTART_WS", "TCP_CONNECTIONS_START"}},
        {R"({"app": {"mqtt": {}}, "ui": null})", {}},
        {R"({"app": {"activeUI": false, "kelvora": false, "disabledExternalLogin": true}})",
         {"FLASK_STOP", "KELVORA_STOP", "EXTERNAL_TOKEN_REQ_CHANGE"}},
        // Settings the defaults do not name are kept as sent.
        {R"({"app": {"echo": false, "extra": "x"}, "ui": {"liveView": {"resultTypes": "LAF"}, "own": 3}})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        Rig rig;
        Json answer = rig.send(R"({"Params": )" + c.params + "}");
        EXPECT_EQ(answer["Status"], "ok") << toJsonText(answer);
        EXPECT_EQ(rig.events(), c.events);
        // Copied into a named value, so that items() in the loop below does not refer into a
        // parsed document that has already been destroyed.
        const Json app = j(c.params)["app"];
        for (const auto& [key, value] : app.items()) {
            // An empty mqtt object merges into the stored one and leaves it whole, so the defaults
            // are expected there and not the {} that was sent. The other members are stored
            // exactly as given.
            Json expected = key == "mqtt" ? makeDefaultConfig(rig.home.dir.path())["app"]["mqtt"] : value;
            EXPECT_EQ(rig.settings->get(key), expected) << key;
        }
    }
}

TEST(SetConfigAction, WithoutParamsNothingChangesAndTheClientGetsTheGeneralFailure) {
    struct Case {
        std::string request;
        std::string message;
    };
    // In the first row "app" stands beside "Reload" instead of inside "Params", so its port 8005
    // is never applied.
    const std::vector<Case> cases{
        {R"({"Reload": true, "app": {"tcpPort": 8005}})", unhandledFailure},
        // The envelope drops a "Params" that is no object and says so first.
        {R"({"Reload": true, "Params": [{"app": {"tcpPort": 8005}}]})", "The \"Params\" must be an object, " + unhandledFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        Rig rig;
        // Built here and not through send, because the command must be inspected after the run.
        Request request(setConfigCommand(c.request), std::string("127.0.0.1"));
        rig.interpreter.interpret_Request(request);
        EXPECT_EQ(request.get_response()["StatusMessage"], c.message);
        // On a normal run the action takes "Reload" out of the command. Finding it still there
        // shows that the request ended before that step.
        EXPECT_EQ(request.command["Reload"], true) << "the flag is not even read";
        EXPECT_EQ(rig.settings->get("tcpPort"), 8000);
        EXPECT_FALSE(fs::exists(rig.files.config));
        EXPECT_EQ(rig.events(), Events{});
    }
}

TEST(SetConfigAction, AFailedSaveEndsTheRequestBeforeAnyEvent) {
    // Permissions do not stop root, so the settings file lies in a folder that does not exist.
    Rig rig("gone/config.json");
    // Two changed services and the flag would give three events on success, so the empty list
    // below covers both the table rows and SET_CONFIG.
    Json answer = rig.send(R"({"Params": {"app": {"tcpPort": 8005, "kelvora": false}}, "Reload": true})");
    EXPECT_EQ(answer["Status"], "error");
    EXPECT_EQ(answer["StatusMessage"], unhandledFailure);
    EXPECT_EQ(rig.events(), Events{});
    EXPECT_FALSE(fs::exists(rig.home.dir / "gone"));
    // The new tree is the store's tree all the same: the next reader uses it.
    EXPECT_EQ(rig.settings->get("tcpPort"), 8005);
}

TEST(SetConfigAction, AFailingCallbackLeavesTheAnswerOkAndTheLaterRowsAnnounced) {
    Rig rig;
    // Added next to the rig's recording callback for the same event, so RESTART_TCP is still
    // recorded although this one throws.
    rig.bus->registerCallback(EventName::RESTART_TCP, [](const Json&) { throw std::runtime_error("port busy"); });
    Json answer = rig.send(R"({"Params": {"app": {"kelvora": false, "tcpPort": 8005}}, "Reload": true})");
    EXPECT_EQ(answer["Status"], "ok");
    // kelvora comes first in the request, yet RESTART_TCP is announced first: the table sets the
    // order, and the exception does not stop the rows behind it.
    EXPECT_EQ(rig.events(), (Events{"RESTART_TCP", "KELVORA_STOP", "SET_CONFIG"}));
    EXPECT_EQ(rig.busReport.str(), "Error in callback for EventName.RESTART_TCP: port busy\n");
}

// Each request adds one key of its own, 4 times 15 or 60 in total. If two requests could read the
// same old tree and then store their merged copies, the later one would erase the other's key.
TEST(SetConfigAction, ConcurrentRequestsLoseNoChange) {
    Rig rig;
    constexpr int writers = 4;
    constexpr int rounds = 15;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        // The writer number is copied because the loop variable changes while threads start. The
        // rig is shared by reference, which holds because all threads are joined before it goes
        // out of scope.
        threads.emplace_back([&rig, w] {
            for (int r = 0; r < rounds; ++r) {
                std::string key = "w" + std::to_string(w) + "_" + std::to_string(r);
                // For writer 2 in round 7 this builds {"Params": {"app": {"w2_7": 7}}}, so the key
                // tells which write was lost if a check fails.
                rig.send(R"({"Params": {"app": {")" + key + R"(": )" + std::to_string(r) + "}}}");
            }
        });
    }
    for (auto& t : threads) t.join();
    // Read after the join, when no save is under way. The file has to hold all 60 keys too, so an
    // older tree must not be written after a newer one.
    const Json saved = parseJson(test::readFile(rig.files.config));
    for (int w = 0; w < writers; ++w) {
        for (int r = 0; r < rounds; ++r) {
            std::string key = "w" + std::to_string(w) + "_" + std::to_string(r);
            EXPECT_EQ(rig.settings->get(key), r) << key;
            // value() yields null for a key that is not there, which fails the comparison cleanly,
            // whereas operator[] on a const object requires the key to exist.
            EXPECT_EQ(saved["app"].value(key, Json()), r) << key << " in the file";
        }
    }
}

}  // namespace
}  // namespace tavrix
