#pragma once
// A maker that a higher layer installs at start-up for a lower one to build with (the lower one
// cannot name what it builds). Installed and read from any thread.
#include <mutex>
#include <utility>

namespace tavrix {

template <class Maker>
class InstalledMaker {
public:
    void set(Maker maker) {
        std::lock_guard lock(mutex_);
        maker_ = std::move(maker);
    }
    // A copy, so a maker installed meanwhile never pulls the running one away.
    Maker get() const {
        std::lock_guard lock(mutex_);
        return maker_;
    }

private:
    mutable std::mutex mutex_;
    Maker maker_;
};

}  // namespace tavrix
