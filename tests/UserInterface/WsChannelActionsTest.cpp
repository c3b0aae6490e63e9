/*
 * Sends channel requests to a running WebSocket harness and checks the answers together with the
 * state they leave behind: subscriber sets, the stored configuration and its JSON file. The
 * fixture's helpers touch the server's channel state through h.loop, which hands the lambda's
 * result back to the test thread. A typical test configures channels, opens a client, finds the
 * server's handle for it, puts it into a starting channel and then asks. Other tests bypass the
 * socket and run requests through an interpreter directly, or through the request port, to cover
 * callers that are not WebSocket connections.
 */
#include "UserInterface/channels/WsChannelActions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "UserInterface/requests/ActionArray.h"
#include "UserInterface/requestPort/ClientCommunication.h"
#include "WebSocketTestFixture.h"
#include "support/ServiceProcess.h"

namespace tavrix::test {
namespace {

using namespace std::chrono_literals;
using Kind = WsMessage::Kind;
using Names = std::vector<std::string>;

// The texts from here to the deletion answer are compared whole, so a change of wording, spacing
// or member order in an answer fails the tests that use them.
const std::string unhandled = "An unhandled error occurred during execution. Please try again!";
const std::string channelMissing = R"(The "channel" parameter is missing)";
const std::string noSuchChannel = "The channel doesn't exist. Subscribing to the 'main' channel.";
const std::string subscribed = R"({"Request": "subscribeChannel", "Status": "ok"})";
const std::string deleted =
    R"({"Request": "deleteChannel", "Status": "ok", "Response": {"message": "The channel has been deleted successfully"}})";

// What a request's answer says: "ok", or the text of its errors.
std::string outcome(const Json& answer) {
    // A missing "Status" reads as an empty string and so counts as an error. The placeholder below
    // matches no expected text, so an error answer without a message cannot pass by accident.
    if (answer.value("Status", "") == "ok") return "ok";
    return answer.value("StatusMessage", "<no message>");
}

// GoogleTest builds a fresh fixture for each test, so every test starts with its own harness, and
// channels configured in one test are not seen by the next.
class WsChannelActions : public ::testing::Test {
protected:
    void SetUp() override { h.start(); }

    // The answer to one request frame of the connection; channel rounds that come first are
    // passed over (the loop's clock moves while waiting out the connection's pause).
    Json ask(WebSocketTestClient& client, const std::string& frame) {
        // The expected name is taken from the frame itself. Only this name tells the answer from a
        // channel round, so a subscribed channel should not run the same request that is being
        // asked.
        const Json name = parseJson(frame)["Request"];
        client.sendText(frame);
        // At most ten frames are looked at, so a channel that keeps sending rounds cannot hold the
        // test forever. A timeout or a close ends the search at once, as its kind is not TEXT.
        for (int i = 0; i < 10; ++i) {
            WsMessage m = receiveAdvancing(client);
            if (m.kind != Kind::TEXT) break;
            Json answer = parseJson(m.data);
            if (answer.value("Request", Json()) == name) return answer;
        }
        // ADD_FAILURE is used because FAIL returns without a value and so only works in void
        // functions. The test goes on with a null Json after this.
        ADD_FAILURE() << "no answer to " << frame;
        return Json();
    }

    // The server's handle of a client's connection.
    WebSocketClient handleOf(const WebSocketTestClient& client) {
        // Both ends share one TCP connection, so the peer port seen by the server equals the
        // client's local port. That tells several local clients apart. If none matches, an empty
        // handle comes back.
        return h.loop([&] {
            for (const auto& c : h.zorv.clients)
                if (c->peerPort() == client.localPort()) return c;
            return WebSocketClient{};
        });
    }

    // The channels whose subscriber sets hold the connection.
    Names channelsOf(const WebSocketClient& connection) {
        // Every subscriber set is searched, so comparing the result with a single name also proves
        // that the connection is in no other channel.
        return h.loop([&] {
            Names names;
            for (const auto& [name, members] : h.zorv.channelClients())
                if (members.count(connection)) names.push_back(name);
            return names;
        });
    }

    // Configures a channel as a channel frame would (stored, with a subscriber set).
    void configure(const std::string& channel, Json requests = Json::array()) {
        // With the default empty array the channel exists and can be subscribed to, but has no
        // entries to run, so it sends no rounds into a test that only looks at membership. The
        // returned 0 merely gives h.loop a result.
        h.loop([&] {
            h.zorv.parseChannelConfig(Json{{"Requests", requests}}, channel);
            return 0;
        });
    }

    // Sets the starting point without a request, so no answer has to be read. All memberships are
    // dropped first; otherwise the connection would stay in its former channel as well and
    // channelsOf would list both.
    void putInto(const WebSocketClient& connection, const std::string& channel) {
        h.loop([&] {
            h.zorv.unsubsribeAll(connection);
            return h.zorv.subscribe(channel, connection);
        });
    }

    // Outlives the clients that test bodies create, since a body's locals are destroyed before the
    // fixture's members.
    WebSocketHarness h;
};

// The move is checked from the answer, from the subscriber sets and from what arrives afterwards.
// Only B has a repeating entry, so a version answer can come from B alone, and the bystander shows
// that neither pushes nor rounds go to unsubscribed connections.
TEST_F(WsChannelActions, SubscribingMovesTheConnectionIntoOneChannelAndItsPushesFollow) {
    configure("A");
    configure("B", Json::array({{{"Request", "getVersion"}, {"Interval", 1000}}}));
    auto client = h.localClient();
    auto bystander = h.localClient();
    auto connection = handleOf(*client);
    putInto(connection, "A");

    Json answer = ask(*client, R"({"Request": "subscribeChannel", "Params": {"channel": "B"}})");
    EXPECT_EQ(toJsonText(answer), subscribed);
    EXPECT_EQ(channelsOf(connection), Names{"B"});
    // at() throws for a missing key, so this also fails if the set had been removed together with
    // its last member.
    EXPECT_TRUE(h.loop([&] { return h.zorv.channelClients().at("A").empty(); })) << "the left set stays, empty";

    // The push is read with a plain receive, without moving the loop's clock. The round after it
    // depends on that clock and therefore needs receiveAdvancing.
    h.zorv.reload_ui();
    EXPECT_TRUE(client->receive().isText(R"({"Request": "reloadUI", "Status": "ok"})"));
    EXPECT_TRUE(receiveAdvancing(*client).isText(toJsonText(versionAnswer()))) << "B's rounds";
    EXPECT_EQ(bystander->receive(200ms).kind, Kind::TIMEOUT) << "not subscribed: neither push nor round";
}

// Runs all parameter shapes over one connection, which is put back into "A" before each case, so
// the last column shows whether the request moved it.
TEST_F(WsChannelActions, SubscribeParameterCases) {
    configure("A");
    configure("B");
    auto client = h.localClient();
    auto connection = handleOf(*client);
    struct Case {
        const char* params;  // the "Params" member as sent; nullptr: none
        std::string outcome;
        Names channels;  // where the connection ends (it starts in "A")
    };
    // Two errors are reported together, joined by a comma: the wrong type of "Params" and the
    // channel that therefore could not be found in it.
    const std::string paramsNoObject = R"(The "Params" must be an object, )" + channelMissing;
    // The cases fall into four groups. An existing name moves the connection. A name that matches
    // nothing, including 5 and true, falls back to "main". Empty or false-like values (empty
    // string, null, false, 0, [], {}) count as missing and leave it in "A". A non-empty array or
    // object ends in the unhandled error, also without a move. Names are case-sensitive: "b" does
    // not find "B".
    const Case cases[] = {
        {R"({"channel": "B"})", "ok", {"B"}},
        {R"({"channel": "A"})", "ok", {"A"}},
        {R"({"channel": "b"})", noSuchChannel, {"main"}},
        {R"({"channel": "main"})", noSuchChannel, {"main"}},
        {R"({"channel": 5})", noSuchChannel, {"main"}},
        {R"({"channel": true})", noSuchChannel, {"main"}},
        {R"({"channel": ""})", channelMissing, {"A"}},
        {R"({"channel": null})", channelMissing, {"A"}},
        {R"({"channel": false})", channelMissing, {"A"}},
        {R"({"channel": 0})", channelMissing, {"A"}},
        {R"({"channel": []})", channelMissing, {"A"}},
        {R"({"channel": {}})", channelMissing, {"A"}},
        {R"({"other": "B"})", channelMissing, {"A"}},
        {nullptr, channelMissing, {"A"}},
        {R"("B")", paramsNoObject, {"A"}},
        {R"({"channel": ["B"]})", unhandled, {"A"}},
        {R"({"channel": {"B": 1}})", unhandled, {"A"}},
    };
    for (const auto& c : cases) {
        // The frame is put together as text so that "Params" can be left out entirely. For the
        // first case it becomes {"Request": "subscribeChannel", "Params": {"channel": "B"}}.
        std::string frame = R"({"Request": "subscribeChannel")";
        if (c.params) frame += std::string(R"(, "Params": )") + c.params;
        frame += "}";
        SCOPED_TRACE(frame);
        // An earlier fallback case has created the set for "main". Left in place, it would make
        // the case that asks for "main" succeed instead of reporting a missing channel.
        h.loop([&] { return h.zorv.channelClients().erase("main"); });
        putInto(connection, "A");

        Json answer = ask(*client, frame);
        // The fallback is reported as an error although the connection has been moved, so the
        // outcome and the membership have to be checked separately.
        EXPECT_EQ(outcome(answer), c.outcome);
        EXPECT_FALSE(answer.contains("Response"));
        EXPECT_EQ(channelsOf(connection), c.channels);
    }
}

// Sends one frame twice. The first finds no "main", reports that and subscribes the connection
// there anyway; the second finds the set made by the first and succeeds.
TEST_F(WsChannelActions, FallbackToMainCreatesItForTheNextRequestButDoesNotStoreIt) {
    configure("A");
    auto client = h.localClient();
    auto connection = handleOf(*client);
    putInto(connection, "A");
    LogCapture log;

    const std::string frame = R"({"Request": "subscribeChannel", "Params": {"channel": "main"}})";
    EXPECT_EQ(outcome(ask(*client, frame)), noSuchChannel);
    EXPECT_TRUE(log.contains("INFO", "subscribing for channel main"));
    EXPECT_EQ(channelsOf(connection), Names{"main"});
    EXPECT_EQ(toJsonText(ask(*client, frame)), subscribed);
    EXPECT_EQ(channelsOf(connection), Names{"main"});

    // Listed are stored channels only.
    Json list = ask(*client, R"({"Request": "getChannelList"})");
    // "main" now has a subscriber but no stored configuration, so it is missing here. The
    // "Channel" member is added behind the stored ones, which fixes the order in this text.
    EXPECT_EQ(toJsonText(list["Response"]), R"([{"Requests": [], "Channel": "A"}])");
}

// A channel's own entry runs without a requesting connection, so there is nothing that
// subscribeChannel could move.
TEST_F(WsChannelActions, SubscribeAsAChannelEntryFailsEveryRoundAndChangesNothing) {
    configure("A");
    auto client = h.localClient();
    auto connection = handleOf(*client);
    LogCapture log;
    // This frame defines channel "S" and also subscribes its sender, which is why the failing
    // rounds reach this client. Its own answer has to be read before the rounds.
    client->sendText(R"({"Channel": "S", "Requests": [{"Request": "subscribeChannel", "Params": {"channel": "A"}, "Interval": 1000}]})");
    EXPECT_EQ(outcome(parseJson(client->receive().data)), "ok");

    // Two rounds are awaited to show that a failing entry does not stop the channel from running
    // again.
    for (int round = 0; round < 2; ++round) {
        WsMessage m = receiveAdvancing(*client);
        ASSERT_EQ(m.kind, Kind::TEXT);
        EXPECT_EQ(outcome(parseJson(m.data)), unhandled);
    }
    // Had the entry taken effect, the connection would be in "A", the channel it names.
    EXPECT_EQ(channelsOf(connection), Names{"S"});
    EXPECT_TRUE(log.contains("ERROR", "Error handling command no websocket in WS only action request "));
}

// Uses the harness's own interpreter, in which these actions do work for WebSocket clients. The
// refusal therefore depends on where the request comes from and not on the action being unknown.
TEST_F(WsChannelActions, TheRequestPortRefusesEveryChannelAction) {
    configure("c1");
    // Port 0 lets the system choose a free port; the real number is read back through port.port()
    // once the port is listening.
    ClientCommunication port(0, h.interpreter);
    port.start();
    ASSERT_TRUE(eventually([&] { return port.isListening(); }));
    for (const char* name : {"subscribeChannel", "getChannelList", "deleteChannel"}) {
        SCOPED_TRACE(name);
        std::string body = std::string(R"({"Request": ")") + name + R"(", "Params": {"channel": "c1"}})";
        Json answer = parseJson(answerBody(rawExchange(port.port(), postRequest(body)).bytes));
        EXPECT_EQ(outcome(answer), "Request is websocket only");
        EXPECT_FALSE(answer.contains("Response"));
    }
    // The deleteChannel body was complete and named an existing channel, so "c1" surviving in
    // memory and in the file shows that the refusal came before any deletion.
    EXPECT_TRUE(h.settings.getWebsocket().contains("c1"));
    EXPECT_TRUE(parseJson(readFile(h.dir / "websocketConfig.json")).contains("c1"));
}

// The list answers from the store as loaded from its file (and so as after a start).
TEST(WsChannelList, ListsTheStoredChannelsInStoreOrder) {
    config().edit([](Json& tree) { tree["app"]["echo"] = false; });
    struct Case {
        const char* name;
        std::optional<std::string> file;  // "websocketConfig.json"; none: no file
        std::string expected;             // the "Response" text, or the error text
    };
    const std::string mainListed = R"([{"Requests": [{"Request": "getResults", "Interval": 1000}], "Channel": "main"}])";
    // "version" is not listed as a channel. An older file with "Requests" at the top level is
    // listed as "main". "z" comes before "a", so the order is that of the file and not
    // alphabetical. In "a" the stored "old" is overwritten by the key but stays first, while "z"
    // gets its "Channel" last. One entry that is no object, such as "x": 5, fails the whole list.
    const Case cases[] = {
        {"no file", std::nullopt, "[]"},
        {"version only", R"({"version": "1.0.0"})", "[]"},
        {"one channel", R"({"main": {"Requests": [{"Request": "getResults", "Interval": 1000}]}, "version": "1.0.0"})",
         mainListed},
        {"older single-channel file", R"({"Requests": [{"Request": "getResults", "Interval": 1000}]})", mainListed},
        {"file order, extra members, a stored Channel keeps its place",
         R"({"z": {"Requests": [], "note": 1}, "version": "1.0.0", "a": {"Channel": "old", "Requests": []}})",
         R"([{"Requests": [], "note": 1, "Channel": "z"}, {"Channel": "a", "Requests": []}])"},
        {"a configuration that is no object", R"({"a": {"Requests": []}, "x": 5, "version": "1.0.0"})", unhandled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder dir;
        if (c.file) writeFile(dir / "websocketConfig.json", *c.file);
        // The file has to be written before this line, because the list is answered from what the
        // configuration loaded from it.
        Config settings{Config::Files{dir / "config.json", dir / "websocketConfig.json", dir / "mqttConfig.json"},
                        makeDefaultConfig(dir.path()), logger()};
        // The interpreter gets a table with only the list action, so no server or loop is needed
        // here.
        InterpretInterface interpreter{[&] {
            return InterpretInterface::ActionList{std::make_shared<wsChannelList>(settings)};
        }};
        Request request(Json{{"Request", "getChannelList"}}, std::nullopt, true, true);
        interpreter.interpret_Request(request);
        const Json& answer = request.get_response();
        // Expected holds either the response or the error text. A case that ends on the wrong side
        // compares against the wrong kind of text and fails.
        if (answer["Status"] == "ok") {
            EXPECT_EQ(toJsonText(answer["Response"]), c.expected);
        } else {
            EXPECT_EQ(answer.value("StatusMessage", ""), c.expected);
        }
        // The comparison is byte for byte and covers loading too: the older single-channel file
        // keeps its old form on disk.
        if (c.file) {
            EXPECT_EQ(readFile(dir / "websocketConfig.json"), *c.file) << "listing changes nothing";
        }
    }
}

// "first" is configured again after "second". It takes the new entries but keeps position one, so
// the order follows when a channel was first added and not when it was last changed.
TEST_F(WsChannelActions, ChannelsConfiguredAtRunTimeAreListedLastAndKeepTheirPlaceWhenReconfigured) {
    configure("first");
    configure("second");
    configure("first", Json::array({{{"Request", "getVersion"}}}));
    auto client = h.localClient();
    Json answer = ask(*client, R"({"Request": "getChannelList"})");
    EXPECT_EQ(toJsonText(answer), R"({"Request": "getChannelList", "Status": "ok", "Response": [)"
                                  R"({"Requests": [{"Request": "getVersion"}], "Channel": "first"}, )"
                                  R"({"Requests": [], "Channel": "second"}]})");
}

// An MQTT topic runs its entries on its own thread while the WebSocket loop changes the store.
TEST_F(WsChannelActions, ListingOnAnotherThreadSeesWholeChannelsWhileTheLoopChangesThem) {
    configure("steady");
    std::atomic<bool> stop{false};
    // Each pass adds "moving" and removes it again, so a listing may fall before, between or after
    // the two steps. The passes end after 100 or as soon as stop is set.
    std::thread changer([&] {
        for (int i = 0; !stop && i < 100; ++i) {
            h.zorv.parseChannelConfig(Json{{"Requests", Json::array({{{"Request", "getVersion"}}})}}, "moving");
            h.zorv.deleteChannel("moving");
        }
    });
    for (int i = 0; i < 300; ++i) {
        Request request(Json{{"Request", "getChannelList"}}, std::nullopt, true, true);
        h.interpreter.interpret_Request(request);
        const Json& answer = request.get_response();
        ASSERT_EQ(answer["Status"], "ok") << toJsonText(answer);
        for (const auto& entry : answer["Response"]) {
            // "moving" may be listed or absent, and both are right. What must hold is that a
            // listed entry is complete: its stored "Requests" and the added "Channel", two members
            // in all.
            ASSERT_TRUE(entry.contains("Channel") && entry.contains("Requests")) << toJsonText(entry);
            ASSERT_EQ(entry.size(), 2u) << toJsonText(entry);
        }
    }
    // Set before the join, so that the join waits for the current pass at most and not for all the
    // remaining ones.
    stop = true;
    changer.join();
}

TEST_F(WsChannelActions, DeletingAChannelEndsItsRoundsAndRemovesItFromTheFile) {
    configure("c1", Json::array({{{"Request", "getVersion"}, {"Interval", 1000}}}));
    configure("c2");
    auto client = h.localClient();
    auto connection = handleOf(*client);
    putInto(connection, "c1");
    // A first round has to arrive, or the silence checked after the deletion would prove nothing.
    ASSERT_TRUE(receiveAdvancing(*client).isText(toJsonText(versionAnswer())));

    EXPECT_EQ(toJsonText(ask(*client, R"({"Request": "deleteChannel", "Params": {"channel": "c1"}})")), deleted);
    EXPECT_EQ(parseJson(readFile(h.dir / "websocketConfig.json")),
              Json::parse(R"({"version": "1.0.0", "c2": {"Requests": []}})"));
    // The subscriber set is gone as a whole, while the key in channelThreads remains with nothing
    // in it; at() would throw if the key were missing. The client count shows that losing its
    // channel did not disconnect the client.
    EXPECT_TRUE(h.loop([&] {
        return !h.zorv.channelClients().contains("c1") && h.zorv.channelThreads.at("c1").empty() &&
               h.zorv.connectedClientsCount() == 1;
    }));
    // Two seconds cover two of the 1000 ms intervals, so a round still scheduled would come due.
    // The 200 ms below are the time given for it to arrive.
    advanceClock(2s);
    EXPECT_EQ(client->receive(200ms).kind, Kind::TIMEOUT) << "no rounds after the deletion";

    // The connection stays open; the name is gone.
    Json again = ask(*client, R"({"Request": "deleteChannel", "Params": {"channel": "c1"}})");
    EXPECT_EQ(outcome(again), "Error delete channel");
    EXPECT_FALSE(again.contains("Response"));
}

TEST_F(WsChannelActions, DeleteParameterCasesChangeNothing) {
    configure("c1");
    auto client = h.localClient();
    // A channel that only a subscription made: it has subscribers but no stored entry.
    h.loop([&] { return h.zorv.subscribe("ghost", *h.zorv.clients.begin()); });
    // Taken after the whole setup, as the state that each case must leave unchanged byte for byte.
    const std::string fileBefore = readFile(h.dir / "websocketConfig.json");
    struct Case {
        const char* params;  // nullptr: no "Params"
        std::string outcome;
    };
    // Values that name no stored channel are refused, among them "version", which is a key of the
    // file but no channel, and "ghost", which has subscribers only. Unlike subscribing, there is
    // no fallback. False-like values count as missing, and a non-empty array or object is
    // unhandled even when it contains the valid name "c1".
    const Case cases[] = {
        {R"({"channel": "version"})", "Error delete channel"},
        {R"({"channel": "C1"})", "Error delete channel"},
        {R"({"channel": "ghost"})", "Error delete channel"},
        {R"({"channel": 5})", "Error delete channel"},
        {R"({"channel": true})", "Error delete channel"},
        {R"({"channel": ""})", channelMissing},
        {R"({"channel": null})", channelMissing},
        {R"({"channel": false})", channelMissing},
        {R"({"channel": 0})", channelMissing},
        {R"({"channel": {}})", channelMissing},
        {R"({})", channelMissing},
        {nullptr, channelMissing},
        {R"({"channel": ["c1"]})", unhandled},
        {R"({"channel": {"c1": 1}})", unhandled},
    };
    // No case may change anything, so one setup serves them all; a case that did delete something
    // would also be noticed by those after it.
    for (const auto& c : cases) {
        std::string frame = R"({"Request": "deleteChannel")";
        if (c.params) frame += std::string(R"(, "Params": )") + c.params;
        frame += "}";
        SCOPED_TRACE(frame);
        Json answer = ask(*client, frame);
        EXPECT_EQ(outcome(answer), c.outcome);
        EXPECT_FALSE(answer.contains("Response"));
        EXPECT_EQ(readFile(h.dir / "websocketConfig.json"), fileBefore);
        EXPECT_TRUE(h.loop([&] {
            return h.zorv.channelClients().contains("c1") && h.zorv.channelClients().contains("ghost");
        }));
    }
}

// "main" is the name that subscribing falls back to, but deleting it follows the ordinary path.
// Neither the following list request nor loading the files again brings it back.
TEST_F(WsChannelActions, MainIsDeletedLikeAnyChannelAndIsNotRestoredAfterwards) {
    configure("main", Json::array({{{"Request", "getVersion"}}}));
    configure("c2");
    auto client = h.localClient();
    EXPECT_EQ(toJsonText(ask(*client, R"({"Request": "deleteChannel", "Params": {"channel": "main"}})")), deleted);
    Json list = ask(*client, R"({"Request": "getChannelList"})");
    EXPECT_EQ(toJsonText(list["Response"]), R"([{"Requests": [], "Channel": "c2"}])");

    // The next start loads the files again.
    Config reloaded{Config::Files{h.dir / "config.json", h.dir / "websocketConfig.json", h.dir / "mqttConfig.json"},
                    makeDefaultConfig(h.dir.path()), logger()};
    // The file's "version" member is not part of the loaded channels, so only "c2" remains.
    EXPECT_EQ(reloaded.getWebsocket(), Json::parse(R"({"c2": {"Requests": []}})"));
}

// A "deleteChannel" entry of an MQTT topic runs on the MQTT thread: the deletion is done on the
// WebSocket loop, and the answer tells how it went there.
TEST_F(WsChannelActions, DeletionAskedOffTheLoopIsCarriedOutThereBeforeTheAnswer) {
    configure("c1");
    // Runs the request on the test's own thread, which is not the loop, and returns only when the
    // answer is complete.
    auto offLoop = [&](const std::string& channel) {
        auto request = std::make_shared<Request>(Json{{"Request", "deleteChannel"}, {"Params", {{"channel", channel}}}},
                                                 std::nullopt, true, true);
        h.interpreter.interpret_Request(*request);
        return request->get_response();
    };

    EXPECT_EQ(toJsonText(offLoop("c1")), deleted);
    EXPECT_FALSE(h.settings.getWebsocket().contains("c1")) << "done before the answer";
    EXPECT_FALSE(h.loop([&] { return h.zorv.channelClients().contains("c1"); }));

    // Stored but without a subscriber set: the loop's failure reaches the answer.
    h.settings.setWebsocket(Json{{"Requests", Json::array()}}, "stray");
    EXPECT_EQ(outcome(offLoop("stray")), unhandled);
    EXPECT_TRUE(h.settings.getWebsocket().contains("stray"));

    // A loop that does not take the deletion up in time: the request gives up and withdraws it.
    configure("c2");
    // The wait is a member of the action object, so the instance in the interpreter's table has to
    // be changed, not a new one.
    auto action = std::dynamic_pointer_cast<deleteWSChannel>(h.interpreter.find("deleteChannel"));
    ASSERT_TRUE(action);
    action->loopWait = 100ms;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Holds the loop until the promise is set, so the deletion cannot start within 100 ms. A
    // shared_future is used because it can be copied into the posted task.
    h.server->loop.post([released] { released.wait(); });
    EXPECT_EQ(outcome(offLoop("c2")), unhandled);
    release.set_value();
    // This runs on the loop once it is free again. A deletion that had only been given up on, and
    // not withdrawn, could still be carried out there and remove "c2".
    EXPECT_TRUE(h.loop([&] { return h.zorv.channelClients().contains("c2"); }));
    EXPECT_TRUE(h.settings.getWebsocket().contains("c2"));
}

// Compares the end of the action table before and after a rebuild, then sends real frames to show
// that the rebuilt actions still work and are not merely listed.
TEST_F(WsChannelActions, TheChannelActionsStayThroughTableRebuilds) {
    auto tail = [&] {
        auto table = h.interpreter.actions();
        Names names;
        // Stepping back three from the end needs a table of at least three actions. The local
        // table is held while its names are read.
        for (auto it = table->actions.end() - 3; it != table->actions.end(); ++it) names.push_back((*it)->name);
        return names;
    };
    const Names appended{"subscribeChannel", "getChannelList", "deleteChannel"};
    EXPECT_EQ(tail(), appended);
    h.interpreter.initActionArray();
    EXPECT_EQ(tail(), appended);

    configure("A");
    configure("B");
    auto client = h.localClient();
    EXPECT_EQ(toJsonText(ask(*client, R"({"Request": "subscribeChannel", "Params": {"channel": "A"}})")), subscribed);
    EXPECT_EQ(outcome(ask(*client, R"({"Request": "getChannelList"})")), "ok");
    EXPECT_EQ(toJsonText(ask(*client, R"({"Request": "deleteChannel", "Params": {"channel": "B"}})")), deleted);
}

}  // namespace
}  // namespace tavrix::test
