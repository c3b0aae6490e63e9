/*
 * Takes an accepted TCP socket through optional TLS, the opening HTTP request, the Host and Origin
 * checks and the WebSocket handshake, and hands out a session with coroutines to read, send and
 * close. An opening that fails or is refused yields null. Sends and closes wait in one queue,
 * because the stream allows a single write at a time; reads do not pass through it. The session's
 * state has no lock, so its coroutines must not run on several threads at once.
 */
#include "UserInterface/WebSocketSession.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <cctype>
#include <deque>
#include <optional>

#include "UserInterface/HostCheck.h"

namespace tavrix {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// 1 MiB; a longer message ends the connection, and read() reports it with code 1009.
constexpr std::size_t maxMessageBytes = 1048576;
// Used twice: as the deadline for TLS and the opening request together, then for the WebSocket
// stream's own handshakes.
constexpr auto handshakeTimeout = 10s;
// Beast pings after half the idle time without traffic and gives up after the whole of it:
// a ping after 10 s of silence, answered within 10 s.
constexpr auto idleTimeout = 20s;

std::string lower(std::string_view s) {
    std::string out(s);
    // The unsigned char parameter matters: tolower on a negative char is undefined.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// "host", "host:port", "[v6]" or "[v6]:port" -> host.
std::string hostOf(std::string_view authority) {
    // The brackets stay in the result, unlike with hostHeaderName. That does no harm as long as
    // both sides of a comparison come from here.
    if (!authority.empty() && authority.front() == '[') {
        auto end = authority.find(']');
        return lower(authority.substr(0, end == std::string_view::npos ? authority.size() : end + 1));
    }
    auto colon = authority.find(':');
    return lower(authority.substr(0, colon));
}

// Serves plain and TLS connections alike; get_lowest_layer reaches the TCP socket under either
// stream.
template <class Stream>
class Session final : public WebSocketSession {
public:
    Session(Stream&& ws, std::string peer, unsigned short port, std::string cookie)
        : WebSocketSession(std::move(peer), port, std::move(cookie)), ws_(std::move(ws)) {}

    // Does not throw when the connection ends: every read error becomes a CLOSED frame with a
    // close code, so the caller has one place to look for the end.
    asio::awaitable<WebSocketFrame> read() override {
        beast::flat_buffer buffer;
        error_code ec;
        co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        WebSocketFrame frame;
        if (!ec) {
            frame.data = beast::buffers_to_string(buffer.data());
            frame.binary = !ws_.got_text();
            co_return frame;
        }
        frame.kind = WebSocketFrame::Kind::CLOSED;
        if (ec == websocket::error::closed) {
            frame.closeCode = ws_.reason().code;
            frame.closeReason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
        } else if (ec == asio::error::operation_aborted && closeSent_) {
            // Our own closing ended the read (the listener closes, or the handler is done).
            frame.closeCode = *closeSent_;
            frame.closeReason = closeSentReason_;
        } else if (ec == websocket::error::message_too_big) {
            frame.closeCode = 1009;
            frame.closeReason = "message too big";
        } else if (ec == beast::error::timeout) {
            frame.closeCode = 1011;
            frame.closeReason = "keepalive ping timeout";
        } else {
            // Gone without a closing handshake.
            frame.closeCode = 1006;
            frame.closeReason = ec.message();
        }
        co_return frame;
    }

    asio::awaitable<void> send(SharedMessage message) override {
        co_await lockWrites();
        // Frees the turn on every way out, the throws included; otherwise all later writes would
        // wait for ever.
        WriteTurn turn(*this);
        // Tested after the wait, since the connection may have closed while this send was queued.
        if (!ws_.is_open()) throw WebSocketSendError("the connection is closed");
        // The text/binary choice is a setting of the stream, not of the write, so it may be
        // changed only while holding the turn.
        ws_.text(!message->binary);
        error_code ec;
        // The frame holds `message` until the write is done: the bytes are never copied.
        co_await ws_.async_write(asio::buffer(message->data),
                                 asio::redirect_error(asio::use_awaitable, ec));
        if (ec) throw WebSocketSendError(ec.message());
    }

    asio::awaitable<void> close(int code, std::string reason) override {
        co_await lockWrites();
        WriteTurn turn(*this);
        if (!ws_.is_open()) co_return;
        // Set before the closing starts, because the pending read may end while it runs and then
        // reports this code and reason.
        closeSent_ = code;
        closeSentReason_ = reason;
        // A close frame has room for 123 bytes of reason, so `reason` must not be longer.
        websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
        error_code ec;
        // A pending read takes the peer's answer; a peer that never answers is dropped by the
        // closing time-out.
        co_await ws_.async_close(why, asio::redirect_error(asio::use_awaitable, ec));
    }

    bool isOpen() const override { return ws_.is_open(); }

    // Ends the connection without a close frame and without queueing for a turn; pending
    // operations finish with an error. Errors here are ignored, so an already closed socket is no
    // failure.
    void abort() override {
        error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

private:
    // One write at a time on a stream: later sends wait their turn in order.
    asio::awaitable<void> lockWrites() {
        // There is no suspension between test and set, so two coroutines on the same thread cannot
        // both take the turn.
        if (!writing_) {
            writing_ = true;
            co_return;
        }
        // The timer never expires by itself; only the cancel in unlockWrites wakes it. It lives in
        // this suspended coroutine's frame, which keeps the queued pointer valid during the wait.
        asio::steady_timer turn(ws_.get_executor(), asio::steady_timer::time_point::max());
        waiters_.push_back(&turn);
        error_code ec;
        co_await turn.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    void unlockWrites() {
        if (waiters_.empty()) {
            writing_ = false;
            return;
        }
        // Example: while A writes, B and C queue. A's end wakes B with `writing_` still true, so a
        // newcomer D lines up behind C instead of overtaking B.
        auto* next = waiters_.front();
        waiters_.pop_front();
        next->cancel();  // hands the turn over; writing_ stays set
    }
    // Create it only after lockWrites has returned: its destructor gives up a turn that must
    // already be held.
    struct WriteTurn {
        explicit WriteTurn(Session& s) : s(s) {}
        ~WriteTurn() { s.unlockWrites(); }
        Session& s;
    };

    Stream ws_;
    // Empty until this side closes; lets read() tell its own closing from a connection that was
    // lost.
    std::optional<int> closeSent_;
    std::string closeSentReason_;
    bool writing_ = false;
    // Oldest first; the timers belong to the waiting coroutines.
    std::deque<asio::steady_timer*> waiters_;
};

// Must run before async_accept, since compression is negotiated in the handshake.
template <class Ws>
void configure(Ws& ws) {
    // Turns off the deadline acceptWebSocket set on the TCP stream, which would otherwise cut the
    // live connection after 10 s. The WebSocket timeouts take over.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = handshakeTimeout;
    timeouts.idle_timeout = idleTimeout;
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    ws.read_message_max(maxMessageBytes);
    // A message goes out as one frame in one write, not in pieces of the write buffer's size.
    ws.auto_fragment(false);
    websocket::permessage_deflate deflate;
    deflate.server_enable = true;
    ws.set_option(deflate);
}

// Answers and ignores a failed write, as the connection is given up either way. The caller returns
// null next, which destroys the stream.
template <class Stream>
asio::awaitable<void> refuse(Stream& stream, http::status status, unsigned version, std::string text = "") {
    http::response<http::string_body> res{status, version};
    res.set(http::field::connection, "close");
    res.set(http::field::content_type, "text/plain");
    res.body() = text.empty() ? std::string(http::obsolete_reason(status)) + "\n" : text;
    // Derives Content-Length from the body, so the body has to be set first.
    res.prepare_payload();
    error_code ec;
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
}

// Reads the opening request on `stream` and upgrades it; null when refused.
template <class Stream>
asio::awaitable<std::shared_ptr<WebSocketSession>> upgrade(Stream stream, std::string peer,
                                                           unsigned short port,
                                                           const WebSocketAcceptOptions& options) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    error_code ec;
    co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return nullptr;
    if (!websocket::is_upgrade(req)) {
        co_await refuse(stream, http::status::upgrade_required, req.version());
        co_return nullptr;
    }
    // A missing header must reach hostAllowed as nullopt, and `find` tells it apart from an empty
    // one.
    auto host = req.find(http::field::host);
    if (!hostAllowed(host == req.end() ? std::nullopt : std::optional<std::string_view>(host->value()),
                     machineHostName(), options.configuredHostName)) {
        co_await refuse(stream, http::status::forbidden, req.version(), hostNotAllowedText);
        co_return nullptr;
    }
    auto origin = req.find(http::field::origin);
    // Compares hosts without ports: a page from "pi:8000" may open a socket on "pi:8001".
    if (!originAllowed(origin == req.end() ? std::string_view{} : std::string_view(origin->value()),
                       req[http::field::host], origin != req.end())) {
        co_await refuse(stream, http::status::forbidden, req.version());
        co_return nullptr;
    }
    // Looked at only now because the listener may have begun closing while the request was being
    // read.
    if (options.closing && *options.closing) {
        co_await refuse(stream, http::status::service_unavailable, req.version());
        co_return nullptr;
    }
    // A copy, because the session outlives the request.
    std::string cookie(req[http::field::cookie]);
    // The stream moves into `ws`, so from here on refuse() can no longer answer on it.
    websocket::stream<Stream> ws(std::move(stream));
    configure(ws);
    // The request is passed in because it has already been read off the stream.
    co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return nullptr;
    co_return std::make_shared<Session<websocket::stream<Stream>>>(std::move(ws), std::move(peer),
                                                                   port, std::move(cookie));
}

}  // namespace

bool originAllowed(std::string_view origin, std::string_view host, bool originPresent) {
    if (!originPresent) return true;
    auto scheme = origin.find("://");
    // Covers the origin "null", which browsers send for sandboxed pages.
    if (scheme == std::string_view::npos) return false;
    auto authority = origin.substr(scheme + 3);
    authority = authority.substr(0, authority.find('/'));
    auto originHost = hostOf(authority);
    // An empty origin host is refused, so it cannot match an empty Host.
    return !originHost.empty() && originHost == hostOf(host);
}

asio::awaitable<std::shared_ptr<WebSocketSession>> acceptWebSocket(asio::ip::tcp::socket socket,
                                                                    WebSocketAcceptOptions options) {
    error_code ec;
    auto remote = socket.remote_endpoint(ec);
    // The peer may already be gone, leaving no address to record.
    if (ec) co_return nullptr;
    std::string peer = remote.address().to_string();
    // Pushes are small and periodic: each goes out at once instead of waiting for the
    // acknowledgement of the one before (a delayed acknowledgement costs up to 40 ms).
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    beast::tcp_stream stream(std::move(socket));
    // One deadline for everything up to configure(): a silent client cannot hold the coroutine
    // longer than this.
    stream.expires_after(handshakeTimeout);
    if (!options.tls) {
        // `options` is passed by reference and lives in this coroutine's frame, so upgrade has to
        // be awaited here and not detached.
        auto op = upgrade(std::move(stream), std::move(peer), remote.port(), options);
        co_return co_await std::move(op);
    }
    beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), *options.tls);
    co_await tls.async_handshake(asio::ssl::stream_base::server,
                                 asio::redirect_error(asio::use_awaitable, ec));
    // Without TLS in place no HTTP refusal can be sent, so the connection is simply dropped.
    if (ec) co_return nullptr;
    auto op = upgrade(std::move(tls), std::move(peer), remote.port(), options);
    co_return co_await std::move(op);
}

}  // namespace tavrix
