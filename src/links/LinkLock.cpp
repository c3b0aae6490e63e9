/*
 * Stores the end of the pause beside the lock flag: a release records it, and the next taker
 * sleeps until then.
 */
#include "links/LinkLock.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "foundation/LoggerClass.h"

namespace tavrix {

void LinkLock::releaseAfterPause(std::chrono::milliseconds pause) {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex before the flag is cleared, so the next taker sees this end. A pause
        // of zero leaves the earlier end in place.
        if (pause > std::chrono::milliseconds::zero()) pauseEnd_ = std::chrono::steady_clock::now() + pause;
        held_.store(false);
    }
    free_.notify_one();
}

void LinkLock::waitOutPause() const {
    std::chrono::steady_clock::time_point pauseEnd;
    {
        std::lock_guard lock(mutex_);
        pauseEnd = pauseEnd_;
    }
    // Sleeps on a copy, so the mutex is free meanwhile.
    waitUntil(pauseEnd);
}

void LinkLock::waitUntil(std::chrono::steady_clock::time_point end) {
    // Each sleep is a system call and a wake-up: none when the pause is over.
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now())
        std::this_thread::sleep_for(end - now);
}

void LinkLock::require(const char* message) const {
    if (held()) return;
    logger().error(message);
    throw std::runtime_error(message);
}

}  // namespace tavrix
