#pragma once
// A WebSocket server on loopback with a small table of test actions, its own settings files
// in a temporary folder and its own token table; the loop's clock moves only when a test
// advances it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "support/Eventually.h"
#include "UserInterface/requests/Action.h"
#include "UserInterface/channels/ChannelClock.h"
#include "UserInterface/channels/ChannelLoop.h"
#include "UserInterface/channels/ChannelLoopAsio.h"
#include "UserInterface/requests/InterpretInterface.h"
#include "UserInterface/requests/Request.h"
#include "UserInterface/requests/TokenManager.h"
#include "UserInterface/webSocket/WebSocketServer.h"
#include "UserInterface/webSocket/ZorvSocket.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/LoggerClass.h"
#include "support/LogCapture.h"
#include "support/TestFolder.h"
#include "support/WebSocketTestClient.h"

namespace tavrix::test {

// Runs `work` on the loop and returns its result.
template <class F>
auto onLoop(ChannelLoop& loop, F work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    loop.post([&task] { task(); });
    return result.get();
}

// Moves the loop's clock and waits until the loop has seen it. A timer due at the new time fires
// in the same check as every timer due by then, and after them; a round that then sets its next
// timer in the past is seen by the next such check, so a few are made in turn. A fixed pause is
// too short on a busy machine.
inline void advanceClockSeen(ChannelLoop& loop, std::chrono::milliseconds d) {
    ChannelClock::advance(d);
    for (int check = 0; check < 8; ++check) {
        auto woke = std::make_shared<std::promise<void>>();
        auto seen = woke->get_future();
        loop.post([&loop, woke] {
            auto timer = std::make_shared<ChannelTimer>(loop.impl().ioc, ChannelClock::now());
            timer->async_wait([timer, woke](const boost::system::error_code&) { woke->set_value(); });
        });
        ASSERT_EQ(seen.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the loop did not wake";
    }
    onLoop(loop, [] { return 0; });
}

// Moves the loop's clock and gives the loop a moment to act on it.
inline void advanceClock(std::chrono::milliseconds d) {
    ChannelClock::advance(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

// The next message of a connection that may still be in its pause after an earlier message:
// the loop's clock is moved on a second at a time, at most `seconds` times, until something
// arrives. A busy machine may take long to answer: the wait ends only after 30 s of nothing.
inline WsMessage receiveAdvancing(WebSocketTestClient& client, int seconds = 5) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int advanced = 0;;) {
        auto m = client.receive(std::chrono::milliseconds(150));
        if (m.kind != WsMessage::Kind::TIMEOUT || std::chrono::steady_clock::now() > deadline) return m;
        if (advanced < seconds) {
            ChannelClock::advance(std::chrono::seconds(1));
            ++advanced;
        }
    }
}

// An action made of a lambda.
class LambdaAction : public Action {
public:
    using Body = std::function<void(Request&, const ActionExtras&)>;
    LambdaAction(std::string requestName, EtokenRequireLevel level, Body body, bool websocketOnly = false)
        : Action("LambdaAction"), body_(std::move(body)) {
        name = std::move(requestName);
        tokenRequire(level);
        if (websocketOnly) wsOnly(true);
    }
    void execute(Request& request, const ActionExtras& extras) override { body_(request, extras); }

private:
    Body body_;
};

// The text of "bigAnswer": several times the size of a write buffer.
inline const std::string& bigText() {
    static const std::string text = [] {
        std::string t;
        for (int i = 0; i < 30000; ++i) t += static_cast<char>('a' + i % 26);
        return t;
    }();
    return text;
}

inline const Json& versionAnswer() {
    static const Json answer = {{"Request", "getVersion"}, {"Status", "ok"},
                                {"Response", {{"version", "9.9.9"}}}};
    return answer;
}

struct WebSocketHarness {
    static constexpr const char* password = "Secret123";

    WebSocketHarness() {
        ChannelClock::setTestMode(true);
        settings.edit([](Json& tree) { tree["app"]["wsPort"] = 0; });
        // Answers are compared whole: without "Echo" (the request envelope reads the
        // process's settings).
        config().edit([](Json& tree) { tree["app"]["echo"] = false; });
    }
    ~WebSocketHarness() { server.reset(); }

    InterpretInterface::ActionList actions() {
        using L = EtokenRequireLevel;
        InterpretInterface::ActionList list;
        list.push_back(std::make_shared<LambdaAction>("getVersion", L::NeverRequire, [](Request& r, auto&) {
            r.add_to_Response({{"Response", {{"version", "9.9.9"}}}});
        }));
        list.push_back(std::make_shared<LambdaAction>("login", L::NeverRequire, [this](Request& r, auto&) {
            ++loginAttempts;
            auto params = r.command.value("Params", Json::object());
            if (params.value("password", "") != password) {
                r.errors.push_back("Wrong password");
                return;
            }
            r.add_to_Response({{"Response", {{"token", tokens.generate_token()}, {"message", "Login successful"}}}});
        }));
        list.push_back(std::make_shared<LambdaAction>("checkUpdate", L::requireOnAccessPoint, [](Request& r, auto&) {
            r.add_to_Response({{"Response", {{"updateAvailable", false}}}});
        }));
        list.push_back(std::make_shared<LambdaAction>("restricted", L::requireOnAccessPoint, [this](Request& r, auto&) {
            ++restrictedRuns;
            r.add_to_Response({{"Response", {{"ran", true}}}});
        }));
        list.push_back(std::make_shared<LambdaAction>("getFile", L::NeverRequire, [](Request& r, auto&) {
            r.setResponseFile("data.bin");
            r.appendFileBytes(std::string("one\x00\x01", 5));
            r.appendFileBytes("two");
            r.appendFileBytes("three");
            r.setReady();
        }));
        list.push_back(std::make_shared<LambdaAction>("bigAnswer", L::NeverRequire, [](Request& r, auto&) {
            r.add_to_Response({{"Response", {{"text", bigText()}}}});
        }));
        list.push_back(std::make_shared<LambdaAction>("numbered", L::NeverRequire, [this](Request& r, auto&) {
            // 200 kB, led by the answer's number: each round is told apart.
            r.add_to_Response({{"Response", {{"n", numberedRuns++}, {"pad", std::string(200 * 1000, 'x')}}}});
        }));
        list.push_back(std::make_shared<LambdaAction>("whoAmI", L::NeverRequire, [](Request& r, const ActionExtras& extras) {
            bool hasConnection = extras.websocket.has_value() &&
                                 std::any_cast<WebSocketClient>(&extras.websocket) != nullptr;
            r.add_to_Response({{"Response", {{"connection", hasConnection}}}});
        }));
        return list;
    }

    // Builds the server as the service does and opens the listener.
    void start(WebSocketServer::Options options = {}) {
        if (options.cert_path == "certificates/cert.pem") options.cert_path = dir / "cert.pem";
        if (options.key_path == "certificates/key.pem") options.key_path = dir / "key.pem";
        options.listenAddress = "127.0.0.1";
        server = start_websocket_server(zorv, settings, options);
        server->restart();
        ASSERT_TRUE(eventually([&] { return server->port().has_value(); })) << "listener did not open";
    }
    int port() const { return *server->port(); }

    template <class F>
    auto loop(F work) {
        return onLoop(server->loop, std::move(work));
    }

    // A loopback client, registered (its first message, the update status, read).
    std::unique_ptr<WebSocketTestClient> localClient() {
        auto client = std::make_unique<WebSocketTestClient>();
        EXPECT_TRUE(client->connect(port())) << client->error();
        auto status = client->receive();
        EXPECT_EQ(status.kind, WsMessage::Kind::TEXT);
        EXPECT_NE(status.data.find("checkUpdate"), std::string::npos) << status.data;
        return client;
    }

    // A client from an address that must authenticate (127.0.0.2), not yet admitted.
    std::unique_ptr<WebSocketTestClient> outsideClient(std::string cookie = "") {
        auto client = std::make_unique<WebSocketTestClient>();
        WebSocketTestClient::Options o;
        o.bindAddress = "127.0.0.2";
        o.cookie = std::move(cookie);
        EXPECT_TRUE(client->connect(port(), o)) << client->error();
        return client;
    }

    // Waits until the server has `n` registered connections.
    bool registered(std::size_t n) {
        return eventually([&] { return loop([&] { return zorv.connectedClientsCount(); }) == n; });
    }

    TestFolder dir;
    Config settings{Config::Files{dir / "config.json", dir / "websocketConfig.json", dir / "mqttConfig.json"},
                    makeDefaultConfig(dir.path()), logger()};
    TokenManager tokens{[] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }};
    std::atomic<int> loginAttempts{0};
    std::atomic<int> restrictedRuns{0};
    std::atomic<int> numberedRuns{0};
    InterpretInterface interpreter{[this] { return actions(); }, tokens};
    ZorvSocket zorv{interpreter, settings, tokens};
    std::unique_ptr<WebSocketServer> server;
};

}  // namespace tavrix::test
