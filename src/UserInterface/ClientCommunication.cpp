#include "UserInterface/ClientCommunication.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "UserInterface/ClientJson.h"
#include "UserInterface/BodyBudget.h"
#include "UserInterface/BusyRefusal.h"
#include "UserInterface/ConnectionLimiter.h"
#include "UserInterface/HostCheck.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/Request.h"
#include "UserInterface/Utf8Text.h"
#include "foundation/Config.h"
#include "foundation/LoggerClass.h"
#include "foundation/PortHelpers.h"

namespace tavrix {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

const char* const certificateFile = "certificates/cert.pem";
const char* const keyFile = "certificates/key.pem";
constexpr std::size_t headerLimit = 64 * 1024;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// URL-decoding of a form field: "+" is a blank, "%XX" a byte; a broken escape stays as it is.
std::string formDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() &&
                   hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The first non-empty value of the form field "payload".
std::optional<std::string> formPayload(std::string_view body) {
    std::size_t start = 0;
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string_view::npos) end = body.size();
        std::string_view field = body.substr(start, end - start);
        std::size_t eq = field.find('=');
        if (eq != std::string_view::npos && eq + 1 < field.size() &&
            formDecode(field.substr(0, eq)) == "payload")
            return formDecode(field.substr(eq + 1));
        start = end + 1;
    }
    return std::nullopt;
}

// The command of a POST body: a JSON text, or a form whose field "payload" holds one.
Json parseCommand(const std::string& body) {
    if (!decodeUtf8(body)) throw std::runtime_error("The body is not UTF-8 text");
    try {
        return parseClientJson(body);
    } catch (const JsonTooLarge&) {
        throw;
    } catch (const std::exception&) {
    }
    auto payload = formPayload(body);
    if (!payload) throw std::runtime_error("No payload received");
    return parseClientJson(*payload);
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The host of "host", "host:port" or "[v6]:port".
std::string hostPart(std::string_view hostAndPort) {
    if (!hostAndPort.empty() && hostAndPort.front() == '[') {
        auto close = hostAndPort.find(']');
        return lowerAscii(hostAndPort.substr(0, close == std::string_view::npos ? hostAndPort.size() : close + 1));
    }
    return lowerAscii(hostAndPort.substr(0, hostAndPort.find(':')));
}

// A page of another site may not drive the service through a browser on this machine.
bool foreignOrigin(const http::request<http::string_body>& request) {
    auto origin = request.find(http::field::origin);
    if (origin == request.end()) return false;
    std::string_view value(origin->value().data(), origin->value().size());
    auto scheme = value.find("://");
    if (scheme == std::string_view::npos) return true;
    std::string_view rest = value.substr(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    auto host = request.find(http::field::host);
    if (host == request.end()) return true;
    std::string originHost = hostPart(rest);
    return originHost.empty() || originHost != hostPart(std::string_view(host->value().data(), host->value().size()));
}

bool certificatesPresent() {
    std::error_code ec;
    return std::filesystem::exists(certificateFile, ec) && std::filesystem::exists(keyFile, ec);
}

std::shared_ptr<ssl::context> serverTlsContext() {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    context->use_certificate_chain_file(certificateFile);
    context->use_private_key_file(keyFile, ssl::context::pem);
    return context;
}

}  // namespace

struct ClientCommunication::Shared {
    Shared(InterpretInterface& interpreter, Limits limits)
        : interpreter(interpreter),
          limits(limits),
          connectionLimiter(std::make_shared<ConnectionLimiter>(
              ConnectionLimiter::Limits{limits.maxConnections, limits.maxConnectionsPerAddress})),
          bodyBudget(std::make_shared<BodyBudget>(limits.bodyBudgetBytes)) {}
    InterpretInterface& interpreter;
    const Limits limits;
    const std::shared_ptr<ConnectionLimiter> connectionLimiter;
    const std::shared_ptr<BodyBudget> bodyBudget;
    std::mutex mutex;
    std::condition_variable idle;
    int connections = 0;
};

struct ClientCommunication::Server {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::mutex mutex;  // the stopper and the binding thread
    std::atomic<bool> stopping{false};
    std::atomic<bool> listening{false};
    int fd = -1;
    std::thread thread;
};

namespace {

// One HTTP exchange on its own thread; every read and write runs with a time-out.
template <class Stream>
class HttpExchange {
public:
    HttpExchange(asio::io_context& ioc, Stream& stream, InterpretInterface& interpreter,
                 const ClientCommunication::Limits& limits, std::shared_ptr<BodyBudget> bodyBudget, std::string peer)
        : ioc_(ioc),
          stream_(stream),
          interpreter_(interpreter),
          limits_(limits),
          bodyBudget_(std::move(bodyBudget)),
          peer_(std::move(peer)) {}

    void run() {
        if constexpr (isTls) {
            auto ec = await([&](auto handler) { stream_.async_handshake(ssl::stream_base::server, handler); });
            if (ec) {
                logger().debug("TLS handshake with", peer_, "failed:", ec.message());
                return abort();
            }
        }
        http::request_parser<http::string_body> parser;
        parser.header_limit(headerLimit);
        // The length is judged by the POST handler, which answers an oversized one itself.
        parser.body_limit(boost::none);
        auto ec = await([&](auto handler) { http::async_read_header(stream_, buffer_, parser, handler); });
        if (ec) {
            if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
                ec == asio::error::eof || ec == asio::error::connection_reset)
                return abort();
            return answerStatusOnly("400 Bad Request");
        }
        auto host = parser.get().find(http::field::host);
        if (!hostAllowed(host == parser.get().end() ? std::nullopt
                                                    : std::optional<std::string_view>(host->value()))) {
            logger().warning("Request naming a host that is not this machine refused");
            return answer(std::string("HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\n\r\n") + hostNotAllowedText);
        }
        switch (parser.get().method()) {
            case http::verb::post:
                return post(parser);
            case http::verb::options:
                return answer(
                    "HTTP/1.0 200 OK\r\n"
                    "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
                    "Access-Control-Allow-Headers: Content-Type\r\n\r\n");
            default:
                return answerStatusOnly("501 Not Implemented");
        }
    }

private:
    static constexpr bool isTls = !std::is_same_v<Stream, beast::tcp_stream>;

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    // Runs one asynchronous operation to its end on this thread.
    template <class Start>
    beast::error_code await(Start start, std::chrono::milliseconds timeout) {
        beast::error_code result = asio::error::would_block;
        lowest().expires_after(timeout);
        start([&result](beast::error_code ec, auto&&...) { result = ec; });
        ioc_.restart();
        ioc_.run();
        return result;
    }
    template <class Start>
    beast::error_code await(Start start) {
        return await(start, limits_.ioTimeout);
    }

    void write(std::string_view bytes) {
        auto ec = await([&](auto handler) { asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), handler); });
        if (ec) throw beast::system_error(ec);
    }

    void post(http::request_parser<http::string_body>& parser) {
        bool headersOut = false;
        try {
            if (foreignOrigin(parser.get())) {
                logger().warning("Request from a page of another origin refused");
                return answerStatusOnly("403 Forbidden");
            }
            auto length = parser.content_length();
            if (!length) throw std::runtime_error("The request has no Content-Length");
            if (*length > limits_.maxBodyBytes) {
                logger().error("Error handling request: the Content-Length is over the limit");
                return answerTooLarge();
            }
            // The requests of all connections together stay within the budget, each counted
            // with the copies its handling makes (parsed value, echo, answer text).
            reservation_ = BodyBudget::reserve(
                bodyBudget_, std::min<std::size_t>(static_cast<std::size_t>(*length) * BodyBudget::copiesPerBody,
                                                   limits_.bodyBudgetBytes));
            if (!reservation_) {
                logger().warning("Request refused: too many request bodies are being received");
                return answerStatusOnly("503 Service Unavailable");
            }
            parser.body_limit(limits_.maxBodyBytes);
            auto ec = await([&](auto handler) { http::async_read(stream_, buffer_, parser, handler); });
            if (ec) throw beast::system_error(ec);
            auto& message = parser.get();
            Json command;
            try {
                command = parseCommand(message.body());
            } catch (const JsonTooLarge&) {
                logger().error("Error handling request: the request is too large or too deeply nested");
                return answerTooLarge();
            }
            message.body().clear();
            message.body().shrink_to_fit();

            std::string clientAddress = peer_;
            auto realIp = message.find("X-Real-IP");
            if (peer_ == "127.0.0.1" && realIp != message.end())
                clientAddress = std::string(realIp->value().data(), realIp->value().size());

            auto shared = std::make_shared<Request>(std::move(command), clientAddress);
            Request& request = *shared;
            interpreter_.interpret_Request(request);

            std::string head = "HTTP/1.0 200 OK\r\n";
            while (auto header = request.getHeader()) {
                logger().info("adding header", header->first, header->second);
                head += header->first + ": " + header->second + "\r\n";
            }
            head += "\r\n";
            if (!request.isFile()) {
                std::string answerText = head + request.get_response_to_send();
                headersOut = true;
                write(answerText);
                return finish();
            }
            headersOut = true;
            write(head);
            for (std::size_t index = 0;;) {
                auto chunk = request.waitFileChunk(index, limits_.filePoll);
                if (chunk.bytes) {
                    logger().info("adding response bytes");
                    write(*chunk.bytes);
                    ++index;
                } else if (chunk.ended) {
                    if (chunk.failed) {
                        logger().error("Error handling request: the file transfer failed");
                        return abort();
                    }
                    logger().info("breaking loop download");
                    break;
                }
            }
            finish();
        } catch (const std::exception& e) {
            logger().error("Error handling request:", e.what());
            // Once the headers are out, only an abrupt end tells the client the answer broke off.
            if (headersOut) return abort();
            if (lowest().socket().is_open()) answerStatusOnly("500 Internal Server Error");
        }
    }

    void answerStatusOnly(const std::string& status) { answer("HTTP/1.0 " + status + "\r\n\r\n"); }

    void answerTooLarge() {
        answer("HTTP/1.0 413 Payload Too Large\r\nContent-type: application/json\r\n\r\n" +
               toJsonText(Json{{"Status", "error"}, {"StatusMessage", JsonTooLarge().what()}}));
    }

    void answer(const std::string& bytes) {
        try {
            write(bytes);
            finish();
        } catch (const std::exception&) {
            abort();
        }
    }

    // A clean end: the client reads to the close, and what it still sends is drained so the
    // close does not turn into a reset that could destroy the answer in flight.
    void finish() {
        reservation_.reset();  // the answer is out: waiting for the client's end holds nothing
        if constexpr (isTls) {
            await([&](auto handler) { stream_.async_shutdown(handler); }, limits_.closeWait);
        } else {
            beast::error_code ignored;
            lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
            char sink[4096];
            lowest().expires_after(limits_.closeWait);
            for (;;) {
                beast::error_code result = asio::error::would_block;
                lowest().async_read_some(asio::buffer(sink), [&](beast::error_code ec, std::size_t) { result = ec; });
                ioc_.restart();
                ioc_.run();
                if (result) break;
            }
        }
        beast::error_code ignored;
        lowest().socket().close(ignored);
    }

    // An abrupt end (RST): the client cannot take a broken answer for a complete one.
    void abort() {
        beast::error_code ignored;
        if (!lowest().socket().is_open()) return;
        lowest().socket().set_option(asio::socket_base::linger(true, 0), ignored);
        lowest().socket().close(ignored);
    }

    asio::io_context& ioc_;
    Stream& stream_;
    InterpretInterface& interpreter_;
    const ClientCommunication::Limits& limits_;
    std::shared_ptr<BodyBudget> bodyBudget_;
    std::unique_ptr<BodyBudget::Reservation> reservation_;
    std::string peer_;
    beast::flat_buffer buffer_;
};

}  // namespace

ClientCommunication::ClientCommunication(int port, InterpretInterface& interepretInterface)
    : ClientCommunication(port, interepretInterface, Limits{}) {}

ClientCommunication::ClientCommunication(int port, InterpretInterface& interepretInterface, Limits limits)
    : port_(port), shared_(std::make_shared<Shared>(interepretInterface, limits)) {}

ClientCommunication::~ClientCommunication() {
    stop();
    std::unique_lock lock(shared_->mutex);
    shared_->idle.wait(lock, [&] { return shared_->connections == 0; });
}

void ClientCommunication::initialize() { start(); }

void ClientCommunication::start(std::optional<int> port) {
    std::lock_guard lock(mutex_);
    if (server_) return;
    if (port && *port != 0) port_ = *port;
    auto server = std::make_shared<Server>();
    server->thread = std::thread([this, server] { wait_connection(server); });
    server_ = std::move(server);
}

void ClientCommunication::stop() {
    std::lock_guard lock(mutex_);
    if (!server_) return;
    {
        std::lock_guard serverLock(server_->mutex);
        server_->stopping = true;
        // Wakes the accept loop; the serving thread closes the socket it owns.
        if (server_->fd >= 0) ::shutdown(server_->fd, SHUT_RDWR);
    }
    server_->thread.join();
    server_.reset();
}

void ClientCommunication::restart() {
    stop();
    start(get_available_port(config().get("tcpPort", 8000).get<int>()));
}

bool ClientCommunication::isListening() const {
    std::lock_guard lock(mutex_);
    return server_ && server_->listening.load();
}

void ClientCommunication::wait_connection(std::shared_ptr<Server> server) {
    const int port = port_.load();
    try {
        {
            std::lock_guard lock(server->mutex);
            if (server->stopping) return;
            try {
                tcp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
                server->acceptor.open(endpoint.protocol());
                server->acceptor.set_option(asio::socket_base::reuse_address(true));
                server->acceptor.bind(endpoint);
                server->acceptor.listen(asio::socket_base::max_listen_connections);
            } catch (const std::exception& e) {
                logger().error("The request port", port, "cannot be bound:", e.what());
                return;
            }
            server->fd = server->acceptor.native_handle();
        }
        port_ = server->acceptor.local_endpoint().port();

        std::shared_ptr<ssl::context> tls;
        const char* banner = "Starting TCP server without SSL";
        if (certificatesPresent()) {
            banner = "Starting TCP server with SSL";
            std::cout << banner << std::endl;
            logger().info(banner);
            tls = serverTlsContext();
        } else {
            std::cout << banner << std::endl;
            logger().info(banner);
        }
        server->listening = true;

        while (!server->stopping) {
            tcp::socket socket(server->ioc);
            beast::error_code ec;
            server->acceptor.accept(socket, ec);
            if (server->stopping) break;
            if (ec) {
                logger().error("The request port could not accept a connection:", ec.message());
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            std::string peer = socket.remote_endpoint(ec).address().to_string();
            if (ec) continue;
            std::shared_ptr<ConnectionLimiter::Slot> slot = ConnectionLimiter::admit(shared_->connectionLimiter, peer);
            if (!slot) {
                refuseBusy(socket, "HTTP/1.0 503 Service Unavailable\r\n\r\n");
                continue;
            }
            int fd = socket.release();
            {
                std::lock_guard lock(shared_->mutex);
                ++shared_->connections;
            }
            std::thread([shared = shared_, tls, fd, peer, slot = std::move(slot)]() mutable {
                try {
                    asio::io_context ioc;
                    beast::tcp_stream stream(ioc);
                    stream.socket().assign(tcp::v4(), fd);
                    if (tls) {
                        beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *tls);
                        HttpExchange(ioc, secure, shared->interpreter, shared->limits, shared->bodyBudget, peer).run();
                    } else {
                        HttpExchange(ioc, stream, shared->interpreter, shared->limits, shared->bodyBudget, peer).run();
                    }
                } catch (const std::exception& e) {
                    logger().error("Error handling request:", e.what());
                } catch (...) {
                    logger().error("Error handling request: unknown failure");
                }
                slot.reset();
                std::lock_guard lock(shared->mutex);
                if (--shared->connections == 0) shared->idle.notify_all();
            }).detach();
        }
    } catch (const std::exception& e) {
        logger().error("The request port", port, "stopped serving:", e.what());
    }
    server->listening = false;
    beast::error_code ignored;
    server->acceptor.close(ignored);
}

}  // namespace tavrix
