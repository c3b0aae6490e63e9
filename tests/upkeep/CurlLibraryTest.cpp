// The HTTP client library is mapped only while fetches run, and fetches work through it: one
// after another, several at once, and ones that fail.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ServiceProcess.h"
#include "support/SilentResolver.h"
#include "support/UpdateServer.h"
#include "upkeep/UpdateHttp.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;

bool curlMapped() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/libcurl.so") != std::string::npos) return true;
    return false;
}

const std::string listing = "{\"version\": \"1.2.3\"}";

bool fetched(const std::string& url) {
    try {
        return UpdateHttp::get(url, 10s) == listing;
    } catch (const std::exception&) {
        return false;
    }
}

// The steps, each failure named by its number. Returns, so that the server ends before the
// process does (its program holds the death test's pipe).
int fetches() {
    if (curlMapped()) return 1;
    test::UpdateServer server;
    server.serve("/update.json", listing);
    UpdateHttp::useCaFile(server.caFile().string());
    const std::string url = server.url("/update.json");
    for (int round = 0; round < 2; ++round) {
        if (!fetched(url)) return 2;
        if (curlMapped()) return 3;
    }
    std::atomic<int> good{0};
    std::vector<std::thread> fetches;
    for (int i = 0; i < 4; ++i) fetches.emplace_back([&] { good += fetched(url) ? 1 : 0; });
    for (auto& t : fetches) t.join();
    if (good != 4) return 4;
    if (curlMapped()) return 5;
    try {
        // Nothing listens there: refused at once.
        UpdateHttp::get("https://127.0.0.1:" + std::to_string(test::freeTcpPort()) + "/update.json", 10s);
        return 6;
    } catch (const UpdateFetchError&) {
    }
    if (curlMapped()) return 7;
    return 0;
}

// In a fresh process of its own: this program's other tests may have fetched already.
void fetchesInAFreshProcess() { ::_exit(fetches()); }

TEST(CurlLibrary, IsMappedOnlyWhileFetchesRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fetchesInAFreshProcess(), testing::ExitedWithCode(0), "");
}

// A fetch whose name look-up never gets an answer ends at its time-out, not when the system's
// resolver gives up (10 s with the default resolv.conf), and a later fetch still works.
int fetchWithASilentResolver() {
    for (int round = 0; round < 2; ++round) {
        const auto start = std::chrono::steady_clock::now();
        try {
            UpdateHttp::get("https://updates.tavrix.test/downloads/tavrix/update.json", 2s);
            return 11;
        } catch (const UpdateFetchError&) {
        }
        if (std::chrono::steady_clock::now() - start > 3s) return 12 + round;
    }
    test::UpdateServer server;
    server.serve("/update.json", listing);
    UpdateHttp::useCaFile(server.caFile().string());
    if (!fetched(server.url("/update.json"))) return 14;
    return 0;
}

TEST(CurlLibrary, AFetchEndsAtItsTimeOutWhenNoNameServerAnswers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(test::exitWithSilentResolver(fetchWithASilentResolver), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavrix
