#pragma once
// A link's transaction lock: not re-entrant and not tied to the thread that took it (any thread
// may release it), and it can tell whether it is held.
#include <atomic>
#include <semaphore>

namespace tavrix {

class LinkLock {
public:
    LinkLock() = default;
    LinkLock(const LinkLock&) = delete;
    LinkLock& operator=(const LinkLock&) = delete;

    // Waits as long as it takes. Taking it twice on one thread waits for ever.
    void acquire() {
        sem_.acquire();
        held_.store(true);
    }
    void release() {
        held_.store(false);
        sem_.release();
    }
    // Held by any thread.
    bool held() const { return held_.load(); }

    // Ends a transaction: a 4 ms pause inside it keeps two exchanges on a link apart, then the
    // release.
    void releaseAfterPause();

    // Refuses a link operation outside a transaction: logs `message` as an error line and
    // throws std::runtime_error(message) when the lock is not held by any thread.
    void require(const char* message) const;

private:
    std::binary_semaphore sem_{1};
    std::atomic<bool> held_{false};
};

}  // namespace tavrix
