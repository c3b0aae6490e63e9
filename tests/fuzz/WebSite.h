#pragma once
// The web interface of a harness process: its own server on loopback over a copy of the shipped
// assets, with files holding a random mark beside the assets, in the data folder and behind a
// link inside the static folder (a served mark the input did not bring is a file let out).
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "UserInterface/requests/TokenManager.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/LoggerClass.h"
#include "service/web/WebInterfaceServer.h"

namespace tavrix::fuzz {

struct WebSite {
    std::filesystem::path root;
    std::string mark;
};

inline void writeWebFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    FUZZ_CHECK(static_cast<bool>(out));
}

// The copy of the assets with the marked files around it, made once per process.
inline const WebSite& webSite() {
    namespace fs = std::filesystem;
    static const WebSite the = [] {
        std::string pattern = (fs::temp_directory_path() / "tavrix-fuzz-web-XXXXXX").string();
        FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
        static fs::path root;
        root = pattern;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(root, ec);
        });
        std::random_device random;
        std::string mark = "mark-";
        for (int i = 0; i < 4; ++i) mark += std::to_string(random());
        fs::copy(fs::path(TAVRIX_SOURCE_DIR) / "assets", root / "assets", fs::copy_options::recursive);
        fs::create_directories(root / "data");
        writeWebFile(root / "outside.txt", mark);
        writeWebFile(root / "assets" / "secret.txt", mark);
        writeWebFile(root / "data" / "secret.txt", mark);
        fs::create_symlink(root / "outside.txt", root / "assets" / "static" / "link-out.txt");
        return WebSite{root, mark};
    }();
    return the;
}

// Starts the web interface once per process and gives its port. It relays to `requestPort`,
// checks sessions with `tokens`, and serves HTTPS with "cert.pem" and "key.pem" of
// `certificates` when given (the request port's own: the relay pins it), HTTP otherwise.
inline int webServerPort(std::function<int()> requestPort, TokenManager& tokens,
                         const std::filesystem::path& certificates = {}) {
    using namespace std::chrono_literals;
    static const int port = [&] {
        const std::filesystem::path root = webSite().root;
        const std::filesystem::path tlsFolder = certificates.empty() ? root / "data" : certificates;
        static Config settings(Config::Files{root / "data/config.json", root / "data/websocketConfig.json",
                                             root / "data/mqttConfig.json"},
                               makeDefaultConfig(root / "data"), logger());
        // The what-is-my-IP look-up of the pages goes to a port nothing listens on.
        settings.edit([](Json& tree) { tree["app"]["publicIpUrl"] = "http://127.0.0.1:9/"; });
        static std::ostream quiet(nullptr);
        WebInterfaceSources sources;
        sources.requestPort = std::move(requestPort);
        sources.websocketPort = [] { return std::optional<int>(); };
        sources.meters = [] { return std::vector<std::shared_ptr<Device>>(); };
        sources.validateLogDownload = [](const std::string&, const std::string&) {
            return std::pair<bool, std::string>(false, "Not allowed");
        };
        WebInterfaceOptions options;
        options.assetsFolder = root / "assets";
        options.dataFolder = root / "data";
        options.certPath = tlsFolder / "cert.pem";
        options.keyPath = tlsFolder / "key.pem";
        options.startPort = 0;
        options.listenAddress = "127.0.0.1";
        options.gatewaySerial = "";
        options.settings = &settings;
        options.tokens = &tokens;
        options.localAddress = [] { return std::string("127.0.0.1"); };
        options.pause = [](std::chrono::milliseconds) {};
        options.out = &quiet;
        options.relayTimeout = 2s;
        options.publicAddressTimeout = 500ms;
        options.idleTimeout = 3s;
        options.firstIdleTimeout = 3s;
        options.headerTimeout = 3s;
        static WebInterfaceServer server(sources, options);
        server.run();
        server.set_manager_initialized();
        FUZZ_CHECK(server.port().has_value());
        return *server.port();
    }();
    return port;
}

}  // namespace tavrix::fuzz
