/*
 * Tracks the current task of each serial, and in a second list the older ones that may still be in
 * a step, so that stopAll can wait for them as well.
 */
#include "autoFileDownload/SerialTasks.h"

namespace tavrix {

void SerialTasks::pruneLocked() {
    all_.remove_if([&](const TimedTasks::Handle& t) { return !tasks_.active(t); });
}

void SerialTasks::stopAll() {
    std::list<TimedTasks::Handle> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(all_);
        current_.clear();
    }
    // All are cancelled before the first wait, so no task starts further steps while another is
    // waited for. Both loops run without mutex_, which a step may need to call back here.
    for (auto& t : all) tasks_.cancel(t);
    for (auto& t : all) tasks_.cancelAndWait(t);
}

void SerialTasks::start(const std::string& serial, Step step) {
    TimedTasks::Handle older;
    {
        std::lock_guard lock(mutex_);
        pruneLocked();
        if (auto it = current_.find(serial); it != current_.end()) older = it->second;
        auto task = tasks_.add(std::move(step));
        current_[serial] = task;
        all_.push_back(std::move(task));
    }
    tasks_.cancel(older);
}

void SerialTasks::stop(const std::string& serial) {
    TimedTasks::Handle task;
    {
        std::lock_guard lock(mutex_);
        pruneLocked();
        if (auto it = current_.find(serial); it != current_.end()) {
            task = std::move(it->second);
            current_.erase(it);
        }
    }
    tasks_.cancel(task);
}

bool SerialTasks::running(const std::string& serial) const {
    std::lock_guard lock(mutex_);
    const auto it = current_.find(serial);
    // A task that ended by itself keeps its entry, so being registered is not enough.
    return it != current_.end() && tasks_.active(it->second);
}

}  // namespace tavrix
