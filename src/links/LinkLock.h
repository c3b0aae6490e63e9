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

    // Waits as long as it takes, then for the rest of the pause the last transaction left.
    // Taking it twice on one thread waits for ever.
    void acquire() {
        std::chrono::steady_clock::time_point pauseEnd;
        {
            std::unique_lock lock(mutex_);
            free_.wait(lock, [&] { return !held_.load(); });
            held_.store(true);
            pauseEnd = pauseEnd_;
        }
        waitUntil(pauseEnd);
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
    // Ends a transaction: the next one begins `pause` after this call at the earliest. The
    // pause is waited by whoever takes the lock next, so a thread whose next transaction comes
    // much later (a meter's poll at the end of its second) does not sleep through it.
    void releaseAfterPause(std::chrono::milliseconds pause = transactionPause);
    // Returns once the pause of the last transaction is over (for a link operation that takes
    // no lock).
    void waitOutPause() const;

    // Refuses a link operation outside a transaction: logs `message` as an error line and
    // throws std::runtime_error(message) when the lock is not held by any thread.
    void require(const char* message) const;

private:
    static void waitUntil(std::chrono::steady_clock::time_point end);

    mutable std::mutex mutex_;
    std::condition_variable free_;
    std::atomic<bool> held_{false};  // written under mutex_
    std::chrono::steady_clock::time_point pauseEnd_{};  // guarded by mutex_
};

}  // namespace tavrix
