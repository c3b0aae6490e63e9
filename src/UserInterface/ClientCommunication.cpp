/*
 * Opens the listening socket of the request port and hands it to the connection core, which serves
 * it by the rules built here. start() binds and listens first, then loads TLS if both certificate
 * files exist, and passes the native socket on with the TLS context or with null for plain HTTP. A
 * failed start is logged instead of thrown and still counts as started, so stop() or restart()
 * must come before another try. One mutex keeps start, stop and the listening check apart.
 */
#include "UserInterface/ClientCommunication.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <iostream>
#include <string>

#include "UserInterface/ConnectionLimiter.h"
#include "UserInterface/HttpConnectionCore.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/RequestPortHandler.h"
#include "UserInterface/TlsServerContext.h"
#include "foundation/Config.h"
#include "foundation/LoggerClass.h"
#include "foundation/PortHelpers.h"

namespace tavrix {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const char* const certificateFile = "certificates/cert.pem";
const char* const keyFile = "certificates/key.pem";

// Both paths are relative to the working directory. A failed lookup counts as absent instead of
// throwing, and one missing file is enough to select plain HTTP.
bool certificatesPresent() {
    std::error_code ec;
    return std::filesystem::exists(certificateFile, ec) && std::filesystem::exists(keyFile, ec);
}

// The request port's rules on the connection core.
HttpRules requestPortRules(const ClientCommunication::Limits& limits) {
    HttpRules rules;
    rules.frontEnd = "Request port";
    rules.acceptFailure = "The request port could not accept a connection:";
    rules.busyAnswer = "HTTP/1.0 503 Service Unavailable\r\n\r\n";
    rules.hostRefusedLine = "Request naming a host that is not this machine refused";
    rules.bodiesRefusedLine = "Request refused: too many request bodies are being received";
    rules.ioTimeout = limits.ioTimeout;
    rules.headerTimeout = limits.headerTimeout;
    rules.bodyTimeout = limits.bodyTimeout;
    rules.firstIdle = limits.firstIdle;
    rules.keepAliveIdle = limits.keepAliveIdle;
    rules.closeWait = limits.closeWait;
    rules.maxConnections = limits.maxConnections;
    rules.maxConnectionsPerAddress = limits.maxConnectionsPerAddress;
    rules.bodyBudgetBytes = limits.bodyBudgetBytes;
    rules.taskIdleEnd = limits.taskIdleEnd;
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
    // A given port other than 0 is kept for later starts too; without one the stored port is used,
    // where 0 lets the system pick.
    if (port && *port != 0) port_ = *port;
    const int wanted = port_.load();
    // Serves only the synchronous set-up calls and is never run. It must be declared before the
    // acceptor, which refers to it until destroyed.
    asio::io_context binding;
    tcp::acceptor acceptor(binding);
    std::shared_ptr<asio::ssl::context> tls;
    try {
        tcp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(wanted));
        acceptor.open(endpoint.protocol());
        // Has to be set before bind to take effect; it lets a restart take the port again while
        // old connections are still in TIME_WAIT.
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);
        // A port picked by the system is known only after bind, so port() reports the real number
        // from here on.
        port_ = acceptor.local_endpoint().port();

        const char* banner = "Starting TCP server without SSL";
        if (certificatesPresent()) {
            banner = "Starting TCP server with SSL";
            std::cout << banner << std::endl;
            logger().info(banner);
            tls = makeTlsServerContext(certificateFile, keyFile);
        } else {
            std::cout << banner << std::endl;
            logger().info(banner);
        }
        // release() gives up ownership of the native socket, so the acceptor's destructor does not
        // close the socket the core now has.
        core_->listen(acceptor.release(), std::move(tls));
    } catch (const std::exception& e) {
        logger().error("The request port", wanted, "cannot be bound:", e.what());
        boost::system::error_code ignored;
        acceptor.close(ignored);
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
    // started_ is also true after a failed start, so the core has to be asked as well.
    return started_ && core_->listening();
}

}  // namespace tavrix
