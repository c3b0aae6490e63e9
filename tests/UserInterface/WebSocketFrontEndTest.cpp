#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>

#include "WebSocketTestFixture.h"
#include "support/ServiceProcess.h"

namespace tavrix::test {
namespace {

using namespace std::chrono_literals;
using Kind = WsMessage::Kind;

const std::string tokenInvalidText = R"({"Request": "tokenInvalid", "Status": "ok"})";
const std::string updateStatusText =
    R"({"Request": "checkUpdate", "Status": "ok", "Response": {"updateAvailable": false}})";

class WebSocketFrontEnd : public ::testing::Test {
protected:
    void SetUp() override { h.start(); }
    WebSocketHarness h;
    LogCapture log;
};

TEST_F(WebSocketFrontEnd, LoopbackCallerIsRegisteredAtOnceAndGetsTheUpdateStatusFirst) {
    WebSocketTestClient client;
    ASSERT_TRUE(client.connect(h.port())) << client.error();
    EXPECT_TRUE(client.receive().isText(updateStatusText));
    client.sendText(R"({"Request": "getVersion"})");
    EXPECT_TRUE(client.receive().isText(toJsonText(versionAnswer())));
    EXPECT_TRUE(h.registered(1));
}

// Admission of a caller that must authenticate, decided by its cookie or its first message.
TEST_F(WebSocketFrontEnd, OutsideCallerAdmission) {
    std::string valid = h.tokens.generate_token();
    struct Case {
        std::string name;
        std::string cookie;
        std::string firstMessage;  // none sent when empty
        std::vector<std::string> expected;  // messages before the update status / the close
        bool admitted;
    };
    std::vector<Case> cases = {
        {"valid cookie", "a=1; token=" + valid + "; b=2", "", {}, true},
        {"unknown cookie, valid token frame", "token=" + std::string(64, 'a'), valid, {}, true},
        {"token never issued", "", std::string(64, 'b'), {tokenInvalidText}, false},
        {"not a request object", "", R"({"hello": 1})", {tokenInvalidText}, false},
        {"other request first", "", R"({"Request": "getVersion"})", {}, false},
        {"wrong password", "", R"({"Request": "login", "Params": {"password": "nope"}})", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = h.outsideClient(c.cookie);
        if (!c.firstMessage.empty()) client->sendText(c.firstMessage);
        for (const auto& text : c.expected) EXPECT_TRUE(client->receive().isText(text));
        auto next = client->receive();
        if (c.admitted) {
            EXPECT_TRUE(next.isText(updateStatusText)) << next.data;
            client->close(1000);
        } else {
            EXPECT_EQ(next.kind, Kind::CLOSED) << next.data;
        }
        EXPECT_TRUE(h.registered(0));
    }
}

TEST_F(WebSocketFrontEnd, FirstFrameLoginSendsTheTokenAndCountsFailures) {
    auto refused = h.outsideClient();
    refused->sendText(R"({"Request": "login", "Params": {"password": "wrong"}})");
    EXPECT_EQ(refused->receive().kind, Kind::CLOSED);
    EXPECT_EQ(h.loginAttempts, 1);  // the login action itself judged it

    auto client = h.outsideClient();
    client->sendText(R"({"Request": "login", "Params": {"password": "Secret123"}})");
    auto token = client->receive();
    ASSERT_EQ(token.kind, Kind::TEXT);
    EXPECT_EQ(token.data.size(), 64u);
    EXPECT_TRUE(h.tokens.validate_token(token.data));
    EXPECT_TRUE(client->receive().isText(updateStatusText));
    EXPECT_EQ(h.loginAttempts, 2);
    EXPECT_FALSE(log.contains("INFO", "Secret123"));
    EXPECT_FALSE(log.contains("INFO", token.data));
}

TEST_F(WebSocketFrontEnd, TwentyFirstConnectionIsToldTheServerIsFull) {
    std::vector<std::unique_ptr<WebSocketTestClient>> clients;
    for (int i = 0; i < 20; ++i) clients.push_back(h.localClient());
    ASSERT_TRUE(h.registered(20));

    WebSocketTestClient extra;
    ASSERT_TRUE(extra.connect(h.port()));
    auto closed = extra.receive();
    EXPECT_EQ(closed.kind, Kind::CLOSED);
    EXPECT_EQ(closed.closeCode, 1000);
    EXPECT_EQ(closed.closeReason, "Server is full");
    EXPECT_TRUE(h.registered(20));

    clients.back()->close(1000);
    ASSERT_TRUE(h.registered(19));
    auto next = h.localClient();
    EXPECT_TRUE(h.registered(20));
}

TEST_F(WebSocketFrontEnd, BadMessagesKeepTheConnectionOpen) {
    auto client = h.localClient();
    client->sendText("");
    client->sendText("   ");
    client->sendText("abc {\"password\": \"hunter2\"");
    client->sendText(R"([1, 2])");
    EXPECT_TRUE(receiveAdvancing(*client).isText(R"({"error": "Wrong message format"})"));
    EXPECT_TRUE(log.contains("ERROR", "Invalid JSON received: "));
    EXPECT_FALSE(log.contains("ERROR", "hunter2"));  // the client's bytes are not quoted
    client->sendText(R"({"Request": "getVersion"})");
    EXPECT_TRUE(receiveAdvancing(*client).isText(toJsonText(versionAnswer())));
    EXPECT_TRUE(h.registered(1));
    EXPECT_TRUE(log.contains("INFO", "Received from client: [1, 2]"));
    EXPECT_FALSE(log.contains("INFO", "Received from client: abc"));
}

TEST_F(WebSocketFrontEnd, OneMessagePerSecondPerConnection) {
    auto client = h.localClient();
    client->sendText(R"({"Request": "getVersion"})");
    client->sendText(R"({"Request": "getVersion"})");
    EXPECT_EQ(client->receive().kind, Kind::TEXT);
    // The second waits for the pause after the first, on the loop's clock.
    EXPECT_EQ(client->receive(300ms).kind, Kind::TIMEOUT);
    advanceClock(999ms);
    EXPECT_EQ(client->receive(100ms).kind, Kind::TIMEOUT);
    advanceClock(1ms);
    EXPECT_EQ(client->receive().kind, Kind::TEXT);
}

TEST_F(WebSocketFrontEnd, MessagesThatAreNeitherRequestNorChannelConfiguration) {
    auto client = h.localClient();
    for (std::string text : {R"({"Channel": "version", "Requests": []})", R"({"Channel": 5, "Requests": []})",
                             R"({"foo": 1})", R"("text")"}) {
        SCOPED_TRACE(text);
        client->sendText(text);
        EXPECT_TRUE(receiveAdvancing(*client).isText(R"({"error": "Wrong message format"})"));
    }
    EXPECT_EQ(h.settings.getWebsocket(), Json::object());
}

TEST_F(WebSocketFrontEnd, RequestObjectWinsOverChannelConfigurationAndGetsItsConnection) {
    auto client = h.localClient();
    client->sendText(R"({"Request": "whoAmI", "Requests": []})");
    EXPECT_TRUE(client->receive().isText(R"({"Request": "whoAmI", "Status": "ok", "Response": {"connection": true}})"));
}

TEST_F(WebSocketFrontEnd, FileAnswerArrivesAsBinaryMessagesOnly) {
    auto client = h.localClient();
    client->sendText(R"({"Request": "getFile"})");
    std::vector<std::string> chunks;
    for (int i = 0; i < 3; ++i) {
        auto m = client->receive();
        ASSERT_EQ(m.kind, Kind::BINARY);
        chunks.push_back(m.data);
    }
    EXPECT_EQ(chunks, (std::vector<std::string>{std::string("one\x00\x01", 5), "two", "three"}));
    EXPECT_EQ(client->receive(300ms).kind, Kind::TIMEOUT);
    EXPECT_TRUE(log.contains("INFO", "breaking loop download [ws]"));
}

TEST_F(WebSocketFrontEnd, ClosingCodesAreLoggedAndTheConnectionForgotten) {
    auto away = h.localClient();
    auto normal = h.localClient();
    ASSERT_TRUE(h.registered(2));
    h.loop([&] {
        for (const auto& c : h.zorv.clients) h.zorv.subscribe("A", c);
    });
    away->close(1001, "bye");
    normal->close(1000, "done");
    ASSERT_TRUE(h.registered(0));
    EXPECT_TRUE(log.contains("INFO", "WebSocket closed: Going Away (1001)"));
    EXPECT_TRUE(log.contains("ERROR", "WebSocket closed: 1000 - done"));
    EXPECT_TRUE(h.loop([&] { return h.zorv.channelClients().at("A").empty(); }));
}

TEST_F(WebSocketFrontEnd, SendAllReachesEachSubscribedConnectionOnce) {
    auto twice = h.localClient();
    auto once = h.localClient();
    auto none = h.localClient();
    ASSERT_TRUE(h.registered(3));
    h.loop([&] {
        // In registration order is not known here: subscribe by local port.
        for (const auto& c : h.zorv.clients) {
            if (c->peerPort() == twice->localPort()) {
                h.zorv.subscribe("A", c);
                h.zorv.subscribe("B", c);
            } else if (c->peerPort() == once->localPort()) {
                h.zorv.subscribe("B", c);
            }
        }
    });
    h.zorv.sendAll(Json{{"Request", "push"}});
    h.zorv.sendAll(Json("plain text"));
    EXPECT_THROW(h.zorv.sendAll(Json::array({1})), std::invalid_argument);
    for (auto* client : {twice.get(), once.get()}) {
        EXPECT_TRUE(client->receive().isText(R"({"Request": "push"})"));
        EXPECT_TRUE(client->receive().isText("plain text"));
        EXPECT_EQ(client->receive(200ms).kind, Kind::TIMEOUT);
    }
    EXPECT_EQ(none->receive(200ms).kind, Kind::TIMEOUT);
}

// The descriptor of this process's end of the loopback connection between `localPort` and
// `peerPort`; -1 when there is none.
int connectionEnd(int localPort, int peerPort) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_in local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 || local.sin_family != AF_INET)
            continue;
        if (ntohs(local.sin_port) == localPort && ntohs(peer.sin_port) == peerPort) return fd;
    }
    return -1;
}

// Small pushes must not wait for the acknowledgement of the one before (Nagle's algorithm
// against a delayed acknowledgement holds them up to 40 ms).
TEST_F(WebSocketFrontEnd, ServerEndOfAConnectionSendsWithoutDelay) {
    auto client = h.localClient();
    int fd = connectionEnd(h.port(), client->localPort());
    ASSERT_GE(fd, 0) << "the server's end of the connection";
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0);
}

// A page of another port on the same host is another origin: it may not drive the service.
TEST_F(WebSocketFrontEnd, OriginMustNameTheSameSchemeHostAndPort) {
    struct Case {
        std::optional<std::string> origin;
        int status;
    };
    const std::string port = std::to_string(h.port());
    for (const auto& c : std::vector<Case>{{std::nullopt, 101},
                                           {"http://127.0.0.1:" + port, 101},
                                           {"HTTP://127.0.0.1:" + port + "/page", 101},
                                           {"http://127.0.0.1:8080", 403},
                                           {"http://127.0.0.1:9999", 403},
                                           {"http://127.0.0.1", 403},
                                           {"https://127.0.0.1:" + port, 403},
                                           {"http://127.0.0.1:x", 403},
                                           {"http://evil.example:" + port, 403},
                                           {"http://evil.example", 403},
                                           {"null", 403}}) {
        SCOPED_TRACE(c.origin.value_or("(none)"));
        WebSocketTestClient client;
        WebSocketTestClient::Options o;
        o.origin = c.origin;
        client.connect(h.port(), o);
        EXPECT_EQ(client.handshakeStatus(), c.status);
    }
}

TEST_F(WebSocketFrontEnd, PermessageDeflateIsAccepted) {
    WebSocketTestClient client;
    WebSocketTestClient::Options o;
    o.deflate = true;
    ASSERT_TRUE(client.connect(h.port(), o));
    EXPECT_TRUE(client.deflateAgreed());
    EXPECT_TRUE(client.receive().isText(updateStatusText));
}

TEST_F(WebSocketFrontEnd, MessageAboveOneMebibyteClosesTheConnection) {
    auto client = h.localClient();
    client->sendText(std::string(1048577, ' '));
    auto m = client->receive();
    EXPECT_EQ(m.kind, Kind::CLOSED);
    EXPECT_EQ(m.closeCode, 1009);
}

// A 64-bit payload length has its top bit clear: one with it set is a protocol error (1002),
// not a message too big, whatever else the frame says; lengths within 64 bits past the limit
// are too big (1009).
TEST_F(WebSocketFrontEnd, ALengthWithItsTopBitSetIsAProtocolError) {
    struct Case {
        const char* what;
        std::string frame;
        int code;
    };
    auto lengthOf64 = [](unsigned char first, std::uint64_t length) {
        std::string frame{static_cast<char>(first), '\xff'};  // masked, 64-bit length
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((length >> shift) & 0xff);
        return frame + std::string(4, '\0');
    };
    const std::vector<Case> cases = {
        {"text, top bit", lengthOf64(0x81, 0x8000000000000000ull), 1002},
        {"text, all bits", lengthOf64(0x81, ~0ull), 1002},
        {"binary, not final, top bit", lengthOf64(0x02, 0x8000000000000001ull), 1002},
        // After a whole ping with its payload, the next frame's header is read as such.
        {"after a ping", std::string{'\x89', '\x82', 0, 0, 0, 0, 'h', 'i'} + lengthOf64(0x81, 0x8000000000000000ull), 1002},
        {"largest without the top bit", lengthOf64(0x81, 0x7fffffffffffffffull), 1009},
        {"just past one mebibyte", lengthOf64(0x81, 1048577), 1009},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawConnection raw(h.port());
        raw.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port()) +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
        ASSERT_TRUE(raw.readUntil("\r\n\r\n", 10s));
        // One byte at a time: the header is followed across reads.
        for (char byte : c.frame) raw.send(std::string(1, byte));
        raw.readToEnd(10s);
        EXPECT_EQ(closeCodeIn(raw.received()), c.code);
    }
}

// Only registered clients count toward the twenty: a caller still to log in holds no place
// (twenty of them would lock everyone out), is told the server is full if it is once it has
// logged in, and is dropped when it stays silent for ten seconds.
TEST_F(WebSocketFrontEnd, ACallerStillToSendItsFirstFrameHoldsNoPlaceAndIsDroppedAfterTenSeconds) {
    std::vector<std::unique_ptr<WebSocketTestClient>> clients;
    for (int i = 0; i < 19; ++i) clients.push_back(h.localClient());
    ASSERT_TRUE(h.registered(19));
    auto pending = h.outsideClient();
    auto silent = h.outsideClient();
    ASSERT_TRUE(eventually([&] { return h.loop([&] { return h.zorv.awaitingFirstFrame; }) == 2u; }));

    clients.push_back(h.localClient());  // the twentieth
    ASSERT_TRUE(h.registered(20));
    WebSocketTestClient extra;
    ASSERT_TRUE(extra.connect(h.port()));
    auto closed = extra.receive();
    EXPECT_EQ(closed.kind, Kind::CLOSED);
    EXPECT_EQ(closed.closeReason, "Server is full");

    pending->sendText(R"({"Request": "login", "Params": {"password": "Secret123"}})");
    EXPECT_EQ(pending->receive().kind, Kind::TEXT);  // its session token
    closed = pending->receive();
    EXPECT_EQ(closed.kind, Kind::CLOSED);
    EXPECT_EQ(closed.closeReason, "Server is full");
    EXPECT_TRUE(h.registered(20));

    // Silent for ten seconds: dropped.
    advanceClock(9s);
    EXPECT_EQ(silent->receive(200ms).kind, Kind::TIMEOUT);
    advanceClock(2s);
    EXPECT_EQ(silent->receive().kind, Kind::CLOSED);
    EXPECT_TRUE(eventually([&] { return h.loop([&] { return h.zorv.awaitingFirstFrame; }) == 0u; }));
}

TEST_F(WebSocketFrontEnd, HostMustNameThisMachine) {
    h.settings.edit([](Json& tree) { tree["app"]["localHostName"] = "unit.example"; });
    char machine[256] = {};
    ::gethostname(machine, sizeof machine - 1);
    const std::string port = std::to_string(h.port());
    struct Case {
        std::string host;
        std::optional<std::string> origin;
        int status;
    };
    for (const auto& c : std::vector<Case>{{"localhost:" + port, "http://localhost:" + port, 101},
                                           {"127.0.0.1:" + port, std::nullopt, 101},
                                           {"[::1]:" + port, std::nullopt, 101},
                                           {std::string(machine) + ":" + port, std::nullopt, 101},
                                           {"unit.example", std::nullopt, 101},
                                           {"evil.example:" + port, "http://evil.example:" + port, 403},
                                           {"evil.example", std::nullopt, 403}}) {
        SCOPED_TRACE(c.host);
        WebSocketTestClient client;
        WebSocketTestClient::Options o;
        o.hostHeader = c.host;
        o.origin = c.origin;
        client.connect(h.port(), o);
        EXPECT_EQ(client.handshakeStatus(), c.status);
    }
}

// The opening request as a browser would not send it: the status of the answer.
int rawHandshakeStatus(int port, const std::vector<std::string>& hosts, const std::string& key) {
    std::string request = "GET / HTTP/1.1\r\n";
    for (const auto& host : hosts) request += "Host: " + host + "\r\n";
    request += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
    request += "Sec-WebSocket-Key: " + key + "\r\n\r\n";
    RawConnection connection(port);
    connection.send(request);
    if (!connection.readUntil("\r\n\r\n", 10s)) return 0;
    const std::string& head = connection.received();
    return head.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(head.c_str() + 9) : 0;
}

TEST_F(WebSocketFrontEnd, OneHostHeaderAndAKeyOfSixteenBytesAreNeeded) {
    const std::string host = "127.0.0.1:" + std::to_string(h.port());
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";  // 16 bytes
    struct Case {
        const char* what;
        std::vector<std::string> hosts;
        std::string key;
        int status;
    };
    const std::vector<Case> cases = {
        {"a plain handshake", {host}, key, 101},
        {"no Host", {}, key, 400},
        {"a foreign second Host", {host, "evil.example"}, key, 400},
        {"the same Host twice", {host, host}, key, 400},
        {"a short key", {host}, "abc", 400},
        {"a key of 18 bytes", {host}, "AAAAAAAAAAAAAAAAAAAAAAAA", 400},
        {"a key of 15 bytes", {host}, "AAAAAAAAAAAAAAAAAAAA", 400},
        {"a key that is no base64", {host}, "dGhlIHNhbXBsZSBub25jZ!==", 400},
        {"a key with its padding cut", {host}, "dGhlIHNhbXBsZSBub25jZQ", 400},
        // The last character before "==" carries two bits of the key; the four bits after them
        // are padding and must be zero.
        {"a key with padding bits set", {host}, "dGhlIHNhbXBsZSBub25jZR==", 400},
        {"a key whose lowest padding bit is set", {host}, "AAAAAAAAAAAAAAAAAAAAAB==", 400},
        {"a key of zero bytes but the last three", {host}, "AAAAAAAAAAAAAAAAAAAAAw==", 101},
    };
    for (const auto& c : cases) EXPECT_EQ(rawHandshakeStatus(h.port(), c.hosts, c.key), c.status) << c.what;
}

// A close code the protocol does not allow is a protocol error: the answer is 1002, never the
// code echoed.
TEST_F(WebSocketFrontEnd, ACloseCodeOutsideTheAllowedOnesIsAnsweredWithAProtocolError) {
    struct Case {
        int code;
        int answer;
    };
    for (const auto& c : std::vector<Case>{{1000, 1000}, {4999, 4999}, {3000, 3000}, {5000, 1002},
                                           {65535, 1002}, {1005, 1002}, {2999, 1002}, {999, 1002}})
        EXPECT_EQ(closeCodeAnswered(h.port(), c.code), c.answer) << c.code;
}

TEST_F(WebSocketFrontEnd, FramesTooLargeOrTooDeeplyNestedAreRefusedAndOthersGoOn) {
    auto client = h.localClient();
    auto other = h.localClient();
    const std::string refusal =
        R"({"Status": "error", "StatusMessage": "The request is too large or too deeply nested"})";
    std::string keys = R"({"Request": "getVersion", "Params": {)";
    for (int i = 0; i < 60000; ++i) keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    keys += "}}";
    ASSERT_LT(keys.size(), 1048576u);
    for (const std::string& frame : {R"({"Request": "getVersion", "Params": )" + std::string(50000, '[') +
                                         std::string(50000, ']') + "}",
                                     keys}) {
        const auto started = std::chrono::steady_clock::now();
        client->sendText(frame);
        EXPECT_TRUE(receiveAdvancing(*client).isText(refusal));
        // Refused once read, not parsed whole: well within a second on an idle machine, and
        // the bound leaves room for a loaded one.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    }
    other->sendText(R"({"Request": "getVersion"})");
    EXPECT_TRUE(receiveAdvancing(*other).isText(toJsonText(versionAnswer())));
    client->sendText(R"({"Request": "getVersion"})");
    EXPECT_TRUE(receiveAdvancing(*client).isText(toJsonText(versionAnswer())));
}

TEST_F(WebSocketFrontEnd, WhenItsTokenEndsAConnectionLosesItsChannelAndItsRights) {
    struct Case {
        std::string name;
        std::function<void(TokenManager&, const std::string&)> end;
    };
    const std::vector<Case> cases = {
        {"logout", [](TokenManager& t, const std::string& token) { t.remove_token(token); }},
        {"password change", [](TokenManager& t, const std::string&) { t.clear_tokens(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string token = h.tokens.generate_token();
        const std::string otherToken = h.tokens.generate_token();
        auto client = h.outsideClient("token=" + token);
        EXPECT_TRUE(client->receive().isText(updateStatusText));
        auto bystander = h.outsideClient("token=" + otherToken);
        EXPECT_TRUE(bystander->receive().isText(updateStatusText));
        client->sendText(R"({"Channel": "live", "Requests": [{"Request": "restricted", "Interval": 1000}]})");
        EXPECT_EQ(receiveAdvancing(*client).kind, Kind::TEXT);  // applied
        ASSERT_TRUE(h.loop([&] { return h.zorv.channelClients()["live"].size(); }) == 1u);

        // Channel rounds may still be on their way; what matters is what follows.
        auto receiveUntil = [&](const std::string& part) {
            for (int i = 0; i < 20; ++i) {
                auto m = receiveAdvancing(*client);
                if (m.kind != Kind::TEXT) return false;
                if (m.data.find(part) != std::string::npos) return true;
            }
            return false;
        };
        c.end(h.tokens, token);
        EXPECT_TRUE(receiveUntil(tokenInvalidText));
        EXPECT_EQ(h.loop([&] { return h.zorv.channelClients()["live"].size(); }), 0u);
        client->sendText(R"({"Request": "restricted", "Params": {"mine": 1}})");
        EXPECT_TRUE(receiveUntil(R"("StatusMessage": "Invalid or missing token")"));
        // Nothing of the channel arrives any more.
        EXPECT_EQ(client->receive(300ms).kind, Kind::TIMEOUT);
        if (c.name == "logout") {
            EXPECT_EQ(bystander->receive(300ms).kind, Kind::TIMEOUT) << "another session goes on";
        }
        advanceClock(2s);  // past the pause after the last message
        client->close(1000);
        bystander->close(1000);
        EXPECT_TRUE(h.registered(0));
        h.loop([&] { h.zorv.deleteChannel("live"); });
    }
}

// A listener of three places: connections that are open but neither subscribed nor sending
// give their places to newcomers once idle long enough, the longest idle first; a subscribed
// one never does.
TEST(WebSocketListenerFull, IdleOpenConnectionsGiveTheirPlacesAndSubscribedOnesKeepThem) {
    WebSocketHarness h;
    LogCapture log;
    WebSocketServer::Options options;
    options.limits = {3, 16};
    options.idleReclaim = 2s;
    h.start(options);
    auto subscribed = h.localClient();
    subscribed->sendText(R"({"Channel": "A", "Requests": [{"Request": "getVersion", "Interval": 100000}]})");
    ASSERT_EQ(receiveAdvancing(*subscribed).kind, Kind::TEXT);  // applied
    advanceClock(2s);  // past the pause after its frame: it waits for the next one, subscribed
    auto oldest = h.localClient();
    const auto idleFrom = std::chrono::steady_clock::now();
    auto younger = h.localClient();
    ASSERT_TRUE(h.registered(3));

    WebSocketTestClient early;
    EXPECT_FALSE(early.connect(h.port())) << "none idle long enough yet";
    EXPECT_EQ(early.handshakeStatus(), 503);

    // Once idle for two seconds, a newcomer takes the place of the one idle the longest.
    auto newcomer = std::make_unique<WebSocketTestClient>();
    ASSERT_TRUE(eventually([&] {
        newcomer = std::make_unique<WebSocketTestClient>();
        return newcomer->connect(h.port());
    }, 60s, 100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - idleFrom, 2s);
    EXPECT_EQ(oldest->receive(10s).kind, Kind::CLOSED);
    EXPECT_EQ(younger->receive(300ms).kind, Kind::TIMEOUT) << "still open";

    // The other idle ones go in turn; the subscribed one stays and is served.
    std::vector<std::unique_ptr<WebSocketTestClient>> later;
    for (int i = 0; i < 2; ++i) {
        later.push_back(std::make_unique<WebSocketTestClient>());
        ASSERT_TRUE(eventually([&] { return later.back()->connect(h.port()); }, 60s, 100ms));
    }
    EXPECT_EQ(younger->receive(10s).kind, Kind::CLOSED);
    subscribed->sendText(R"({"Request": "getVersion"})");
    WsMessage answer;
    ASSERT_TRUE(eventually([&] {
        answer = receiveAdvancing(*subscribed);
        return answer.kind != Kind::TEXT || answer.data.find("9.9.9") != std::string::npos;
    }, 60s, 1ms));
    EXPECT_EQ(answer.kind, Kind::TEXT);
    EXPECT_TRUE(eventually([&] { return log.contains("INFO", "WebSocket server: Closed"); }));
    EXPECT_TRUE(log.contains("INFO", "idle connections"));
    EXPECT_FALSE(log.contains("ERROR", "WebSocket closed")) << "counted, not a line each";
}

// Connections that never send their opening request serve nobody: at the cap a newcomer takes
// the place of the oldest of them at once, however often they are opened again.
TEST(WebSocketListenerFull, ConnectionsStillInTheirHandshakeGiveTheirPlaces) {
    WebSocketHarness h;
    LogCapture log;
    WebSocketServer::Options options;
    options.limits = {3, 16};
    h.start(options);
    std::vector<std::unique_ptr<RawConnection>> raw;
    for (int i = 0; i < 3; ++i) raw.push_back(std::make_unique<RawConnection>(h.port()));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::unique_ptr<WebSocketTestClient> client;
        ASSERT_TRUE(eventually([&] {
            // The flood opens again what was closed.
            for (auto& c : raw) {
                c->readToEnd(1ms);
                if (c->ended()) c = std::make_unique<RawConnection>(h.port());
            }
            client = std::make_unique<WebSocketTestClient>();
            return client->connect(h.port());
        }, 5s, 10ms)) << client->handshakeStatus();
        EXPECT_EQ(client->receive().kind, Kind::TEXT);
        client->close(1000);
        ASSERT_TRUE(h.registered(0));
    }
}

// A caller that never finishes its opening request is closed after ten seconds and counted.
TEST_F(WebSocketFrontEnd, AHandshakeNeverFinishedIsClosedAfterTenSeconds) {
    RawConnection slow(h.port());
    const auto started = std::chrono::steady_clock::now();
    slow.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n");
    slow.readToEnd(60s);
    EXPECT_TRUE(slow.ended());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 30s);
    EXPECT_TRUE(eventually([&] { return log.contains("INFO", "WebSocket server: Closed 1 slow handshakes"); }));
}

// At the clients' cap (twenty) a connection that has sent no frame and holds no channel gives
// its place to a newcomer once silent long enough, the longest silent first; one that asked or
// subscribed never does, however long it then waits.
TEST(WebSocketClientsFull, SilentConnectionsGiveTheirPlacesAndThoseThatAskedOrSubscribedKeepThem) {
    WebSocketHarness h;
    LogCapture log;
    WebSocketServer::Options options;
    options.idleReclaim = 1s;
    h.start(options);
    auto asks = [](WebSocketTestClient& client) {
        client.sendText(R"({"Request": "getVersion"})");
        const auto answer = receiveAdvancing(client);
        return answer.kind == Kind::TEXT && answer.data.find("9.9.9") != std::string::npos;
    };
    auto asking = h.localClient();
    ASSERT_TRUE(asks(*asking));
    auto subscribed = h.localClient();
    subscribed->sendText(R"({"Channel": "A", "Requests": [{"Request": "getVersion", "Interval": 100000}]})");
    ASSERT_EQ(receiveAdvancing(*subscribed).kind, Kind::TEXT);  // applied
    std::vector<std::unique_ptr<WebSocketTestClient>> silent;
    std::vector<std::chrono::steady_clock::time_point> silentFrom;  // at the latest
    for (int i = 0; i < 18; ++i) {
        silentFrom.push_back(std::chrono::steady_clock::now());
        silent.push_back(h.localClient());
    }
    ASSERT_TRUE(h.registered(20));

    // A newcomer: a place when one has been silent long enough, else told the server is full.
    auto newcomer = [&] {
        auto client = std::make_unique<WebSocketTestClient>();
        if (!client->connect(h.port())) return std::unique_ptr<WebSocketTestClient>();
        const auto first = client->receive();
        if (first.kind != Kind::TEXT) {
            EXPECT_EQ(first.closeReason, "Server is full");
            return std::unique_ptr<WebSocketTestClient>();
        }
        return client;
    };
    EXPECT_FALSE(newcomer()) << "none silent long enough yet";

    std::vector<std::unique_ptr<WebSocketTestClient>> served;
    for (std::size_t i = 0; i < silent.size(); ++i) {
        SCOPED_TRACE(i);
        std::unique_ptr<WebSocketTestClient> client;
        ASSERT_TRUE(eventually([&] { return (client = newcomer()) != nullptr; }, 30s, 20ms));
        EXPECT_GE(std::chrono::steady_clock::now() - silentFrom[i], 1s);
        EXPECT_EQ(silent[i]->receive(10s).kind, Kind::CLOSED) << "the one silent the longest goes";
        if (i + 1 < silent.size()) {
            EXPECT_EQ(silent[i + 1]->receive(1ms).kind, Kind::TIMEOUT) << "the next stays";
        }
        EXPECT_TRUE(asks(*client));
        served.push_back(std::move(client));
    }
    // Twenty that asked or subscribed: past the silent time, newcomers are still told the
    // server is full, and those twenty are served.
    const auto allSpoke = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - allSpoke < 2500ms) EXPECT_FALSE(newcomer());
    EXPECT_TRUE(asks(*asking));
    EXPECT_TRUE(asks(*served.front()));
    EXPECT_NE(subscribed->receive(1ms).kind, Kind::CLOSED) << "still open";
    EXPECT_TRUE(h.registered(20));
    EXPECT_TRUE(eventually([&] { return log.contains("INFO", "idle connections"); }));
    h.loop([&] { h.zorv.deleteChannel("A"); });
}

TEST(WebSocketCookie, ExtractsTheNamedCookieOnly) {
    struct Case {
        std::string header, expected;
    };
    for (const auto& c : std::vector<Case>{{"a=1; token=abc; b=2", "abc"},
                                           {"a=1;token=x=y;b=2", "x=y"},
                                           {"tokenx=1; token=2", "2"},
                                           {"tokenx=1", ""},
                                           {"token=", ""},
                                           {"", ""},
                                           {"  token=\"q\"  ", "\"q\""}}) {
        EXPECT_EQ(ZorvSocket::_extract_cookie(c.header, "token"), c.expected) << c.header;
    }
}

}  // namespace
}  // namespace tavrix::test

namespace tavrix::test {
namespace {

// The opening request is read by the connection core: a request that carries a body, or bytes
// after its head before the answer, is refused instead of upgraded.
TEST_F(WebSocketFrontEnd, AnOpeningRequestWithABodyIsRefused) {
    const std::string opening = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port()) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case {
        const char* what;
        std::string rest;
        int status;
    };
    const std::vector<Case> cases = {
        {"none", "\r\n", 101},
        {"a body of 1 MB by its length", "Content-Length: 1000000\r\n\r\n" + std::string(1000000, 'x'), 400},
        {"a chunked body", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
        {"a frame before the answer", "\r\n\x81\x80\x01\x02\x03\x04", 400},
    };
    for (const auto& c : cases) {
        RawConnection connection(h.port());
        connection.send(opening + c.rest);
        ASSERT_TRUE(connection.readUntil("\r\n\r\n", 10s)) << c.what;
        EXPECT_EQ(std::atoi(connection.received().c_str() + 9), c.status) << c.what << ": " << connection.received();
    }
}

}  // namespace
}  // namespace tavrix::test
