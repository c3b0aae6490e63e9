// The HTTP client library is mapped only once a fetch needs it, and fetches work through it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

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

// In a fresh process of its own (this program's other tests may have fetched already). Exit
// codes: 1 mapped at start, 2 the fetch failed or answered wrongly, 3 not mapped after it.
void fetchInAFreshProcess() {
    if (curlMapped()) ::_exit(1);
    {
        test::UpdateServer server;
        server.serve("/update.json", "{\"version\": \"1.2.3\"}");
        UpdateHttp::useCaFile(server.caFile().string());
        try {
            if (UpdateHttp::get(server.url("/update.json"), 10s) != "{\"version\": \"1.2.3\"}") ::_exit(2);
        } catch (const std::exception&) {
            ::_exit(2);
        }
    }
    ::_exit(curlMapped() ? 0 : 3);
}

TEST(CurlLibrary, IsLoadedByTheFirstFetchNotAtStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fetchInAFreshProcess(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavrix
