/*
 * Starts, stops and restarts the request port on top of the connection core. A start binds a
 * socket and hands it to the core, which serves it with the handler made in the constructor; a
 * stop ends only the listening. The core outlives each stop, so a restart reuses it with a new
 * socket. One mutex guards the started flag and orders starts and stops.
 */
#include "UserInterface/requestPort/ClientCommunication.h"

#include <boost/asio/ssl/context.hpp>
#include <string>

#include "UserInterface/core/FrontEndListener.h"
#include "UserInterface/core/HttpConnectionCore.h"
#include "UserInterface/requests/InterpretInterface.h"
#include "UserInterface/requestPort/RequestPortHandler.h"
#include "foundation/Config.h"
#include "foundation/LoggerClass.h"
#include "foundation/PortHelpers.h"

namespace tavrix {
namespace {

// The request port's rules on the connection core: the deadlines and caps as given, the
// texts its own.
HttpRules requestPortRules(const ClientCommunication::Limits& limits) {
    // The caller's limits are copied first, so the five texts below replace whatever it set there;
    // its other fields pass through.
    HttpRules rules = limits;
    rules.frontEnd = "Request port";
    rules.acceptFailure = "The request port could not accept a connection:";
    rules.busyAnswer = "HTTP/1.0 503 Service Unavailable\r\n\r\n";
    rules.hostRefusedLine = "Request naming a host that is not this machine refused";
    rules.bodiesRefusedLine = "Request refused: too many request bodies are being received";
    return rules;
}

}  // namespace

ClientCommunication::ClientCommunication(int port, InterpretInterface& interepretInterface)
    : ClientCommunication(port, interepretInterface, Limits{}) {}

ClientCommunication::ClientCommunication(int port, InterpretInterface& interepretInterface, Limits limits)
    : port_(port),
      core_(std::make_unique<HttpServerCore>(requestPortRules(limits),
                                             makeRequestPortHandler(interepretInterface, limits.maxBodyBytes,
                                                                    limits.filePoll))) {}

ClientCommunication::~ClientCommunication() = default;

void ClientCommunication::initialize() { start(); }

void ClientCommunication::start(std::optional<int> port) {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    // No port, or 0, keeps the last one. Built with 0 and given 40123 by the system, a later
    // start() asks for 40123 again.
    if (port && *port != 0) port_ = *port;
    const int wanted = port_.load();
    try {
        ListenSpec spec;
        spec.port = wanted;
        spec.startLine = [](bool tls, int) {
            return std::string(tls ? "Starting TCP server with SSL" : "Starting TCP server without SSL");
        };
        BoundListener bound = bindListener(spec);
        port_ = bound.port;
        core_->listen(bound.fd, std::move(bound.tls));
    } catch (const std::exception& e) {
        // Only logged: started_ stays true, so another start() does nothing until stop() clears
        // it.
        logger().error("The request port", wanted, "cannot be bound:", e.what());
    }
}

void ClientCommunication::stop() {
    std::lock_guard lock(mutex_);
    if (!started_) return;
    started_ = false;
    core_->stopListening(false);
}

void ClientCommunication::restart() {
    // The mutex is not recursive and both calls lock it themselves, so it must not be held here.
    stop();
    start(get_available_port(config().get("tcpPort", 8000).get<int>()));
}

bool ClientCommunication::isListening() const {
    std::lock_guard lock(mutex_);
    // started_ is also true after a failed bind, so the core is asked as well.
    return started_ && core_->listening();
}

}  // namespace tavrix
