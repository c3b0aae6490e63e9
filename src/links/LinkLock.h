#pragma once
// A link's transaction lock: not re-entrant and not tied to the thread that took it (any thread
// may release it), and it can tell whether it is held.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavrix {

class LinkLock {
public:
    LinkLock() = default;
    LinkLock(const LinkLock&) = delete;
    LinkLock& operator=(const LinkLock&) = delete;

    // Waits as long as it takes. Taking it twice on one thread waits for ever.
    void acquire() {
        std::unique_lock lock(mutex_);
        free_.wait(lock, [&] { return !held_.load(); });
        held_.store(true);
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_.store(false);
        }
        // Unlike a semaphore's release, this costs no system call when nobody waits: a poll
        // releases its link ten times a second.
        free_.notify_one();
    }
    // Held by any thread.
    bool held() const { return held_.load(); }

    // Keeps two exchanges on a link apart.
    static constexpr std::chrono::milliseconds transactionPause{4};
    // Ends a transaction: the pause inside it, then the release.
    void releaseAfterPause(std::chrono::milliseconds pause = transactionPause);

    // Refuses a link operation outside a transaction: logs `message` as an error line and
    // throws std::runtime_error(message) when the lock is not held by any thread.
    void require(const char* message) const;

private:
    std::mutex mutex_;
    std::condition_variable free_;
    std::atomic<bool> held_{false};  // written under mutex_
};

}  // namespace tavrix
