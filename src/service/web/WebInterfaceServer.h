#pragma once
// The web user-interface server: pages, static files, the readiness probe, the API page, the
// relay of the pages' requests to the request port and the log bundle, over HTTP or HTTPS on
// all IPv4 interfaces, on the connection core's event loops: threads do not grow with
// connections. Each request runs on a blocking task, so a download or a slow relay never holds
// up another page.
#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "UserInterface/core/FrontEndListener.h"

namespace tavrix {

class Config;
class Device;
class Manager;
class TokenManager;
class WebContext;
class HttpServerCore;
class WebSystemFacts;

// What the web interface reads of the running service, at each request; the Manager gives its
// own when it makes the web interface. A part left empty fails the request that needs it.
struct WebInterfaceSources {
    // The request port's current port; throws while the service has none.
    std::function<int()> requestPort;
    // The WebSocket listener's current port; none while it is closed.
    std::function<std::optional<int>()> websocketPort;
    // The connected meter sessions in registry order; throws while there is no device manager.
    std::function<std::vector<std::shared_ptr<Device>>()> meters;
    // Whether the caller may have the log bundle: (true, "") or (false, the refusal text).
    std::function<std::pair<bool, std::string>(const std::string& clientIp, const std::string& token)>
        validateLogDownload;
};

struct WebInterfaceOptions {
    std::filesystem::path assetsFolder;  // holds "templates" and "static"; empty: getAssetsPath()
    std::filesystem::path dataFolder;    // empty: basePath()
    // TLS when both exist; relative paths are taken from the working directory.
    std::filesystem::path certPath = frontEndCertificateFile;
    std::filesystem::path keyPath = frontEndKeyFile;
    // Where the port search starts; none: 443 with TLS, 80 without.
    std::optional<int> startPort;
    std::string listenAddress = "0.0.0.0";
    std::optional<std::string> gatewaySerial;   // none: the unit's serial from the constants
    Config* settings = nullptr;                 // none: the service's settings store
    TokenManager* tokens = nullptr;             // none: the service's token table
    std::function<std::string()> localAddress;  // none: get_local_address()
    std::shared_ptr<WebSystemFacts> systemFacts;  // none: this machine's
    // Every deliberate pause (1 s after a failed relay, 1 s before a bundle goes out).
    std::function<void(std::chrono::milliseconds)> pause;
    std::ostream* out = nullptr;  // the console lines; none: standard output
    std::chrono::milliseconds relayTimeout{60000};         // connecting and silence of the request port
    std::chrono::milliseconds publicAddressTimeout{3000};  // the what-is-my-IP look-up
    std::chrono::milliseconds idleTimeout{30000};          // a browser connection between requests
    std::chrono::milliseconds firstIdleTimeout{10000};     // a new connection's first byte
    std::chrono::milliseconds headerTimeout{10000};        // a request's head (and TLS handshake), from its first byte
};

class WebInterfaceServer {
public:
    using Sources = WebInterfaceSources;
    using Options = WebInterfaceOptions;

    explicit WebInterfaceServer(Sources sources = {}, Options options = {});
    // Stops a running server.
    ~WebInterfaceServer();
    WebInterfaceServer(const WebInterfaceServer&) = delete;
    WebInterfaceServer& operator=(const WebInterfaceServer&) = delete;

    // Chooses TLS and the port, starts serving and returns the address of the interface
    // (scheme and host, and ":port" when the port is not the scheme's own). A server still
    // running from an earlier run() is stopped first. Failures (no free port, a port that
    // cannot be bound, certificate files that cannot be loaded) reach the caller, and nothing
    // serves then.
    std::string run();
    // Stops accepting and ends the connections waiting for a request; requests in progress
    // finish on their own, so a stop asked for by a relayed request does not wait for it.
    void stop();
    // The service's start-up is complete: the pages and "/ready" leave their loading state.
    void set_manager_initialized();

    bool manager_initialized() const;
    // The port served now; none while stopped.
    std::optional<int> port() const;
    // What the pages show: the unit's serial ("UNKNOWN" off the unit) and the version.
    std::string serial() const;
    std::string version() const;

    // Every source read from `manager` at each request: its request port, its WebSocket
    // server, its device manager and its log-download rule. A part that the Manager has not
    // set up yet fails the request that needs it.
    static Sources sourcesOf(Manager& manager);

private:
    std::shared_ptr<WebContext> context_;
    const std::unique_ptr<HttpServerCore> core_;
    mutable std::mutex mutex_;  // run and stop
    std::optional<int> port_;   // while serving
};

}  // namespace tavrix
