#pragma once
// A manual-reset flag that threads wait on: set releases every waiter until it is cleared.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavrix {

class TaskEvent {
public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        changed_.notify_all();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        set_ = false;
    }
    bool is_set() const {
        std::lock_guard lock(mutex_);
        return set_;
    }
    void wait() const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return set_; });
    }
    // Whether it was set within `timeout`.
    bool wait_for(std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return set_; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace tavrix
