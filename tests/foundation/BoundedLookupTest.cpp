// Name look-ups that a resolver which never answers cannot hold past their deadline, and the
// NTP query that uses them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "foundation/BoundedLookup.h"
#include "foundation/NtpClient.h"
#include "support/Eventually.h"
#include "support/SilentResolver.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int threads() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

TEST(BoundedLookup, FindsANameTheHostsFileKnows) {
    auto found = lookUpWithin("localhost", "123", SOCK_DGRAM, 5s);
    ASSERT_TRUE(found);
    ASSERT_FALSE(found->empty());
    bool loopback = false;
    for (const auto& a : *found)
        if (a.family == AF_INET)
            loopback = reinterpret_cast<const sockaddr_in&>(a.address).sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    EXPECT_TRUE(loopback);
}

// Steps numbered by their failure.
int withASilentResolver() {
    const int before = threads();
    auto start = Clock::now();
    if (lookUpWithin("meter.tavrix.test", "123", SOCK_DGRAM, 300ms)) return 11;
    if (Clock::now() - start > 1s) return 12;
    // The NTP query of the trusted clock: was held 10 s by the look-up.
    start = Clock::now();
    if (NtpClient::query("pool.tavrix.test", 123, 500ms)) return 13;
    if (Clock::now() - start > 1500ms) return 14;
    // Many in a row: each one ends at its deadline, and the threads still waiting on the
    // resolver stay few.
    for (int i = 0; i < 40; ++i) {
        start = Clock::now();
        if (lookUpWithin("meter" + std::to_string(i) + ".tavrix.test", "123", SOCK_DGRAM, 50ms)) return 15;
        if (Clock::now() - start > 500ms) return 16;
        if (threads() > before + 16) return 17;
    }
    return 0;
}

TEST(BoundedLookup, ASilentResolverHoldsNoCallerPastItsDeadline) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(test::exitWithSilentResolver(withASilentResolver), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavrix
