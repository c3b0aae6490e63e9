#include "UserInterface/webSocket/WebSocketSession.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

#include "UserInterface/core/ClosingCounts.h"
#include "UserInterface/core/HostCheck.h"
#include "UserInterface/core/HttpUpgrade.h"

namespace tavrix {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using namespace std::chrono_literals;

// The stream under the WebSocket library: reads pass through, followed frame header by frame
// header. A 64-bit payload length with its top bit set is a protocol error, which the library
// would take for a message too big (1009): its eight bytes are cleared on the way, and the
// library fails the connection over a length that is not the shortest form (1002).
template <class Next>
class FrameLengthGuard {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    explicit FrameLengthGuard(Next&& next) : next_(std::move(next)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& into) {
                using Handler = std::decay_t<decltype(handler)>;
                ReadOp<Handler, Buffers>(std::move(handler), *this, into);
            },
            token, buffers);
    }

private:
    template <class Handler, class Buffers>
    struct ReadOp : beast::async_base<Handler, executor_type> {
        ReadOp(Handler&& handler, FrameLengthGuard& guard, const Buffers& buffers)
            : beast::async_base<Handler, executor_type>(std::move(handler), guard.get_executor()),
              guard_(guard), buffers_(buffers) {
            const Buffers into = buffers_;
            guard_.next_.async_read_some(into, std::move(*this));
        }
        void operator()(error_code ec, std::size_t bytes) {
            guard_.follow(buffers_, bytes);
            this->complete_now(ec, bytes);
        }
        FrameLengthGuard& guard_;
        Buffers buffers_;
    };

    template <class Buffers>
    void follow(const Buffers& buffers, std::size_t bytes) {
        for (auto it = asio::buffer_sequence_begin(buffers); bytes > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
            asio::mutable_buffer piece = *it;
            auto* at = static_cast<unsigned char*>(piece.data());
            const std::size_t n = std::min(piece.size(), bytes);
            for (std::size_t i = 0; i < n; ++i) step(at[i]);
            bytes -= n;
        }
    }

    // One byte of what the peer sent.
    void step(unsigned char& byte) {
        if (payloadLeft_ > 0) {
            --payloadLeft_;
            return;
        }
        const std::size_t at = headerRead_++;
        if (at == 1) {
            const unsigned sevenBits = byte & 0x7f;
            lengthBytes_ = sevenBits == 126 ? 2 : sevenBits == 127 ? 8 : 0;
            headerSize_ = 2 + lengthBytes_ + ((byte & 0x80) ? 4 : 0);
            length_ = sevenBits < 126 ? sevenBits : 0;
        } else if (at >= 2 && at < 2 + lengthBytes_) {
            if (at == 2 && lengthBytes_ == 8 && (byte & 0x80)) clearing_ = true;
            if (clearing_) byte = 0;
            length_ = (length_ << 8) | byte;
        }
        if (at + 1 == headerSize_) {
            payloadLeft_ = length_;
            headerRead_ = 0;
            headerSize_ = 2;
            clearing_ = false;
        }
    }

    Next next_;
    std::size_t headerRead_ = 0;  // of the frame header being read
    std::size_t headerSize_ = 2;  // known once its second byte is in
    std::size_t lengthBytes_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t payloadLeft_ = 0;
    bool clearing_ = false;
};

template <class Next>
void teardown(beast::role_type role, FrameLengthGuard<Next>& stream, error_code& ec) {
    using websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, FrameLengthGuard<Next>& stream, Handler&& handler) {
    using websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

namespace {

constexpr std::size_t maxMessageBytes = 1048576;
// A client this far behind with its pushes is closed: one that does not read never holds
// more than this, and never delays the others.
constexpr std::size_t maxBehindBytes = 4 * 1024 * 1024;
constexpr auto maxBehindTime = 10s;
// Beast pings after half the idle time without traffic and gives up after the whole of it:
// a ping after 10 s of silence, answered within 10 s.
constexpr auto idleTimeout = 20s;
constexpr unsigned maxCloseCode = 4999;

// A Sec-WebSocket-Key is 16 bytes in base64: 22 characters, the last carrying two bits, and "==".
bool sixteenByteKey(std::string_view key) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (key.size() != 24 || key.substr(22) != "==") return false;
    for (std::size_t i = 0; i < 22; ++i)
        if (alphabet.find(key[i]) == std::string_view::npos) return false;
    return std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

template <class Stream>
class Session final : public WebSocketSession, public std::enable_shared_from_this<Session<Stream>> {
public:
    Session(Stream&& ws, std::string peer, unsigned short port, std::string cookie,
            std::shared_ptr<ClosingCounts> closings)
        : WebSocketSession(std::move(peer), port, std::move(cookie)), ws_(std::move(ws)), closings_(std::move(closings)) {
        // The library echoes any close code above those it knows as reserved; one beyond the
        // protocol's range is a protocol error, answered as such before the echo would go out.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::close || ws_.reason().code <= maxCloseCode || closeQueued_) return;
            closeQueued_ = true;
            closeSent_ = static_cast<int>(websocket::close_code::protocol_error);
            ws_.async_close(websocket::close_code::protocol_error, [](const error_code&) {});
        });
    }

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
        frame.droppedHere = aborted_;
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
        if (!open()) throw WebSocketSendError("the connection is closed");
        auto written = std::make_shared<Written>(ws_.get_executor());
        enqueue(Outgoing{std::move(message), 0, {}, Clock::now(), written});
        if (!written->done) {
            error_code ignored;
            co_await written->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        if (written->result) throw WebSocketSendError(written->result.message());
    }

    void push(SharedMessage message) override {
        if (!open()) return;
        const auto now = Clock::now();
        if (queuedBytes_ + message->data.size() > maxBehindBytes ||
            (!queue_.empty() && now - queue_.front().queued > maxBehindTime)) {
            fallBehind();
            return;
        }
        enqueue(Outgoing{std::move(message), 0, {}, now, nullptr});
    }

    asio::awaitable<void> close(int code, std::string reason) override {
        // A second closing waits for the first.
        auto written = closing_;
        if (!written) {
            if (!open()) co_return;
            closeQueued_ = true;
            written = closing_ = std::make_shared<Written>(ws_.get_executor());
            enqueue(Outgoing{nullptr, code, std::move(reason), Clock::now(), written});
        }
        if (!written->done) {
            error_code ignored;
            co_await written->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }

    bool isOpen() const override { return open(); }

    void abort() override {
        aborted_ = true;
        error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

private:
    using Clock = std::chrono::steady_clock;

    // Tells a send that its write is over.
    struct Written {
        explicit Written(const asio::any_io_executor& executor)
            : wake(executor, asio::steady_timer::time_point::max()) {}
        asio::steady_timer wake;
        error_code result;
        bool done = false;
    };
    // A message, or the closing handshake when `message` is null.
    struct Outgoing {
        SharedMessage message;
        int closeCode = 0;
        std::string closeReason;
        Clock::time_point queued;
        std::shared_ptr<Written> written;  // null for a push nobody waits for
    };

    bool open() const { return ws_.is_open() && !closeQueued_ && !aborted_; }

    void enqueue(Outgoing out) {
        if (out.message) queuedBytes_ += out.message->data.size();
        queue_.push_back(std::move(out));
        if (writing_) return;
        writing_ = true;
        asio::co_spawn(ws_.get_executor(), drain(this->shared_from_this()), asio::detached);
    }

    // The client is too far behind: it is dropped, and its writes go nowhere.
    void fallBehind() {
        if (aborted_) return;
        if (closings_) closings_->note("slow readers");
        abort();
    }

    // Writes the queue in order, one write at a time on the stream. A write still unfinished
    // when its message has waited the longest a client may lag ends the connection.
    static asio::awaitable<void> drain(std::shared_ptr<Session> self) {
        asio::steady_timer watchdog(self->ws_.get_executor());
        while (!self->queue_.empty()) {
            Outgoing& out = self->queue_.front();
            error_code ec;
            if (self->aborted_) {
                ec = asio::error::operation_aborted;
            } else if (out.message) {
                watchdog.expires_at(out.queued + maxBehindTime);
                watchdog.async_wait([self](const error_code& expired) {
                    if (!expired) self->fallBehind();
                });
                self->ws_.text(!out.message->binary);
                // The frame holds the message until the write is done: the bytes are never copied.
                co_await self->ws_.async_write(asio::buffer(out.message->data),
                                               asio::redirect_error(asio::use_awaitable, ec));
                watchdog.cancel();
            } else if (self->ws_.is_open()) {
                self->closeSent_ = out.closeCode;
                self->closeSentReason_ = out.closeReason;
                websocket::close_reason why(static_cast<websocket::close_code>(out.closeCode), out.closeReason);
                // A pending read takes the peer's answer; a peer that never answers is dropped by
                // the closing time-out.
                co_await self->ws_.async_close(why, asio::redirect_error(asio::use_awaitable, ec));
            }
            if (out.message) self->queuedBytes_ -= out.message->data.size();
            if (out.written) {
                out.written->result = ec;
                out.written->done = true;
                out.written->wake.cancel();
            }
            self->queue_.pop_front();
        }
        self->writing_ = false;
    }

    Stream ws_;
    std::optional<int> closeSent_;
    std::string closeSentReason_;
    std::deque<Outgoing> queue_;
    std::size_t queuedBytes_ = 0;  // of the messages queued, the one being written included
    bool writing_ = false;
    bool closeQueued_ = false;
    bool aborted_ = false;
    std::shared_ptr<Written> closing_;  // the closing handshake once queued
    const std::shared_ptr<ClosingCounts> closings_;
};

template <class Ws>
void configure(Ws& ws, std::chrono::milliseconds handshakeTimeout) {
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

// A handshake cut off by its time limit is counted, never logged one by one.
void countSlowHandshake(const error_code& ec, const WebSocketAcceptOptions& options) {
    if (ec == beast::error::timeout && options.closings) options.closings->note("slow handshakes");
}

// Answers the opening request already read and makes the session; null when that failed.
template <class Stream>
asio::awaitable<std::shared_ptr<WebSocketSession>> upgrade(Stream stream, HttpRequestMessage request,
                                                           std::string peer, const WebSocketAcceptOptions& options) {
    error_code ec;
    const auto remote = beast::get_lowest_layer(stream).socket().remote_endpoint(ec);
    if (ec) co_return nullptr;
    // Pushes are small and periodic: each goes out at once instead of waiting for the
    // acknowledgement of the one before (a delayed acknowledgement costs up to 40 ms).
    beast::get_lowest_layer(stream).socket().set_option(asio::ip::tcp::no_delay(true), ec);
    std::string cookie(request[http::field::cookie]);
    websocket::stream<FrameLengthGuard<Stream>> ws(std::move(stream));
    configure(ws, options.handshakeTimeout);
    co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        countSlowHandshake(ec, options);
        co_return nullptr;
    }
    co_return std::make_shared<Session<websocket::stream<FrameLengthGuard<Stream>>>>(std::move(ws), std::move(peer), remote.port(),
                                                                   std::move(cookie), options.closings);
}

}  // namespace

std::optional<WebSocketRefusal> refusalOfOpening(const HttpRequestMessage& request, bool closing) {
    if (!websocket::is_upgrade(request)) return WebSocketRefusal{426, ""};
    if (!sixteenByteKey(headerOf(request, http::field::sec_websocket_key).value_or(""))) return WebSocketRefusal{400, ""};
    if (closing) return WebSocketRefusal{503, ""};
    return std::nullopt;
}

std::string webSocketRefusalAnswer(unsigned status, std::string_view text, unsigned version) {
    const auto code = static_cast<http::status>(status);
    const std::string body = text.empty() ? std::string(http::obsolete_reason(code)) + "\n" : std::string(text);
    std::string answer = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    answer.append(std::to_string(status)).append(" ").append(http::obsolete_reason(code));
    answer.append("\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: ");
    answer.append(std::to_string(body.size())).append("\r\n\r\n").append(body);
    return answer;
}

asio::awaitable<std::shared_ptr<WebSocketSession>> acceptWebSocket(HttpUpgrade upgraded, WebSocketAcceptOptions options) {
    if (auto* plain = std::get_if<beast::tcp_stream>(&upgraded.stream)) {
        auto op = upgrade(std::move(*plain), std::move(upgraded.request), std::move(upgraded.peer), options);
        co_return co_await std::move(op);
    }
    auto op = upgrade(std::move(std::get<beast::ssl_stream<beast::tcp_stream>>(upgraded.stream)),
                      std::move(upgraded.request), std::move(upgraded.peer), options);
    co_return co_await std::move(op);
}

}  // namespace tavrix
