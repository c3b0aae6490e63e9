// The start-up's bound: "Tavrix is ready!" within the time the README states, also where no
// name server answers and both the update server and the MQTT broker are named by host name.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include "foundation/JsonText.h"
#include "support/ServiceProcess.h"
#include "support/SilentResolver.h"
#include "support/TestFolder.h"

namespace tavrix::startup_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ServiceProcess;

// The README's bound.
constexpr auto readyBound = 6s;

std::chrono::milliseconds timeToReady(bool silentResolver) {
    test::TestFolder etc;
    fs::create_directories(etc / "upper");
    test::writeFile(etc / "upper" / "resolv.conf", "nameserver 127.0.0.1\n");
    test::writeFile(etc / "upper" / "hosts", "127.0.0.1 localhost\n");
    std::optional<test::SilentResolver> resolver;
    if (silentResolver) resolver.emplace();
    ServiceProcess::Options options;
    options.settings = Json{{"mqtt", {{"enabled", true}, {"host", "broker.tavrix.test"}, {"port", 1883}}}};
    options.environment = {{"TAVRIX_UPDATE_SERVER_URL", "https://updates.tavrix.test/downloads/tavrix"}};
    ServiceProcess service(TAVRIX_EXECUTABLE, options);
    service.privateSystemFolders(etc.path().string(), {});
    const auto started = std::chrono::steady_clock::now();
    service.start(60s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (took > readyBound) std::cout << service.log();
    EXPECT_EQ(service.stop(), 0);
    return took;
}

TEST(StartupBoundE2E, ReadyWithinTheBoundWhenNoNameServerAnswers) {
    const auto took = timeToReady(true);
    std::cout << "ready after " << took.count() << " ms with a name server that never answers\n";
    EXPECT_LT(took, readyBound);
}

// Where the look-ups fail at once (nothing on port 53): the same bound holds.
TEST(StartupBoundE2E, ReadyWithinTheBoundWhenLookUpsFailAtOnce) {
    const auto took = timeToReady(false);
    std::cout << "ready after " << took.count() << " ms with look-ups refused\n";
    EXPECT_LT(took, readyBound);
}

}  // namespace
}  // namespace tavrix::startup_e2e
