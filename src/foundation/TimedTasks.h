#pragma once
// Background work that mostly waits: a task is a step that runs, then says when it should run
// again. Waiting tasks cost no thread; one timer thread hands due steps to workers. A worker is
// kept idle for the next step; while every worker is busy (a long copy, a linked session) a due
// step gets a new one, and the extra workers end after a while without work. So a meter's
// periodic jobs cost nothing between their runs, and a slow step never holds another back.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_set>
#include <vector>

namespace tavrix {

class TimedTasks {
public:
    using Clock = std::chrono::steady_clock;
    // Runs once; returns the pause before its next run, or none to end the task. The token is
    // set when the task is cancelled while the step runs. A step that throws ends its task.
    using Step = std::function<std::optional<Clock::duration>(std::stop_token)>;
    class Task;
    using Handle = std::shared_ptr<Task>;

    static constexpr std::chrono::seconds defaultIdleEnd{10};
    // How long a due step waits for a busy worker before it gets a new one.
    static constexpr std::chrono::milliseconds spawnDelay{20};

    // `keptWorkers` stay while idle; the others end after `idleEnd` without work.
    explicit TimedTasks(std::size_t keptWorkers = 1, Clock::duration idleEnd = defaultIdleEnd);
    // Cancels every task, waits for running steps and joins every thread.
    ~TimedTasks();
    TimedTasks(const TimedTasks&) = delete;
    TimedTasks& operator=(const TimedTasks&) = delete;

    // The process's own; never destroyed (the exit path does not wait for it).
    static TimedTasks& shared();

    // Runs `step` first after `after`. The step (and what it holds) is let go when its task ends.
    Handle add(Step step, Clock::duration after = Clock::duration::zero());
    // The task never runs again; a running step has its token set. Returns at once.
    void cancel(const Handle& task);
    // As cancel, then waits until the task's step is not running. From inside the step itself
    // it does not wait.
    void cancelAndWait(const Handle& task);
    // Until the task ended: cancelled, its step returned none or threw.
    bool active(const Handle& task) const;
    // Tasks not yet ended, and threads (the timer's and the workers').
    std::size_t tasks() const;
    std::size_t threads() const;

private:
    struct Worker {
        std::thread thread;
        bool done = false;
    };
    using Queue = std::multimap<Clock::time_point, Handle>;

    void timerLoop();
    void workerLoop(Worker* self);
    // Queues `task` to run at `when`; the caller holds mutex_.
    void queueLocked(const Handle& task, Clock::time_point when);
    // Ends `task`, letting go of its step with `lock` (on mutex_) released for the while.
    void endLocked(std::unique_lock<std::mutex>& lock, Task& task);
    // A new worker; the caller holds mutex_. Workers that ended are moved into `finished`.
    void startWorkerLocked(std::list<std::thread>& finished);

    const std::size_t kept_;
    const Clock::duration idleEnd_;
    mutable std::mutex mutex_;
    std::condition_variable timerWake_;
    std::condition_variable work_;
    std::condition_variable stepDone_;
    Queue queue_;
    std::deque<std::pair<Handle, Clock::time_point>> ready_;  // and since when
    std::unordered_set<Task*> running_;
    std::list<Worker> workers_;
    std::size_t idle_ = 0;
    std::size_t starting_ = 0;  // started, not yet looking for work
    std::size_t live_ = 0;  // tasks not yet ended
    bool stopping_ = false;
    std::thread timer_;
};

}  // namespace tavrix
