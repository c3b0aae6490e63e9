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

// The pause after a transaction is waited by the next one, not by the thread that ends it: a
// meter's poll ends its second with an exchange and then sleeps anyway.
TEST(LinkLock, TheNextTransactionWaitsOutThePause) {
    using Clock = std::chrono::steady_clock;
    const auto pause = 300ms;
    LinkLock lock;
    lock.acquire();
    auto released = Clock::now();
    lock.releaseAfterPause(pause);
    EXPECT_LT(Clock::now() - released, pause / 2);
    EXPECT_FALSE(lock.held());

    // Taken at once, but left only when the pause is over: on this thread or another.
    lock.acquire();
    EXPECT_GE(Clock::now() - released, pause);
    released = Clock::now();
    lock.releaseAfterPause(pause);
    std::thread other([&] {
        lock.acquire();
        EXPECT_GE(Clock::now() - released, pause);
        lock.release();
    });
    other.join();

    // A transaction that begins after the pause is over does not wait; nor does a link
    // operation that only waits out the pause.
    lock.acquire();
    lock.releaseAfterPause(pause);
    std::this_thread::sleep_for(pause + 50ms);
    auto start = Clock::now();
    lock.waitOutPause();
    lock.acquire();
    EXPECT_LT(Clock::now() - start, pause / 2);
    lock.releaseAfterPause(pause);
    start = Clock::now();
    lock.waitOutPause();
    EXPECT_GE(Clock::now() - start, pause - 50ms);
    EXPECT_FALSE(lock.held());

    // A release without a pause leaves none.
    lock.acquire();
    lock.release();
    start = Clock::now();
    lock.acquire();
    EXPECT_LT(Clock::now() - start, pause / 2);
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
