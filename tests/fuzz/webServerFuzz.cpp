// Bytes a browser or anyone on the network sends to the web interface (HTTP: pages, static
// files, the log bundle, the relay of POST / to the request port), served by its own server on
// loopback in this process. The server answers with an HTTP status line or closes, within its
// time-outs, and never sends a byte of a file outside its static folder: files holding a random
// mark lie beside the assets, in the data folder and behind a link inside the static folder.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <random>
#include <string>

#include "EchoAction.h"
#include "FuzzInput.h"
#include "LoopbackExchange.h"
#include "UserInterface/TokenManager.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/LoggerClass.h"
#include "service/WebInterfaceServer.h"

namespace {

using namespace tavrix;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Site {
    fs::path root;
    std::string mark;
};

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    FUZZ_CHECK(static_cast<bool>(out));
}

// A copy of the shipped assets in a folder of the process, with the marked files around it.
const Site& site() {
    static const Site the = [] {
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
        writeFile(root / "outside.txt", mark);
        writeFile(root / "assets" / "secret.txt", mark);
        writeFile(root / "data" / "secret.txt", mark);
        fs::create_symlink(root / "outside.txt", root / "assets" / "static" / "link-out.txt");
        return Site{root, mark};
    }();
    return the;
}

int servedPort() {
    static const int port = [] {
        const fs::path root = site().root;
        static Config settings(Config::Files{root / "data/config.json", root / "data/websocketConfig.json",
                                             root / "data/mqttConfig.json"},
                               makeDefaultConfig(root / "data"), logger());
        // The what-is-my-IP look-up of the pages goes to a port nothing listens on.
        settings.edit([](Json& tree) { tree["app"]["publicIpUrl"] = "http://127.0.0.1:9/"; });
        static TokenManager tokens([] { return 1.7e9; });
        static std::ostream quiet(nullptr);
        WebInterfaceSources sources;
        sources.requestPort = [] { return fuzz::echoRequestPort(); };
        sources.websocketPort = [] { return std::optional<int>(); };
        sources.meters = [] { return std::vector<std::shared_ptr<Device>>(); };
        sources.validateLogDownload = [](const std::string&, const std::string&) {
            return std::pair<bool, std::string>(false, "Not allowed");
        };
        WebInterfaceOptions options;
        options.assetsFolder = root / "assets";
        options.dataFolder = root / "data";
        options.certPath = root / "data/cert.pem";
        options.keyPath = root / "data/key.pem";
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string answer = fuzz::exchange(servedPort(), bytes);
    FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1."));
    // The relay echoes what a request carries: only a mark the input did not bring counts.
    if (bytes.find(site().mark) == std::string_view::npos) FUZZ_CHECK(answer.find(site().mark) == std::string::npos);
    return 0;
}
