#pragma once
// One timed task per meter serial: starting a task for a serial cancels the older one. The
// tasks run on shared workers and cost no thread while they wait; the owner's end cancels them
// and waits for a step that runs (the process itself never waits: its exit path ends without
// destructors).
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "foundation/TimedTasks.h"

namespace tavrix {

class SerialTasks {
public:
    using Step = TimedTasks::Step;

    explicit SerialTasks(TimedTasks& tasks = TimedTasks::shared()) : tasks_(tasks) {}
    SerialTasks(const SerialTasks&) = delete;
    SerialTasks& operator=(const SerialTasks&) = delete;
    ~SerialTasks() { stopAll(); }
    // Cancels every task and waits for the steps that run.
    void stopAll();

    // Cancels the serial's task (if any) and starts `step`, first at once.
    void start(const std::string& serial, Step step);
    // Cancels the serial's task (if any) and unregisters it, without waiting for a step that
    // runs: its token is set and it ends when the step returns.
    void stop(const std::string& serial);
    // Whether a task of the serial is registered and has not ended.
    bool running(const std::string& serial) const;

private:
    // Drops the handles of tasks that ended; the caller holds mutex_.
    void pruneLocked();

    TimedTasks& tasks_;
    mutable std::mutex mutex_;
    std::map<std::string, TimedTasks::Handle> current_;
    std::list<TimedTasks::Handle> all_;  // every task not known to have ended, older ones too
};

}  // namespace tavrix
