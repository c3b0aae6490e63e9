#include "UserInterface/webSocket/WebSocketServer.h"

#include <sys/socket.h>
#include <unistd.h>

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

#include "UserInterface/channels/ChannelLoopAsio.h"
#include "UserInterface/core/ClosingCounts.h"
#include "UserInterface/core/ConnectionLimiter.h"
#include "UserInterface/core/HostCheck.h"
#include "UserInterface/core/HttpConnectionCore.h"
#include "UserInterface/core/HttpUpgrade.h"
#include "UserInterface/requests/InterpretInterface.h"
#include "UserInterface/webSocket/WebSocketHandler.h"
#include "UserInterface/webSocket/WebSocketSession.h"
#include "UserInterface/channels/WsChannelActions.h"
#include "UserInterface/webSocket/ZorvSocket.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/LoggerClass.h"
#include "foundation/PortHelpers.h"

namespace tavrix {

using namespace std::chrono_literals;
using boost::system::error_code;

namespace {

// The WebSocket server's rules on the connection core, which reads each opening request (its
// TLS handshake, its head within its time, the Host check, the caps) on the server's loop.
HttpRules openingRules(const WebSocketServer::Options& options, Config& settings) {
    HttpRules rules;
    rules.frontEnd = "WebSocket server";
    rules.acceptFailure = "The WebSocket server could not accept a connection:";
    rules.busyAnswer = "HTTP/1.0 503 Service Unavailable\r\n\r\n";
    rules.hostRefusedLine = "WebSocket server: an opening request naming a host that is not this machine refused";
    rules.slowRequests = "slow handshakes";
    rules.configuredHostName = [&settings] { return configuredHostName(settings); };
    rules.headerTimeout = options.handshakeTimeout;
    rules.firstIdle = options.handshakeTimeout;
    rules.maxConnections = options.limits.total;
    rules.maxConnectionsPerAddress = options.limits.perAddress;
    rules.maxBodyBytes = 0;
    return rules;
}

}  // namespace

struct WebSocketServer::Impl {
    struct Listener {
        bool tls = false;
        std::shared_ptr<bool> closing = std::make_shared<bool>(false);
        std::set<std::shared_ptr<WebSocketSession>> sessions;
        // The open connections past their handshake, at most the clients served at once: a
        // newcomer takes the place of one that stayed silent long enough.
        std::shared_ptr<ConnectionLimiter> clientPlaces;
        // Set while a newcomer takes a place: ends when the connection it took it from is gone.
        std::shared_ptr<asio::steady_timer> reclaimedGone;
        int active = 0;  // connection coroutines still running
    };

    // The opening requests as the connection core reads them, on the server's loop.
    class Openings : public HttpHandler {
    public:
        explicit Openings(Impl& impl) : impl_(impl) {}
        std::string refusal(unsigned status, std::string_view text, unsigned version) override {
            return webSocketRefusalAnswer(status, text, version);
        }
        // Every opening request: a foreign page must not drive the service through a browser.
        std::optional<OriginRefusal> originChecked(const HttpRequestMessage& request) override {
            return OriginRefusal{"WebSocket server: an opening request from a page of another origin refused",
                                 webSocketRefusalAnswer(403, "", request.version())};
        }
        HeadVerdict onHead(HttpExchange& exchange) override {
            const auto& listener = impl_.server;
            const auto refused = refusalOfOpening(exchange.request(), !listener || *listener->closing);
            if (refused)
                return {HeadVerdict::REFUSE, webSocketRefusalAnswer(refused->status, refused->text,
                                                                    exchange.request().version())};
            HeadVerdict upgrade;
            upgrade.kind = HeadVerdict::UPGRADE;
            return upgrade;
        }
        std::string bodyFailed(HttpExchange& exchange, const boost::system::error_code&) override {
            return refusal(400, "", exchange.request().version());
        }
        void onRequest(const std::shared_ptr<HttpExchange>& exchange) override {
            exchange->refuse(refusal(400, "", exchange->request().version()));
        }
        void onUpgrade(HttpUpgrade&& upgrade) override {
            auto listener = impl_.server;
            if (!listener) return;
            asio::co_spawn(impl_.ioc(), impl_.connection(std::move(listener), std::move(upgrade)),
                           LoggedCompletion{"Websocket handler error:"});
        }

    private:
        Impl& impl_;
    };

    explicit Impl(WebSocketServer& owner)
        : owner(owner),
          core(std::make_unique<HttpServerCore>(openingRules(owner.options, owner.settings_),
                                                std::make_shared<Openings>(*this), ioc())) {}

    WebSocketServer& owner;
    const std::unique_ptr<HttpServerCore> core;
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
        auto listener = std::make_shared<Listener>();
        const auto& opts = owner.options;
        const auto clients = static_cast<std::size_t>(std::max(1, constants().webSocketMaxClients));
        listener->clientPlaces = std::make_shared<ConnectionLimiter>(ConnectionLimiter::Limits{clients, clients});
        ListenSpec spec;
        spec.address = opts.listenAddress;
        spec.port = port;
        spec.certificateFile = opts.cert_path;
        spec.keyFile = opts.key_path;
        spec.startLine = [](bool tls, int) {
            return std::string(tls ? "Starting WebSocket server with SSL" : "Starting WebSocket server without SSL");
        };
        BoundListener bound = bindListener(spec);
        listener->tls = bound.tls != nullptr;
        owner.port_ = bound.port;
        server = listener;
        core->listen(bound.fd, std::move(bound.tls));
        co_return;
    }

    // A connection whose opening request the core has read: the handshake's answer, then the
    // session until it ends.
    asio::awaitable<void> connection(std::shared_ptr<Listener> listener, HttpUpgrade upgrade) {
        ++listener->active;
        struct Done {
            ~Done() { --l.active; }
            Listener& l;
        } done{*listener};
        auto slot = std::move(upgrade.slot);
        const std::string peer = upgrade.peer;
        auto handshake = acceptWebSocket(std::move(upgrade), {closings, owner.options.handshakeTimeout});
        auto session = co_await std::move(handshake);
        if (!session) co_return;
        if (!slot->busy()) {
            session->abort();
            co_return;
        }
        // At the clients' cap a newcomer takes the place of the connection silent the longest
        // (when one has been long enough), once that one is gone; without a place it is served
        // as before (and told the server is full when it is).
        auto place = ConnectionLimiter::admit(listener->clientPlaces, peer);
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
        core->stopListening(true);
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
