#include "service/WebInterfaceServer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fstream>
#include <iostream>
#include <map>
#include <system_error>
#include <sstream>
#include <thread>

#include "UserInterface/BodyBudget.h"
#include "UserInterface/BusyRefusal.h"
#include "UserInterface/ClientCommunication.h"
#include "UserInterface/ClosingCounts.h"
#include "UserInterface/ConnectionLimiter.h"
#include "UserInterface/HostCheck.h"
#include "UserInterface/TlsServerContext.h"
#include "UserInterface/WebSocketServer.h"
#include "foundation/AcceptShortage.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/LoggerClass.h"
#include "foundation/PortHelpers.h"
#include "service/Manager.h"
#include "service/WebContext.h"
#include "service/WebIo.h"
#include "service/WebLogBundle.h"
#include "service/WebPages.h"
#include "service/WebProxy.h"
#include "service/WebRequest.h"
#include "sessions/DeviceCommunication.h"

namespace tavrix {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

constexpr std::size_t headerLimit = 64 * 1024;
constexpr std::size_t bodyLimit = 16 * 1024 * 1024;
constexpr std::chrono::seconds requestReadTimeout{30};
constexpr std::chrono::seconds writeTimeout{60};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" escapes of a URL path decoded; none for a broken escape.
std::optional<std::string> percentDecoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return std::nullopt;
        out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
        i += 2;
    }
    return out;
}

std::string contentTypeOf(const fs::path& file) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},          {".png", "image/png"},
        {".svg", "image/svg+xml"},              {".ico", "image/vnd.microsoft.icon"},
        {".txt", "text/plain; charset=utf-8"},  {".woff2", "font/woff2"},
        {".map", "application/json"}};
    auto it = types.find(lowerAscii(file.extension().string()));
    return it == types.end() ? "application/octet-stream" : it->second;
}

// A file below the static folder; 404 for anything that is not a file there.
WebAnswer staticFile(const WebContext& context, std::string_view relative) {
    const auto decoded = percentDecoded(relative);
    if (!decoded || decoded->empty() || decoded->find('\0') != std::string::npos ||
        decoded->find('\\') != std::string::npos || decoded->front() == '/')
        return WebAnswer::notFound();
    for (const auto& part : fs::path(*decoded))
        if (part == ".." || part == ".") return WebAnswer::notFound();
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(context.staticFolder(), ec);
    if (ec) return WebAnswer::notFound();
    const fs::path file = fs::weakly_canonical(root / *decoded, ec);
    if (ec || !fs::is_regular_file(file, ec)) return WebAnswer::notFound();
    const auto [rootEnd, fileIt] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    if (rootEnd != root.end()) return WebAnswer::notFound();
    std::ifstream in(file, std::ios::binary);
    if (!in) return WebAnswer::notFound();
    std::ostringstream content;
    content << in.rdbuf();
    WebAnswer answer;
    answer.body = content.str();
    answer.headers = {{"Content-Type", contentTypeOf(file)}, {"Cache-Control", "no-cache"}};
    return answer;
}

// The route table.
WebAnswer dispatch(const WebContext& context, const WebRequest& request) {
    const std::string& path = request.path;
    const bool get = request.method == "GET" || request.method == "HEAD";
    auto only = [&](bool allowed, const char* methods, auto&& answer) -> WebAnswer {
        if (!allowed) return WebAnswer::methodNotAllowed(methods);
        return answer();
    };
    if (path == "/") {
        if (request.method == "POST") {
            // The pages submit downloads into a frame of their own, and read a refusal there.
            WebAnswer answer = WebProxy(context).relay(request);
            answer.setHeader("X-Frame-Options", "SAMEORIGIN");
            return answer;
        }
        return only(get, "GET, HEAD, POST", [&] { return WebPages(context).index(request); });
    }
    if (path == "/files") return only(get, "GET, HEAD", [&] { return WebPages(context).files_page(request); });
    if (path == "/api" || path == "/api/") return only(get, "GET, HEAD", [&] { return WebPages(context).api_page(); });
    if (path == "/download-logs")
        return only(get, "GET, HEAD", [&] { return WebLogBundle(context).download_zip(request); });
    if (path == "/favicon.png") return only(get, "GET, HEAD", [&] { return staticFile(context, "favicon.png"); });
    if (path == "/ready") {
        return only(get, "GET, HEAD", [&] {
            return context.managerInitialized ? WebAnswer::text(200, "Tavrix is ready")
                                              : WebAnswer::text(500, "Tavrix is not ready");
        });
    }
    if (path.starts_with("/static/"))
        return only(get, "GET, HEAD", [&] { return staticFile(context, std::string_view(path).substr(8)); });
    return WebAnswer::notFound();
}

WebAnswer answerFor(const WebContext& context, const WebRequest& request) {
    try {
        return dispatch(context, request);
    } catch (const std::exception& e) {
        logger().error("Web interface error on", request.method, request.path + ":", e.what());
        return WebAnswer::internalError();
    }
}

void addSecurityHeaders(WebAnswer& answer) {
    answer.setHeader("X-Content-Type-Options", "nosniff");
    if (!answer.header("X-Frame-Options")) answer.setHeader("X-Frame-Options", "DENY");
}

// A port from which the search goes on: something listens there, or it cannot be bound.
bool portUsable(int port, const std::string& address) {
    if (!is_port_free(port)) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    where.sin_addr.s_addr = htonl(asio::ip::make_address_v4(address).to_uint());
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    ::close(fd);
    return ok;
}

std::string localHostName(const Config& settings) {
    try {
        const Json name = settings.get("localHostName", "");
        if (name.is_string() && !name.get<std::string>().empty()) return name.get<std::string>();
    } catch (const std::exception&) {
    }
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) return "localhost";
    return std::string(host) + ".local";
}

}  // namespace

// One running server: its listening socket, its accepting thread and its connections.
class WebListener {
public:
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::shared_ptr<ssl::context> tls;
    std::thread thread;
    int port = 0;
    // Made with the listener, so its reserve descriptor is held before start() returns; only
    // the accepting thread uses it.
    AcceptShortage shortage{"The web interface could not accept a connection:"};

    std::mutex mutex;  // everything below
    bool stopping = false;
    int acceptorFd = -1;
    struct Connection {
        int fd;
        bool idle;
        bool reclaimed = false;
    };
    std::map<std::uint64_t, Connection> connections;
    std::uint64_t nextId = 1;
    const std::shared_ptr<ConnectionLimiter> limiter = std::make_shared<ConnectionLimiter>();
    const std::shared_ptr<BodyBudget> bodyBudget = std::make_shared<BodyBudget>();
    ClosingCounts closings{"Web interface"};
    std::condition_variable ended;

    // Out of the table; before its socket closes, so no stopper shuts down a number that the
    // system has handed out again.
    void forget(std::uint64_t id) {
        std::lock_guard lock(mutex);
        if (connections.erase(id)) ended.notify_all();
    }

    // A newcomer takes the place of this idle connection: it is woken and ends.
    void reclaim(std::uint64_t id) {
        std::lock_guard lock(mutex);
        auto it = connections.find(id);
        if (it == connections.end()) return;
        it->second.reclaimed = true;
        ::shutdown(it->second.fd, SHUT_RDWR);
    }

    // A connection waiting for its next request is woken so it ends; a busy one ends after
    // its answer.
    void stop(bool busyToo) {
        std::lock_guard lock(mutex);
        stopping = true;
        if (acceptorFd >= 0) ::shutdown(acceptorFd, SHUT_RDWR);
        for (auto& [id, c] : connections)
            if (c.idle || busyToo) ::shutdown(c.fd, SHUT_RDWR);
    }
};

namespace {

using Listener = WebListener;

// The requests of one browser connection, on a thread of its own.
template <class Stream>
class WebConnection {
public:
    WebConnection(asio::io_context& ioc, Stream& stream, std::shared_ptr<WebContext> context,
                  std::shared_ptr<Listener> listener, std::uint64_t id, std::string peer,
                  const ConnectionLimiter::Slot& slot)
        : ioc_(ioc),
          stream_(stream),
          context_(std::move(context)),
          listener_(std::move(listener)),
          id_(id),
          peer_(std::move(peer)),
          slot_(slot) {}
    ~WebConnection() { forget(); }
    WebConnection(const WebConnection&) = delete;
    WebConnection& operator=(const WebConnection&) = delete;

    void run() {
        const auto& options = context_->options();
        if constexpr (isTls) {
            // Before the first request: the connection idles while its handshake is awaited.
            if (!slot_.idle()) return abort();
            if (auto ec = await([&](auto h) { stream_.async_handshake(ssl::stream_base::server, h); }, options.headerTimeout)) {
                if (ec == beast::error::timeout) listener_->closings.note("idle connections");
                return abort();
            }
        }
        for (bool served = false;; served = true) {
            if (!setIdle(true)) return finish();
            if (buffer_.size() == 0) {
                // Idle until the request's first byte: a newcomer at the cap may take the place.
                if (!slot_.idle()) return closeReclaimed();
                const auto ec = awaitSome(served ? options.idleTimeout : options.firstIdleTimeout);
                if (ec == beast::error::timeout) {
                    listener_->closings.note("idle connections");
                    return finish();
                }
                if (ec) return reclaimedHere() ? closeReclaimed() : abort();
                if (!slot_.busy()) return closeReclaimed();
            }
            http::request_parser<http::string_body> parser;
            parser.header_limit(headerLimit);
            parser.body_limit(bodyLimit);
            if (!slot_.idle(ConnectionLimiter::slowHead)) return closeReclaimed();
            auto ec = awaitIoUntil(ioc_, lowest(), std::chrono::steady_clock::now() + options.headerTimeout,
                                   [&](auto h) { http::async_read_header(stream_, buffer_, parser, h); });
            // A request that arrived as the server stopped is still answered, as the last one.
            if (!setIdle(false)) closeAfter_ = true;
            if (!slot_.busy()) return closeReclaimed();
            if (ec) {
                if (closeAfter_) return abort();
                if (ec == beast::error::timeout) {
                    listener_->closings.note("slow requests");
                    return answerAndClose(WebAnswer::text(408, "Request Timeout"), 11);
                }
                if (ec == http::error::end_of_stream || ec == asio::error::eof ||
                    ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
                    return abort();
                return answerAndClose(WebAnswer::text(400, "Bad Request"), 11);
            }
            auto& head = parser.get();
            const unsigned version = head.version();
            const auto hosts = hostHeaders(head.count(http::field::host), version);
            if (hosts == HostHeaders::BAD_REQUEST) return answerAndClose(WebAnswer::text(400, "Bad Request"), version);
            if (hosts == HostHeaders::ONE &&
                !hostAllowed(std::string_view(head[http::field::host]), machineHostName(), configuredHostName())) {
                logger().warning("Web interface: a request naming a host that is not this machine refused");
                return answerAndClose(WebAnswer::text(403, hostNotAllowedText), version);
            }
            if (hosts == HostHeaders::ONE) notePageOrigin(isTls, head[http::field::host]);
            const auto length = parser.content_length();
            if (length && *length > bodyLimit)
                return answerAndClose(WebAnswer::text(413, "Request Entity Too Large"), version);
            if (lowerAscii(std::string(head[http::field::expect])) == "100-continue" && !parser.is_done())
                if (!writeBytes("HTTP/1.1 100 Continue\r\n\r\n")) return abort();
            // The whole body within its time: one that stops arriving (a chunked body without its
            // end) is cut off.
            const auto bodyDeadline = std::chrono::steady_clock::now() + requestReadTimeout;
            auto readSome = [&] {
                return awaitIoUntil(ioc_, lowest(), bodyDeadline,
                                    [&](auto h) { http::async_read_some(stream_, buffer_, parser, h); });
            };
            // The bodies of all connections together stay within the budget, each counted by
            // what has arrived and may still arrive in its time (a body of unknown length at
            // most up to the limit): a head alone holds nothing, a trickle holds little.
            std::unique_ptr<BodyBudget::Reservation> reservation;
            const auto bodyStarted = std::chrono::steady_clock::now();
            const std::size_t most = length ? static_cast<std::size_t>(*length) : bodyLimit;
            while (!ec && !parser.is_done()) {
                if (buffer_.size() > 0 || parser.get().body().size() > 0) {
                    if (!reservation) reservation = BodyBudget::reserve(listener_->bodyBudget, 0);
                    const std::size_t arrived = parser.get().body().size() + buffer_.size();
                    const std::size_t limit = listener_->bodyBudget->limit();
                    const std::size_t cost = BodyBudget::cost(arrived, most, std::chrono::steady_clock::now() - bodyStarted,
                                                              requestReadTimeout);
                    if (!reservation ||
                        !reservation->resize(std::min(BodyBudget::arrivedCost(arrived, most), limit), std::min(cost, limit))) {
                        logger().warning("Web interface: request refused, too many request bodies are being received");
                        return answerAndClose(WebAnswer::text(503, "Service Unavailable"), version);
                    }
                }
                ec = readSome();
            }
            if (ec == http::error::body_limit)
                return answerAndClose(WebAnswer::text(413, "Request Entity Too Large"), version);
            if (ec == beast::error::timeout) {
                listener_->closings.note("slow requests");
                return answerAndClose(WebAnswer::text(408, "Request Timeout"), version);
            }
            if (ec) return answerAndClose(WebAnswer::text(400, "Bad Request"), version);
            auto& message = parser.get();
            WebRequest request;
            request.method = std::string(message.method_string());
            std::string target(message.target());
            request.path = target.substr(0, target.find('?'));
            for (const auto& field : message)
                request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            request.body = std::move(message.body());
            request.peer = peer_;
            request.tls = isTls;

            WebAnswer answer = answerFor(*context_, request);
            request.body.clear();
            request.body.shrink_to_fit();
            const bool keepAlive = message.keep_alive() && !closeAfter_;
            if (!send(answer, version, keepAlive, request.method == "HEAD")) return abort();
            if (!keepAlive || closeAfter_) return finish();
        }
    }

private:
    static constexpr bool isTls = !std::is_same_v<Stream, beast::tcp_stream>;

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    template <class Start>
    beast::error_code await(Start start, std::chrono::milliseconds timeout) {
        return awaitIo(ioc_, lowest(), timeout, start);
    }

    // Some bytes into the connection's buffer.
    beast::error_code awaitSome(std::chrono::milliseconds timeout) {
        std::size_t got = 0;
        auto ec = awaitIo(ioc_, lowest(), timeout, [&](auto h) {
            stream_.async_read_some(buffer_.prepare(4096), [&got, h](beast::error_code e, std::size_t n) mutable {
                got = n;
                h(e);
            });
        });
        buffer_.commit(got);
        return ec;
    }

    bool reclaimedHere() const {
        std::lock_guard lock(listener_->mutex);
        auto it = listener_->connections.find(id_);
        return it == listener_->connections.end() || it->second.reclaimed;
    }

    // A newcomer took this idle connection's place: it ends without an answer.
    void closeReclaimed() {
        listener_->closings.note("idle connections");
        close();
    }

    // False once the server is stopping: the connection ends instead of waiting.
    bool setIdle(bool idle) {
        std::lock_guard lock(listener_->mutex);
        listener_->connections[id_].idle = idle;
        return !listener_->stopping;
    }

    std::string configuredHostName() const {
        try {
            const Json name = context_->settings().get("localHostName", "");
            if (name.is_string()) return name.get<std::string>();
        } catch (const std::exception&) {
        }
        return "";
    }

    bool writeBytes(std::string_view bytes) {
        return !await([&](auto h) { asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), h); },
                      writeTimeout);
    }

    void answerAndClose(WebAnswer answer, unsigned version) {
        closeAfter_ = true;
        if (!send(answer, version, false, false)) return abort();
        finish();
    }

    // Writes the answer; false when it could not be written whole.
    bool send(WebAnswer& answer, unsigned version, bool keepAlive, bool headOnly) {
        addSecurityHeaders(answer);
        http::response<http::empty_body> head;
        head.version(version);
        head.result(static_cast<unsigned>(answer.status));
        std::optional<std::uint64_t> length;
        for (const auto& [name, value] : answer.headers) {
            if (lowerAscii(name) == "content-length") {
                length = std::stoull(value);
                continue;
            }
            head.insert(name, value);
        }
        bool chunked = false;
        if (!answer.stream) {
            head.content_length(answer.body.size());
        } else if (length) {
            head.content_length(*length);
        } else if (version >= 11 && !headOnly) {
            head.chunked(true);
            chunked = true;
        } else {
            keepAlive = false;  // the end of the connection ends the body
            closeAfter_ = true;
        }
        head.keep_alive(keepAlive);
        if (!keepAlive) closeAfter_ = true;
        http::response_serializer<http::empty_body> serializer(head);
        if (await([&](auto h) { http::async_write_header(stream_, serializer, h); }, writeTimeout)) return false;
        if (headOnly) return true;
        if (!answer.stream) return answer.body.empty() || writeBytes(answer.body);
        std::uint64_t written = 0;
        try {
            answer.stream([&](std::string_view piece) {
                if (piece.empty()) return;
                beast::error_code ec;
                if (chunked)
                    ec = await([&](auto h) { asio::async_write(stream_, http::make_chunk(asio::buffer(piece.data(), piece.size())), h); },
                               writeTimeout);
                else
                    ec = await([&](auto h) { asio::async_write(stream_, asio::buffer(piece.data(), piece.size()), h); },
                               writeTimeout);
                if (ec) throw beast::system_error(ec);
                written += piece.size();
            });
        } catch (const std::exception& e) {
            logger().error("Web interface: the answer to", peer_, "broke off:", e.what());
            return false;
        }
        if (length && written != *length) {
            logger().error("Web interface: the answer to", peer_, "ended short of its length");
            return false;
        }
        if (chunked) return !await([&](auto h) { asio::async_write(stream_, http::make_chunk_last(), h); }, writeTimeout);
        return true;
    }

    // A clean end after a complete answer.
    void finish() {
        if constexpr (isTls) {
            await([&](auto h) { stream_.async_shutdown(h); }, std::chrono::seconds(2));
        } else {
            beast::error_code ignored;
            lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
        close();
    }

    // An abrupt end (reset): a broken answer must not look complete.
    void abort() {
        beast::error_code ignored;
        if (lowest().socket().is_open()) lowest().socket().set_option(asio::socket_base::linger(true, 0), ignored);
        close();
    }

    void close() {
        forget();
        beast::error_code ignored;
        lowest().socket().close(ignored);
    }

    void forget() { listener_->forget(id_); }

    asio::io_context& ioc_;
    Stream& stream_;
    std::shared_ptr<WebContext> context_;
    std::shared_ptr<Listener> listener_;
    std::uint64_t id_;
    std::string peer_;
    const ConnectionLimiter::Slot& slot_;
    beast::flat_buffer buffer_;
    bool closeAfter_ = false;
};

void serveConnection(std::shared_ptr<WebContext> context, std::shared_ptr<Listener> listener, int fd,
                     std::uint64_t id, std::string peer, std::shared_ptr<ConnectionLimiter::Slot> slot) {
    // Out of the table before the socket closes, however the connection ends (see forget).
    struct Forget {
        ~Forget() { listener.forget(id); }
        Listener& listener;
        std::uint64_t id;
    };
    bool owned = false;
    try {
        asio::io_context ioc;
        beast::tcp_stream stream(ioc);
        stream.socket().assign(tcp::v4(), fd);
        owned = true;
        Forget forget{*listener, id};
        if (listener->tls) {
            beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *listener->tls);
            WebConnection(ioc, secure, context, listener, id, peer, *slot).run();
        } else {
            WebConnection(ioc, stream, context, listener, id, peer, *slot).run();
        }
    } catch (const std::exception& e) {
        logger().error("Web interface connection error:", e.what());
    } catch (...) {
        logger().error("Web interface connection error");
    }
    // Not set up (descriptors out for its loop): closed unserved, and not counted.
    if (!owned) {
        listener->forget(id);
        ::close(fd);
    }
}

// The body of the serving thread: accepts until the server is stopped.
void serve(std::shared_ptr<WebContext> context, std::shared_ptr<Listener> listener) {
    AcceptShortage& shortage = listener->shortage;
    try {
        for (;;) {
            tcp::socket socket(listener->ioc);
            beast::error_code ec;
            listener->acceptor.accept(socket, ec);
            {
                std::lock_guard lock(listener->mutex);
                if (listener->stopping) break;
            }
            if (ec) {
                if (ec.category() == boost::system::system_category() && AcceptShortage::isShortage(ec.value())) {
                    std::this_thread::sleep_for(shortage.failed(ec.value(), listener->acceptor.native_handle()));
                    continue;
                }
                logger().error("The web interface could not accept a connection:", ec.message());
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            shortage.accepted();
            const std::string peer = socket.remote_endpoint(ec).address().to_string();
            if (ec) continue;
            std::shared_ptr<ConnectionLimiter::Slot> slot = ConnectionLimiter::admit(listener->limiter, peer);
            if (!slot) {
                refuseBusy(socket, "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
                continue;
            }
            const int fd = socket.release();
            std::uint64_t id = 0;
            {
                std::lock_guard lock(listener->mutex);
                id = listener->nextId++;
                listener->connections[id] = Listener::Connection{fd, false};
            }
            slot->onReclaim([weak = std::weak_ptr<Listener>(listener), id] {
                if (auto l = weak.lock()) l->reclaim(id);
            }, fd);
            try {
                std::thread(serveConnection, context, listener, fd, id, peer, std::move(slot)).detach();
            } catch (const std::system_error& e) {
                logger().error("The web interface could not serve a connection:", e.what());
                listener->forget(id);
                ::close(fd);
            }
        }
    } catch (const std::exception& e) {
        logger().error("The web interface stopped serving:", e.what());
    }
    std::lock_guard lock(listener->mutex);
    listener->acceptorFd = -1;
    beast::error_code ignored;
    listener->acceptor.close(ignored);
}

}  // namespace

WebInterfaceServer::WebInterfaceServer(Sources sources, Options options)
    : context_(std::make_shared<WebContext>(std::move(sources), std::move(options))) {}

WebInterfaceServer::~WebInterfaceServer() {
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard lock(mutex_);
        listener = listener_;
    }
    stop();
    if (!listener) return;
    // Whatever this server still serves ends with it.
    listener->stop(true);
    std::unique_lock lock(listener->mutex);
    listener->ended.wait(lock, [&] { return listener->connections.empty(); });
}

std::string WebInterfaceServer::run() {
    std::lock_guard lock(mutex_);
    if (listener_) {
        // A second start without a stop would leave the first server running out of reach.
        listener_->stop(false);
        listener_->thread.join();
        listener_.reset();
    }
    const WebInterfaceOptions& options = context_->options();
    const std::string gateway = context_->gatewaySerial();
    const std::string serial = gateway.empty() ? "UNKNOWN" : gateway;
    context_->setIdentity(serial, constants().tavrixVersion);
    std::ostream& out = context_->out();
    out << "UI start" << std::endl;

    const bool tls = context_->certificatesPresent();
    const std::string scheme = tls ? "https://" : "http://";
    const std::string host = serial != "UNKNOWN" ? localHostName(context_->settings()) : "localhost";
    const int schemePort = tls ? 443 : 80;
    auto listener = std::make_shared<WebListener>();
    if (tls) {
        listener->tls = makeTlsServerContext(options.certPath, options.keyPath);
    }
    const std::string address = options.listenAddress;
    int candidate = options.startPort.value_or(schemePort);
    for (;;) {
        int port = candidate;
        if (candidate != 0) port = get_available_port(candidate, {}, [&](int p) { return portUsable(p, address); }, out);
        try {
            tcp::endpoint endpoint(asio::ip::make_address_v4(address), static_cast<unsigned short>(port));
            listener->acceptor.open(endpoint.protocol());
            listener->acceptor.set_option(asio::socket_base::reuse_address(true));
            listener->acceptor.bind(endpoint);
            listener->acceptor.listen(asio::socket_base::max_listen_connections);
            // Only now: whoever reads the port from this line connects to it at once.
            const std::string line =
                std::string(tls ? "Starting UI with SSL on port: " : "Starting UI without SSL on port: ") +
                std::to_string(listener->acceptor.local_endpoint().port());
            out << line << std::endl;
            logger().info(line);
            break;
        } catch (const beast::system_error& e) {
            beast::error_code ignored;
            listener->acceptor.close(ignored);
            // Taken by another program since the search looked at it: the search goes on.
            if (candidate == 0 || port >= 65535 ||
                (e.code() != asio::error::address_in_use && e.code() != asio::error::access_denied))
                throw;
            candidate = port < 3000 ? 3000 : port + 1;
        }
    }
    listener->port = listener->acceptor.local_endpoint().port();
    listener->acceptorFd = listener->acceptor.native_handle();
    listener->thread = std::thread(serve, context_, listener);
    listener_ = listener;

    std::string result = scheme + host;
    if (listener->port != schemePort) result += ":" + std::to_string(listener->port);
    return result;
}

void WebInterfaceServer::stop() {
    std::lock_guard lock(mutex_);
    context_->out() << "Stopping UI server..." << std::endl;
    if (!listener_) return;
    listener_->stop(false);
    listener_->thread.join();
    listener_.reset();
}

void WebInterfaceServer::set_manager_initialized() {
    logger().info("Setting manager initialized");
    context_->managerInitialized = true;
}

bool WebInterfaceServer::manager_initialized() const { return context_->managerInitialized; }

std::optional<int> WebInterfaceServer::port() const {
    std::lock_guard lock(mutex_);
    if (!listener_) return std::nullopt;
    return listener_->port;
}

std::string WebInterfaceServer::serial() const { return context_->serial(); }
std::string WebInterfaceServer::version() const { return context_->version(); }

WebInterfaceSources WebInterfaceServer::sourcesOf(Manager& manager) {
    Sources sources;
    sources.requestPort = [&manager] {
        auto clientComp = manager.client_comp();
        if (!clientComp) throw std::runtime_error("The request port does not exist yet");
        return clientComp->port();
    };
    sources.websocketPort = [&manager] {
        auto ws = manager.ws();
        return ws ? ws->port() : std::nullopt;
    };
    sources.meters = [&manager] {
        DeviceCommunication* devices = manager.devices_manager();
        if (!devices) throw std::runtime_error("There is no device manager");
        return devices->kxDevices();
    };
    sources.validateLogDownload = [&manager](const std::string& clientIp, const std::string& token) {
        return manager.validate_log_download(clientIp, token);
    };
    return sources;
}

}  // namespace tavrix
