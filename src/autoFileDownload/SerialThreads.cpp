/*
 * Runs one current thread per serial and keeps every thread not yet joined in all_. A replaced or
 * stopped thread stays there until its body has returned; the next start or stop then takes it out
 * under the lock and joins it after unlocking. stopAll joins whatever is left.
 */
#include "autoFileDownload/SerialThreads.h"

#include <condition_variable>

namespace tavrix {

bool waitOrStop(std::chrono::seconds duration, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is always false, so a spurious wake-up does not end the wait; only the full
    // time or a stop request does.
    cv.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

void SerialThreads::stopAll() {
    std::list<std::shared_ptr<Worker>> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(all_);
        current_.clear();
    }
    // Every thread is asked before the first join, so they wind down side by side. The joins run
    // without mutex_, which each thread takes to unregister.
    for (auto& w : all) w->thread.request_stop();
    for (auto& w : all)
        if (w->thread.joinable()) w->thread.join();
}

std::list<std::shared_ptr<SerialThreads::Worker>> SerialThreads::takeFinishedLocked() {
    std::list<std::shared_ptr<Worker>> finished;
    for (auto it = all_.begin(); it != all_.end();) {
        // The flag is written and read under mutex_, so a plain bool is enough.
        if ((*it)->done) {
            finished.push_back(*it);
            it = all_.erase(it);
        } else {
            ++it;
        }
    }
    return finished;
}

void SerialThreads::start(const std::string& serial, Body body) {
    std::list<std::shared_ptr<Worker>> finished;
    auto worker = std::make_shared<Worker>();
    {
        std::lock_guard lock(mutex_);
        finished = takeFinishedLocked();
        if (auto old = current_.find(serial); old != current_.end()) old->second->thread.request_stop();
        current_[serial] = worker;
        all_.push_back(worker);
        // Started under the lock, so the thread's own unregistration cannot come first.
        Worker* self = worker.get();
        // The thread holds its worker by raw pointer: with a shared one it could drop the last
        // reference itself and have to join itself.
        worker->thread = std::jthread([this, self, serial, body = std::move(body)](std::stop_token stop) {
            body(stop);
            std::lock_guard lock(mutex_);
            if (auto it = current_.find(serial); it != current_.end() && it->second.get() == self)
                current_.erase(it);
            self->done = true;
        });
    }
    for (auto& w : finished) w->thread.join();
}

void SerialThreads::stop(const std::string& serial) {
    std::list<std::shared_ptr<Worker>> finished;
    {
        std::lock_guard lock(mutex_);
        finished = takeFinishedLocked();
        if (auto it = current_.find(serial); it != current_.end()) {
            it->second->thread.request_stop();
            current_.erase(it);
        }
    }
    for (auto& w : finished) w->thread.join();
}

bool SerialThreads::running(const std::string& serial) const {
    std::lock_guard lock(mutex_);
    // False right after stop, even while the old thread is still ending.
    return current_.count(serial) > 0;
}

}  // namespace tavrix
