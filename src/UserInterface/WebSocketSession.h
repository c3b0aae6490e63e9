#pragma once
// The Asio side of a WebSocket connection, for the sources of the WebSocket server only.
// Beast stays inside WebSocketSession.cpp.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "UserInterface/ChannelLoopAsio.h"
#include "UserInterface/WebSocketConnection.h"
#include "UserInterface/sendToChannelInterface.h"

namespace boost::asio::ssl {
class context;
}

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

// How the listener receives a connection.
struct WebSocketAcceptOptions {
    asio::ssl::context* tls = nullptr;  // TLS when set
    // Set while the listener closes: a handshake that completes then is answered with 503.
    std::shared_ptr<const bool> closing;
    // The setting "localHostName": one more name the Host header may give.
    std::string configuredHostName;
    // Where handshakes that took too long and clients that fell behind are counted; none: not counted.
    std::shared_ptr<ClosingCounts> closings;
};

// Runs the TLS handshake (when asked) and the opening handshake on an accepted socket, with
// the keep-alive, size, deflate and time-out options of the server. Returns null when the
// connection was refused or failed before it was open (nothing is logged for that).
// The opening handshake is refused with 400 for a missing (HTTP/1.1) or doubled Host header,
// with 403 when the Host header does not name this machine (see hostAllowed) and when the
// Origin is not an origin of this service (see originAllowed): foreign web pages must not
// drive the service through a browser.
asio::awaitable<std::shared_ptr<WebSocketSession>> acceptWebSocket(
    asio::ip::tcp::socket socket, WebSocketAcceptOptions options);

}  // namespace tavrix
