#pragma once
// What the web interface's handlers share: the service's parts they read, the folders, the
// TLS files and the state that run() and the start-up set.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/JsonText.h"
#include "service/web/WebAnswer.h"
#include "service/web/WebInterfaceServer.h"

namespace tavrix {


class WebContext {
public:
    WebContext(WebInterfaceSources sources, WebInterfaceOptions options);

    const WebInterfaceOptions& options() const { return options_; }
    Config& settings() const;
    TokenManager& tokens() const;
    WebSystemFacts& systemFacts() const;

    int requestPort() const;
    std::optional<int> websocketPort() const;
    std::vector<std::shared_ptr<Device>> meters() const;
    std::pair<bool, std::string> validateLogDownload(const std::string& clientIp, const std::string& token) const;

    // "local", "hotspot" or "remote" for a caller.
    std::string classify(const std::string& ip, bool sessionAuthenticated, bool disabledExternalLogin) const;
    std::string localAddress() const;
    // The setting "disabledExternalLogin" as a truth value (false when unset).
    bool disabledExternalLogin() const;

    std::filesystem::path templatesFolder() const { return assetsFolder_ / "templates"; }
    std::filesystem::path staticFolder() const { return assetsFolder_ / "static"; }
    const std::filesystem::path& dataFolder() const { return dataFolder_; }
    // Both TLS files exist now (the certificate is tested first).
    bool certificatesPresent() const;

    // The template rendered with `variables` as a page (status 200).
    WebAnswer render(const std::string& templateName, const Json& variables) const;
    void pause(std::chrono::milliseconds duration) const;
    std::ostream& out() const;

    // Set by run(): the unit's serial or "UNKNOWN", and the version.
    void setIdentity(std::string serial, std::string version);
    std::string serial() const;
    std::string version() const;
    std::string gatewaySerial() const;

    std::atomic<bool> managerInitialized{false};

private:
    // A source of what the running service is; one not given fails the request that needs it.
    template <class Source>
    static const Source& source(const Source& given) {
        if (!given) throw std::runtime_error("The service is still starting");
        return given;
    }

    WebInterfaceSources sources_;
    WebInterfaceOptions options_;
    std::filesystem::path assetsFolder_;
    std::filesystem::path dataFolder_;
    std::shared_ptr<WebSystemFacts> systemFacts_;
    mutable std::mutex identityMutex_;
    std::string serial_;
    std::string version_;
};

}  // namespace tavrix
