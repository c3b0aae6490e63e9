/*
 * Starts and stops the web interface on top of a connection core that is built once and reused for
 * each start. The constructor makes the shared context first, then the rules and routes that read
 * it; run() binds a listener, hands it to the core and composes the address to show. The optional
 * port doubles as the running flag, and one mutex keeps run(), stop() and port() from overlapping.
 * sourcesOf() supplies callbacks that look up the manager's parts at each call.
 */
#include "service/web/WebInterfaceServer.h"

#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <iostream>

#include "UserInterface/requestPort/ClientCommunication.h"
#include "UserInterface/core/FrontEndListener.h"
#include "UserInterface/core/HostCheck.h"
#include "UserInterface/core/HttpConnectionCore.h"
#include "UserInterface/webSocket/WebSocketServer.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/LoggerClass.h"
#include "foundation/PortHelpers.h"
#include "service/Manager.h"
#include "service/web/WebContext.h"
#include "service/web/WebRoutes.h"
#include "sessions/DeviceCommunication.h"

namespace tavrix {
namespace {

// A configured name wins; otherwise a machine named "unit7" gives "unit7.local", and a failed or
// empty look-up gives "localhost".
std::string localHostName(const Config& settings) {
    const std::string configured = configuredHostName(settings);
    if (!configured.empty()) return configured;
    char host[256] = {};
    // The last byte of the zeroed buffer is kept out of reach, so even a truncated name stays
    // terminated.
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) return "localhost";
    return std::string(host) + ".local";
}

}  // namespace
WebInterfaceServer::WebInterfaceServer(Sources sources, Options options)
    : context_(std::make_shared<WebContext>(std::move(sources), std::move(options))),
      core_([this] {
          // Reads `context_`, which must therefore stay declared before `core_` in the class:
          // members are initialised in declaration order.
          const HttpRules rules = webRules(context_);
          return std::make_unique<HttpServerCore>(rules, makeWebRoutes(context_, rules));
      }()) {}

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
    const std::string serial = gateway.empty() ? "UNKNOWN" : gateway;
    context_->setIdentity(serial, constants().tavrixVersion);
    std::ostream& out = context_->out();
    out << "UI start" << std::endl;

    ListenSpec spec;
    spec.address = options.listenAddress;
    spec.certificateFile = options.certPath;
    spec.keyFile = options.keyPath;
    // Also decides below whether the address needs a port: with no certificates and a start port
    // of 443, the scheme's port is 80, so the result ends in ":443".
    const int schemePort = certificatesPresent(spec.certificateFile, spec.keyFile) ? 443 : 80;
    spec.port = options.startPort.value_or(schemePort);
    spec.searchWhenTaken = true;
    spec.out = &out;
    spec.startLine = [](bool tls, int port) {
        return std::string(tls ? "Starting UI with SSL on port: " : "Starting UI without SSL on port: ") +
               std::to_string(port);
    };
    BoundListener bound = bindListener(spec);
    const int served = bound.port;
    // Taken before the next line moves `bound.tls` away, after which it no longer tells the
    // scheme.
    const std::string scheme = bound.tls ? "https://" : "http://";
    core_->listen(bound.fd, std::move(bound.tls));
    // Set only once listen() has returned, so an exception on the way leaves the server marked as
    // stopped.
    port_ = served;

    const std::string host = serial != "UNKNOWN" ? localHostName(context_->settings()) : "localhost";
    std::string result = scheme + host;
    if (served != schemePort) result += ":" + std::to_string(served);
    return result;
}

void WebInterfaceServer::stop() {
    std::lock_guard lock(mutex_);
    context_->out() << "Stopping UI server..." << std::endl;
    // Makes a repeated stop harmless, such as the destructor's after an explicit one: only the
    // console line is printed again.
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

WebInterfaceSources WebInterfaceServer::sourcesOf(Manager& manager) {
    Sources sources;
    // The callbacks hold a plain reference, so the manager must outlive every server and copy of
    // these sources.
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
