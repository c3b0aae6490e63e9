#include "UserInterface/WebSocketServer.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <deque>
#include <iostream>
#include <set>

#include "foundation/AcceptShortage.h"
#include "UserInterface/ChannelLoopAsio.h"
#include "UserInterface/ClosingCounts.h"
#include "UserInterface/ConnectionLimiter.h"
#include "UserInterface/HostCheck.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/TlsServerContext.h"
#include "UserInterface/WebSocketHandler.h"
#include "UserInterface/WebSocketSession.h"
#include "UserInterface/WsChannelActions.h"
#include "UserInterface/ZorvSocket.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/LoggerClass.h"
#include "foundation/PortHelpers.h"

namespace tavrix {

using namespace std::chrono_literals;
using boost::system::error_code;

struct WebSocketServer::Impl {
    struct Listener {
        explicit Listener(asio::io_context& ioc) : acceptor(ioc) {}
        asio::ip::tcp::acceptor acceptor;
        // Touched only by the accept loop.
        AcceptShortage shortage{"The WebSocket server could not accept a connection:"};
        std::shared_ptr<asio::ssl::context> tls;
        std::shared_ptr<bool> closing = std::make_shared<bool>(false);
        std::set<std::shared_ptr<WebSocketSession>> sessions;
        std::shared_ptr<ConnectionLimiter> limiter;
        // The open connections past their handshake, at most the clients served at once: a
        // newcomer takes the place of one that stayed silent long enough.
        std::shared_ptr<ConnectionLimiter> clientPlaces;
        // Set while a newcomer takes a place: ends when the connection it took it from is gone.
        std::shared_ptr<asio::steady_timer> reclaimedGone;
        int active = 0;  // connection coroutines still running
    };

    explicit Impl(WebSocketServer& owner) : owner(owner) {}

    WebSocketServer& owner;
    // Handshakes cut off, idle connections reclaimed, clients closed for falling behind.
    const std::shared_ptr<ClosingCounts> closings = std::make_shared<ClosingCounts>("WebSocket server");
    std::shared_ptr<Listener> server;  // the open listener, or null
    std::deque<bool> pending;          // queued lifecycle requests: true = restart, false = stop
    bool busy = false;

    asio::io_context& ioc() { return owner.loop.impl().ioc; }

    void enqueue(bool restart) {
        owner.loop.post([this, restart] {
            pending.push_back(restart);
            if (busy) return;
            busy = true;
            asio::co_spawn(ioc(), lifecycle(), LoggedCompletion{"Error in WebSocket server"});
        });
    }

    // Stops and restarts one after another, so at most one listener is ever open.
    asio::awaitable<void> lifecycle() {
        while (!pending.empty()) {
            bool restart = pending.front();
            pending.pop_front();
            try {
                if (restart)
                    co_await _restart();
                else
                    co_await _stop();
            } catch (const std::exception& e) {
                logger().error("Error starting WebSocket server", e.what());
            }
        }
        busy = false;
    }

    // The port is published only once the listener takes connections: whoever sees it can connect.
    asio::awaitable<void> start(int port) {
        auto listener = std::make_shared<Listener>(ioc());
        const auto& opts = owner.options;
        listener->limiter = std::make_shared<ConnectionLimiter>(opts.limits);
        const auto clients = static_cast<std::size_t>(std::max(1, constants().webSocketMaxClients));
        listener->clientPlaces = std::make_shared<ConnectionLimiter>(ConnectionLimiter::Limits{clients, clients});
        if (std::filesystem::exists(opts.cert_path) && std::filesystem::exists(opts.key_path)) {
            listener->tls = makeTlsServerContext(opts.cert_path, opts.key_path);
            std::cout << "Starting WebSocket server with SSL" << std::endl;
        } else {
            std::cout << "Starting WebSocket server without SSL" << std::endl;
        }
        asio::ip::tcp::endpoint at(asio::ip::make_address(opts.listenAddress), static_cast<unsigned short>(port));
        listener->acceptor.open(at.protocol());
        listener->acceptor.set_option(asio::socket_base::reuse_address(true));
        listener->acceptor.bind(at);
        listener->acceptor.listen();
        owner.port_ = listener->acceptor.local_endpoint().port();
        noteListener(listener->tls != nullptr, owner.port_);
        server = listener;
        asio::co_spawn(ioc(), accept(listener), LoggedCompletion{"Error in WebSocket listener"});
        co_return;
    }

    asio::awaitable<void> accept(std::shared_ptr<Listener> listener) {
        asio::steady_timer backoff(ioc());
        for (;;) {
            auto [ec, socket] = co_await listener->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (*listener->closing || !listener->acceptor.is_open()) co_return;
            if (ec) {
                // Out of descriptors and the like: try again a little later.
                if (ec.category() == boost::system::system_category() && AcceptShortage::isShortage(ec.value()))
                    backoff.expires_after(listener->shortage.failed(ec.value(), listener->acceptor.native_handle()));
                else
                    backoff.expires_after(100ms);
                co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            listener->shortage.accepted();
            asio::co_spawn(ioc(), connection(listener, std::move(socket)),
                           LoggedCompletion{"Websocket handler error:"});
        }
    }

    asio::awaitable<void> connection(std::shared_ptr<Listener> listener, asio::ip::tcp::socket socket) {
        ++listener->active;
        struct Done {
            ~Done() { --l.active; }
            Listener& l;
        } done{*listener};
        error_code ec;
        const auto remote = socket.remote_endpoint(ec);
        if (ec) co_return;
        auto slot = ConnectionLimiter::admit(listener->limiter, remote.address().to_string());
        if (!slot) {
            static const char busy[] = "HTTP/1.0 503 Service Unavailable\r\n\r\n";
            socket.non_blocking(true, ec);
            socket.write_some(asio::buffer(busy, sizeof busy - 1), ec);
            socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
            char sink[4096];
            while (!ec) socket.read_some(asio::buffer(sink), ec);
            socket.close(ec);
            co_return;
        }
        std::string configuredHostName;
        try {
            Json name = owner.settings_.get("localHostName", "");
            if (name.is_string()) configuredHostName = name.get<std::string>();
        } catch (const std::exception&) {
        }
        // Until its handshake is done the connection serves nobody: at the cap a newcomer may
        // take its place at once. Its socket is woken, and the handshake fails.
        const int fd = socket.native_handle();
        slot->onReclaim([fd, closings = closings] {
            closings->note("idle connections");
            ::shutdown(fd, SHUT_RDWR);
        }, fd);
        slot->idle();
        auto handshake =
            acceptWebSocket(std::move(socket), {listener->tls.get(), listener->closing, configuredHostName, closings});
        auto session = co_await std::move(handshake);
        if (!session) co_return;
        if (!slot->busy()) {
            session->abort();
            co_return;
        }
        // At the clients' cap a newcomer takes the place of the connection silent the longest
        // (when one has been long enough), once that one is gone; without a place it is served
        // as before (and told the server is full when it is).
        auto place = ConnectionLimiter::admit(listener->clientPlaces, remote.address().to_string());
        const bool tookAPlace = listener->reclaimedGone != nullptr;
        if (auto gone = std::exchange(listener->reclaimedGone, nullptr)) {
            // Its handler ends once its read fails; one busy elsewhere delays this no longer
            // than a second.
            gone->expires_after(1s);
            error_code ignored;
            co_await gone->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        if (*listener->closing) {
            auto op = session->close(1001, "");
            co_await std::move(op);
            co_return;
        }
        auto gone = std::make_shared<asio::steady_timer>(ioc(), asio::steady_timer::time_point::max());
        listener->sessions.insert(session);
        struct Forget {
            ~Forget() {
                l.sessions.erase(s);
                gone->cancel();
            }
            Listener& l;
            std::shared_ptr<WebSocketSession> s;
            std::shared_ptr<asio::steady_timer> gone;
        } forget{*listener, session, gone};
        // A newcomer may take the place of a connection silent long enough; it is closed without
        // a word, like an idle keep-alive connection.
        auto reclaim = [weak = std::weak_ptr<WebSocketSession>(session), closings = closings,
                        weakListener = std::weak_ptr<Listener>(listener),
                        weakGone = std::weak_ptr<asio::steady_timer>(gone)](bool waitForIt) {
            // Weak: the limiter may outlive the loop its timer belongs to.
            auto reclaimed = weak.lock();
            if (!reclaimed) return;
            closings->note("idle connections");
            if (auto l = weakListener.lock(); l && waitForIt) l->reclaimedGone = weakGone.lock();
            reclaimed->abort();
        };
        slot->onReclaim([reclaim] { reclaim(false); });
        // Silent from here on until its first frame or channel; from then on it never gives its
        // place up. One that took another's place gives it to the next newcomer until it speaks:
        // connections opened again and again without a word then take places only from each
        // other, and a client that speaks finds one at once.
        const auto after = owner.options.idleReclaim;
        slot->idle(after);
        if (place) {
            place->onReclaim([reclaim] { reclaim(true); });
            place->idle(tookAPlace ? std::chrono::milliseconds::zero() : after);
        }
        auto idle = [&slot, &place, spoke = false](bool waiting) mutable {
            if (waiting || spoke) return;
            spoke = true;
            slot->busy();
            if (place) place->busy();
        };
        auto handler = ZorvSocketLoopSide::websocket_handler(owner.zorv_socket, session, idle);
        co_await std::move(handler);
        // The handler is done with the connection: close it (nothing when already closed).
        auto close = session->close(1000, "");
        co_await std::move(close);
    }

    asio::awaitable<void> _stop() {
        auto listener = server;
        if (!listener) co_return;
        std::cout << "Stopping WebSocket server..." << std::endl;
        *listener->closing = true;
        error_code ec;
        listener->acceptor.close(ec);
        forgetListener(listener->tls != nullptr, owner.port_);
        for (const auto& session : std::set(listener->sessions))
            asio::co_spawn(ioc(), session->close(1001, ""), asio::detached);
        asio::steady_timer wait(ioc());
        while (listener->active > 0) {
            wait.expires_after(20ms);
            co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        server = nullptr;
        owner.port_ = -1;
    }

    asio::awaitable<void> _restart() {
        co_await _stop();
        Json configured = owner.settings_.get("wsPort", 8001);
        int wsPort = configured.is_number_integer() ? configured.get<int>() : 8001;
        int port = get_available_port(wsPort);
        try {
            co_await start(port);
        } catch (...) {
            if (port != 0) owner.port_ = port;  // a failed start still names the port it tried
            throw;
        }
    }
};

WebSocketServer::WebSocketServer(ZorvSocket& zorv_socket)
    : WebSocketServer(zorv_socket, config(), Options{}) {}

WebSocketServer::WebSocketServer(ZorvSocket& zorv_socket, Config& settings, Options options)
    : zorv_socket(zorv_socket), options(std::move(options)), settings_(settings),
      impl_(std::make_unique<Impl>(*this)) {
    zorv_socket.asyncloop = &loop;
    zorv_socket.wsSender.loop = &loop;
}

WebSocketServer::~WebSocketServer() {
    loop.stopQuietly();
    if (thread_.joinable()) thread_.join();
    // The tasks' timers belong to this loop: drop them while it still exists.
    zorv_socket.channelThreads.clear();
    zorv_socket.asyncloop = nullptr;
    zorv_socket.wsSender.loop = nullptr;
}

void WebSocketServer::stop() { impl_->enqueue(false); }

void WebSocketServer::restart() { impl_->enqueue(true); }

void WebSocketServer::run() { loop.run(); }

void WebSocketServer::startThread() {
    thread_ = std::thread([this] { run(); });
}

std::optional<int> WebSocketServer::port() const {
    int p = port_.load();
    return p < 0 ? std::nullopt : std::optional<int>(p);
}

std::unique_ptr<WebSocketServer> start_websocket_server(ZorvSocket& zorv_socket) {
    return start_websocket_server(zorv_socket, config(), WebSocketServer::Options{});
}

std::unique_ptr<WebSocketServer> start_websocket_server(ZorvSocket& zorv_socket, Config& settings,
                                                        WebSocketServer::Options options) {
    Json stored = settings.getWebsocket();
    auto server = std::make_unique<WebSocketServer>(zorv_socket, settings, std::move(options));
    if (stored.is_object()) {
        for (const auto& [name, cfg] : stored.items())
            if (name != "version") zorv_socket.parseChannelConfig(cfg, name);
    }
    server->startThread();
    // Appended once: they stay in the table across its rebuilds.
    zorv_socket.manager.append(std::make_shared<subscribeWS>(zorv_socket));
    zorv_socket.manager.append(std::make_shared<wsChannelList>(zorv_socket.settings));
    zorv_socket.manager.append(std::make_shared<deleteWSChannel>(zorv_socket));
    return server;
}

}  // namespace tavrix
