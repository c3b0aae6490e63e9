/*
 * Sends getConfig and getMqttConfig through an interpreter and compares the answers with the
 * settings tree in force. The fixture swaps the tree of the process-wide config() for the built-in
 * defaults before a test and puts the saved one back afterwards. Within a test, useTree or an edit
 * changes that tree and the next request has to show it. The tests cover what is answered and to
 * whom, that parameters have no effect and secrets stay out, and reads that run beside a writer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "UserInterface/requests/InterpretInterface.h"
#include "UserInterface/requests/Request.h"
#include "UserInterface/requests/TokenManager.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "requestActions/getConfig.h"
#include "requestActions/getMqttConfig.h"
#include "support/LogCapture.h"
#include "support/TestFolder.h"

namespace tavrix {
namespace {

const std::string tokenRefused = "Invalid or missing token";

class ConfigReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before the defaults go in; the other way round TearDown would put back the
        // defaults instead of the tree found here.
        saved = config().getAll();
        useTree(constants().default_config);
    }
    void TearDown() override { useTree(saved); }

    // The whole tree is replaced within a single edit. ReadersAlwaysSeeOneWholeTree relies on
    // this: with one edit per section there would be a third, mixed state, which it would count as
    // torn.
    static void useTree(const Json& tree) {
        config().edit([&tree](Json& stored) { stored = tree; });
    }

    Json send(Json command, const std::optional<std::string>& ip, bool channel = false) {
        Request request(std::move(command), ip, channel, channel);
        interpreter.interpret_Request(request);
        return request.get_response();
    }
    Json ask(const std::string& name, const std::optional<std::string>& ip = std::string("127.0.0.1")) {
        return send(Json{{"Request", name}}, ip);
    }

    Json saved;
    // Has to stand before interpreter, whose initialiser uses it, as members are built in the
    // order of their declaration. The access test makes its token with this same manager.
    TokenManager tokens{[] { return 1000.0; }};
    InterpretInterface interpreter{[] {
                                       return InterpretInterface::ActionList{
                                           std::make_shared<getConfigAction>(),
                                           std::make_shared<getMqttConfigAction>()};
                                   },
                                   tokens};
};

TEST_F(ConfigReadTest, GetConfigAnswersTheWholeTreeAsItIsAtTheRequest) {
    // The built-in defaults alone: both sections, nothing dropped or added.
    Json first = ask("getConfig", std::string("203.0.113.3"));
    EXPECT_EQ(first["Status"], "ok");
    EXPECT_EQ(toJsonText(first["Response"]), toJsonText(constants().default_config));

    // Keys the defaults lack (as setConfig may write them) and changed values show at the
    // next request of the same action.
    Json changed = constants().default_config;
    changed["app"]["customKey"] = {{"nested", Json::array({1, 2.5, "x"})}};
    changed["app"]["mqtt"]["host"] = "broker.example";
    changed["ui"]["newPanel"] = true;
    useTree(changed);
    EXPECT_EQ(toJsonText(ask("getConfig")["Response"]), toJsonText(changed));
}

TEST_F(ConfigReadTest, GetMqttConfigAnswersTheStoredObjectWithoutDefaults) {
    test::LogCapture log;
    Json first = ask("getMqttConfig");
    EXPECT_EQ(first["Status"], "ok");
    // The comparison is over the text, so the order of the keys counts as well as their values.
    EXPECT_EQ(toJsonText(first["Response"]),
              R"({"enabled": true, "username": "", "port": 1883, "host": "", "ssl": false})");
    EXPECT_TRUE(log.contains("INFO", "getMqttConfigAction execute"));

    config().edit([](Json& tree) {
        tree["app"]["mqtt"]["host"] = "broker.example";
        tree["app"]["mqtt"]["port"] = 8883;
        // A key the stored object did not have: it is expected at the end, behind the keys that
        // were there before.
        tree["app"]["mqtt"]["clientId"] = "gateway-7";
    });
    EXPECT_EQ(toJsonText(ask("getMqttConfig")["Response"]),
              R"({"enabled": true, "username": "", "port": 8883, "host": "broker.example", "ssl": false, )"
              R"("clientId": "gateway-7"})");

    // No fall-back to the built-in "mqtt" object when the section lacks it.
    log.mark();
    config().edit([](Json& tree) { tree["app"].erase("mqtt"); });
    Json none = ask("getMqttConfig");
    EXPECT_EQ(none["Status"], "ok");
    // Checked before the value is looked at: indexing a missing key of a Json that is not const
    // would add it as null, and the next check would then pass for an answer without "Response".
    ASSERT_TRUE(none.contains("Response"));
    EXPECT_TRUE(none["Response"].is_null());
    EXPECT_FALSE(log.contains("WARNING", "using default config for"));
}

TEST_F(ConfigReadTest, AccessByCallerClass) {
    enum class Caller { local, hotspot, remote, remoteWithToken, channel };
    struct Row {
        const char* request;
        Caller caller;
        bool answered;
    };
    // getConfig answers each kind of caller tried here without a token. getMqttConfig answers this
    // machine, a channel and an outside caller with a token, and refuses the other two.
    const Row rows[] = {
        {"getConfig", Caller::local, true},         {"getConfig", Caller::hotspot, true},
        {"getConfig", Caller::remote, true},        {"getMqttConfig", Caller::local, true},
        {"getMqttConfig", Caller::hotspot, false},  {"getMqttConfig", Caller::remote, false},
        {"getMqttConfig", Caller::remoteWithToken, true}, {"getMqttConfig", Caller::channel, true},
    };
    for (const Row& row : rows) {
        // The caller shows in the trace as its number in the enum, from 0 for local to 4 for
        // channel.
        SCOPED_TRACE(std::string(row.request) + " caller " + std::to_string(static_cast<int>(row.caller)));
        // A hotspot caller here is an outside caller while outside logins count as hotspot.
        config().edit([&row](Json& tree) { tree["app"]["disabledExternalLogin"] = row.caller == Caller::hotspot; });
        Json command{{"Request", row.request}};
        if (row.caller == Caller::remoteWithToken) command["token"] = tokens.generate_token();
        // Local callers get the loopback address and a channel gets none. The other three share
        // one outside address and differ just in the token or in the setting edited above.
        std::optional<std::string> ip = row.caller == Caller::local ? std::optional<std::string>("127.0.0.1")
                                        : row.caller == Caller::channel ? std::nullopt
                                                                        : std::optional<std::string>("203.0.113.4");
        Json answer = send(command, ip, row.caller == Caller::channel);
        if (row.answered) {
            EXPECT_EQ(answer["Status"], "ok");
            EXPECT_TRUE(answer.contains("Response"));
        } else {
            EXPECT_EQ(answer["Status"], "error");
            EXPECT_EQ(answer["StatusMessage"], tokenRefused);
            EXPECT_FALSE(answer.contains("Response"));
        }
    }
}

TEST_F(ConfigReadTest, ParametersChangeNothing) {
    // The names are ones the tree or its "mqtt" object really has, so parameters that were merged
    // in or used to select a part would change the answer.
    const Json params = {{"app", {{"echo", false}}}, {"mqtt", {{"host", "evil"}}}, {"key", "mqtt"}};
    for (const char* name : {"getConfig", "getMqttConfig"}) {
        SCOPED_TRACE(name);
        Json plain = ask(name);
        Json withParams = send(Json{{"Request", name}, {"Params", params}}, std::string("127.0.0.1"));
        EXPECT_EQ(toJsonText(withParams["Response"]), toJsonText(plain["Response"]));
        EXPECT_EQ(withParams["Status"], "ok");
    }
    // Compares the stored tree too, since a request could answer correctly and still have written
    // what it was sent.
    EXPECT_EQ(toJsonText(config().getAll()), toJsonText(constants().default_config));
}

TEST_F(ConfigReadTest, TheBrokerPasswordAndTlsFilesAreNeverAnswered) {
    const std::string secret = "Br0kerSecretText";
    const std::filesystem::path files[] = {constants().mqttpasswordPath, constants().mqttmqttkeyfilePath,
                                           constants().mqttmqttcertfilePath, constants().mqttmqttca_certPath};
    // All four files get the same text, so one search per answer covers the password, the key and
    // both certificates.
    for (const auto& file : files) test::writeFile(file, secret);
    config().edit([](Json& tree) {
        tree["app"]["mqtt"]["username"] = "gateway";
        tree["app"]["mqtt"]["ssl"] = true;
    });
    for (const char* name : {"getMqttConfig", "getConfig"}) {
        std::string text = toJsonText(ask(name));
        EXPECT_EQ(text.find(secret), std::string::npos) << name;
        // Without its first letter the word matches "Password" and "password" alike, so a key of
        // that name is caught even when its value is empty.
        EXPECT_EQ(text.find("assword"), std::string::npos) << name;
    }
    // The files lie outside the settings tree, so TearDown would leave them for later tests.
    for (const auto& file : files) std::filesystem::remove(file);
}

TEST_F(ConfigReadTest, ReadersAlwaysSeeOneWholeTree) {
    // Two trees that differ in both sections; a reader must never see parts of both.
    auto marked = [](const std::string& mark) {
        Json tree = constants().default_config;
        tree["app"]["mark"] = mark;
        tree["app"]["mqtt"]["host"] = mark;
        tree["ui"]["mark"] = mark;
        return tree;
    };
    const Json trees[] = {marked("first"), marked("second")};
    const std::string texts[] = {toJsonText(trees[0]), toJsonText(trees[1])};
    useTree(trees[0]);

    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Starts with the tree already in place and then alternates, ending on the second tree as
        // 399 is odd.
        for (int i = 0; i < 400; ++i) useTree(trees[i % 2]);
        done = true;
    });
    int torn = 0, reads = 0;
    // Reads go on for as long as the writer runs, and reach at least 50 if it finishes early.
    // Mismatches are counted rather than asserted: a fatal assertion in the loop would leave the
    // test with the thread still joinable, which ends the process.
    while (!done || reads < 50) {
        ++reads;
        std::string text = toJsonText(ask("getConfig")["Response"]);
        if (text != texts[0] && text != texts[1]) ++torn;
        // A request of its own, so the writer may have switched trees since the read above; the
        // host need not match that answer, but it has to be one of the two marks.
        Json host = ask("getMqttConfig")["Response"]["host"];
        if (host != "first" && host != "second") ++torn;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace tavrix
