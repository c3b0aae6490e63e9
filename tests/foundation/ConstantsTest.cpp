/*
 * These tests check how installation facts turn into settings. Most tests fill a ConstantsSources
 * for a temporary folder, pass it to buildConstants and compare the resulting fields. Several then
 * change the sources or write the environment file and build again, because a result reflects its
 * inputs at the time of the call. Tables of cases pair raw input with the accepted value or the
 * default that replaces it. The BuildParams tests cover the build record: its defaults, the
 * processor names behind its architecture, and the record compiled into this binary.
 */
#include <gtest/gtest.h>

#include "foundation/BuildParams.h"
#include "foundation/Constants.h"
#include "support/ChildProcess.h"
#include "support/TestFolder.h"

using tavrix::ConstantsSources;
using tavrix::Json;
using tavrix::test::TestFolder;
using tavrix::test::writeFile;
namespace fs = std::filesystem;

namespace {

// Points the sources into the test's own folder without creating a file there. The environment
// file is therefore absent until a test writes it, and buildConstants must then fall back to its
// defaults. The result holds only paths, so the folder has to outlive its use.
ConstantsSources linuxSources(const TestFolder& dir) {
    ConstantsSources s;
    s.system = "linux";
    s.executablePath = dir / "opt" / "app" / "tavrix";
    s.assetsPath = dir / "assets";
    s.environmentFile = dir / "environment";
    s.home = (dir / "home").string();
    return s;
}

}  // namespace

// A null entry means the file is not created, while "" creates an empty one, and the two differ. A
// missing version reads as "---" and a missing commitID drops the dot as well, but two empty files
// still give ".". Line ends are kept, so "1.4.2\n" with "abc\n" becomes "1.4.2\n.abc\n".
TEST(Constants, VersionTextFromTheAssetsFolder) {
    struct Case { const char* version; const char* commit; const char* text; };
    const Case cases[] = {
        {"1.4.2", "abc123", "1.4.2.abc123"},
        {nullptr, "abc123", "---.abc123"},
        {nullptr, nullptr, "---"},
        {"1.4.2\n", nullptr, "1.4.2\n"},
        {"1.4.2\n", "abc\n", "1.4.2\n.abc\n"},
        {"", "", "."},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps a file written by one case from satisfying a later case
        // that expects it to be missing.
        TestFolder dir;
        fs::create_directories(dir / "assets");
        if (c.version) writeFile(dir / "assets" / "version", c.version);
        if (c.commit) writeFile(dir / "assets" / "commitID", c.commit);
        EXPECT_EQ(tavrix::readVersionText(dir / "assets"), c.text);
    }
}

// One source object is changed step by step, so each block also carries the values set before it.
// On Linux the base folder is the one holding the executable, while updates go below the user's
// data folder.
TEST(Constants, DataAndUpdateFoldersPerPlatform) {
    TestFolder dir;
    auto s = linuxSources(dir);
    auto c = tavrix::buildConstants(s);
    EXPECT_EQ(c.basePath, dir / "opt" / "app");
    EXPECT_EQ(c.update_path, dir / "home" / ".local" / "share" / "Tavrix" / "update");
    EXPECT_EQ(c.passwordPath, dir / "opt" / "app" / "password");
    EXPECT_EQ(c.websocketPath, dir / "opt" / "app" / "websocketConfig.json");
    EXPECT_EQ(c.mqttPath, dir / "opt" / "app" / "mqttConfig.json");
    EXPECT_EQ(c.mqttpasswordPath.filename(), "mqttp");
    EXPECT_EQ(c.mqttmqttkeyfilePath.filename(), "mqttkeyfile");
    EXPECT_EQ(c.mqttmqttcertfilePath.filename(), "mqttcertfile");
    EXPECT_EQ(c.mqttmqttca_certPath.filename(), "mqttca_cert");

    // A value of spaces only counts as unset, so the folder below home is used again.
    s.xdgDataHome = "  ";
    EXPECT_EQ(tavrix::buildConstants(s).update_path, dir / "home" / ".local" / "share" / "Tavrix" / "update");
    s.xdgDataHome = "/data/xdg";
    EXPECT_EQ(tavrix::buildConstants(s).update_path, fs::path("/data/xdg/Tavrix/update"));

    // xdgDataHome still holds /data/xdg here, which shows that this system ignores it: the update
    // folder follows the base path instead.
    s.system = "darwin";
    c = tavrix::buildConstants(s);
    EXPECT_EQ(c.basePath, dir / "home" / "Library" / "Application Support" / "Tavrix");
    EXPECT_EQ(c.update_path, c.basePath / "update");

    // The base now comes from localAppData, although home and xdgDataHome are still filled in.
    s.system = "windows";
    s.localAppData = "/appdata/local";
    c = tavrix::buildConstants(s);
    EXPECT_EQ(c.basePath, fs::path("/appdata/local/Morvane/Tavrix"));
    EXPECT_EQ(c.update_path, c.basePath / "update");

    s.system = "sunos";
    try {
        tavrix::buildConstants(s);
        // Reached only if buildConstants returns normally. FAIL then ends the test, so the lines
        // after the try block don't run with an unsupported system.
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported system: sunos");
    }

    // Tests and development runs give their data folder.
    s.system = "linux";
    // The override takes the place of the executable's folder, and the default download folder is
    // derived from it too, giving data/afd.
    s.basePathOverride = dir / "data";
    c = tavrix::buildConstants(s);
    EXPECT_EQ(c.basePath, dir / "data");
    EXPECT_EQ(c.default_config["app"]["autoDownload"]["path"], (dir / "data" / "afd").string());
}

// The whole tree is compared as text, so this pins key order and spacing as well as values. A key
// that is added, moved or given another number type in makeDefaultConfig needs the same change
// here.
TEST(Constants, DefaultSettingsTree) {
    Json d = tavrix::makeDefaultConfig("/srv/tavrix");
    const char* expected = R"({"app": {"tcpPort": 8000, "echo": true, "wsEnabled": true, "wsPort": 8001, )"
        R"("kelvora": true, "activeUI": true, "autoDownload": {"enabled": false, "path": "/srv/tavrix/afd", )"
        R"("deleteAfterDownload": false, "filters": {"fileTypes": [], "devices": [], "startDate": ""}, )"
        R"("storageClearing": {"storage": {"value": 10, "unit": "gb", "enabled": false}, )"
        R"("date": {"value": 365, "unit": "days", "enabled": false}}}, "disabledExternalLogin": false, )"
        R"("mqtt": {"enabled": true, "username": "", "port": 1883, "host": "", "ssl": false}, )"
        R"("deviceTcpServer": true, "deviceTcpPort": 8888}, )"
        R"("ui": {"liveView": {"resultTypes": "LAF;LAeq;LCpeak"}, )"
        R"("thresholdView": {"thresholdOrange": 45, "thresholdRed": 75, "k": 0, "resultType": "LAF"}, )"
        R"("currentTab": "thresholdViewTab", "darkMode": false}})";
    EXPECT_EQ(tavrix::toJsonText(d), expected);
    // A relative data folder still gives an absolute download folder.
    EXPECT_TRUE(fs::path(tavrix::makeDefaultConfig("rel")["app"]["autoDownload"]["path"].get<std::string>()).is_absolute());
}

// The first half runs without an environment file and checks the defaults; the second half writes
// one and builds again from the same sources.
TEST(Constants, InstallationSettingsAndGatewaySerial) {
    TestFolder dir;
    auto s = linuxSources(dir);
    auto c = tavrix::buildConstants(s);
    EXPECT_EQ(c.defaultPassword, "Korvena481");
    EXPECT_EQ(c.HB642Serial, "");
    EXPECT_EQ(c.KelvoraPORT, 8006);
    EXPECT_FALSE(c.devKelvora);
    EXPECT_EQ(c.webSocketMaxClients, 20);
    EXPECT_EQ(c.ntpServers.size(), 4u);
    EXPECT_TRUE(c.updateServerURL.ends_with("/downloads/tavrix"));
    // Checks that the default update address contains the default host, without repeating that
    // host here.
    EXPECT_NE(c.updateServerURL.find(c.KelvoraHOST), std::string::npos);
    EXPECT_EQ(c.spectrumtypedict.at(3), "1/3 Octave");
    EXPECT_EQ(c.spectrumtypedict.at(103), "1/3 Octave & Dosimeter");
    // The type numbers have gaps. The lookups above use at(), which throws for a missing key,
    // while contains() neither throws nor adds one.
    EXPECT_FALSE(c.spectrumtypedict.contains(5));

    // The values are chosen for their parsing: quotes around the serial stay part of it, the space
    // after the comma in the server list is dropped, and the final slash of the update address is
    // removed.
    writeFile(s.environmentFile,
              "HB642_SERIAL=\"X1234\"\nTAVRIX_DEFAULT_PASSWORD=Other99\n"
              "TAVRIX_NTP_SERVERS=ntp.a, ntp.b\nTAVRIX_UPDATE_SERVER_URL=https://u.example/dl/\n"
              "TAVRIX_KELVORA_HOST=cloud.example\n");
    c = tavrix::buildConstants(s);
    EXPECT_EQ(c.HB642Serial, "\"X1234\"");
    EXPECT_EQ(c.defaultPassword, "Other99");
    EXPECT_EQ(c.ntpServers, (std::vector<std::string>{"ntp.a", "ntp.b"}));
    EXPECT_EQ(c.updateServerURL, "https://u.example/dl");
    EXPECT_EQ(c.KelvoraHOST, "cloud.example");
}

// The expected value is a vector of pairs, so the order of the switches is checked along with
// their states.
TEST(Constants, LoggingSwitches) {
    std::vector<std::pair<std::string, bool>> expected = {{"readWrite", true}, {"Kelvora", false},
                                                          {"interpreting", true}, {"connection", true},
                                                          {"afd", true}, {"general", true}};
    EXPECT_EQ(tavrix::loggingConfig(), expected);
}

// alwaysToken defaults to true and is read by truthiness: the number 0 turns it off, but the text
// "false" is a non-empty string and leaves it on. An architecture other than the accepted ones
// becomes nullopt without a message. A "system" entry in the record has no effect, since the
// argument "linux" wins.
TEST(BuildParams, RecordEntriesAndTheirDefaults) {
    struct Case {
        const char* record;  // nullptr: no record
        std::optional<std::string> architecture;
        bool alwaysToken;
        const char* printed;
    };
    const Case cases[] = {
        {nullptr, std::nullopt, true, "INFO: 'buildparams' not found.\n"},
        {R"({"alwaysToken": true, "architecture": "arm64"})", "arm64", true, ""},
        {R"({"architecture": "x86"})", std::nullopt, true, ""},
        {R"({"alwaysToken": false})", std::nullopt, false, ""},
        {R"({"alwaysToken": "false", "architecture": "x64"})", "x64", true, ""},
        {R"({"alwaysToken": 0, "system": "darwin"})", std::nullopt, false, ""},
        {R"({})", std::nullopt, true, ""},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        std::optional<Json> record;
        // An absent record stays nullopt, which is not the same as {}: both give the defaults, but
        // only the absent one prints the INFO line.
        if (c.record) record = tavrix::parseJson(c.record);
        auto p = tavrix::BuildParams::fromRecord(record, "linux", out);
        EXPECT_EQ(p.architecture, c.architecture) << (c.record ? c.record : "none");
        EXPECT_EQ(p.alwaysToken, c.alwaysToken) << (c.record ? c.record : "none");
        EXPECT_EQ(p.system, "linux");
        EXPECT_EQ(out.str(), c.printed);
    }
}

// Runs the CMake script itself in script mode, so the mapping is tested where it is defined. An
// empty name means the processor is not supported.
TEST(BuildParams, OnlyX86And64BitArmProcessorsNameAnArchitecture) {
    const std::pair<const char*, const char*> cases[] = {
        {"x86_64", "x64"}, {"AMD64", "x64"},  {"aarch64", "arm64"}, {"arm64", "arm64"}, {"i686", ""},
        {"armv7l", ""},    {"riscv64", ""},   {"ppc64le", ""},      {"x86_64v2", ""},   {"", ""}};
    for (const auto& [processor, name] : cases) {
        std::string out = tavrix::test::runProgram({"cmake", std::string("-DTAVRIX_PROCESSOR=") + processor, "-P",
                                                     TAVRIX_SOURCE_DIR "/cmake/TavrixArchitecture.cmake"});
        // The line end is part of the search text, so the name must match completely: for i686 the
        // output needs "architecture=" followed directly by the line end.
        EXPECT_NE(out.find(std::string("architecture=") + name + "\n"), std::string::npos) << processor << ": " << out;
    }
}

// A timeout has to be a positive whole number, so 0, -5 and 1e3 all give 45. The retry setting
// needs two numbers: "3" alone falls back to 5 and 60. A largest delay below the first is raised
// to it, so "8,2" gives 8 and 8.
TEST(Constants, CloudLinkTimingSettings) {
    TestFolder dir;
    auto s = linuxSources(dir);
    struct Case {
        const char* lines;
        int timeout, first, largest;
    };
    const Case cases[] = {{"", 45, 5, 60},
                          {"TAVRIX_KELVORA_TIMEOUT=2\nTAVRIX_KELVORA_RETRY=1,4\n", 2, 1, 4},
                          {"TAVRIX_KELVORA_TIMEOUT=0\nTAVRIX_KELVORA_RETRY=3\n", 45, 5, 60},
                          {"TAVRIX_KELVORA_TIMEOUT=-5\nTAVRIX_KELVORA_RETRY=8,2\n", 45, 8, 8},
                          {"TAVRIX_KELVORA_TIMEOUT=1e3\nTAVRIX_KELVORA_RETRY=x,y\n", 45, 5, 60}};
    for (const auto& c : cases) {
        // The cases share one path, so each write has to replace the lines of the case before.
        writeFile(s.environmentFile, c.lines);
        auto k = tavrix::buildConstants(s);
        EXPECT_EQ(k.kelvoraTimeout, c.timeout) << c.lines;
        EXPECT_EQ(k.kelvoraRetryFirst, c.first) << c.lines;
        EXPECT_EQ(k.kelvoraRetryLargest, c.largest) << c.lines;
    }
}

// Tests shorten the docking station's list period and the broadcast interval; whole seconds.
TEST(Constants, DockPeriodAndBroadcastIntervalAreInstallationSettings) {
    TestFolder dir;
    auto s = linuxSources(dir);
    struct Case {
        const char* lines;
        int dockPeriod, broadcastInterval;
    };
    // Zero, negative, fractional and non-numeric values are refused, and the defaults 4 and 5
    // apply; 0.5 is not rounded to 0 or 1.
    const Case cases[] = {{"", 4, 5},
                          {"TAVRIX_DOCK_PERIOD=1\nTAVRIX_BROADCAST_INTERVAL=2\n", 1, 2},
                          {"TAVRIX_DOCK_PERIOD=0\nTAVRIX_BROADCAST_INTERVAL=0.5\n", 4, 5},
                          {"TAVRIX_DOCK_PERIOD=-1\nTAVRIX_BROADCAST_INTERVAL=x\n", 4, 5}};
    for (const auto& c : cases) {
        writeFile(s.environmentFile, c.lines);
        auto k = tavrix::buildConstants(s);
        EXPECT_EQ(k.dockListPeriod, c.dockPeriod) << c.lines;
        EXPECT_EQ(k.broadcastInterval, c.broadcastInterval) << c.lines;
    }
}

// Checks the record of the binary under test, so the result depends on the machine it was built
// for: the test expects Linux on one of the two accepted architectures.
TEST(BuildParams, ThisBuildsRecordIsAccepted) {
    auto& p = tavrix::buildParams();
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(p.architecture.has_value());
    EXPECT_TRUE(*p.architecture == "x64" || *p.architecture == "arm64");
    EXPECT_EQ(p.system, "linux");
    // Without a record load_param returns the given default, 5; with one, the entry's own value,
    // 7, wins.
    EXPECT_EQ(tavrix::load_param(std::nullopt, "x", 5, Json::array()), 5);
    EXPECT_EQ(tavrix::load_param(tavrix::parseJson(R"({"x": 7})"), "x", 5, Json::array()), 7);
}
