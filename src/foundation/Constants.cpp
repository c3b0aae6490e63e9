/*
 * Gathers facts about the platform and the environment, then turns them into the one set of
 * settings the process reads. processConstantsSources collects the inputs, buildConstants derives
 * the settings from them, and constants() joins the two once and keeps the result for the life of
 * the process. Within buildConstants the order matters: the data folder must be final, override
 * included, before the default settings tree and the file paths are derived from it.
 */
#include "foundation/Constants.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "foundation/BuildParams.h"
#include "foundation/FileText.h"
#include "foundation/Paths.h"
#include "foundation/PlatformHelpers.h"

namespace fs = std::filesystem;

namespace tavrix {
namespace {

// Keeps an unset variable (none) apart from one set to an empty text.
std::optional<std::string> environment(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

bool blank(const std::optional<std::string>& s) {
    return !s || s->find_first_not_of(" \t\r\n") == std::string::npos;
}

// An installation setting: its value in the environment file or process, else the shipped one.
std::string installationSetting(const ConstantsSources& sources, const std::string& name,
                                const std::string& shipped) {
    std::string value = get_env_variable(name, sources.environmentFile);
    // An empty value counts as unset, so a setting cannot be overridden with an empty text.
    return value.empty() ? shipped : value;
}

// A whole number of seconds from 1 to one day; `fallback` for anything else.
int positiveSeconds(const std::string& text, int fallback) {
    // The length limit keeps std::stoi from overflowing; 86400 has five digits, so no larger
    // number is needed. Signs, blanks and points fail the digit test: "-5" and "1.5" give the
    // fallback, while "90000" gets through here and fails the range check below.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return fallback;
    int n = std::stoi(text);
    return n >= 1 && n <= 86400 ? n : fallback;
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::string item;
    // The added comma closes the last item. For "a, b" the first comma stores "a", the blank finds
    // an empty item and stores nothing, and the added comma stores "b".
    for (char c : text + ",") {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!item.empty()) items.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    return items;
}

}  // namespace

std::string readVersionText(const fs::path& assetsFolder) {
    std::string version = tryReadWholeFile(assetsFolder / "version").value_or("---");
    // With "2.1" and "ab12" the text is "2.1.ab12"; without a version file it is "---.ab12".
    if (auto commit = tryReadWholeFile(assetsFolder / "commitID")) version += "." + *commit;
    return version;
}

Json makeDefaultConfig(const fs::path& basePath) {
    Json app = Json::object();
    app["tcpPort"] = 8000;
    app["echo"] = true;
    app["wsEnabled"] = true;
    app["wsPort"] = 8001;
    app["kelvora"] = true;
    app["activeUI"] = true;
    Json autoDownload = Json::object();
    autoDownload["enabled"] = false;
    // A relative data folder is resolved against the working directory at this moment, so the
    // stored text stays valid if that directory changes later.
    autoDownload["path"] = fs::absolute(basePath / "afd").string();
    autoDownload["deleteAfterDownload"] = false;
    Json filters = Json::object();
    filters["fileTypes"] = Json::array();
    filters["devices"] = Json::array();
    filters["startDate"] = "";
    autoDownload["filters"] = filters;
    Json storage = Json::object();
    storage["value"] = 10;
    storage["unit"] = "gb";
    storage["enabled"] = false;
    Json date = Json::object();
    date["value"] = 365;
    date["unit"] = "days";
    date["enabled"] = false;
    Json clearing = Json::object();
    clearing["storage"] = storage;
    clearing["date"] = date;
    autoDownload["storageClearing"] = clearing;
    app["autoDownload"] = autoDownload;
    app["disabledExternalLogin"] = false;
    Json mqtt = Json::object();
    mqtt["enabled"] = true;
    mqtt["username"] = "";
    mqtt["port"] = 1883;
    mqtt["host"] = "";
    mqtt["ssl"] = false;
    app["mqtt"] = mqtt;
    app["deviceTcpServer"] = true;
    app["deviceTcpPort"] = 8888;

    Json ui = Json::object();
    ui["liveView"] = Json::object({{"resultTypes", "LAF;LAeq;LCpeak"}});
    Json threshold = Json::object();
    threshold["thresholdOrange"] = 45;
    threshold["thresholdRed"] = 75;
    threshold["k"] = 0;
    threshold["resultType"] = "LAF";
    ui["thresholdView"] = threshold;
    ui["currentTab"] = "thresholdViewTab";
    ui["darkMode"] = false;

    Json tree = Json::object();
    tree["app"] = app;
    tree["ui"] = ui;
    return tree;
}

const std::vector<std::pair<std::string, bool>>& loggingConfig() {
    // Pairs in a vector keep the written order, which a map would replace by sorting.
    static const std::vector<std::pair<std::string, bool>> table = {
        {"readWrite", true}, {"Kelvora", false},   {"interpreting", true},
        {"connection", true}, {"afd", true}, {"general", true}};
    return table;
}

Constants buildConstants(const ConstantsSources& sources) {
    Constants c;
    c.tavrixVersion = readVersionText(sources.assetsPath);
    c.KelvoraHOST = installationSetting(sources, "TAVRIX_KELVORA_HOST", "kelvora.morvane.com");
    // Falls back to the host resolved one line above, so overriding TAVRIX_KELVORA_HOST alone
    // moves both hosts.
    c.KelvoraHOST612 = installationSetting(sources, "TAVRIX_KELVORA_HOST_612", c.KelvoraHOST);
    {
        std::string caFile = get_env_variable("TAVRIX_KELVORA_CA_FILE", sources.environmentFile);
        // Left as none when the setting is empty, so that an empty path never stands for a file.
        if (!caFile.empty()) c.kelvoraCaFile = caFile;
    }
    c.kelvoraKey = get_env_variable("TAVRIX_KELVORA_KEY", sources.environmentFile);
    // The empty shipped text makes positiveSeconds choose its fallback, so a missing, malformed or
    // out-of-range setting gives 45 alike.
    c.kelvoraTimeout = positiveSeconds(installationSetting(sources, "TAVRIX_KELVORA_TIMEOUT", ""), 45);
    {
        auto retry = splitList(installationSetting(sources, "TAVRIX_KELVORA_RETRY", ""));
        // Expects exactly two items, the first wait and the largest; with any other count both
        // defaults from the struct stay.
        if (retry.size() == 2) {
            c.kelvoraRetryFirst = positiveSeconds(retry[0], 5);
            // The largest wait is never below the first: "90,30" gives 90 and 90. A bad item falls
            // back alone, so "x,120" gives 5 and 120.
            c.kelvoraRetryLargest = std::max(c.kelvoraRetryFirst, positiveSeconds(retry[1], 60));
        }
    }
    c.dockListPeriod = positiveSeconds(installationSetting(sources, "TAVRIX_DOCK_PERIOD", ""), 4);
    c.broadcastInterval = positiveSeconds(installationSetting(sources, "TAVRIX_BROADCAST_INTERVAL", ""), 5);
    // The numbers have gaps (5, 7 and 9 to 14 are absent), so a lookup must cope with a number
    // that is not listed.
    c.spectrumtypedict = {{1, "Level Meter"},
                          {2, "1/1 Octave"},
                          {3, "1/3 Octave"},
                          {4, "Dosimeter"},
                          {6, "FFT"},
                          {8, "RT60"},
                          {15, "1/6 Octave"},
                          {16, "1/12 Octave"},
                          {18, "Ground vibration"},
                          {19, "STIPA"},
                          {102, "1/1 Octave & Dosimeter"},
                          {103, "1/3 Octave & Dosimeter"}};

    fs::path home = sources.home.value_or("");
    fs::path perUser;  // the per-user application-data folder of Tavrix
    if (sources.system == "windows") {
        perUser = fs::path(sources.localAppData.value_or("")) / c.APP_AUTHOR / c.APP_NAME;
        c.basePath = perUser;
    } else if (sources.system == "darwin") {
        perUser = home / "Library" / "Application Support" / c.APP_NAME;
        c.basePath = perUser;
    } else if (sources.system == "linux") {
        // The blank test also guards the dereference of xdgDataHome. On Linux only the update
        // folder uses this path, as the data folder lies beside the executable.
        perUser = (blank(sources.xdgDataHome) ? home / ".local" / "share" : fs::path(*sources.xdgDataHome)) /
                  c.APP_NAME;
        c.basePath = sources.executablePath.parent_path();
    } else {
        throw std::runtime_error("Unsupported system: " + sources.system);
    }
    // Replaces the data folder only: update_path still follows the per-user folder. It comes after
    // the platform branches, so an unknown system throws even with an override.
    if (sources.basePathOverride) c.basePath = *sources.basePathOverride;
    c.default_config = makeDefaultConfig(c.basePath);
    c.update_path = perUser / "update";

    c.websocketPath = c.basePath / "websocketConfig.json";
    c.mqttPath = c.basePath / "mqttConfig.json";
    c.passwordPath = c.basePath / "password";
    c.mqttpasswordPath = c.basePath / "mqttp";
    c.mqttmqttkeyfilePath = c.basePath / "mqttkeyfile";
    c.mqttmqttcertfilePath = c.basePath / "mqttcertfile";
    c.mqttmqttca_certPath = c.basePath / "mqttca_cert";

    c.defaultPassword = installationSetting(sources, "TAVRIX_DEFAULT_PASSWORD", "Korvena481");
    c.updateServerURL = installationSetting(sources, "TAVRIX_UPDATE_SERVER_URL",
                                            "https://kelvora.morvane.com/downloads/tavrix");
    while (c.updateServerURL.ends_with("/")) c.updateServerURL.pop_back();
    c.updateCaFile = installationSetting(sources, "TAVRIX_UPDATE_CA_FILE", "");
    // Commas, blanks and tabs all separate servers, so "a b" and "a,b" give the same list.
    c.ntpServers = splitList(installationSetting(
        sources, "TAVRIX_NTP_SERVERS", "0.pool.ntp.org,1.pool.ntp.org,2.pool.ntp.org,3.pool.ntp.org"));
    c.HB642Serial = get_env_variable("HB642_SERIAL", sources.environmentFile);
    return c;
}

ConstantsSources processConstantsSources() {
    ConstantsSources s;
    s.system = systemName();
    s.executablePath = realExecutablePath();
    s.assetsPath = getAssetsPath();
    s.home = environment("HOME");
    // Only an unset HOME leads to the user database; an empty one is kept. The folder is copied
    // into a string because a later getpwuid call may overwrite the record.
    if (!s.home) {
        if (const passwd* pw = ::getpwuid(::getuid())) s.home = pw->pw_dir;
    }
    s.xdgDataHome = environment("XDG_DATA_HOME");
    s.localAppData = environment("LOCALAPPDATA");
    s.basePathOverride = basePath();
    return s;
}

const Constants& constants() {
    // Initialised once even when several threads arrive together. If buildConstants throws,
    // nothing is kept and the next call tries again.
    static const Constants c = buildConstants(processConstantsSources());
    return c;
}

}  // namespace tavrix
