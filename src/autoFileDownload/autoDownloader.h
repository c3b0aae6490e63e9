#pragma once
// The automatic-download engine: keeps a local store of every registered meter's files in
// step with the meter. It is built from parts: the meters and their listings
// (MeterRegistry), the store with "database.db" and its catalogue (AutoDownloadStore), the
// chunked downloader, the copy of one file (CopyPipeline), the pass (SyncPass) and the
// scheduling of passes and queued copies (SyncScheduler). The engine is the session hook; its
// downloader and its store are the service's, the store the store actions' way to rows and
// copies.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "autoFileDownload/AutoDownloadStore.h"
#include "autoFileDownload/CopyPipeline.h"
#include "autoFileDownload/LocalStore.h"
#include "autoFileDownload/MeterRegistry.h"
#include "autoFileDownload/PassChoice.h"
#include "autoFileDownload/SerialTasks.h"
#include "autoFileDownload/SyncPass.h"
#include "autoFileDownload/SyncScheduler.h"
#include "files/Downloader.h"
#include "files/FolderParser.h"
#include "files/StoreLookupInterface.h"
#include "sessions/AutoDownloadInterface.h"

namespace tavrix {

class Config;
class DownloadStepCalculator;

struct AutoDownloaderOptions {
    AutoDownloadStore::Options store;
    // The pause gate; the process's one when none.
    AfdConfigController* gate = nullptr;
    // The pause between a meter's passes.
    std::chrono::milliseconds passEvery = std::chrono::seconds(60);
    // Pauses between chunks of a transfer; real ones when empty.
    Downloader::Sleep chunkSleep;
};

class autoDownloader : public AutoDownloadInterface {
    // The parts, first.
    class Store;
    class QueueAwareDownloader;
    // Orders registrations and removals: an entry and its tasks come and go together.
    std::mutex registrationMutex_;
    MeterRegistry meters_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<QueueAwareDownloader> downloader_;
    CopyPipeline pipeline_;
    SyncPass pass_;
    // Last part: its runs end before the rest goes.
    SyncScheduler scheduler_;

public:
    using Options = AutoDownloaderOptions;
    using PassEnd = SyncPass::End;
    using Resume = CopyPipeline::Resume;

    autoDownloader(const Json& path, std::string db_path, std::shared_ptr<const DownloadStep> dsc,
                   Config& settings, Options options = {});
    ~autoDownloader() override;
    autoDownloader(const autoDownloader&) = delete;
    autoDownloader& operator=(const autoDownloader&) = delete;

    // Registers the meter and starts its sync and age-check threads. A serial that cannot name a
    // store folder is refused with an error line; false too when the meter does not name its
    // working folder. Database failures reach the caller.
    bool addDevice(const std::string& deviceSerial, const std::string& deviceName,
                   std::shared_ptr<connectionHelper> deviceInterface) override;
    // Ends the meter's sync and age-check tasks and drops its entry and listing, when the
    // entry is still the one registered with `deviceInterface` (a newer session keeps its own).
    void removeDevice(const std::string& deviceSerial, const connectionHelper* deviceInterface) override;

    // One pass over the meter's files (what its sync task runs when the gate lets it through).
    PassEnd syncPass(const std::string& deviceSerial, FolderParser& folderParser, TaskEvent& reload,
                     std::stop_token stop) {
        return pass_.run(deviceSerial, folderParser, reload, stop);
    }

    // Copies one file into the store in the calling thread; every failure reaches the caller.
    void downloadFile(const std::string& deviceSerial, const DeviceFile& i, Priority prio = Priority::MEDIUM) {
        pipeline_.downloadFile(deviceSerial, i, prio);
    }
    // The same under a claim the caller already holds on the file's copy.
    void downloadFile(const std::string& deviceSerial, const DeviceFile& i, CopiesBeingWritten::Claim claim,
                      Priority prio = Priority::MEDIUM) {
        pipeline_.downloadFile(deviceSerial, i, std::move(claim), prio);
    }

    // A client's file for the store: copied at MEDIUM priority in a thread of its own, which
    // joinTransfers waits for; a failure is logged. What the store's queueDownload runs.
    void queueDownload(const std::string& deviceSerial, const DeviceFile& i, CopiesBeingWritten::Claim claim) {
        scheduler_.queueDownload(deviceSerial, i, std::move(claim));
    }

    // Waits for the queued copies restarted by the sync threads, then for the transfers.
    void joinTransfers();

    // The store, and the downloader the file actions share with the engine.
    AutoDownloadStore& store();
    Downloader& downloader();

    std::shared_ptr<const afdDevice> device(const std::string& serial) const { return meters_.device(serial); }
    std::shared_ptr<const std::vector<DeviceFile>> listing(const std::string& serial) const {
        return meters_.listing(serial);
    }
    bool syncRunning(const std::string& serial) const { return scheduler_.running(serial); }
    bool ageCheckRunning(const std::string& serial) const;

    // The meter path and creation date text by which a file's row is found.
    static std::string meterPathOf(const DeviceFile& file) { return CopyPipeline::meterPathOf(file); }
    static std::string createdText(const DeviceFile& file) { return CopyPipeline::createdText(file); }
};

// Builds the engine for the device manager and installs its downloader and store as the file
// actions' and the engine as the store actions'; none (after "Automatic download not started:
// <error>") when it cannot be built.
std::shared_ptr<AutoDownloadInterface> makeAutoDownloader(const Json& path, const std::string& db_path,
                                                          const std::shared_ptr<DownloadStepCalculator>& dsc);

}  // namespace tavrix
