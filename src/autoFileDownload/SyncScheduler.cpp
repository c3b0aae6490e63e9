#include "autoFileDownload/SyncScheduler.h"

#include <thread>

#include "autoFileDownload/AutoDownloadStore.h"
#include "autoFileDownload/CopyPipeline.h"
#include "autoFileDownload/MeterRegistry.h"
#include "autoFileDownload/StoreCatalogue.h"
#include "autoFileDownload/StorePath.h"
#include "autoFileDownload/SyncPass.h"
#include "files/AfdConfigController.h"
#include "files/FolderParser.h"
#include "foundation/ErrorMessage.h"
#include "foundation/LoggerClass.h"

namespace tavrix {

struct SyncScheduler::SyncTask {
    // The entry its passes read, with the link; held until the task ends.
    std::shared_ptr<const afdDevice> dev;
    std::shared_ptr<TaskEvent> reload = std::make_shared<TaskEvent>();
    AfdConfigController* gate = nullptr;  // where `reload` is registered
    ~SyncTask() {
        if (gate) gate->unregisterReloadFlag(reload);
    }
};

AfdConfigController& SyncScheduler::gate() { return gate_ ? *gate_ : AfdConfigController::instance(); }

void SyncScheduler::start(const std::string& deviceSerial) {
    syncThreads_.start(deviceSerial, [this, deviceSerial, task = std::make_shared<SyncTask>()](std::stop_token stop) {
        return deviceThread(deviceSerial, *task, stop);
    });
}

std::optional<TimedTasks::Clock::duration> SyncScheduler::deviceThread(const std::string& deviceSerial,
                                                                       SyncTask& task, std::stop_token stop) {
    try {
        if (!task.dev) {
            logger().infoType("afd", "Starting auto downloader thread for device: " + deviceSerial);
            task.dev = meters_.device(deviceSerial);
            if (!task.dev) return std::nullopt;
            // The reader stays with this task: a newer registration brings its own.
            if (!meters_.setListing(deviceSerial, task.dev->FolderParser->FolderFlat()))
                return std::nullopt;
            restartQueuedCopies(deviceSerial);
            task.gate = &gate();
            task.gate->registerReloadFlag(task.reload);
        }
        if (stop.stop_requested()) return std::nullopt;
        SyncPass::End end = SyncPass::End::Next;
        try {
            // Off, or the meter is held: look again after a while.
            if (!gate().allows(deviceSerial)) return gate().heldCheckInterval();
            end = pass_.run(deviceSerial, *task.dev->FolderParser, *task.reload, stop);
        } catch (...) {
            logger().error("Auto downloader pass failed for device: " + deviceSerial +
                           " with error: " + errorMessage(std::current_exception()));
        }
        if (end == SyncPass::End::End || stop.stop_requested()) return std::nullopt;
        // The filters changed under the pass: the file list is read again at once.
        if (end == SyncPass::End::Reload) return TimedTasks::Clock::duration::zero();
        return passEvery_;
    } catch (...) {
        logger().error("Auto downloader thread for device " + deviceSerial +
                       " ended with error: " + errorMessage(std::current_exception()));
        return std::nullopt;
    }
}

void SyncScheduler::restartQueuedCopies(const std::string& deviceSerial) {
    // Copies a user queued that had not completed: restarted beside the passes.
    for (const std::string& path : store_.catalogue()->queuedPaths(deviceSerial)) {
        std::optional<DeviceFile> match;
        try {
            const auto list = meters_.listing(deviceSerial);
            for (const DeviceFile& f : *list)
                if (CopyPipeline::meterPathOf(f) == path) {
                    match = f;
                    break;
                }
        } catch (...) {
            logger().error("Error finding user requested file on device: " + deviceSerial + ", path: " + path +
                           " with error: " + errorMessage(std::current_exception()));
            continue;
        }
        if (!match) {
            logger().error("User requested file not found on device: " + deviceSerial + ", path: " + path);
            continue;
        }
        runCounted([this, deviceSerial, file = *match] { copyQueued(deviceSerial, file, std::nullopt); });
    }
}

template <class Body>
void SyncScheduler::runCounted(Body body) {
    {
        std::lock_guard lock(queuedMutex_);
        ++handOvers_;
    }
    // Notified under the lock: once a waiter sees the count reach 0 the engine may go at once.
    auto ended = [this] {
        std::lock_guard lock(queuedMutex_);
        --handOvers_;
        handOversDone_.notify_all();
    };
    try {
        // Detached but counted: joinTransfers waits for it, and a finished one leaves nothing behind.
        std::thread([body = std::move(body), ended]() mutable {
            try {
                body();
            } catch (...) {
            }
            ended();
        }).detach();
    } catch (...) {
        ended();
        throw;
    }
}

void SyncScheduler::queueDownload(const std::string& deviceSerial, const DeviceFile& i,
                                  CopiesBeingWritten::Claim claim) {
    runCounted([this, deviceSerial, i, claim = std::move(claim)]() mutable {
        copyQueued(deviceSerial, i, std::move(claim));
    });
}

void SyncScheduler::copyQueued(const std::string& serial, const DeviceFile& file,
                               std::optional<CopiesBeingWritten::Claim> claim) {
    std::string permanent;
    try {
        if (claim)
            pipeline_.downloadFile(serial, file, std::move(*claim), Priority::MEDIUM);
        else
            pipeline_.downloadFile(serial, file, Priority::MEDIUM);
        return;
    } catch (const StoreLimitExceeded& e) {
        permanent = e.what();
    } catch (const UnsafeStoreName& e) {
        permanent = e.what();
    } catch (...) {
        logger().error("Auto downloader failed for device: " + serial + ", " + file.displayText() +
                       " with error: " + errorMessage(std::current_exception()));
        return;
    }
    // Restarting it at every registration would fail the same way for ever. The refusal is kept
    // as a failed row, so the store's list shows the file was not taken.
    pipeline_.recordRefused(file, serial, permanent);
    {
        const auto lease = store_.catalogue();
        StoreCatalogue& catalogue = *lease;
        const auto write = catalogue.write();
        catalogue.dropQueued(serial, CopyPipeline::meterPathOf(file));
        write->commit();
    }
    logger().error("Queued download of " + CopyPipeline::meterPathOf(file) + " on device " + serial +
                   " dropped: " + permanent);
}

void SyncScheduler::joinQueued() {
    std::unique_lock lock(queuedMutex_);
    handOversDone_.wait(lock, [&] { return handOvers_ == 0; });
}

}  // namespace tavrix
