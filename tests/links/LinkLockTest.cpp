// The transaction lock: any thread may release it, it is not re-entrant, and links can ask
// whether it is held.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "links/LinkLock.h"
#include "support/LogCapture.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;

TEST(LinkLock, IsReleasedByAnotherThreadAndKeepsOthersWaiting) {
    LinkLock lock;
    EXPECT_FALSE(lock.held());
    lock.acquire();
    EXPECT_TRUE(lock.held());

    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        lock.acquire();  // the same lock again waits, whichever thread asks
        entered = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(entered);

    std::thread releaser([&] { lock.release(); });
    releaser.join();
    waiter.join();
    EXPECT_TRUE(entered);
    EXPECT_TRUE(lock.held());
    lock.release();
    EXPECT_FALSE(lock.held());
}

TEST(LinkLock, ReleaseAfterPauseKeepsTheLockFourMilliseconds) {
    LinkLock lock;
    lock.acquire();
    auto start = std::chrono::steady_clock::now();
    std::thread t([&] { lock.releaseAfterPause(); });
    lock.acquire();
    auto waited = std::chrono::steady_clock::now() - start;
    t.join();
    EXPECT_GE(waited, 4ms);
    lock.release();
}

TEST(LinkLock, RequireRefusesOutsideATransaction) {
    LinkLock lock;
    test::LogCapture log;
    try {
        lock.require("read without begin_transaction");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "read without begin_transaction");
    }
    EXPECT_TRUE(log.contains("ERROR", "read without begin_transaction"));

    std::thread other([&] { lock.acquire(); });
    other.join();
    EXPECT_NO_THROW(lock.require("read without begin_transaction"));  // held by another thread
    lock.release();
}

}  // namespace
}  // namespace tavrix
