#pragma once
// The Asio side of a WebSocket connection, for the sources of the WebSocket server only.
// Beast stays inside WebSocketSession.cpp.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "UserInterface/channels/ChannelLoopAsio.h"
#include "UserInterface/core/HttpConnectionCore.h"
#include "UserInterface/webSocket/WebSocketConnection.h"
#include "UserInterface/channels/sendToChannelInterface.h"

namespace tavrix {
class ClosingCounts;
}

namespace tavrix {

// What one read brought: a message, the closing of the connection, or another failure.
struct WebSocketFrame {
    enum class Kind { MESSAGE, CLOSED, FAILED };
    Kind kind = Kind::MESSAGE;
    std::string data;
    bool binary = false;
    int closeCode = 0;         // CLOSED
    std::string closeReason;   // CLOSED
    std::string error;         // FAILED
    // CLOSED: the server dropped the connection itself (given up to a newcomer, fallen behind),
    // which is counted, not logged one by one.
    bool droppedHere = false;
};

// A send to a connection that is closing or closed, or that failed on the way.
class WebSocketSendError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class WebSocketSession : public WebSocketConnection {
public:
    using WebSocketConnection::WebSocketConnection;

    // A message that several connections send: each writes it from this one buffer.
    using SharedMessage = std::shared_ptr<const ChannelMessage>;

    // The next message; never throws.
    virtual asio::awaitable<WebSocketFrame> read() = 0;
    // Sends one message (text or binary) once the writes before it are done;
    // throws WebSocketSendError when it cannot be sent.
    virtual asio::awaitable<void> send(SharedMessage message) = 0;
    // Queues a message behind the connection's other writes and returns at once, so that a
    // client that does not read delays nobody else. A client 4 MiB or 10 s behind is closed
    // (counted as a slow reader); on a connection closing or closed nothing happens.
    virtual void push(SharedMessage message) = 0;
    asio::awaitable<void> send(ChannelMessage message) {
        return send(std::make_shared<const ChannelMessage>(std::move(message)));
    }
    // Closing handshake with the code and reason (waits at most the closing time-out), then
    // the socket is closed. Never throws; nothing happens on a connection already closed.
    virtual asio::awaitable<void> close(int code, std::string reason) = 0;
    // Closes the socket at once (server shutdown of a connection that hangs).
    virtual void abort() = 0;
    // False once the connection is closing or closed.
    virtual bool isOpen() const = 0;
};

// How the listener takes a connection once the connection core has read its opening request.
struct WebSocketAcceptOptions {
    // Where handshakes that took too long and clients that fell behind are counted; none: not counted.
    std::shared_ptr<ClosingCounts> closings;
    std::chrono::milliseconds handshakeTimeout{10000};  // for the handshake's answer
};

// What an opening request makes of the connection: none when it may be upgraded, otherwise the
// status and text of its refusal. Refused: a request that is no upgrade (426), a key that is not
// sixteen bytes in base64 (400), any request while the listener closes (503). The Host and
// Origin checks are the connection core's (foreign web pages must not drive the service through
// a browser).
struct WebSocketRefusal {
    unsigned status = 0;
    std::string text;  // empty: the status's own words
};
std::optional<WebSocketRefusal> refusalOfOpening(const HttpRequestMessage& request, bool closing);

// The whole answer of a refusal, after which the connection ends.
std::string webSocketRefusalAnswer(unsigned status, std::string_view text, unsigned version);

// Answers the opening handshake of a connection that the connection core handed over, with the
// keep-alive, size, deflate and time-out options of the server. Returns null when it failed
// before the connection was open (nothing is logged for that).
asio::awaitable<std::shared_ptr<WebSocketSession>> acceptWebSocket(HttpUpgrade upgrade, WebSocketAcceptOptions options);

}  // namespace tavrix
