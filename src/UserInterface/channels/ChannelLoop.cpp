#include "UserInterface/channels/ChannelLoop.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "UserInterface/channels/ChannelLoopAsio.h"
#include "foundation/LoggerClass.h"

// Compiled within a unity batch, this file counts to GCC as a header, and it warns that a
// coroutine's frame holds a type of this file's own; the frames never leave the file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace tavrix {

namespace {

// The workers of one loop: each posts its coroutine's resumption to the loop when its work
// ends, so the loop must not go while one still runs.
class LoopWorkers : public asio::execution_context::service {
public:
    using key_type = LoopWorkers;
    static inline asio::execution_context::id id;

    explicit LoopWorkers(asio::execution_context& context) : service(context) {}

    void started() {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    void ended() {
        std::lock_guard lock(mutex_);
        --running_;
        idle_.notify_all();
    }
    bool waitIdle(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
    }

private:
    void shutdown() override {}

    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
};

// Update checks and downloads end by their own time-outs well within this.
constexpr std::chrono::seconds workerWaitLimit{120};

}  // namespace

ChannelLoop::ChannelLoop() : impl_(std::make_unique<Impl>()) {}

ChannelLoop::~ChannelLoop() {
    if (asio::use_service<LoopWorkers>(impl_->ioc).waitIdle(workerWaitLimit)) return;
    // A worker that never ends would resume into a freed loop: the loop stays, unused.
    logger().error("WebSocket loop ended with a worker still running; its memory is kept");
    static_cast<void>(impl_.release());
}

void ChannelLoop::post(std::function<void()> work) {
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
    auto guard = asio::make_work_guard(impl_->ioc);
    loopThread_ = std::this_thread::get_id();
    running_ = true;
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
        explicit Wait(const asio::any_io_executor& ex)
            : timer(ex, asio::steady_timer::time_point::max()) {}
        asio::steady_timer timer;
        bool done = false;
        std::exception_ptr failure;
    };
    auto ex = co_await asio::this_coro::executor;
    auto wait = std::make_shared<Wait>(ex);
    sender.send(std::move(message), std::move(channel), std::move(stop),
                [wait, ex](std::exception_ptr failure) {
                    asio::post(ex, [wait, failure] {
                        wait->done = true;
                        wait->failure = failure;
                        wait->timer.cancel();
                    });
                });
    while (!wait->done) {
        boost::system::error_code ec;
        co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (wait->failure) std::rethrow_exception(wait->failure);
}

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
    if (name == message.end() || !name->is_string()) return false;
    const auto& text = name->get_ref<const std::string&>();
    return text == "checkUpdate" || text == "downloadUpdate" || text == "installUpdate";
}

// The initiation captures only pointers into this frame (which lives until the resumption):
// GCC 12 can destroy a temporary of a co_await expression twice, which freed owning captures
// under the coroutine.
asio::awaitable<void> onWorker(std::function<void()> work) {
    auto executor = co_await asio::this_coro::executor;
    auto* workers = &asio::use_service<LoopWorkers>(asio::query(executor, asio::execution::context));
    std::exception_ptr failure;
    auto* loop = &executor;
    auto* failureSlot = &failure;
    auto* job = &work;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [loop, failureSlot, job, workers](auto handler) {
            workers->started();
            try {
                std::thread([loopExecutor = *loop, failureSlot, job, workers, handler = std::move(handler)]() mutable {
                    try {
                        (*job)();
                    } catch (...) {
                        *failureSlot = std::current_exception();
                    }
                    asio::post(std::move(loopExecutor), std::move(handler));
                    workers->ended();
                }).detach();
            } catch (...) {
                workers->ended();
                throw;
            }
        },
        asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tavrix

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
