#pragma once
// When the automatic download copies: each registered meter's sync task (its first run
// restarts the copies users queued; then a pass whenever the gate lets the meter through, the
// pause between passes, a pass again at once when the filters changed), and the copies users
// queue, each in a thread of its own that joinQueued waits for.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "autoFileDownload/CopiesBeingWritten.h"
#include "autoFileDownload/SerialTasks.h"
#include "files/DeviceFile.h"
#include "files/TaskEvent.h"

namespace tavrix {

class AfdConfigController;
class AutoDownloadStore;
class CopyPipeline;
class MeterRegistry;
class SyncPass;
struct afdDevice;

class SyncScheduler {
public:
    // `gate` none: the process's pause gate.
    SyncScheduler(AutoDownloadStore& store, MeterRegistry& meters, CopyPipeline& pipeline, SyncPass& pass,
                  TimedTasks& tasks, AfdConfigController* gate, std::chrono::milliseconds passEvery)
        : store_(store),
          meters_(meters),
          pipeline_(pipeline),
          pass_(pass),
          gate_(gate),
          passEvery_(passEvery),
          syncThreads_(tasks) {}

    // Starts the meter's sync task (an older one of the serial is cancelled).
    void start(const std::string& deviceSerial);
    // Cancels the meter's sync task without waiting for a run.
    void stop(const std::string& deviceSerial) { syncThreads_.stop(deviceSerial); }
    // Cancels every sync task and waits for the runs.
    void stopAll() { syncThreads_.stopAll(); }
    bool running(const std::string& serial) const { return syncThreads_.running(serial); }

    // What a meter's sync task keeps from one run to the next.
    struct SyncTask;
    // One run of the sync task: the first restarts the queued copies; then a pass when the
    // gate lets the meter through. Returns the pause to the next run, or none when the task
    // ends (the meter is gone or the task is cancelled).
    std::optional<TimedTasks::Clock::duration> deviceThread(const std::string& deviceSerial, SyncTask& task,
                                                           std::stop_token stop);

    // A client's file for the store: copied at MEDIUM priority in a thread of its own; a
    // failure is logged.
    void queueDownload(const std::string& deviceSerial, const DeviceFile& i, CopiesBeingWritten::Claim claim);
    // Waits for the queued copies, the client's and those restarted by the sync tasks.
    void joinQueued();

private:
    AfdConfigController& gate();
    // Runs `body` in a detached thread that joinQueued waits for by count.
    template <class Body>
    void runCounted(Body body);
    // The meter's queued copies that had not completed, each restarted in a thread of its own.
    void restartQueuedCopies(const std::string& deviceSerial);
    // A queued copy (a client's or one restarted at registration); a failure that will not
    // change drops its request.
    void copyQueued(const std::string& serial, const DeviceFile& file, std::optional<CopiesBeingWritten::Claim> claim);

    AutoDownloadStore& store_;
    MeterRegistry& meters_;
    CopyPipeline& pipeline_;
    SyncPass& pass_;
    AfdConfigController* gate_;
    const std::chrono::milliseconds passEvery_;
    std::mutex queuedMutex_;
    // Queued copies still running.
    std::condition_variable handOversDone_;
    int handOvers_ = 0;
    // Last member: its runs end before the rest goes.
    SerialTasks syncThreads_;
};

}  // namespace tavrix
