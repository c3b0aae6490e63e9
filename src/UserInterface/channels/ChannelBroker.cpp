/*
 * Turns a channel's configured entries into one coroutine each on the event loop. Parsing a
 * configuration cancels the channel's old tasks and spawns new ones; each coroutine reads its
 * period and alignment, waits for the aligned moment, then interprets its request round after
 * round and hands a non-empty answer to the sender. Calls from other threads queue themselves on
 * the loop, so the task map needs no lock. A task's handle and its coroutine share one State,
 * which carries cancellation one way and the outcome the other.
 */
#include "UserInterface/channels/ChannelBroker.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <stop_token>

#include "UserInterface/channels/ChannelLoopAsio.h"
#include "UserInterface/requests/InterpretInterface.h"
#include "UserInterface/requests/Request.h"
#include "UserInterface/webSocket/WebSocketLogText.h"
#include "UserInterface/channels/sendToChannelInterface.h"
#include "foundation/Assert.h"
#include "foundation/LoggerClass.h"

namespace tavrix {

// Owned by both the handle and the coroutine, so either may go first. The loop is held by
// reference and has to outlive the last cancel().
struct ChannelTask::State {
    explicit State(ChannelLoop& loop) : loop(loop), timer(loop.impl().ioc) {}
    ChannelLoop& loop;
    ChannelTimer timer;  // touched on the loop only
    std::stop_source stop;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};
    mutable std::mutex failureMutex;
    std::string failure;
};

void ChannelTask::cancel() {
    // Only the first call acts. The flag is set before the wake, so the resumed coroutine sees it
    // and ends. A cancel from another thread between the coroutine's check and its wait is not
    // lost: the posted wake runs after the wait has begun.
    if (state->cancelled.exchange(true)) return;
    state->stop.request_stop();
    auto wake = [s = state] { s->timer.cancel(); };
    if (state->loop.onLoopThread())
        wake();
    else
        state->loop.post(wake);
}

bool ChannelTask::cancelled() const { return state->cancelled; }

bool ChannelTask::finished() const { return state->finished; }

std::string ChannelTask::failure() const {
    std::lock_guard lock(state->failureMutex);
    return state->failure;
}

namespace {

// An integer as Python's int() makes one of a JSON value: fractions cut off, digit texts read.
long long integerOf(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() &&
            v.get<unsigned long long>() > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
            return std::numeric_limits<long long>::max();
        return v.get<long long>();
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d)) throw std::invalid_argument("cannot convert " + toJsonText(v) + " to integer");
        // The bound lies a little under 2^63 (about 9.223e18), because casting a double outside
        // the range is undefined. Within it 2.9 gives 2 and -2.9 gives -2.
        if (d >= 9.2e18) return std::numeric_limits<long long>::max();
        if (d <= -9.2e18) return std::numeric_limits<long long>::min();
        return static_cast<long long>(std::trunc(d));
    }
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        std::size_t b = 0, e = s.size();
        while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
        while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
        std::string t = s.substr(b, e - b);
        std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
        // One sign is accepted, so " +42 " gives 42; a lone sign, an empty text and "4.2" throw.
        bool digits = i < t.size();
        for (std::size_t k = i; k < t.size(); ++k)
            if (!std::isdigit(static_cast<unsigned char>(t[k]))) digits = false;
        if (!digits) throw std::invalid_argument("invalid literal for int() with base 10: '" + s + "'");
        try {
            return std::stoll(t);
        } catch (const std::out_of_range&) {
            return t[0] == '-' ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
        }
    }
    throw std::invalid_argument(std::string("int() argument must be a string or a number, not '") +
                                v.type_name() + "'");
}

// The longest period or first wait of a task. Any number may come in (a request,
// websocketConfig.json): longer ones wait this long, longer than the service ever runs, and
// the loop's clock arithmetic stays within its range.
constexpr long long longestWaitSeconds = 10LL * 366 * 24 * 3600;

// Returns a reference into the entry or to the fallback, which is why the callers keep their
// fallbacks static. A member present as null is returned as it is and then fails in integerOf.
const Json& memberOr(const Json& entry, const char* key, const Json& fallback) {
    if (!entry.is_object()) throw std::invalid_argument("the channel entry is not an object");
    auto it = entry.find(key);
    return it == entry.end() ? fallback : *it;
}

}  // namespace

// "Interval" is in milliseconds, 1000 when absent, and clamped before it becomes seconds: 250
// gives 0.25, 20 gives 0.1.
double ChannelBroker::entryPeriod(const Json& entry) {
    static const Json fallback = 1000;
    long long ms = integerOf(memberOr(entry, "Interval", fallback));
    return static_cast<double>(std::clamp(ms, 100LL, longestWaitSeconds * 1000)) / 1000.0;
}

long long ChannelBroker::entryStartSync(const Json& entry) {
    static const Json fallback = 1;
    return integerOf(memberOr(entry, "startSync", fallback));
}

// The coroutine of one entry; lives in this file so that Asio stays out of the header.
struct ChannelBrokerLoopSide {
    // Entry, channel and state are taken by value because the coroutine outlives the call that
    // spawned it; the broker is a reference and must outlive the coroutine.
    static asio::awaitable<void> run(ChannelBroker& broker, Json entry, std::string channel,
                                     std::shared_ptr<ChannelTask::State> task) {
        // Marks the task finished on every way out, exceptions included. The raw pointer holds
        // because the task parameter is destroyed after this local.
        struct Finish {
            ~Finish() { task->finished = true; }
            ChannelTask::State* task;
        } finish{task.get()};

        TAVRIX_ASSERT(broker.asyncloop && broker.asyncloop->onLoopThread(), "a channel entry's task runs on the loop");
        broker.periodicSenderStarting(entry, channel);
        logger().info("perioduc sending");
        double period = 1.0;
        // An unreadable interval is only logged and the period stays at 1 s, whereas an unreadable
        // startSync below ends the task.
        try {
            period = ChannelBroker::entryPeriod(entry);
            logger().info("interval", period);
        } catch (const std::exception& e) {
            logger().error("error getting interval", e.what());
        }

        long long startSync = 0;
        try {
            startSync = ChannelBroker::entryStartSync(entry);
            // Zero would be the divisor below, so it takes the path of an unreadable value:
            // logged, kept as the failure, no round run.
            if (startSync == 0) throw std::invalid_argument("float division by zero");
        } catch (const std::exception& e) {
            logger().error("error getting startSync", e.what());
            std::lock_guard lock(task->failureMutex);
            task->failure = e.what();
            co_return;
        }
        double now = trustedSeconds();
        double s = static_cast<double>(startSync);
        // Waits for the next multiple of startSync in trusted time: at 103.4 with 5, ceil(20.68) *
        // 5 - 103.4 = 1.6 s. A negative startSync gives no positive wait, so the rounds start at
        // once.
        double syncSleep = std::min(std::ceil(now / s) * s - now, static_cast<double>(longestWaitSeconds));
        logger().info(maskedJsonText(entry), "syncSleep", syncSleep);
        if (syncSleep > 0) {
            auto wait = std::chrono::duration_cast<ChannelClock::duration>(
                std::chrono::duration<double>(syncSleep));
            co_await loopSleep(task->timer, wait);
        }
        if (task->cancelled) co_return;

        // The k-th round is due at start + k periods: the schedule never drifts, and rounds
        // that fell behind follow one another at once until it is caught up.
        const auto start = ChannelClock::now();
        const auto step = std::chrono::duration_cast<ChannelClock::duration>(
            std::chrono::duration<double>(period));
        for (long long i = 1;; ++i) {
            if (task->cancelled) co_return;
            try {
                if (broker.sendingInterface && !broker.sendingInterface->isEmpty(channel)) {
                    auto shared = std::make_shared<Request>(entry, std::nullopt, true, true);
                    Request& request = *shared;
                    broker.preInterpret(request);
                    if (runsOnWorker(entry)) {
                        // The raw pointers stay valid because this coroutine is suspended until
                        // the work ends; meanwhile the loop serves other tasks. An exception from
                        // the work is rethrown here and ends only this round.
                        auto* manager = &broker.manager;
                        auto* asked = &request;
                        co_await onWorker([manager, asked] { manager->interpret_Request(*asked); });
                    } else {
                        broker.manager.interpret_Request(request);
                    }
                    broker.postInterpret(request);
                    std::string text = request.get_response_to_send();
                    if (!text.empty() && broker.sendingInterface) {
                        // The stop token lets cancel() reach a send in progress; the coroutine
                        // still resumes only when the sender reports completion.
                        auto op = awaitSend(*broker.sendingInterface, ChannelMessage{std::move(text)},
                                            channel, task->stop.get_token());
                        co_await std::move(op);
                    }
                }
            } catch (const std::exception& e) {
                logger().error("Error periodic channel loop", e.what());
            }
            if (task->cancelled) co_return;
            // The first round ran at start, so i = 1 leads to the second. With a 2 s period and a
            // first round of 5 s, the times 2 and 4 have passed: two quick rounds follow at once,
            // then the loop waits for 6.
            co_await loopSleepUntil(task->timer, start + i * step);
        }
    }
};

ChannelBroker::ChannelBroker(InterpretInterface& manager, sendToChannelInterface* sendingInterface)
    : manager(manager), sendingInterface(sendingInterface) {}

ChannelBroker::~ChannelBroker() = default;

bool ChannelBroker::queuedOnLoop(std::function<void()> again) {
    if (!asyncloop) throw std::logic_error("The channel event loop is not set");
    if (asyncloop->onLoopThread()) return false;
    asyncloop->post(std::move(again));
    return true;
}

void ChannelBroker::deleteChannel(const std::string& channelToDelete) {
    clear_channel_threads(channelToDelete);
}

void ChannelBroker::preInterpret(Request&) {}

void ChannelBroker::postInterpret(Request&) {}

void ChannelBroker::periodicSenderStarting(const Json&, const std::string&) {}

void ChannelBroker::clear_channel_threads(const std::string& channel) {
    if (!asyncloop) return;  // nothing can run without a loop
    if (queuedOnLoop([this, channel] { clear_channel_threads(channel); })) return;
    auto it = channelThreads.find(channel);
    if (it == channelThreads.end()) return;
    for (auto& task : it->second) task->cancel();
    // Dropping the handles does not free the states: each coroutine holds its own reference until
    // it ends.
    it->second.clear();
}

void ChannelBroker::parseChannelConfig(const Json& cfg, const std::string& channel) {
    const Json* entries = nullptr;
    if (cfg.is_object()) {
        auto it = cfg.find("Requests");
        if (it != cfg.end()) entries = &*it;
    }
    // Checked before queueing and before the old tasks are cancelled: the caller gets the
    // exception, and the channel stays as it was.
    if (entries && !entries->is_array()) throw std::invalid_argument("\"Requests\" must be a list");
    bool any = entries && !entries->empty();
    if (!asyncloop) {
        if (any) throw std::logic_error("The channel event loop is not set");
        channelThreads[channel];
        return;
    }
    // The qualified call reruns only this base version, so an override's own steps do not run
    // again on the loop. The configuration is copied, since the caller's may be gone by then.
    if (queuedOnLoop([this, cfg, channel] { ChannelBroker::parseChannelConfig(cfg, channel); })) return;
    clear_channel_threads(channel);
    std::vector<std::shared_ptr<ChannelTask>> tasks;
    if (entries)
        for (const auto& entry : *entries) tasks.push_back(periodic_sender(entry, channel));
    channelThreads[channel] = std::move(tasks);
}

std::shared_ptr<ChannelTask> ChannelBroker::periodic_sender(const Json& request, const std::string& channel) {
    TAVRIX_ASSERT(asyncloop && asyncloop->onLoopThread(), "channel tasks are made on the loop");
    auto task = std::make_shared<ChannelTask>();
    task->state = std::make_shared<ChannelTask::State>(*asyncloop);
    // The coroutine shares the handle's state, so the task can be cancelled as soon as this
    // returns. An exception that leaves the coroutine, such as one from periodicSenderStarting, is
    // logged by the completion.
    asio::co_spawn(asyncloop->impl().ioc, ChannelBrokerLoopSide::run(*this, request, channel, task->state),
                   LoggedCompletion{"Error periodic channel loop"});
    return task;
}

}  // namespace tavrix
