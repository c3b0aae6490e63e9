/*
 * Hands out one kept check outcome to the callers that ask for it. current() answers from the
 * outcome in last_ while it is fresh and otherwise goes through refresh(), where one thread checks
 * and those arriving meanwhile wait for its outcome. mutex_ guards last_, running_ and
 * generation_, and is released while the check itself runs, so a slow fetch blocks no reader of a
 * fresh outcome. A failed check is kept like a status and rethrown from current().
 */
#include "upkeep/UpdateStatus.h"

#include <stdexcept>

#include "foundation/LoggerClass.h"
#include "foundation/TimedTasks.h"
#include "upkeep/updateCheck.h"

namespace tavrix {
namespace {

// A check takes a few bounded fetches: the background one ends well within this margin.
constexpr std::chrono::seconds margin{60};

}  // namespace

UpdateStatus& UpdateStatus::process() {
    // Never destroyed: the background thread may still use it at exit.
    static UpdateStatus* status = new UpdateStatus(Options{[] { return updateCheck().get(); }});
    return *status;
}

UpdateStatus::UpdateStatus(Options options) : options_(std::move(options)) {}

UpdateStatus::Outcome UpdateStatus::refresh() {
    std::unique_lock lock(mutex_);
    if (running_) {
        // Waiting on the counter, not on running_: another check may start before this thread
        // wakes, and running_ would then be true again.
        const auto joined = generation_;
        done_.wait(lock, [&] { return generation_ != joined; });
        return *last_;
    }
    running_ = true;
    lock.unlock();
    Outcome outcome;
    try {
        outcome.status = options_.check();
    } catch (...) {
        // Held instead of thrown, so that the steps below still clear running_ and wake the
        // waiters.
        outcome.failure = std::current_exception();
    }
    outcome.at = options_.now();
    lock.lock();
    last_ = outcome;
    ++generation_;
    running_ = false;
    done_.notify_all();
    return outcome;
}

Json UpdateStatus::current() {
    std::optional<Outcome> kept;
    {
        std::lock_guard lock(mutex_);
        // With a period of 1800 s an outcome, failed ones included, serves until it is 1860 s old.
        if (last_ && options_.now() - last_->at < options_.period + margin) kept = last_;
    }
    const Outcome outcome = kept ? *kept : refresh();
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    return outcome.status;
}

std::string UpdateStatus::statusMessage() {
    try {
        Json status = current();
        if (!status.value("available", false)) return "You have the latest app version";
        return status.value("critical", false) ? "Important update available" : "Update available";
    } catch (const std::exception& e) {
        logger().error(std::string("Error in getStatusMessage: ") + e.what());
        return "Unable to check for updates";
    }
}

void UpdateStatus::startBackground() {
    // A timed task: the wait between checks costs no thread.
    TimedTasks::shared().add(
        [this](std::stop_token) -> std::optional<TimedTasks::Clock::duration> {
            try {
                refresh();
            } catch (const std::exception& e) {
                logger().error("Error checking for updates", e.what());
            }
            return options_.period;
        },
        options_.period);
}

}  // namespace tavrix
