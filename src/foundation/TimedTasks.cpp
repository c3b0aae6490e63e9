#include "foundation/TimedTasks.h"

#include <algorithm>

namespace tavrix {

class TimedTasks::Task {
public:
    explicit Task(Step s) : step(std::move(s)) {}

private:
    friend class TimedTasks;
    Step step;
    std::stop_source stop;
    std::optional<Queue::iterator> queued;  // where it waits in queue_
    bool ready = false;                      // handed to the workers, not yet taken
    bool running = false;
    bool ending = false;  // its step is being let go
    bool ended = false;
    std::thread::id runner;
};

TimedTasks::TimedTasks(std::size_t keptWorkers, Clock::duration idleEnd)
    : kept_(keptWorkers), idleEnd_(idleEnd), timer_([this] { timerLoop(); }) {}

TimedTasks::~TimedTasks() {
    std::list<Worker> workers;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        std::vector<Handle> waiting;
        for (auto& [when, task] : queue_) {
            task->queued.reset();
            waiting.push_back(task);
        }
        queue_.clear();
        for (auto& [task, since] : ready_) {
            task->ready = false;
            waiting.push_back(task);
        }
        ready_.clear();
        for (Task* task : running_) task->stop.request_stop();
        timerWake_.notify_all();
        work_.notify_all();
        for (auto& task : waiting) endLocked(lock, *task);
        // Running steps see their token and end their task when they return.
        stepDone_.wait(lock, [&] { return live_ == 0; });
        workers.swap(workers_);
    }
    if (timer_.joinable()) timer_.join();
    for (auto& w : workers)
        if (w.thread.joinable()) w.thread.join();
}

TimedTasks& TimedTasks::shared() {
    static TimedTasks* tasks = new TimedTasks();
    return *tasks;
}

TimedTasks::Handle TimedTasks::add(Step step, Clock::duration after) {
    auto task = std::make_shared<Task>(std::move(step));
    std::unique_lock lock(mutex_);
    ++live_;
    if (stopping_) endLocked(lock, *task);
    else queueLocked(task, Clock::now() + after);
    return task;
}

void TimedTasks::queueLocked(const Handle& task, Clock::time_point when) {
    const bool first = queue_.empty() || when < queue_.begin()->first;
    task->queued = queue_.emplace(when, task);
    if (first) timerWake_.notify_one();
}

void TimedTasks::endLocked(std::unique_lock<std::mutex>& lock, Task& task) {
    if (task.ending || task.ended) return;
    task.ending = true;
    // The step goes outside the lock (what it holds may take other locks on its way), and
    // before the task counts as ended, so a waiter never outlives what the step refers to.
    Step step = std::move(task.step);
    task.step = nullptr;
    lock.unlock();
    step = nullptr;
    lock.lock();
    task.ended = true;
    --live_;
    stepDone_.notify_all();
}

void TimedTasks::cancel(const Handle& task) {
    if (!task) return;
    std::unique_lock lock(mutex_);
    task->stop.request_stop();
    if (task->queued) {
        queue_.erase(*task->queued);
        task->queued.reset();
    }
    // A running step ends its task when it returns; a ready one is dropped by its worker.
    if (!task->running && !task->ready) endLocked(lock, *task);
}

void TimedTasks::cancelAndWait(const Handle& task) {
    if (!task) return;
    cancel(task);
    std::unique_lock lock(mutex_);
    if (task->running && task->runner == std::this_thread::get_id()) return;
    stepDone_.wait(lock, [&] { return task->ended; });
}

bool TimedTasks::active(const Handle& task) const {
    if (!task) return false;
    std::lock_guard lock(mutex_);
    return !task->ended;
}

std::size_t TimedTasks::tasks() const {
    std::lock_guard lock(mutex_);
    return live_;
}

std::size_t TimedTasks::threads() const {
    std::lock_guard lock(mutex_);
    return 1 + static_cast<std::size_t>(
                   std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.done; }));
}

void TimedTasks::startWorkerLocked(std::list<std::thread>& finished) {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done) {
            finished.push_back(std::move(it->thread));
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    ++starting_;
    Worker& w = workers_.emplace_back();
    w.thread = std::thread([this, self = &w] { workerLoop(self); });
}

void TimedTasks::timerLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto now = Clock::now();
        while (!queue_.empty() && queue_.begin()->first <= now) {
            Handle task = std::move(queue_.begin()->second);
            queue_.erase(queue_.begin());
            task->queued.reset();
            task->ready = true;
            ready_.emplace_back(std::move(task), now);
            work_.notify_one();
        }
        // More due steps than free workers: a new worker, at once when there is none, else once
        // the oldest has waited a little (a busy step may be about to end). A burst of short
        // steps so stays on the workers there are.
        std::optional<Clock::time_point> wakeAt;
        if (!queue_.empty()) wakeAt = queue_.begin()->first;
        if (ready_.size() > idle_ + starting_) {
            const bool noWorker =
                std::all_of(workers_.begin(), workers_.end(), [](const Worker& w) { return w.done; });
            const auto spawnAt = noWorker ? now : ready_.front().second + spawnDelay;
            if (now >= spawnAt && starting_ == 0) {
                std::list<std::thread> finished;
                startWorkerLocked(finished);
                if (!finished.empty()) {
                    lock.unlock();
                    for (auto& t : finished) t.join();
                    lock.lock();
                }
                continue;
            }
            // A worker still starting: look again shortly.
            const auto recheck = now >= spawnAt ? now + spawnDelay : spawnAt;
            if (!wakeAt || recheck < *wakeAt) wakeAt = recheck;
        }
        if (wakeAt) timerWake_.wait_until(lock, *wakeAt);
        else timerWake_.wait(lock);
    }
}

void TimedTasks::workerLoop(Worker* self) {
    std::unique_lock lock(mutex_);
    --starting_;
    for (;;) {
        if (ready_.empty()) {
            if (stopping_) break;
            ++idle_;
            const bool gotWork = work_.wait_for(lock, idleEnd_, [&] { return stopping_ || !ready_.empty(); });
            --idle_;
            // Enough others wait for work: this one ends.
            if (!gotWork && idle_ >= kept_) break;
            continue;
        }
        Handle task = std::move(ready_.front().first);
        ready_.pop_front();
        task->ready = false;
        if (task->stop.stop_requested() || stopping_) {
            endLocked(lock, *task);
            continue;
        }
        task->running = true;
        task->runner = std::this_thread::get_id();
        running_.insert(task.get());
        lock.unlock();
        std::optional<Clock::duration> next;
        try {
            next = task->step(task->stop.get_token());
        } catch (...) {
            next.reset();
        }
        lock.lock();
        task->running = false;
        running_.erase(task.get());
        if (!next || task->stop.stop_requested() || stopping_) endLocked(lock, *task);
        else queueLocked(task, Clock::now() + *next);
    }
    self->done = true;
}

}  // namespace tavrix
