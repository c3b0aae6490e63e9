#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "WebSocketTestFixture.h"
#include "support/StalledWebSocket.h"

namespace tavrix::test {
namespace {

using namespace std::chrono_literals;
using Kind = WsMessage::Kind;

const std::string applied(const std::string& channel) {
    return R"({"Channel": ")" + channel +
           R"(", "Status": "ok", "Response": {"message": "Configuration applied successfully"}})";
}
const std::string refusedText(const std::string& channel) {
    return R"({"Channel": ")" + channel + R"(", "Status": "error", "StatusMessage": "Invalid or missing token"})";
}
const std::string sessionEndedPush = R"({"Request": "tokenInvalid", "Status": "ok"})";
const std::string restrictedAnswer = R"({"Request": "restricted", "Status": "ok", "Response": {"ran": true}})";
const std::string restrictedRefused =
    R"({"Request": "restricted", "Status": "error", "StatusMessage": "Invalid or missing token"})";

class WebSocketChannels : public ::testing::Test {
protected:
    void SetUp() override {
        // Half a second before a whole second of the trusted clock.
        double t0 = std::chrono::duration<double>(ChannelClock::now().time_since_epoch()).count();
        setTrustedTimeSource([t0] {
            return 2000.5 + (std::chrono::duration<double>(ChannelClock::now().time_since_epoch()).count() - t0);
        });
        h.start();
    }
    void TearDown() override { setTrustedTimeSource(nullptr); }

    // An outside caller admitted by its first-frame login; returns its session token.
    std::string admitByLogin(WebSocketTestClient& client) {
        client.sendText(R"({"Request": "login", "Params": {"password": "Secret123"}})");
        auto token = client.receive();
        EXPECT_EQ(token.kind, Kind::TEXT);
        EXPECT_EQ(client.receive().kind, Kind::TEXT);  // the update status
        return token.data;
    }

    WebSocketHarness h;
    LogCapture log;
};

TEST_F(WebSocketChannels, ConfiguredChannelAnswersOnItsScheduleAndIsStoredWithoutTokens) {
    auto client = h.localClient();
    h.loop([&] { return h.zorv.subscribe("B", *h.zorv.clients.begin()); });
    client->sendText(R"({"Channel": "A", "Requests": [{"Request": "getVersion", "Interval": 500, "token": "t0ps3cret"}], "note": 1})");
    EXPECT_TRUE(client->receive().isText(applied("A")));
    Json stored = h.settings.getWebsocket();
    EXPECT_EQ(stored, Json::parse(R"({"A": {"Requests": [{"Request": "getVersion", "Interval": 500}], "note": 1}})"));
    EXPECT_EQ(parseJson(readFile(h.dir / "websocketConfig.json"))["A"], stored["A"]);
    EXPECT_TRUE(h.loop([&] { return h.zorv.channelClients().at("B").empty() &&
                                     h.zorv.channelClients().at("A").size() == 1; }));

    EXPECT_EQ(client->receive(200ms).kind, Kind::TIMEOUT);
    advanceClock(500ms);  // aligned to the whole trusted second
    EXPECT_TRUE(client->receive().isText(toJsonText(versionAnswer())));
    advanceClock(499ms);
    EXPECT_EQ(client->receive(100ms).kind, Kind::TIMEOUT);
    advanceClock(1ms);
    EXPECT_TRUE(client->receive().isText(toJsonText(versionAnswer())));
}

// One round is written to every subscriber from one buffer: each gets the whole text, with
// and without compression, round after round.
TEST_F(WebSocketChannels, EverySubscriberGetsEachRoundWhole) {
    auto configuring = h.localClient();
    auto plain = h.localClient();
    WebSocketTestClient compressed;
    WebSocketTestClient::Options o;
    o.deflate = true;
    ASSERT_TRUE(compressed.connect(h.port(), o)) << compressed.error();
    ASSERT_TRUE(compressed.deflateAgreed());
    ASSERT_EQ(compressed.receive().kind, Kind::TEXT);  // the update status
    ASSERT_TRUE(h.registered(3));
    configuring->sendText(R"({"Channel": "A", "Requests": [{"Request": "bigAnswer", "Interval": 1000}]})");
    EXPECT_TRUE(configuring->receive().isText(applied("A")));
    h.loop([&] {
        for (const auto& c : h.zorv.clients) h.zorv.subscribe("A", c);
    });

    const std::string expected =
        toJsonText(Json{{"Request", "bigAnswer"}, {"Status", "ok"}, {"Response", {{"text", bigText()}}}});
    for (auto step : {500ms, 1000ms}) {
        advanceClock(step);
        for (auto* client : {configuring.get(), plain.get(), &compressed}) {
            auto m = client->receive();
            EXPECT_EQ(m.kind, Kind::TEXT);
            EXPECT_EQ(m.data.size(), expected.size());
            EXPECT_TRUE(m.data == expected);
        }
    }
}

// Rounds of 200 kB five times a second to three readers and one client that stops reading:
// the readers get every round within a second of its time, and the one that fell behind is
// closed, without a line for each round it missed.
TEST_F(WebSocketChannels, ASubscriberThatDoesNotReadNeverDelaysTheOthers) {
    std::vector<std::unique_ptr<WebSocketTestClient>> readers;
    for (int i = 0; i < 3; ++i) readers.push_back(h.localClient());
    readers[0]->sendText(R"({"Channel": "A", "Requests": [{"Request": "numbered", "Interval": 200}]})");
    ASSERT_TRUE(readers[0]->receive().isText(applied("A")));
    StalledWebSocket stalled(h.port());
    ASSERT_TRUE(stalled.opened());
    ASSERT_TRUE(h.registered(4));
    h.loop([&] {
        for (const auto& c : h.zorv.clients) h.zorv.subscribe("A", c);
    });

    using Clock = std::chrono::steady_clock;
    constexpr int rounds = 75;  // 15 s: far more than the kernel's buffers hold for the stalled one
    std::vector<Clock::time_point> due(rounds);
    std::vector<std::vector<Clock::time_point>> arrived(readers.size(), std::vector<Clock::time_point>(rounds));
    std::vector<std::thread> reading;
    for (std::size_t r = 0; r < readers.size(); ++r) {
        reading.emplace_back([&, r] {
            const auto deadline = Clock::now() + 120s;
            for (int got = 0; got < rounds && Clock::now() < deadline;) {
                auto m = readers[r]->receive(1s);
                if (m.kind == Kind::CLOSED) return;
                const auto at = m.data.find(R"("n": )");
                if (m.kind != Kind::TEXT || at == std::string::npos) continue;
                const int n = std::atoi(m.data.c_str() + at + 5);
                if (n >= 0 && n < rounds) arrived[r][n] = Clock::now();
                ++got;
            }
        });
    }
    // The channel's clock moves in step with the real one: round n is due at the n-th step
    // (the first aligned to the whole trusted second).
    const auto start = Clock::now();
    for (int n = 0; n < rounds; ++n) {
        std::this_thread::sleep_until(start + n * 200ms);
        due[n] = Clock::now();
        ChannelClock::advance(n == 0 ? 500ms : 200ms);
    }
    for (auto& t : reading) t.join();
    for (std::size_t r = 0; r < readers.size(); ++r) {
        SCOPED_TRACE("reader " + std::to_string(r));
        for (int n = 0; n < rounds; ++n) {
            ASSERT_NE(arrived[r][n], Clock::time_point{}) << "round " << n << " never arrived";
            EXPECT_LT(arrived[r][n] - due[n], 1s) << "round " << n;
        }
    }
    EXPECT_TRUE(h.registered(3)) << "the client that fell behind is closed";
    EXPECT_FALSE(log.contains("ERROR", "error sending websocket message")) << "one line a round";
    EXPECT_FALSE(log.contains("ERROR", "WebSocket closed")) << "counted, not a line of its own";
}

TEST_F(WebSocketChannels, DefaultChannelIsMain) {
    auto client = h.localClient();
    client->sendText(R"({"Requests": []})");
    EXPECT_TRUE(client->receive().isText(applied("main")));
    EXPECT_TRUE(h.settings.getWebsocket().contains("main"));
}

// Frames pass every token level only while the token the connection was admitted with holds;
// otherwise they are judged by the connection's address.
TEST_F(WebSocketChannels, FrameAccessFollowsTheAdmissionToken) {
    auto outside = h.outsideClient();
    std::string token = admitByLogin(*outside);
    outside->sendText(R"({"Request": "restricted"})");
    EXPECT_TRUE(outside->receive().isText(restrictedAnswer));

    h.tokens.remove_token(token);  // logout
    EXPECT_TRUE(receiveAdvancing(*outside).isText(sessionEndedPush));
    outside->sendText(R"({"Request": "restricted"})");
    EXPECT_TRUE(receiveAdvancing(*outside).isText(restrictedRefused));
    // A token of its own in the frame is judged as over HTTP.
    std::string fresh = h.tokens.generate_token();
    outside->sendText(R"({"Request": "restricted", "token": ")" + fresh + "\"}");
    EXPECT_TRUE(receiveAdvancing(*outside).isText(restrictedAnswer));

    auto local = h.localClient();  // this machine keeps every right without a token
    local->sendText(R"({"Request": "restricted"})");
    EXPECT_TRUE(local->receive().isText(restrictedAnswer));
    EXPECT_EQ(h.restrictedRuns, 3);
}

// With external login off, outside callers are let in without authentication and judged as
// access-point callers; a session cookie still gives their frames the session's rights.
TEST_F(WebSocketChannels, CallerLetInWithoutAuthenticationKeepsTheRightsOfItsSessionCookie) {
    h.settings.edit([](Json& tree) { tree["app"]["disabledExternalLogin"] = true; });
    std::string token = h.tokens.generate_token();
    struct Case {
        std::string cookie;
        const std::string& answer;
    };
    const std::vector<Case> cases{{"token=" + token, restrictedAnswer},
                                  {"token=" + std::string(64, 'c'), restrictedRefused},
                                  {"", restrictedRefused}};
    for (const auto& c : cases) {
        auto caller = h.outsideClient(c.cookie);
        EXPECT_NE(caller->receive().data.find("checkUpdate"), std::string::npos) << c.cookie;  // let in
        caller->sendText(R"({"Request": "restricted"})");
        EXPECT_TRUE(receiveAdvancing(*caller).isText(c.answer)) << c.cookie;
    }
    EXPECT_EQ(h.restrictedRuns, 1);
}

TEST_F(WebSocketChannels, ChannelIsStoredOnlyWhenTheConnectionMayRunEveryRequest) {
    auto outside = h.outsideClient();
    std::string token = admitByLogin(*outside);
    h.tokens.clear_tokens();  // a password change ends the session
    EXPECT_TRUE(receiveAdvancing(*outside).isText(sessionEndedPush));

    outside->sendText(R"({"Channel": "X", "Requests": [{"Request": "getVersion"}, {"Request": "restricted"}]})");
    EXPECT_TRUE(outside->receive().isText(refusedText("X")));
    EXPECT_EQ(h.settings.getWebsocket(), Json::object());
    EXPECT_FALSE(h.loop([&] { return h.zorv.channelThreads.contains("X"); }));

    outside->sendText(R"({"Channel": "X", "Requests": [{"Request": "getVersion"}, {"Request": "unknownName"}]})");
    EXPECT_TRUE(receiveAdvancing(*outside).isText(applied("X")));
    EXPECT_TRUE(h.settings.getWebsocket().contains("X"));
}

// Storing over a channel (an empty list of requests included) undoes what it held, as deleting
// it would: a caller that may not delete it may not replace it either, but may add channels.
TEST_F(WebSocketChannels, ReplacingAStoredChannelNeedsTheRightToDeleteIt) {
    h.settings.edit([](Json& tree) { tree["app"]["disabledExternalLogin"] = true; });
    auto local = h.localClient();
    local->sendText(R"({"Channel": "K", "Requests": [{"Request": "getVersion"}]})");
    EXPECT_TRUE(local->receive().isText(applied("K")));
    const Json stored = h.settings.getWebsocket();

    auto outside = h.outsideClient();  // let in without a login, judged as an access-point caller
    EXPECT_NE(outside->receive().data.find("checkUpdate"), std::string::npos);
    for (const char* frame : {R"({"Channel": "K", "Requests": []})",
                              R"({"Channel": "K", "Requests": [{"Request": "getVersion", "Interval": 5000}]})",
                              R"({"Channel": "K", "Requests": 7})"}) {
        outside->sendText(frame);
        EXPECT_TRUE(receiveAdvancing(*outside).isText(refusedText("K"))) << frame;
    }
    EXPECT_EQ(h.settings.getWebsocket(), stored);
    EXPECT_EQ(parseJson(readFile(h.dir / "websocketConfig.json"))["K"], stored["K"]);
    EXPECT_TRUE(h.loop([&] { return h.zorv.channelThreads.at("K").size() == 1; }));

    outside->sendText(R"({"Channel": "N", "Requests": []})");
    EXPECT_TRUE(receiveAdvancing(*outside).isText(applied("N")));

    // With a session the caller holds the right to delete, so to replace.
    auto withSession = h.outsideClient("token=" + h.tokens.generate_token());
    EXPECT_NE(withSession->receive().data.find("checkUpdate"), std::string::npos);
    withSession->sendText(R"({"Channel": "K", "Requests": []})");
    EXPECT_TRUE(receiveAdvancing(*withSession).isText(applied("K")));
    EXPECT_EQ(h.settings.getWebsocket()["K"], Json::parse(R"({"Requests": []})"));
}

TEST_F(WebSocketChannels, DeleteChannelRemovesSubscribersStoreEntryAndTasks) {
    auto client = h.localClient();
    client->sendText(R"({"Channel": "D", "Requests": [{"Request": "getVersion"}]})");
    EXPECT_TRUE(client->receive().isText(applied("D")));
    h.loop([&] {
        h.zorv.deleteChannel("D");
        return 0;
    });
    EXPECT_FALSE(h.settings.getWebsocket().contains("D"));
    EXPECT_FALSE(parseJson(readFile(h.dir / "websocketConfig.json")).contains("D"));
    EXPECT_TRUE(h.loop([&] {
        return !h.zorv.channelClients().contains("D") && h.zorv.channelThreads.at("D").empty() &&
               h.zorv.connectedClientsCount() == 1;
    }));
    EXPECT_TRUE(h.loop([&] {
        try {
            h.zorv.deleteChannel("D");
            return false;
        } catch (const std::out_of_range&) {
            return true;
        }
    }));
    advanceClock(2s);
    EXPECT_EQ(client->receive(200ms).kind, Kind::TIMEOUT);
}

TEST_F(WebSocketChannels, SavedChannelsRunAgainAfterARestart) {
    {
        auto client = h.localClient();
        client->sendText(R"({"Channel": "R", "Requests": [{"Request": "getVersion", "startSync": 1}]})");
        EXPECT_TRUE(client->receive().isText(applied("R")));
    }
    h.server.reset();

    // A new process: the settings loaded again from the same files.
    Config reloaded{Config::Files{h.dir / "config.json", h.dir / "websocketConfig.json", h.dir / "mqttConfig.json"},
                    makeDefaultConfig(h.dir.path()), logger()};
    reloaded.edit([](Json& tree) { tree["app"]["wsPort"] = 0; });
    ZorvSocket zorv{h.interpreter, reloaded, h.tokens};
    WebSocketServer::Options options;
    options.listenAddress = "127.0.0.1";
    auto server = start_websocket_server(zorv, reloaded, options);
    server->restart();
    ASSERT_TRUE(eventually([&] { return server->port().has_value(); }));
    EXPECT_EQ(onLoop(server->loop, [&] { return zorv.channelThreads.at("R").size(); }), 1u);

    WebSocketTestClient client;
    ASSERT_TRUE(client.connect(*server->port()));
    EXPECT_EQ(client.receive().kind, Kind::TEXT);
    onLoop(server->loop, [&] { return zorv.subscribe("R", *zorv.clients.begin()); });
    advanceClock(1s);
    EXPECT_TRUE(receiveAdvancing(client).isText(toJsonText(versionAnswer())));
    client.close(1000);
    server.reset();
}

TEST_F(WebSocketChannels, RestartClosesConnectionsWithGoingAwayAndReopens) {
    auto client = h.localClient();
    int port = h.port();
    h.settings.edit([&](Json& tree) { tree["app"]["wsPort"] = port; });
    h.server->restart();
    auto closed = client->receive();
    EXPECT_EQ(closed.kind, Kind::CLOSED);
    EXPECT_EQ(closed.closeCode, 1001);
    EXPECT_TRUE(eventually([&] { return log.contains("INFO", "WebSocket closed: Going Away (1001)"); }));
    // The old listener is gone before the port is chosen again: the same port reopens.
    std::unique_ptr<WebSocketTestClient> again;
    ASSERT_TRUE(eventually([&] {
        again = std::make_unique<WebSocketTestClient>();
        return again->connect(port);
    }));
    EXPECT_EQ(again->receive().kind, Kind::TEXT);
    EXPECT_EQ(h.port(), port);

    h.server->stop();
    EXPECT_EQ(again->receive().closeCode, 1001);  // (the client answers the closing here)
    ASSERT_TRUE(eventually([&] { return !h.server->port().has_value(); }));
    WebSocketTestClient refused;
    EXPECT_FALSE(refused.connect(port));
    h.server->stop();  // nothing open: nothing happens
    h.server->restart();
    ASSERT_TRUE(eventually([&] { return h.server->port().has_value(); }));
    h.localClient();
}

TEST(WebSocketServerStart, RestartAskedBeforeTheLoopRunsIsNotLost) {
    WebSocketHarness h;
    WebSocketServer::Options options;
    options.listenAddress = "127.0.0.1";
    auto server = std::make_unique<WebSocketServer>(h.zorv, h.settings, options);
    server->restart();
    server->startThread();
    ASSERT_TRUE(eventually([&] { return server->port().has_value(); }));
    WebSocketTestClient client;
    EXPECT_TRUE(client.connect(*server->port()));
    client.close(1000);
}

TEST(WebSocketServerStart, ServesTlsWhenBothCertificateFilesExist) {
    WebSocketHarness h;
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout '" +
                          (h.dir / "key.pem").string() + "' -out '" + (h.dir / "cert.pem").string() +
                          "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    h.start();
    WebSocketTestClient client;
    WebSocketTestClient::Options o;
    o.tls = true;
    ASSERT_TRUE(client.connect(h.port(), o)) << client.error();
    EXPECT_EQ(client.receive().kind, Kind::TEXT);
    client.close(1000);
    WebSocketTestClient plain;
    EXPECT_FALSE(plain.connect(h.port()));
}

}  // namespace
}  // namespace tavrix::test
