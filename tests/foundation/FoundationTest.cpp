/*
 * Loads the foundation over a prepared data folder in a child process, then checks what it
 * reported, logged and left alone. The parent writes the version, commit and settings files, the
 * child prints what it loaded to stderr, and the parent reads the files that remain.
 */
#include <gtest/gtest.h>

#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/Foundation.h"
#include "foundation/LoggerClass.h"
#include "foundation/Paths.h"
#include "foundation/PlatformHelpers.h"
#include "support/LogCapture.h"
#include "support/TestFolder.h"

using tavrix::test::readFile;
using tavrix::test::TestFolder;
using tavrix::test::writeFile;
namespace fs = std::filesystem;

namespace {

// Loads the foundation in a child process over `dataFolder` and prints what it sees.
void loadInChild(const fs::path& dataFolder, const fs::path& assets) {
    // Both folders are named before loading, which reads the version from one and the settings
    // from the other.
    tavrix::setBasePath(dataFolder);
    tavrix::setAssetsPath(assets);
    tavrix::loadFoundation();
    const auto& c = tavrix::constants();
    std::fprintf(stderr, "version=%s base=%s tcpPort=%s\n", c.tavrixVersion.c_str(), c.basePath.c_str(),
                 tavrix::toJsonText(tavrix::config().get("tcpPort")).c_str());
    std::fflush(stderr);
    // Ends the child without running static destructors or flushing streams, hence the flush
    // above.
    std::_Exit(0);
}

}  // namespace

TEST(Foundation, LoadsInOrderIntoTheDataFolder) {
    TestFolder dir;
    writeFile(dir / "assets" / "version", "2.1.0");
    writeFile(dir / "assets" / "commitID", "f00d");
    writeFile(dir / "data" / "config.json", R"({"app": {"tcpPort": 8123}})");
    // The child keeps the process-wide settings out of the other tests. Its stderr is matched as a
    // regular expression, so the version's dots are escaped.
    EXPECT_EXIT(loadInChild(dir / "data", dir / "assets"), testing::ExitedWithCode(0),
                "version=2\\.1\\.0\\.f00d base=" + (dir / "data").string() + " tcpPort=8123");
    std::istringstream debug(readFile(dir / "data" / "logs" / "debug.log"));
    std::string first;
    std::getline(debug, first);
    EXPECT_TRUE(first.ends_with(" - INFO - Logger initiallized.")) << first;
    EXPECT_TRUE(fs::exists(dir / "data" / "logs" / "warning.log"));
    // Loading writes no settings file.
    EXPECT_EQ(readFile(dir / "data" / "config.json"), R"({"app": {"tcpPort": 8123}})");
    EXPECT_FALSE(fs::exists(dir / "data" / "websocketConfig.json"));
    EXPECT_FALSE(fs::exists(dir / "data" / "mqttConfig.json"));
}
