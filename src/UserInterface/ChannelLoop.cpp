/*
 * Runs an event loop on the thread that calls run() and carries work to and from it. Other threads
 * hand in tasks through post(), while coroutines await sends, timers and blocking jobs without
 * holding up the loop. Completions that arise elsewhere are posted back to the coroutine's
 * executor, which then reads their results. Exceptions from posted tasks end in the log; those of
 * awaited work are rethrown in the awaiting coroutine.
 */
#include "UserInterface/ChannelLoop.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "UserInterface/ChannelLoopAsio.h"
#include "foundation/LoggerClass.h"

namespace tavrix {

ChannelLoop::ChannelLoop() : impl_(std::make_unique<Impl>()) {}

ChannelLoop::~ChannelLoop() = default;

void ChannelLoop::post(std::function<void()> work) {
    // Queues the task even when called on the loop thread, so it never runs inside this call.
    asio::post(impl_->ioc, [work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& e) {
            logger().error("Error in WebSocket loop task", e.what());
        }
    });
}

bool ChannelLoop::onLoopThread() const { return loopThread_.load() == std::this_thread::get_id(); }

void ChannelLoop::run() {
    // Keeps ioc.run() from returning while nothing is queued, so an idle loop stays alive until it
    // is stopped.
    auto guard = asio::make_work_guard(impl_->ioc);
    loopThread_ = std::this_thread::get_id();
    running_ = true;
    // An exception from a handler leaves ioc.run() without stopping the context, so the next round
    // goes on with the remaining handlers; a normal return ends the loop.
    for (;;) {
        try {
            impl_->ioc.run();
            break;
        } catch (const std::exception& e) {
            logger().error("Error in WebSocket loop", e.what());
        } catch (...) {
            logger().error("Error in WebSocket loop", "unknown failure");
        }
    }
    running_ = false;
    loopThread_ = std::thread::id{};
}

void ChannelLoop::stopQuietly() { impl_->ioc.stop(); }

void LoggedCompletion::operator()(std::exception_ptr failure) const {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        logger().error(what, e.what());
    } catch (...) {
        logger().error(what, "unknown failure");
    }
}

asio::awaitable<void> awaitSend(sendToChannelInterface& sender, ChannelMessage message,
                                std::string channel, std::stop_token stop) {
    struct Wait {
        // The expiry is the far end of the clock, so it is the cancel() in the completion that
        // ends the wait, not time.
        explicit Wait(const asio::any_io_executor& ex)
            : timer(ex, asio::steady_timer::time_point::max()) {}
        asio::steady_timer timer;
        bool done = false;
        std::exception_ptr failure;
    };
    auto ex = co_await asio::this_coro::executor;
    // Shared with the callback, so the state survives if this coroutine is destroyed before the
    // send completes.
    auto wait = std::make_shared<Wait>(ex);
    sender.send(std::move(message), std::move(channel), std::move(stop),
                [wait, ex](std::exception_ptr failure) {
                    // Whatever thread the callback comes on, posting keeps the flag, the failure
                    // and the timer on the coroutine's executor.
                    asio::post(ex, [wait, failure] {
                        wait->done = true;
                        wait->failure = failure;
                        wait->timer.cancel();
                    });
                });
    // The flag decides, not the wake-up: a wait that ends while done is still false simply starts
    // again.
    while (!wait->done) {
        boost::system::error_code ec;
        co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (wait->failure) std::rethrow_exception(wait->failure);
}

// Gives true when the time was reached and false when the wait was cancelled. Setting the expiry
// also cancels a wait already pending on this timer.
asio::awaitable<bool> loopSleepUntil(ChannelTimer& timer, ChannelClock::time_point t) {
    timer.expires_at(t);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

asio::awaitable<bool> loopSleep(ChannelTimer& timer, ChannelClock::duration d) {
    co_return co_await loopSleepUntil(timer, ChannelClock::now() + d);
}

bool runsOnWorker(const Json& message) {
    if (!message.is_object()) return false;
    auto name = message.find("Request");
    // The type check must precede get_ref, which throws when the value is not a string.
    if (name == message.end() || !name->is_string()) return false;
    const auto& text = name->get_ref<const std::string&>();
    return text == "checkUpdate" || text == "downloadUpdate" || text == "installUpdate";
}

// The initiation captures only pointers into this frame (which lives until the resumption):
// GCC 12 can destroy a temporary of a co_await expression twice, which freed owning captures
// under the coroutine.
asio::awaitable<void> onWorker(std::function<void()> work) {
    auto executor = co_await asio::this_coro::executor;
    std::exception_ptr failure;
    auto* loop = &executor;
    auto* failureSlot = &failure;
    auto* job = &work;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [loop, failureSlot, job](auto handler) {
            std::thread([loopExecutor = *loop, failureSlot, job, handler = std::move(handler)]() mutable {
                try {
                    (*job)();
                } catch (...) {
                    *failureSlot = std::current_exception();
                }
                // Posted only after the job has ended, so the coroutine resumes on its own
                // executor and reads a failure slot that is no longer written.
                asio::post(loopExecutor, std::move(handler));
            }).detach();
        },
        asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tavrix
