/*
 * Sends JSON commands through InterpretInterface and checks the way from a name to a finished
 * answer: look the action up, check access, run it, complete the response and log the exchange.
 * Each test builds an interpreter over probe actions and the fixture's token manager, passes a
 * Request to interpret_Request, then reads the answer from that same Request and the number of
 * runs from the probe. The later tests turn to the action table itself, which is made by a builder
 * callback, extended by append and replaced by initActionArray while lookups may be going on.
 */
#include "UserInterface/requests/InterpretInterface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/ProbeAction.h"
#include "UserInterface/requests/Request.h"
#include "UserInterface/requests/TokenManager.h"
#include "foundation/Config.h"
#include "sessions/requestException.h"
#include "support/LogCapture.h"

namespace tavrix {
namespace {

using Level = EtokenRequireLevel;
const std::string remoteCaller = "198.51.100.20";

using test::ProbeAction;

// Each test gets a new fixture object, so tokens issued in one test are unknown in the next. The
// settings are not part of the fixture, which is why SetUp writes them again before each test.
class InterpretInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        config().edit([](Json& tree) {
            // The echo has to be on because the test of failing actions compares a whole answer,
            // including its "Echo" part.
            tree["app"]["echo"] = true;
            tree["app"]["disabledExternalLogin"] = false;
        });
    }

    // The builder captures the list by value and hands out the same shared pointers at each build,
    // so a test can keep its probe and read its run count after the interpreter has used it.
    InterpretInterface make(std::vector<std::shared_ptr<Action>> actions) {
        return InterpretInterface([actions] { return actions; }, tokens);
    }

    // Declared before the token manager because members are initialised in order and the manager's
    // clock reads this value through the captured this pointer. The clock stands still unless a
    // test changes the value.
    double now = 1000.0;
    TokenManager tokens{[this] { return now; }};
};

TEST_F(InterpretInterfaceTest, UnknownNamesOfAnyKindAreAnsweredWithoutAccessCheck) {
    auto probe = std::make_shared<ProbeAction>("known", Level::requireOnAccessPoint);
    auto interpreter = make({probe});
    // Three of the four names are not text. The array holding "known" must not be taken for the
    // name inside it, and null must give an ordinary error answer instead of an exception.
    for (Json name : {Json("nothing"), Json(5), Json::array({"known"}), Json(nullptr)}) {
        SCOPED_TRACE(name.dump());
        // A new capture for each name, so that a line logged for an earlier name cannot satisfy
        // the check for this one.
        test::LogCapture log;
        Request request(Json{{"Request", name}}, remoteCaller);
        interpreter.interpret_Request(request);
        EXPECT_EQ(request.get_response()["Status"], "error");
        // The caller is remote and sends no token, so an access check made before the lookup would
        // have answered "Invalid or missing token" here.
        EXPECT_EQ(request.get_response()["StatusMessage"], "Unknown command");
        EXPECT_TRUE(log.contains("ERROR", "Unknown command: " + logText(name)));
    }
    EXPECT_EQ(probe->runs, 0);
}

TEST_F(InterpretInterfaceTest, OlderNamesRunTheActionWithAWarning) {
    // The last argument lists the older names under which the lookup also finds this action. The
    // answer and its warning must then point to the current name.
    auto probe = std::make_shared<ProbeAction>("deleteFiles", Level::requireOnAccessPoint, ProbeAction::Body{},
                                               std::vector<std::string>{"deleteFile"});
    auto interpreter = make({probe});

    Request old(Json{{"Request", "deleteFile"}}, "127.0.0.1");
    interpreter.interpret_Request(old);
    EXPECT_EQ(old.get_response()["warnings"], "Action name 'deleteFile' is deprecated, use deleteFiles instead");
    EXPECT_EQ(old.get_response()["Status"], "ok");

    Request current(Json{{"Request", "deleteFiles"}}, "127.0.0.1");
    interpreter.interpret_Request(current);
    EXPECT_FALSE(current.get_response().contains("warnings"));

    // The warning belongs to a command that is allowed to run. A caller refused for lack of a
    // token gets only the token error and does not learn the current name.
    Request refused(Json{{"Request", "deleteFile"}}, remoteCaller);
    interpreter.interpret_Request(refused);
    EXPECT_FALSE(refused.get_response().contains("warnings"));
    EXPECT_EQ(refused.get_response()["StatusMessage"], "Invalid or missing token");
    // The two local requests ran the one action under both of its names; the refused one did not
    // reach it.
    EXPECT_EQ(probe->runs, 2);
}

TEST_F(InterpretInterfaceTest, AccessByTokenTrustAndWebsocketOnly) {
    auto guarded = std::make_shared<ProbeAction>("guarded", Level::requireOnAccessPoint);
    auto wsOnly = std::make_shared<ProbeAction>("wsOnly", Level::requireOnAccessPoint);
    wsOnly->wsOnly(true);
    auto interpreter = make({guarded, wsOnly});
    // The token has to come from the same manager that make passes to the interpreter, otherwise
    // the rows with a valid token would be refused.
    std::string token = tokens.generate_token();

    struct Case {
        const char* name;
        Json command;
        // An empty address stands for a request that no remote caller sent, such as a round on a
        // channel.
        std::optional<std::string> ip;
        // Two separate flags, because arriving over a websocket does not grant access: the
        // untrusted frame below is refused although overWebsocket is true.
        bool overWebsocket, trusted;
        const char* expectedError;  // nullptr: runs
    };
    // The rows vary one condition at a time. A token inside an array is refused even though its
    // text is valid. The websocket-only action is refused over http in spite of a valid token and
    // a local address, so the transport is checked independently of the token.
    const Case cases[] = {
        {"remote without token", {{"Request", "guarded"}}, remoteCaller, false, false, "Invalid or missing token"},
        {"remote with a valid token", {{"Request", "guarded"}, {"token", token}}, remoteCaller, false, false, nullptr},
        {"a token that is not text", {{"Request", "guarded"}, {"token", Json::array({token})}}, remoteCaller, false,
         false, "Invalid or missing token"},
        {"an unknown token", {{"Request", "guarded"}, {"token", std::string(64, '0')}}, remoteCaller, false, false,
         "Invalid or missing token"},
        {"a channel round without address", {{"Request", "guarded"}}, std::nullopt, true, true, nullptr},
        {"an untrusted frame from a remoteCaller address", {{"Request", "guarded"}}, remoteCaller, true, false,
         "Invalid or missing token"},
        {"websocket-only over http with token", {{"Request", "wsOnly"}, {"token", token}}, "127.0.0.1", false,
         false, "Request is websocket only"},
        {"websocket-only over a trusted websocket", {{"Request", "wsOnly"}}, remoteCaller, true, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sum covers both probes, so a refusal has to leave both untouched and an accepted
        // command has to add exactly one run.
        int before = guarded->runs + wsOnly->runs;
        Request request(c.command, c.ip, c.overWebsocket, c.trusted);
        interpreter.interpret_Request(request);
        if (c.expectedError) {
            EXPECT_EQ(request.get_response()["StatusMessage"], c.expectedError);
            EXPECT_EQ(guarded->runs + wsOnly->runs, before);
        } else {
            EXPECT_EQ(request.get_response()["Status"], "ok");
            EXPECT_EQ(guarded->runs + wsOnly->runs, before + 1);
        }
    }
}

TEST_F(InterpretInterfaceTest, ARefusalIsLoggedWithTheActionName) {
    auto interpreter = make({std::make_shared<ProbeAction>("guarded", Level::requireOnWifi)});
    test::LogCapture log;
    // The manager never issued "abc", so this token counts as little as a missing one and the
    // action is refused.
    Request request(Json{{"Request", "guarded"}, {"token", "abc"}}, remoteCaller);
    interpreter.interpret_Request(request);
    EXPECT_TRUE(log.contains("INFO", "guarded can't execute"));
}

// Two kinds of failure are told apart. The text of a requestException is meant for the client and
// becomes the StatusMessage; the text of another exception goes only to the log, and the client
// gets a general sentence.
TEST_F(InterpretInterfaceTest, FailuresOfTheActionBecomeErrorsOfACompletedRequest) {
    auto clientFailure = std::make_shared<ProbeAction>("full", Level::NeverRequire,
                                                       [](Request& r, const ActionExtras&) {
                                                           // Added before the throw on purpose: what an action
                                                           // has put into the answer so far must still be there
                                                           // beside the error.
                                                           r.add_to_Response(Json{{"Response", {{"partial", 1}}}});
                                                           throw requestException("No disk space left.");
                                                       });
    auto crash = std::make_shared<ProbeAction>("crash", Level::NeverRequire,
                                               [](Request&, const ActionExtras&) { throw std::logic_error("bug"); });
    auto interpreter = make({clientFailure, crash});

    test::LogCapture log;
    // The action needs no token, but one is sent so that the test can follow it: it comes back
    // unchanged in the echo and must not turn up in the log.
    Request full(Json{{"Request", "full"}, {"token", "t0ken"}}, remoteCaller);
    interpreter.interpret_Request(full);
    // Compared as text because the order of the keys counts too, which a comparison of Json values
    // might not show.
    EXPECT_EQ(toJsonText(full.get_response()),
              R"({"Request": "full", "Status": "error", "Response": {"partial": 1}, )"
              R"("StatusMessage": "No disk space left.", "Echo": {"Request": "full", "token": "t0ken"}})");
    EXPECT_TRUE(log.contains("ERROR", "Error handling command No disk space left. request {\"Request\": \"full\""));

    Request crashed(Json{{"Request", "crash"}}, remoteCaller);
    interpreter.interpret_Request(crashed);
    EXPECT_EQ(crashed.get_response()["StatusMessage"],
              "An unhandled error occurred during execution. Please try again!");
    EXPECT_TRUE(log.contains("ERROR", "Error handling command bug request"));
    // Runs over the lines captured for both requests, so it covers the error line as well as the
    // line of the exchange.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("t0ken"), std::string::npos) << line;
}

TEST_F(InterpretInterfaceTest, TheExchangeLineShowsShortResponsesAndTheLengthOfLongOnes) {
    // The action holds this by reference, so responseLength can change the payload between calls
    // without a new action or interpreter.
    std::string pad;
    auto padded = std::make_shared<ProbeAction>("pad", Level::NeverRequire,
                                                [&pad](Request& r, const ActionExtras&) {
                                                    r.add_to_Response(Json{{"Response", pad}});
                                                });
    auto interpreter = make({padded});
    auto responseLength = [&](const std::string& padding) {
        pad = padding;
        Request request(Json{{"Request", "pad"}}, "127.0.0.1");
        interpreter.interpret_Request(request);
        return request.responseText().size();
    };
    // The length with an empty payload. Each 'x' is written as one byte without escaping, so
    // adding target - base of them hits the target exactly: a base of 78 would need 921 letters
    // for 999 and 922 for 1000.
    std::size_t base = responseLength("");
    // The two sides of the limit: a response text of 999 bytes is logged in full, one of 1000 is
    // replaced by its length.
    for (std::size_t target : {std::size_t{999}, std::size_t{1000}}) {
        SCOPED_TRACE(target);
        test::LogCapture log;
        ASSERT_EQ(responseLength(std::string(target - base, 'x')), target);
        bool full = false, counted = false;
        for (const auto& m : log.messages("INFO")) {
            full = full || m.find("-> {\"Request\": \"pad\"") != std::string::npos;
            counted = counted || m == "{\"Request\": \"pad\"} -> " + std::to_string(target);
        }
        // Both forms are checked for both lengths, so a line that showed the text and the count
        // together, or neither, would fail.
        EXPECT_EQ(full, target == 999);
        EXPECT_EQ(counted, target == 1000);
    }
}

TEST_F(InterpretInterfaceTest, ExtrasReachTheAction) {
    std::any seen;
    auto subscriber = std::make_shared<ProbeAction>("subscribe", Level::NeverRequire,
                                                    [&](Request&, const ActionExtras& e) { seen = e.websocket; });
    auto interpreter = make({subscriber});
    Request request(Json{{"Request", "subscribe"}}, "127.0.0.1", true, true);
    // The value is wrapped in std::string explicitly, since std::any keeps the exact type it is
    // given: a bare literal would be stored as const char* and the any_cast below would throw.
    interpreter.interpret_Request(request, ActionExtras{std::string("connection 7")});
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(std::any_cast<std::string>(seen), "connection 7");
}

TEST_F(InterpretInterfaceTest, RebuildMakesBuiltinsAnewAndKeepsAppendedActionsBehindThem) {
    int builds = 0;
    InterpretInterface interpreter(
        [&] {
            ++builds;
            return std::vector<std::shared_ptr<Action>>{std::make_shared<ProbeAction>("builtin", Level::NeverRequire)};
        },
        tokens);
    auto appended = std::make_shared<ProbeAction>("appended", Level::NeverRequire);
    auto shadowed = std::make_shared<ProbeAction>("builtin", Level::NeverRequire);
    interpreter.append(appended);
    interpreter.append(shadowed);
    // Holding the old action keeps it alive during the rebuild, so the new one cannot be created
    // at the same address and the inequality below is reliable.
    auto before = interpreter.find("builtin");

    interpreter.initActionArray();
    // One build in the constructor and one in initActionArray; append does not call the builder.
    EXPECT_EQ(builds, 2);
    auto table = interpreter.actions();
    ASSERT_EQ(table->actions.size(), 3u);
    EXPECT_NE(table->actions[0], before);
    EXPECT_EQ(table->actions[1], appended);
    EXPECT_EQ(table->actions[2], shadowed);
    // Two entries now bear the name "builtin". The lookup takes the first in the table, so an
    // appended action cannot displace a built-in one of the same name, even after a rebuild.
    EXPECT_EQ(interpreter.find("builtin"), table->actions[0]);
}

TEST_F(InterpretInterfaceTest, NoNameIsEverUnknownWhileTheTableIsRebuilt) {
    InterpretInterface interpreter(
        [] {
            return std::vector<std::shared_ptr<Action>>{std::make_shared<ProbeAction>("builtin", Level::NeverRequire)};
        },
        tokens);
    interpreter.append(std::make_shared<ProbeAction>("appended", Level::NeverRequire));
    std::atomic<bool> done{false};
    // Rebuilds the table over and over while this thread looks names up. A table emptied and
    // refilled in place would sooner or later be seen without one of the names.
    std::thread rebuilder([&] {
        for (int i = 0; i < 300; ++i) interpreter.initActionArray();
        done = true;
    });
    int unknown = 0;
    while (!done) {
        // Both names matter: the built-in action is made anew by each rebuild, while the appended
        // one has to be carried over into the new table.
        for (const char* name : {"builtin", "appended"}) {
            Request request(Json{{"Request", name}}, "127.0.0.1");
            interpreter.interpret_Request(request);
            // Neither action needs a token or can fail, so another status than "ok" means the name
            // was not found. It is counted here and checked after the join, because leaving the
            // test early would destroy a thread that is still joinable.
            if (request.get_response()["Status"] != "ok") ++unknown;
        }
    }
    rebuilder.join();
    EXPECT_EQ(unknown, 0);
}

TEST_F(InterpretInterfaceTest, AFailingRebuildKeepsTheOldTable) {
    bool fail = false;
    // The builder reads the flag by reference: the build in the constructor succeeds, and only the
    // later rebuild throws.
    InterpretInterface interpreter(
        [&] {
            if (fail) throw std::runtime_error("cannot build");
            return std::vector<std::shared_ptr<Action>>{std::make_shared<ProbeAction>("builtin", Level::NeverRequire)};
        },
        tokens);
    auto before = interpreter.actions();
    fail = true;
    EXPECT_THROW(interpreter.initActionArray(), std::runtime_error);
    // Compares the table pointers, so it must be the very same table that is still in use, not a
    // new one with equal contents.
    EXPECT_EQ(interpreter.actions(), before);
}

}  // namespace
}  // namespace tavrix
