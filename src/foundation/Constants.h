#pragma once
// Process-wide values worked out once at start: version, folders, files, built-in defaults.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/JsonText.h"

namespace tavrix {

struct Constants {
    std::string APP_NAME = "Tavrix";
    std::string APP_AUTHOR = "Morvane";
    std::string tavrixVersion;

    std::filesystem::path basePath;
    std::filesystem::path update_path;
    std::filesystem::path websocketPath;
    std::filesystem::path mqttPath;
    std::filesystem::path passwordPath;
    std::filesystem::path mqttpasswordPath;
    std::filesystem::path mqttmqttkeyfilePath;
    std::filesystem::path mqttmqttcertfilePath;
    std::filesystem::path mqttmqttca_certPath;

    // Settings of the installation: shipped values, replaced by the environment
    // (TAVRIX_KELVORA_HOST, TAVRIX_UPDATE_SERVER_URL, TAVRIX_NTP_SERVERS, TAVRIX_DEFAULT_PASSWORD).
    std::string KelvoraHOST;
    int KelvoraPORT = 8006;
    bool devKelvora = false;
    std::string KelvoraHOST612;                 // the cloud host of the "612" and "614" meters
    std::optional<std::filesystem::path> kelvoraCaFile;  // trusted besides the default roots
    std::string kelvoraKey;                     // the challenge constant; never logged
    int kelvoraTimeout = 45;                    // seconds for each read, write and handshake
    int kelvoraRetryFirst = 5;                  // the first wait after a failed link, doubling...
    int kelvoraRetryLargest = 60;               // ...up to this many seconds
    int dockListPeriod = 4;                     // seconds between a docking station's list polls
    int broadcastInterval = 5;                  // seconds between the address broadcasts
    std::string updateServerURL;
    // PEM file whose CAs replace the system store for update fetches; empty: the system store.
    std::string updateCaFile;
    std::vector<std::string> ntpServers;
    std::string defaultPassword;  // never logged
    // Any public address: connecting a datagram socket to it only picks the outgoing interface.
    std::string localAddressProbe = "8.8.8.8";

    int webSocketMaxClients = 20;
    std::string HB642Serial;  // non-empty on the gateway unit

    std::map<int, std::string> spectrumtypedict;
    Json default_config;  // {"app": {...}, "ui": {...}}; never changed after start
};

// What the constants are worked out from; the process takes the real platform, tests their own.
struct ConstantsSources {
    std::string system;                   // lower-case platform name
    std::filesystem::path executablePath; // the real executable, symbolic links resolved
    std::filesystem::path assetsPath;     // holds "version" and "commitID"
    std::filesystem::path environmentFile = "/etc/environment";
    std::optional<std::string> home;          // $HOME
    std::optional<std::string> xdgDataHome;   // $XDG_DATA_HOME
    std::optional<std::string> localAppData;  // %LOCALAPPDATA% (Windows)
    // Set: the data folder is this folder, whatever the platform (tests, development runs).
    std::optional<std::filesystem::path> basePathOverride;
};

// Works out every constant; throws std::runtime_error("Unsupported system: <name>").
Constants buildConstants(const ConstantsSources& sources);

// The sources of this process: platform name, /proc/self/exe, getAssetsPath(), environment.
ConstantsSources processConstantsSources();

// The process-wide constants, built on first use from processConstantsSources() with the
// data folder basePath().
const Constants& constants();

// The version text: "version" in the assets folder ("---" when unreadable), then
// "." and "commitID" when that file is readable. Nothing is trimmed.
std::string readVersionText(const std::filesystem::path& assetsFolder);

// The built-in default settings tree for a data folder.
Json makeDefaultConfig(const std::filesystem::path& basePath);

// Switch per log type for the logger's info lines, in table order; a missing type is on.
const std::vector<std::pair<std::string, bool>>& loggingConfig();

}  // namespace tavrix
