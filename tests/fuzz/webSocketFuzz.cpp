// Bytes a client sends to the WebSocket listener: the opening request and then frames, served by
// the listener of this process on loopback with the echo action and the channel actions as its
// request table. The first input byte chooses whether a well-formed opening request goes first
// (odd) or the input is sent as it is (even), so both the opening and the frames are reached.
// The listener's clock is the harness's: its pause after each message passes as soon as the
// harness waits, so an input runs in milliseconds.
// The listener answers the opening with an HTTP status line or closes, within its time-out;
// after "101" every frame it sends is well formed: unmasked, a known opcode, a control frame short and final, and the text of every
// message a valid UTF-8 JSON text.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "EchoAction.h"
#include "FuzzInput.h"
#include "LoopbackExchange.h"
#include "UserInterface/channels/ChannelClock.h"
#include "UserInterface/requests/InterpretInterface.h"
#include "UserInterface/requests/TokenManager.h"
#include "UserInterface/requests/Utf8Text.h"
#include "UserInterface/webSocket/WebSocketServer.h"
#include "UserInterface/webSocket/ZorvSocket.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/LoggerClass.h"
#include "foundation/Paths.h"

namespace {

using namespace tavrix;
using namespace std::chrono_literals;

constexpr std::string_view opening =
    "GET / HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "\r\n";

// A close frame without a body, masked as a client sends it.
constexpr std::string_view maskedClose("\x88\x80\x00\x00\x00\x00", 6);

// The listener of the harness process, started once.
struct Served {
    Config* settings;
    ZorvSocket* zorv;
    int port;
};

const Served& served() {
    static const Served it = [] {
        const auto folder = basePath();
        static Config settings(Config::Files{folder / "config.json", folder / "websocketConfig.json",
                                             folder / "mqttConfig.json"},
                               makeDefaultConfig(folder), logger());
        settings.edit([](Json& tree) { tree["app"]["wsPort"] = 0; });
        ChannelClock::setTestMode(true);
        static TokenManager tokens([] { return 1.7e9; });
        static InterpretInterface interpreter(
            [] { return InterpretInterface::ActionList{std::make_shared<fuzz::EchoParams>()}; }, tokens);
        static ZorvSocket zorv(interpreter, settings, tokens);
        WebSocketServer::Options options;
        options.cert_path = folder / "cert.pem";
        options.key_path = folder / "key.pem";
        options.listenAddress = "127.0.0.1";
        static auto server = start_websocket_server(zorv, settings, options);
        server->restart();
        for (int i = 0; i < 500 && !server->port(); ++i) std::this_thread::sleep_for(10ms);
        FUZZ_CHECK(server->port().has_value());
        return Served{&settings, &zorv, *server->port()};
    }();
    return it;
}

// The frames the listener sent after its "101" answer; a frame cut off by the end is left.
void checkFrames(std::string_view bytes) {
    std::string message;
    bool inMessage = false;
    bool textMessage = false;
    while (bytes.size() >= 2) {
        const auto b0 = static_cast<unsigned char>(bytes[0]);
        const auto b1 = static_cast<unsigned char>(bytes[1]);
        const bool fin = b0 & 0x80;
        const unsigned opcode = b0 & 0x0f;
        FUZZ_CHECK((b0 & 0x70) == 0);  // no extension in use
        FUZZ_CHECK((b1 & 0x80) == 0);  // a server never masks
        std::uint64_t length = b1 & 0x7f;
        std::size_t head = 2;
        if (length == 126) {
            if (bytes.size() < 4) return;
            length = (static_cast<unsigned char>(bytes[2]) << 8) | static_cast<unsigned char>(bytes[3]);
            head = 4;
        } else if (length == 127) {
            if (bytes.size() < 10) return;
            length = 0;
            for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
            FUZZ_CHECK(length >> 63 == 0);
            head = 10;
        }
        if (bytes.size() - head < length) return;
        const std::string_view payload = bytes.substr(head, length);
        bytes.remove_prefix(head + length);
        if (opcode >= 0x8) {
            FUZZ_CHECK(opcode <= 0xA && fin && length <= 125);
            if (opcode == 0x8) return;  // nothing follows a close frame
            continue;
        }
        FUZZ_CHECK(opcode <= 0x2);
        FUZZ_CHECK((opcode == 0) == inMessage);  // continuations only inside a message
        if (opcode != 0) {
            textMessage = opcode == 0x1;
            message.clear();
        }
        message.append(payload);
        inMessage = !fin;
        if (fin && textMessage) {
            FUZZ_CHECK(decodeUtf8(message).has_value());
            FUZZ_CHECK(!Json::parse(message, nullptr, false).is_discarded());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    fuzz::FuzzInput input(data, size);
    // The channels of earlier inputs stop: with the clock moved fast they would take the loop.
    const Json channels = served().settings->getWebsocket();
    if (channels.is_object())
        for (const auto& [name, cfg] : channels.items()) served().zorv->clear_channel_threads(name);
    fuzz::LoopbackClient client(served().port, 15s);
    client.whileWaiting(1ms, [] { ChannelClock::advance(1s); });
    if (input.byte() & 1) {
        // A client sends frames once the opening is answered, and then a close frame of its
        // own: the listener answers every message before it reads the close, and the end of
        // the connection (which ends the session without answering what is under way) follows.
        client.send(opening);
        const auto headEnd = [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; };
        if (client.receive(headEnd) && client.received.starts_with("HTTP/1.1 101")) {
            client.send(input.rest());
            client.send(maskedClose);
        }
    } else {
        client.send(input.rest());
    }
    client.closeSending();
    client.receiveAll();
    const std::string& answer = client.received;
    FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1."));
    if (answer.starts_with("HTTP/1.1 101")) {
        const auto end = answer.find("\r\n\r\n");
        FUZZ_CHECK(end != std::string::npos);
        checkFrames(std::string_view(answer).substr(end + 4));
    }
    return 0;
}
