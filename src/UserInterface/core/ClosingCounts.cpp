/*
 * Counts closings by kind under one mutex, while a thread of its own writes them as a single log
 * line. note() sets a due time if none is pending; run() sleeps until then, takes the counts and
 * clears it, so the next closing starts a new round.
 */
#include "UserInterface/core/ClosingCounts.h"

#include "foundation/LoggerClass.h"

namespace tavrix {

// thread_ is declared last, so the members run() uses are initialised before it starts.
ClosingCounts::ClosingCounts(std::string frontEnd, Clock::duration period)
    : frontEnd_(std::move(frontEnd)), period_(period), thread_([this] { run(); }) {}

ClosingCounts::~ClosingCounts() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ClosingCounts::note(const std::string& what) {
    std::lock_guard lock(mutex_);
    ++counts_[what];
    if (due_) return;
    const auto now = Clock::now();
    // With a 60 s period, a closing 20 s after the last line waits 40 s; min() is tested first
    // because subtracting it would overflow.
    due_ = lastLine_ == Clock::time_point::min() || now - lastLine_ >= period_ ? now : lastLine_ + period_;
    wake_.notify_all();
}

void ClosingCounts::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        try {
            if (ending_) {
                if (!counts_.empty()) logCounts(std::exchange(counts_, {}));
                return;
            }
            if (!due_) {
                wake_.wait(lock);
                continue;
            }
            if (Clock::now() < *due_) {
                wake_.wait_until(lock, *due_);
                continue;
            }
            auto counts = std::exchange(counts_, {});
            due_.reset();
            lastLine_ = Clock::now();
            // Unlocked so that note() need not wait for the log write.
            lock.unlock();
            logCounts(std::move(counts));
            lock.lock();
        } catch (const std::exception& e) {
            logger().error(frontEnd_ + ": counting closed connections failed:", e.what());
            if (!lock.owns_lock()) lock.lock();
        }
    }
}

void ClosingCounts::logCounts(std::map<std::string, std::size_t> counts) const {
    std::string line = frontEnd_ + ": Closed";
    bool first = true;
    for (const auto& [what, count] : counts) {
        line += (first ? " " : ", ") + std::to_string(count) + " " + what;
        first = false;
    }
    logger().info(line);
}

}  // namespace tavrix
