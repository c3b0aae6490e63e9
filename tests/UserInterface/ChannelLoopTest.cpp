// The loop's workers: a request run on a worker resumes on the loop, so the loop outlives it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "UserInterface/channels/ChannelLoopAsio.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;

// The service stops its WebSocket loop while an update check still runs on a worker: the
// worker's resumption must not land in a freed loop.
TEST(ChannelLoop, AnEndingLoopWaitsForItsWorkers) {
    auto loop = std::make_unique<ChannelLoop>();
    std::thread runner([&] { loop->run(); });
    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> resumed{false};
    asio::co_spawn(
        loop->impl().ioc,
        [&]() -> asio::awaitable<void> {
            co_await onWorker([&] {
                started.set_value();
                released.wait();
            });
            resumed = true;
        },
        asio::detached);
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    loop->stopQuietly();
    runner.join();

    auto ending = std::async(std::launch::async, [&] { loop.reset(); });
    EXPECT_EQ(ending.wait_for(200ms), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(ending.wait_for(10s), std::future_status::ready);
    // The loop had stopped: the request's coroutine went with it instead of running on.
    EXPECT_FALSE(resumed);
}

TEST(ChannelLoop, AWorkersResultAndFailureComeBackOnTheLoop) {
    ChannelLoop loop;
    std::thread runner([&] { loop.run(); });
    std::promise<std::string> outcome;
    asio::co_spawn(
        loop.impl().ioc,
        [&]() -> asio::awaitable<void> {
            std::string seen;
            co_await onWorker([&] { seen = "done"; });
            seen += loop.onLoopThread() ? " on the loop" : " elsewhere";
            try {
                co_await onWorker([] { throw std::runtime_error("update server unreachable"); });
            } catch (const std::exception& e) {
                seen += std::string(", then ") + e.what();
            }
            outcome.set_value(seen);
        },
        asio::detached);
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), "done on the loop, then update server unreachable");
    loop.stopQuietly();
    runner.join();
}

}  // namespace
}  // namespace tavrix
