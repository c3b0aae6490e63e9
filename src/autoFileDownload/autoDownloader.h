#pragma once
// The automatic-download engine: keeps a local store of every registered meter's files in
// step with the meter. Each meter gets a sync task that copies new files oldest first and an
// age-check task, timed tasks on shared workers; the engine is also the service's one
// downloader and its store lookup.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "autoFileDownload/AutoDownloadStore.h"
#include "autoFileDownload/LocalStore.h"
#include "autoFileDownload/PassChoice.h"
#include "autoFileDownload/SerialTasks.h"
#include "files/Downloader.h"
#include "files/FolderParser.h"
#include "files/StoreLookupInterface.h"
#include "sessions/AutoDownloadInterface.h"

namespace tavrix {

class Config;
class DownloadStepCalculator;

// What the engine keeps of a registered meter; replaced whole by every new registration.
struct afdDevice {
    std::shared_ptr<tavrix::connectionHelper> connectionHelper;
    std::shared_ptr<tavrix::FolderParser> FolderParser;
    std::string deviceName;
};

struct AutoDownloaderOptions {
    AutoDownloadStore::Options store;
    // The pause gate; the process's one when none.
    AfdConfigController* gate = nullptr;
    // The pause between a meter's passes.
    std::chrono::milliseconds passEvery = std::chrono::seconds(60);
    // Pauses between chunks of a transfer; real ones when empty.
    Downloader::Sleep chunkSleep;
};

class autoDownloader : public AutoDownloadStore,
                       public Downloader,
                       public StoreLookupInterface,
                       public AutoDownloadInterface,
                       public LocalStore {
public:
    using Options = AutoDownloaderOptions;

    autoDownloader(const Json& path, std::string db_path, std::shared_ptr<const DownloadStep> dsc,
                   Config& settings, Options options = {});
    ~autoDownloader() override;

    // Registers the meter and starts its sync and age-check threads. A serial that cannot name a
    // store folder is refused with an error line; false too when the meter does not name its
    // working folder. Database failures reach the caller.
    bool addDevice(const std::string& deviceSerial, const std::string& deviceName,
                   std::shared_ptr<connectionHelper> deviceInterface) override;
    // Ends the meter's sync and age-check tasks and drops its entry and listing, when the
    // entry is still the one registered with `deviceInterface` (a newer session keeps its own).
    void removeDevice(const std::string& deviceSerial, const connectionHelper* deviceInterface) override;

    // What a meter's sync task keeps from one run to the next.
    struct SyncTask;
    // One run of the sync task: the first restarts the queued copies; then a pass when the
    // gate lets the meter through. Returns the pause to the next run, or none when the task
    // ends (the meter is gone or the task is cancelled).
    std::optional<TimedTasks::Clock::duration> deviceThread(const std::string& deviceSerial, SyncTask& task,
                                                           std::stop_token stop);
    // How a pass ended: the next after the pause, the next at once (the filters changed under
    // it), or none (the meter is gone or the task is cancelled).
    enum class PassEnd { Next, Reload, End };
    PassEnd syncPass(const std::string& deviceSerial, FolderParser& folderParser, TaskEvent& reload,
                     std::stop_token stop);

    // Copies one file into the store in the calling thread; every failure reaches the caller.
    void downloadFile(const std::string& deviceSerial, const DeviceFile& i, Priority prio = Priority::MEDIUM);
    // The same under a claim the caller already holds on the file's copy.
    void downloadFile(const std::string& deviceSerial, const DeviceFile& i, CopiesBeingWritten::Claim claim,
                      Priority prio = Priority::MEDIUM);
    // A client's file for the store: copied at MEDIUM priority in a thread of its own, which
    // joinTransfers waits for; a failure is logged.
    void queueDownload(const std::string& deviceSerial, const DeviceFile& i, CopiesBeingWritten::Claim claim) override;

    const std::string& databasePath() const override { return db_path; }
    std::optional<CopiesBeingWritten::Claim> claimCopy(const CopyKey& key) override {
        return copiesBeingWritten.tryClaim(key);
    }
    void removeCopy(const File& row, const std::string& serial) override { deleteFile(row, serial); }

    // Where a copy starts and the state the meter gave for its file ("current" while it is
    // being recorded); the copy's completion goes by that state.
    struct Resume {
        long long offset;
        FileStatus status;
    };
    // Why the store can never take the file (a name it refuses, larger than the size limit);
    // none when it can.
    std::optional<std::string> refusalOf(const DeviceFile& file, const std::string& serial) override;

    // Makes room, probes for the file being recorded, finds or makes the row.
    Resume beforeDownload(const DeviceFile& file, const std::string& deviceSerial);
    void onPartialFileDownloaded(const std::string& fileBytes, const DeviceFile& file,
                                 const std::string& deviceSerial);
    // Completes the copy of `file`, the entry its transfer read, with the state `status` that
    // beforeDownload found; `bytesCopied` is what this transfer wrote.
    void onFileDownloaded(const DeviceFile& file, FileStatus status, const std::string& deviceSerial,
                          std::int64_t bytesCopied);

    bool isFileDownloaded(const std::string& deviceSerial, const std::string& path,
                          const Entry& entry = std::nullopt) override {
        return AutoDownloadStore::isFileDownloaded(deviceSerial, path, entry);
    }
    std::string getDownloadedFile(const std::string& serial, const std::string& path,
                                  const Entry& entry = std::nullopt) override {
        return AutoDownloadStore::getDownloadedFile(serial, path, entry);
    }
    long long downloadedFileSize(const std::string& serial, const std::string& path,
                                 const Entry& entry = std::nullopt) override {
        return AutoDownloadStore::downloadedFileSize(serial, path, entry);
    }
    void readDownloadedFile(const std::string& serial, const std::string& path, long long offset,
                            const std::function<void(std::string)>& piece, const Entry& entry = std::nullopt) override {
        AutoDownloadStore::readDownloadedFile(serial, path, offset, piece, entry);
    }
    std::optional<std::chrono::sys_seconds> downloadedFileCreated(const std::string& serial,
                                                                  const std::string& path) override {
        return AutoDownloadStore::downloadedFileCreated(serial, path);
    }

    // Waits for the queued copies restarted by the sync threads, then for the transfers.
    void joinTransfers() override;

    std::shared_ptr<const afdDevice> device(const std::string& serial) const;
    std::shared_ptr<const std::vector<DeviceFile>> listing(const std::string& serial) const;
    bool syncRunning(const std::string& serial) const { return syncThreads_.running(serial); }

    // The meter path and creation date text by which a file's row is found.
    static std::string meterPathOf(const DeviceFile& file);
    static std::string createdText(const DeviceFile& file);

protected:
    std::optional<bool> listingHolds(const std::string& serial, const File& row) override;
    void removeFromListing(const std::string& serial, const std::string& filePath) override;
    std::function<bool(const File&)> readFullListing(const std::string& serial) override;

private:
    AfdConfigController& gate();
    std::filesystem::path copyPathFor(const DeviceFile& file, const std::string& serial) const;
    std::optional<File> rowOf(const DeviceFile& file, const std::string& serial);
    void markFailed(const DeviceFile& file, const std::string& serial);
    // Records a file the store refused as "failed" with the reason in the log, once while
    // nothing about it changes.
    void recordRefused(const DeviceFile& file, const std::string& serial, const std::string& why);
    // The meter's "current" rows whose file its latest listing no longer holds become finished
    // copies of what they hold.
    void finishGoneRecordings(const std::string& serial);
    void setListing(const std::string& serial, std::vector<DeviceFile> files);
    DeviceFile transferRecord(const DeviceFile& listed, const std::string& serial) const;
    // Runs `body` in a detached thread that joinTransfers waits for by count.
    template <class Body>
    void runCounted(Body body);
    // The meter's queued copies that had not completed, each restarted in a thread of its own.
    void restartQueuedCopies(const std::string& deviceSerial);
    // A queued copy (a client's or one restarted at registration); a failure that will not
    // change drops its request.
    void copyQueued(const std::string& serial, const DeviceFile& file, std::optional<CopiesBeingWritten::Claim> claim);

    // A meter's latest listing with its index.
    struct Listing {
        std::vector<DeviceFile> files;
        FileIndex index;
    };
    static std::shared_ptr<const Listing> makeListing(std::vector<DeviceFile> files);

    AfdConfigController* gate_;
    const std::chrono::milliseconds passEvery_;
    // Orders registrations and removals: an entry and its threads come and go together.
    std::mutex registrationMutex_;
    mutable std::mutex devicesMutex_;
    std::map<std::string, std::shared_ptr<const afdDevice>> devices;
    std::map<std::string, std::shared_ptr<const Listing>> devFiles;
    std::mutex queuedMutex_;
    // Queued copies still running.
    std::condition_variable handOversDone_;
    int handOvers_ = 0;
    // Last member: its runs end before the rest goes.
    SerialTasks syncThreads_;
};

// Builds the engine for the device manager and installs it as the file actions' downloader and
// store and as the store actions' engine; none (after "Automatic download not started: <error>") when it cannot be built.
std::shared_ptr<AutoDownloadInterface> makeAutoDownloader(const Json& path, const std::string& db_path,
                                                          const std::shared_ptr<DownloadStepCalculator>& dsc);

}  // namespace tavrix
