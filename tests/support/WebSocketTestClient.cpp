/*
 * Gives tests a blocking WebSocket client on top of Beast's asynchronous calls, over plain TCP or
 * TLS. connect() picks one of two Client instantiations behind Impl; an operation starts an
 * asynchronous call and runs the io_context on the caller's thread until a flag is set or time is
 * up. After the handshake one read stays pending until the connection ends, and its handler queues
 * what arrives, so messages are collected while other calls wait too. closeCodeAnswered() works on
 * raw bytes instead and picks the close code out of the server's frames.
 */
#include "support/WebSocketTestClient.h"

#include "support/ServiceProcess.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

namespace tavrix::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct WebSocketTestClient::Impl {
    virtual ~Impl() = default;
    virtual void startRead() = 0;
    virtual void write(const std::string& data, bool text) = 0;
    virtual void closeWith(int code, const std::string& reason) = 0;
    virtual tcp::socket& socket() = 0;

    // Runs the context until `done` or the deadline.
    template <class Pred>
    bool runUntil(Pred done, std::chrono::milliseconds timeout) {
        // The predicate is tested before the clock, so a condition that already holds succeeds
        // even with a timeout of zero.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return false;
            // A context that ran out of work stays stopped, and run_one_for() would return at once
            // without this restart.
            ioc.restart();
            ioc.run_one_for(left);
        }
        return true;
    }

    // The context and the TLS settings live in the base because the stream in Client refers to
    // them: the base is built before that stream and destroyed after it.
    asio::io_context ioc;
    asio::ssl::context tlsContext{asio::ssl::context::tls_client};
    int status = 0;
    std::string error;
    bool deflate = false;
    std::deque<WsMessage> received;
    // The service answers every new client's update check first; most tests are not about it.
    bool dropUpdateCheck = false;
    bool firstMessage = true;
    bool ended = false;
};

namespace {

// The overload is chosen by pointer type alone, so a null pointer is enough to ask at compile
// time.
constexpr bool isTls(const beast::tcp_stream*) { return false; }
constexpr bool isTls(const beast::ssl_stream<beast::tcp_stream>*) { return true; }

template <class Stream>
struct Client final : WebSocketTestClient::Impl {
    Client() : ws(makeStream()) {}

    Stream makeStream() {
        if constexpr (isTls(static_cast<Stream*>(nullptr))) {
            // Any certificate is accepted. The mode is set before the stream is made, since a TLS
            // stream takes over the context's settings at its creation.
            tlsContext.set_verify_mode(asio::ssl::verify_none);
            return Stream(ioc, tlsContext);
        } else {
            return Stream(ioc);
        }
    }

    bool open(int port, const WebSocketTestClient::Options& options) {
        auto& sock = beast::get_lowest_layer(ws).socket();
        error_code ec;
        auto target = tcp::endpoint(asio::ip::make_address(options.host), static_cast<unsigned short>(port));
        sock.open(target.protocol(), ec);
        if (!options.bindAddress.empty()) sock.bind(tcp::endpoint(asio::ip::make_address(options.bindAddress), 0), ec);
        if (ec) return fail(ec);
        bool done = false;
        sock.async_connect(target, [&](error_code e) { ec = e; done = true; });
        // Each stage has its own 5 s, so opening can take up to 10 s over plain TCP and 15 s over
        // TLS.
        if (!runUntil([&] { return done; }, std::chrono::seconds(5)) || ec) return fail(ec);
        if constexpr (isTls(static_cast<Stream*>(nullptr))) {
            done = false;
            ws.next_layer().async_handshake(asio::ssl::stream_base::client, [&](error_code e) { ec = e; done = true; });
            if (!runUntil([&] { return done; }, std::chrono::seconds(5)) || ec) return fail(ec);
        }
        if (options.deflate) {
            websocket::permessage_deflate pmd;
            pmd.client_enable = true;
            ws.set_option(pmd);
        }
        // The options are captured by copy because the stream keeps the decorator. An empty cookie
        // sends no header, while an origin that is set is sent even if it is empty.
        ws.set_option(websocket::stream_base::decorator([options](websocket::request_type& req) {
            if (!options.cookie.empty()) req.set(http::field::cookie, options.cookie);
            if (options.origin) req.set(http::field::origin, *options.origin);
        }));
        std::string host = options.hostHeader.empty() ? options.host + ":" + std::to_string(port) : options.hostHeader;
        websocket::response_type res;
        done = false;
        ws.async_handshake(res, host, "/", [&](error_code e) { ec = e; done = true; });
        bool finished = runUntil([&] { return done; }, std::chrono::seconds(5));
        // Taken before the error check, so that the status of a refused upgrade can be read
        // although connect() returns false.
        status = res.result_int();
        if (!finished || ec) return fail(ec);
        auto ext = res.find(http::field::sec_websocket_extensions);
        // Offering compression is not enough; it is in use only if the server names the extension
        // in its answer.
        deflate = ext != res.end() && std::string(ext->value()).find("permessage-deflate") != std::string::npos;
        startRead();
        return true;
    }

    bool fail(error_code ec) {
        // No error code here means that runUntil() gave up at its deadline.
        error = ec ? ec.message() : "timed out";
        return false;
    }

    void startRead() override {
        ws.async_read(buffer, [this](error_code ec, std::size_t) {
            WsMessage m;
            if (!ec) {
                m.kind = ws.got_text() ? WsMessage::Kind::TEXT : WsMessage::Kind::BINARY;
                m.data = beast::buffers_to_string(buffer.data());
                // async_read appends to the buffer, so without this the next message would begin
                // with the bytes of this one.
                buffer.consume(buffer.size());
                // Only the first message can be dropped; a later one that starts the same way is
                // kept. Searching backwards from position 0 makes this a test of the prefix.
                bool check = firstMessage && m.kind == WsMessage::Kind::TEXT &&
                             m.data.rfind("{\"Request\": \"checkUpdate\"", 0) == 0;
                firstMessage = false;
                if (!(check && dropUpdateCheck)) received.push_back(std::move(m));
                startRead();
                return;
            }
            m.kind = WsMessage::Kind::CLOSED;
            if (ec == websocket::error::closed) {
                m.closeCode = ws.reason().code;
                m.closeReason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
            } else {
                // The connection ended without a completed closing handshake; RFC 6455 reserves
                // 1006 for this, and it is never sent in a frame.
                m.closeCode = 1006;
                m.closeReason = ec.message();
            }
            ended = true;
            received.push_back(std::move(m));
        });
    }

    void write(const std::string& data, bool text) override {
        ws.text(text);
        bool done = false;
        ws.async_write(asio::buffer(data), [&](error_code, std::size_t) { done = true; });
        runUntil([&] { return done; }, std::chrono::seconds(10));
    }

    void closeWith(int code, const std::string& reason) override {
        bool done = false;
        ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                       [&](error_code) { done = true; });
        runUntil([&] { return done; }, std::chrono::seconds(10));
        // The pending read gets up to 2 s to end as well, so that its CLOSED entry can be queued
        // before the caller asks for it.
        runUntil([&] { return ended; }, std::chrono::seconds(2));
    }

    tcp::socket& socket() override { return beast::get_lowest_layer(ws).socket(); }

    websocket::stream<Stream> ws;
    beast::flat_buffer buffer;
};

}  // namespace

WebSocketTestClient::WebSocketTestClient() = default;

WebSocketTestClient::~WebSocketTestClient() {
    if (impl_ && !impl_->ended) dropConnection();
}

// One default for the whole process, changed through the returned reference; a connection's
// keepUpdateCheck option overrides it.
bool& WebSocketTestClient::keepsUpdateChecks() {
    static bool keep = true;
    return keep;
}

bool WebSocketTestClient::connect(int port, const Options& options) {
    if (options.tls) {
        auto client = std::make_unique<Client<beast::ssl_stream<beast::tcp_stream>>>();
        // Set before open(), which already starts the first read.
        client->dropUpdateCheck = !options.keepUpdateCheck.value_or(keepsUpdateChecks());
        bool ok = client->open(port, options);
        // The client is kept even if opening failed, so handshakeStatus() and error() can still be
        // asked.
        impl_ = std::move(client);
        return ok;
    }
    auto client = std::make_unique<Client<beast::tcp_stream>>();
    client->dropUpdateCheck = !options.keepUpdateCheck.value_or(keepsUpdateChecks());
    bool ok = client->open(port, options);
    impl_ = std::move(client);
    return ok;
}

int WebSocketTestClient::handshakeStatus() const { return impl_ ? impl_->status : 0; }

const std::string& WebSocketTestClient::error() const {
    static const std::string none;
    return impl_ ? impl_->error : none;
}

// Like the other sending and receiving calls, this needs an earlier connect(), since impl_ is null
// until then.
void WebSocketTestClient::sendText(const std::string& text) { impl_->write(text, true); }

void WebSocketTestClient::sendBinary(const std::string& bytes) { impl_->write(bytes, false); }

// Returns a default WsMessage if nothing arrives in time; a timeout of zero takes only what is
// already queued.
WsMessage WebSocketTestClient::receive(std::chrono::milliseconds timeout) {
    impl_->runUntil([&] { return !impl_->received.empty(); }, timeout);
    if (impl_->received.empty()) return WsMessage{};
    WsMessage m = std::move(impl_->received.front());
    // The closing stays visible to every later call.
    if (m.kind != WsMessage::Kind::CLOSED) impl_->received.pop_front();
    return m;
}

void WebSocketTestClient::close(int code, const std::string& reason) { impl_->closeWith(code, reason); }

// Ends the TCP connection without a close frame, unlike close(). Closing the socket cancels the
// pending read, and running the context afterwards lets its handler finish while the client still
// exists. The flag is then set in any case, so the destructor does not repeat this.
void WebSocketTestClient::dropConnection() {
    error_code ec;
    impl_->socket().shutdown(tcp::socket::shutdown_both, ec);
    impl_->socket().close(ec);
    impl_->runUntil([&] { return impl_->ended; }, std::chrono::milliseconds(500));
    impl_->ended = true;
}

unsigned short WebSocketTestClient::localPort() const {
    error_code ec;
    // A socket that is not open yields a default endpoint, and so port 0.
    return impl_->socket().local_endpoint(ec).port();
}

bool WebSocketTestClient::deflateAgreed() const { return impl_ && impl_->deflate; }

// Returns the code of the server's close frame, or 0 if the answer's head or such a frame did not
// come.
int closeCodeAnswered(int port, int code, std::chrono::milliseconds timeout) {
    RawConnection connection(port);
    connection.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    if (!connection.readUntil("\r\n\r\n", timeout)) return 0;
    // Masked with a zero key, so the payload stands as it is.
    std::string frame{'\x88', '\x82', '\0', '\0', '\0', '\0'};
    // The code goes high byte first: 1000 is 0x03e8 and is sent as 03 e8.
    frame += static_cast<char>((code >> 8) & 0xff);
    frame += static_cast<char>(code & 0xff);
    connection.send(frame);
    connection.readToEnd(timeout);
    return closeCodeIn(connection.received());
}

int closeCodeIn(const std::string& bytes) {
    // The server's frames follow its head: a close frame is 0x88 with its length, then the code.
    const std::size_t head = bytes.find("\r\n\r\n");
    if (head == std::string::npos) return 0;
    std::size_t at = head + 4;
    // Walks from frame to frame. A server's frames are unmasked, so the payload directly follows
    // the header: 88 02 03 e8 is opcode 8 with length 2 and the code 1000.
    while (at + 2 <= bytes.size()) {
        const auto opcode = static_cast<unsigned char>(bytes[at]) & 0x0f;
        std::size_t length = static_cast<unsigned char>(bytes[at + 1]) & 0x7f;
        std::size_t head = 2;
        // A length of 126 means that the real one is in the next two bytes: 81 7e 01 2c announces
        // 300 bytes, and the walk moves on by 304.
        if (length == 126) {
            if (at + 4 > bytes.size()) return 0;
            length = (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
            head = 4;
        } else if (length == 127) {
            return 0;  // no answer here is that long
        }
        if (opcode == 0x8) {
            // A close frame may carry no code at all; that and one cut short both count as 0.
            if (length < 2 || at + head + 2 > bytes.size()) return 0;
            return (static_cast<unsigned char>(bytes[at + head]) << 8) | static_cast<unsigned char>(bytes[at + head + 1]);
        }
        at += head + length;
    }
    return 0;
}

}  // namespace tavrix::test
