/*
 * Runs the web interface's listening side: finds a port, binds it, hands the socket to the HTTP
 * core and returns the URL. A single shared context carries settings, sources and identity to both
 * the request rules and the routes. run() stores the serial and version there before it listens,
 * so requests find them set. run() and stop() take the same mutex as port(), which therefore waits
 * while either is at work.
 */
#include "service/WebInterfaceServer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <iostream>
#include <system_error>

#include "UserInterface/ClientCommunication.h"
#include "UserInterface/HttpConnectionCore.h"
#include "UserInterface/TlsServerContext.h"
#include "UserInterface/WebSocketServer.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/LoggerClass.h"
#include "foundation/PortHelpers.h"
#include "service/Manager.h"
#include "service/WebContext.h"
#include "service/WebRoutes.h"
#include "sessions/DeviceCommunication.h"

namespace tavrix {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A port from which the search goes on: something listens there, or it cannot be bound.
bool portUsable(int port, const std::string& address) {
    if (!is_port_free(port)) return false;
    // Tries a real bind to the listening address, since a port with no listener can still be
    // refused to this process. The probe socket is closed again, so the result holds only for that
    // moment and run() must cope with losing the port.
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

// Chooses the host name for the URL: a non-empty string in the settings wins, and a setting that
// cannot be read counts as unset. Otherwise the system name gets ".local", so "box" becomes
// "box.local".
std::string localHostName(const Config& settings) {
    try {
        const Json name = settings.get("localHostName", "");
        if (name.is_string() && !name.get<std::string>().empty()) return name.get<std::string>();
    } catch (const std::exception&) {
    }
    // The zeroed buffer and the size less one keep the name terminated even when it is cut.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) return "localhost";
    return std::string(host) + ".local";
}

}  // namespace
WebInterfaceServer::WebInterfaceServer(Sources sources, Options options)
    : context_(std::make_shared<WebContext>(std::move(sources), std::move(options))),
      core_(std::make_unique<HttpServerCore>(webRules(context_), makeWebRoutes(context_))) {}

// The core ends whatever this server still serves, and waits for it.
WebInterfaceServer::~WebInterfaceServer() { stop(); }

std::string WebInterfaceServer::run() {
    std::lock_guard lock(mutex_);
    // A second start without a stop would leave the first server running out of reach.
    if (port_) {
        core_->stopListening(true);
        port_.reset();
    }
    const WebInterfaceOptions& options = context_->options();
    const std::string gateway = context_->gatewaySerial();
    // An empty serial becomes "UNKNOWN", which further down also makes the returned URL use
    // "localhost".
    const std::string serial = gateway.empty() ? "UNKNOWN" : gateway;
    context_->setIdentity(serial, constants().tavrixVersion);
    std::ostream& out = context_->out();
    out << "UI start" << std::endl;

    const bool tls = context_->certificatesPresent();
    const std::string scheme = tls ? "https://" : "http://";
    const std::string host = serial != "UNKNOWN" ? localHostName(context_->settings()) : "localhost";
    const int schemePort = tls ? 443 : 80;
    std::shared_ptr<ssl::context> tlsContext;
    // Built before any port is bound, so an exception from here leaves no listening socket behind.
    if (tls) tlsContext = makeTlsServerContext(options.certPath, options.keyPath);
    // This context only lets the acceptor exist and is never run; the bound socket is released to
    // the core below.
    asio::io_context binding;
    tcp::acceptor acceptor(binding);
    const std::string address = options.listenAddress;
    // Without a configured start port the search begins at 443 or 80. A start port of 0 skips the
    // search and lets the system pick one.
    int candidate = options.startPort.value_or(schemePort);
    for (;;) {
        int port = candidate;
        if (candidate != 0) port = get_available_port(candidate, {}, [&](int p) { return portUsable(p, address); }, out);
        try {
            tcp::endpoint endpoint(asio::ip::make_address_v4(address), static_cast<unsigned short>(port));
            acceptor.open(endpoint.protocol());
            acceptor.set_option(asio::socket_base::reuse_address(true));
            acceptor.bind(endpoint);
            acceptor.listen(asio::socket_base::max_listen_connections);
            // Only now: whoever reads the port from this line connects to it at once.
            const std::string line =
                std::string(tls ? "Starting UI with SSL on port: " : "Starting UI without SSL on port: ") +
                std::to_string(acceptor.local_endpoint().port());
            out << line << std::endl;
            logger().info(line);
            break;
        } catch (const beast::system_error& e) {
            beast::error_code ignored;
            // The acceptor must be closed before the next round, because open() fails on one that
            // is still open.
            acceptor.close(ignored);
            // Taken by another program since the search looked at it: the search goes on.
            if (candidate == 0 || port >= 65535 ||
                (e.code() != asio::error::address_in_use && e.code() != asio::error::access_denied))
                throw;
            // A lost port below 3000 moves the search to 3000, higher ones go up by one: 443 leads
            // to 3000, and 3000 to 3001. After 65535 the error is thrown on.
            candidate = port < 3000 ? 3000 : port + 1;
        }
    }
    // Read before release(), after which the acceptor no longer has a socket to ask. For start
    // port 0 this is the number the system chose.
    const int served = acceptor.local_endpoint().port();
    core_->listen(acceptor.release(), std::move(tlsContext));
    port_ = served;

    std::string result = scheme + host;
    if (served != schemePort) result += ":" + std::to_string(served);
    return result;
}

void WebInterfaceServer::stop() {
    std::lock_guard lock(mutex_);
    context_->out() << "Stopping UI server..." << std::endl;
    // Stopping twice, or without a start, ends here, so the destructor can call this whatever
    // happened before.
    if (!port_) return;
    core_->stopListening(true);
    port_.reset();
}

void WebInterfaceServer::set_manager_initialized() {
    logger().info("Setting manager initialized");
    context_->managerInitialized = true;
}

bool WebInterfaceServer::manager_initialized() const { return context_->managerInitialized; }

std::optional<int> WebInterfaceServer::port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

std::string WebInterfaceServer::serial() const { return context_->serial(); }
std::string WebInterfaceServer::version() const { return context_->version(); }

// The sources keep a reference to the Manager, so it must outlive every server built from them.
// Each call asks the Manager anew, so a server may be created before the parts exist. A missing
// request port or device manager throws, while a missing WebSocket server just gives no port.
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
