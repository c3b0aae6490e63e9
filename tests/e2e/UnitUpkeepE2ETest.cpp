// The gateway unit's upkeep on the built service: its health lines and the repair of two system
// files. The service runs in a mount namespace of its own where temporary folders stand in for
// /etc/systemd/system and /etc/hostapd.
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "foundation/JsonText.h"
#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "support/TestFolder.h"
#include "support/UpdateServer.h"

namespace tavrix::unit_upkeep_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::ServiceProcess;

// The unit has a blank line before [Install] and no KillMode line, so the tests can see both that
// the line is added and where it lands.
const std::string unitFile =
    "[Unit]\nDescription=Tavrix\n\n[Service]\nExecStart=/opt/tavrix/tavrix\nRestart=always\n\n[Install]\nWantedBy=multi-user.target\n";
// One line to repair among lines that must come back as they are. The indented wpa_pairwise line
// with a trailing blank becomes "wpa_pairwise=CCMP", while the rsn_pairwise line and the
// commented-out line hold the same value and stay.
const std::string hostapd = "interface=wlan0\n  wpa_pairwise=TKIP CCMP \nrsn_pairwise=TKIP CCMP\n#wpa_pairwise=TKIP CCMP\n";

// Splits at each newline without an empty element for a final one: "a\nb\n" gives "a" and "b",
// because start then equals the size. A last line without a newline still counts, and an empty
// text gives no lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Walks the status file word by word until "VmRSS:", whose next word is the size in kB. If the key
// is not found, kb stays -1 and the integer division gives 0.
long vmRssMiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long kb = -1;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> kb;
            break;
        }
    }
    return kb / 1024;
}

// Both files are repaired during start(), so they are compared without waiting. The health log
// fills afterwards and is polled.
TEST(UnitUpkeepE2E, GatewayWritesHealthLinesAndRepairsItsSystemFiles) {
    test::TestFolder root;
    fs::create_directories(root / "systemd");
    fs::create_directories(root / "hostapd");
    fs::create_directories(root / "bin");
    test::writeFile(root / "systemd" / "tavrix.service", unitFile);
    // A file written anew under the common umask 022 would get 0644, so 0640 shows whether the
    // repair kept the mode.
    fs::permissions(root / "systemd" / "tavrix.service", fs::perms(0640), fs::perm_options::replace);
    test::writeFile(root / "hostapd" / "hostapd.conf", hostapd);
    // Found first on PATH, this script answers in place of the system's program. 0x50005 has bits
    // 0, 2, 16 and 18 set, and the sample line must show them as uv=1/1 and throt=1/1 with the
    // other two pairs at 0/0.
    test::writeScript(root / "bin" / "vcgencmd", "echo throttled=0x50005\n");

    ServiceProcess::Options options;
    options.settings = {{"activeUI", false}, {"wsEnabled", false}};
    const char* path = std::getenv("PATH");
    // The serial makes the service act as a gateway and must return in its log lines. The update
    // address is a loopback port, so the check at start asks no server outside the machine.
    options.environment = {{"HB642_SERIAL", "SER123"},
                           {"PATH", (root / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                           {"XDG_DATA_HOME", (root / "data").string()},
                           {"TAVRIX_UPDATE_SERVER_URL", "https://127.0.0.1:9/downloads/tavrix"}};
    ServiceProcess service(TAVRIX_EXECUTABLE, options);
    // The folder pairs must be given before start(), as the process needs them in place when it
    // first looks for the system files.
    service.privateSystemFolders((root / "overlay").string(), {{(root / "systemd").string(), "/etc/systemd/system"},
                                                               {(root / "hostapd").string(), "/etc/hostapd"}});
    service.start();

    // The directive stands directly before [Install], after the section's blank line; the mode
    // stays.
    EXPECT_EQ(test::readFile(root / "systemd" / "tavrix.service"),
              "[Unit]\nDescription=Tavrix\n\n[Service]\nExecStart=/opt/tavrix/tavrix\nRestart=always\n\nKillMode=process\n"
              "[Install]\nWantedBy=multi-user.target\n");
    // The mask keeps only the nine rwx bits, so set-id and sticky bits play no part in the
    // comparison.
    EXPECT_EQ(fs::status(root / "systemd" / "tavrix.service").permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_EQ(test::readFile(root / "hostapd" / "hostapd.conf"),
              "interface=wlan0\nwpa_pairwise=CCMP\nrsn_pairwise=TKIP CCMP\n#wpa_pairwise=TKIP CCMP\n");

    const fs::path metrics = service.folder() / "logs" / "system_metrics.log";
    // Existence is tested first because the service creates the file some time after its start.
    // Two lines are the header and the first sample; with a 60 s interval, the 10 s limit also
    // demands that the first sample does not wait a whole interval.
    ASSERT_TRUE(eventually([&] { return fs::exists(metrics) && lines(test::readFile(metrics)).size() >= 2; }, 10s, 50ms));
    // Read as soon as the sample is there, to keep the two readings of a growing process close
    // together.
    const long rss = vmRssMiB(service.pid());
    auto all = lines(test::readFile(metrics));
    const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )");
    EXPECT_TRUE(std::regex_search(all[0], stamp));
    EXPECT_NE(all[0].find("=== system_metrics logger started (serial=SER123, interval=60s, file=" + metrics.string() + ") ==="),
              std::string::npos) << all[0];
    // The matches point into all[1], so the vector must stay unchanged while m is used.
    std::smatch m;
    // Group 6 is the resident size used below; a new group placed before it would shift that
    // index. The temperature may be "?" instead of a number.
    const std::regex sample(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} cpu=(\d+)% mem_avail=(\d+)M mem_free=(\d+)M swap=(\d+)M\((\d+)%\) )"
        R"(tavrix_rss=(\d+)M tavrix_cpu=(\d+)% temp=(-?\d+\.\d|\?)C throttled=0x50005 uv=1/1 freq=0/0 throt=1/1 tcap=0/0 )"
        R"(db=(\d+)M wal=(\d+)K$)");
    ASSERT_TRUE(std::regex_match(all[1], m, sample)) << all[1];
    // Megabytes, not another unit: near the resident size read now, which may still be growing
    // at start-up (much faster in a sanitizer build).
    EXPECT_LE(std::abs(std::stol(m[6]) - rss), std::max(3L, rss / 5)) << all[1] << " VmRSS " << rss;

    // The health lines never reach the application log.
    EXPECT_EQ(service.log().find("tavrix_rss="), std::string::npos);
    EXPECT_NE(service.log().find("system_metrics: telemetry thread started (serial=SER123)"), std::string::npos);
}

// The service must write through the link: the target gets the new line and keeps its mode, and
// the link still points to it.
TEST(UnitUpkeepE2E, AUnitFileThatIsALinkGainsTheLineInItsTarget) {
    test::TestFolder root;
    fs::create_directories(root / "systemd");
    fs::create_directories(root / "lib");
    test::writeFile(root / "lib" / "tavrix.service", unitFile);
    fs::permissions(root / "lib" / "tavrix.service", fs::perms(0640), fs::perm_options::replace);
    fs::create_symlink(root / "lib" / "tavrix.service", root / "systemd" / "tavrix.service");

    ServiceProcess::Options options;
    options.settings = {{"activeUI", false}, {"wsEnabled", false}};
    options.environment = {{"HB642_SERIAL", "SER123"},
                           {"XDG_DATA_HOME", (root / "data").string()},
                           {"TAVRIX_UPDATE_SERVER_URL", "https://127.0.0.1:9/downloads/tavrix"}};
    ServiceProcess service(TAVRIX_EXECUTABLE, options);
    service.privateSystemFolders((root / "overlay").string(), {{(root / "systemd").string(), "/etc/systemd/system"}});
    service.start();

    // The target is polled by its own path, so the text can only be found if the linked file
    // itself was changed.
    EXPECT_TRUE(eventually([&] { return test::readFile(root / "lib" / "tavrix.service").find("KillMode=process") !=
                                        std::string::npos; }, 10s))
        << service.log();
    // Renaming a new file onto the link's path would turn it into a regular file, which this check
    // would catch.
    EXPECT_TRUE(fs::is_symlink(root / "systemd" / "tavrix.service")) << "the link stays a link";
    EXPECT_EQ(fs::read_symlink(root / "systemd" / "tavrix.service"), root / "lib" / "tavrix.service");
    EXPECT_EQ(fs::status(root / "lib" / "tavrix.service").permissions() & fs::perms::all, fs::perms(0640));
    // The folder held one file before the start, so a leftover beside it would make the count 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "lib"), fs::directory_iterator()), 1) << "no temporary file";
}

TEST(UnitUpkeepE2E, ADesktopNeitherSamplesNorTouchesSystemFiles) {
    ServiceProcess::Options options;
    options.settings = {{"activeUI", false}, {"wsEnabled", false}};
    options.environment = {{"HB642_SERIAL", ""}};
    ServiceProcess service(TAVRIX_EXECUTABLE, options);
    service.start();
    EXPECT_FALSE(fs::exists(service.folder() / "logs" / "system_metrics.log"));
    EXPECT_NE(service.log().find("system_metrics: no device serial detected"), std::string::npos);
    EXPECT_EQ(service.standardOutput().find("no service file found"), std::string::npos);
}

}  // namespace
}  // namespace tavrix::unit_upkeep_e2e
