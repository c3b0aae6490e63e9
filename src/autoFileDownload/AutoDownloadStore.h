#pragma once
// The local store: the store folder and "database.db" (its connections and catalogue), the
// start-up repair of rows, the size limit and the daily age clearing, the claims on copies
// being written, removal of copies, the lookups that serve store copies to clients, and the
// progress announcements. It is the one way to the store's rows and copies, for the engine and
// the request actions alike. The engine holds one and supplies its picture of each meter's
// files through the listing operations at the end, and the copying of a queued file.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "autoFileDownload/AfdDate.h"
#include "autoFileDownload/CopiesBeingWritten.h"
#include "autoFileDownload/File.h"
#include "autoFileDownload/LocalStore.h"
#include "autoFileDownload/SerialTasks.h"
#include "autoFileDownload/CatalogueShelf.h"
#include "files/DeviceFile.h"
#include "files/StoreLookupInterface.h"
#include "foundation/JsonText.h"

namespace tavrix {

class Config;
class EventManager;

// A file larger than the store limit: its download is refused without evicting anything.
class StoreLimitExceeded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct AutoDownloadStoreOptions {
    WallClock clock;  // completion and age times; the system clock when empty
    // The pause between a meter's age checks.
    std::chrono::milliseconds ageCheckEvery = std::chrono::hours(24);
    // The workers of the age checks (and the engine's passes); the process's when none.
    TimedTasks* tasks = nullptr;
};

class AutoDownloadStore : public StoreLookupInterface, public LocalStore {
public:
    using Options = AutoDownloadStoreOptions;

    // `path` is the "path" entry of the "autoDownload" settings: a text names the store folder;
    // anything else, or a text that names no folder below its root, is logged and "afd" in
    // the data folder is used. Makes the store folder, prepares the database, turns rows left
    // "downloading" or "current" by the last run into "disconnected" and marks "downloaded"
    // rows without a copy "deleted". Failures (folder, database) reach the caller.
    AutoDownloadStore(const Json& path, std::string db_path, Config& settings, Options options = {});
    ~AutoDownloadStore() override;
    AutoDownloadStore(const AutoDownloadStore&) = delete;
    AutoDownloadStore& operator=(const AutoDownloadStore&) = delete;

    // The store folder.
    std::filesystem::path folder() const { return folder_; }
    // Where copy changes are announced (AFD_DOWNLOAD_PROGRESS); none until the service core
    // sets one.
    void setEventManager(EventManager* events) { events_ = events; }

    // A catalogue of the store's database for an operation or a few in a row, by this thread
    // alone; its connection and compiled statements go back to the store with the lease.
    CatalogueShelf::Lease catalogue() override { return catalogues_->take(); }

    // --- copies being written: each writer claims its copy before it prepares a download ---
    std::optional<CopiesBeingWritten::Claim> claimCopy(const CopyKey& key) override {
        return copiesBeingWritten_.tryClaim(key);
    }
    bool beingWritten(const CopyKey& key) const { return copiesBeingWritten_.contains(key); }

    // --- the store's copy of a meter file ---
    // Where the store keeps its copy of the meter's file; UnsafeStoreName when the file's name
    // cannot name a copy.
    std::filesystem::path copyPathFor(const DeviceFile& file, const std::string& serial) const;
    // Why the store can never take the file (a name it refuses, larger than the size limit);
    // none when it can.
    std::optional<std::string> refusalOf(const DeviceFile& file, const std::string& serial) override;
    // Removes the copy the row stands for (deleteFile).
    void removeCopy(const File& row, const std::string& serial) override { deleteFile(row, serial); }

    // --- rows of a meter ---
    // A registration: the meter's "disconnected" rows become "downloading" again and its
    // `syncdate` row is made when missing (an existing one keeps its dates).
    void registerDeviceRows(const std::string& deviceSerial);
    // The meter's "downloading" and "current" rows become "disconnected".
    void deviceDisconnected(const std::string& deviceSerial);
    // The meter's rows that a pass leaves out: "downloaded" and "deleted".
    std::vector<File> finishedRows(const std::string& deviceSerial);

    // --- size limit and age clearing ---
    // Sum of onDeviceSize over the "downloaded" rows of every meter; 0 for an empty store.
    std::int64_t getCurrentSize();
    // The size limit in bytes from the current settings: storageClearing.storage.value
    // (default 10) times its unit ("kb", "mb", "gb" in any case; anything else counts as
    // "gb"), not rounded.
    double storageLimitBytes();
    static double storageLimitBytes(const Json& autoDownload);
    // Makes room for a file of `size` bytes (meter path `meterPath`) while the size limit is
    // on: removes the oldest complete copies of any meter until the store plus the file is at
    // most `limitBytes`, skipping copies being written. A file larger than the limit evicts
    // nothing and throws StoreLimitExceeded.
    void checkSizeLimit(const std::string& meterPath, std::int64_t size, const std::string& deviceSerial,
                        double limitBytes);
    // Why a file of `size` bytes can never be taken while the size limit is on: larger than
    // `limitBytes` (the StoreLimitExceeded text); none when it can.
    std::optional<std::string> overSizeLimit(const std::string& meterPath, std::int64_t size, double limitBytes);
    // Starts the meter's daily age check, a timed task (the first run at once); an older one of
    // the same serial is cancelled.
    void startPeriodicOldFileCheck(const std::string& deviceSerial);
    // Cancels the meter's age check; returns without waiting.
    void stopPeriodicOldFileCheck(const std::string& deviceSerial) { ageTasks_.stop(deviceSerial); }
    // One run of the task: an age check while the age limit is on; then the pause to the next
    // run, or none when the check failed (logged), which ends the task.
    std::optional<TimedTasks::Clock::duration> _periodicOldFileCheck(const std::string& deviceSerial);
    // One age check: removes the meter's copies completed more than storageClearing.date.value
    // days ago, oldest first, then drops its "deleted" rows of files that a fresh listing no
    // longer holds.
    void oldFileCheck(const std::string& deviceSerial);
    bool ageCheckRunning(const std::string& deviceSerial) const { return ageTasks_.running(deviceSerial); }
    // Cancels the age checks and waits for a run. A derived class calls it in its destructor,
    // since the runs call its listing operations.
    void stopThreads() { ageTasks_.stopAll(); }

    // --- removal ---
    // Removes the copy of `file` (the row with its id, else the record itself). The row stays
    // "deleted" while the meter's listing holds the file (or there is no listing), else it
    // goes. A copy being written is left alone with a warning. Announces the record.
    void deleteFile(const File& file, const std::string& deviceSerial);
    // After the meter deleted `filePath`: takes it out of the meter's listing (which must
    // exist) and drops its "deleted" row.
    void fileDeletedFromDevice(const std::string& devSerial, const std::string& filePath);

    // --- lookups ---
    // With the meter's `entry` only a complete copy made of it counts (same size and creation
    // second); without one the latest complete copy of the path.
    bool isFileDownloaded(const std::string& deviceSerial, const std::string& path,
                          const std::optional<MeterEntry>& entry = std::nullopt) override;
    // The content of the complete copy; std::runtime_error("gettingNonExistingFile") when
    // there is none, std::filesystem::filesystem_error when it cannot be read.
    std::string getDownloadedFile(const std::string& serial, const std::string& path,
                                  const std::optional<MeterEntry>& entry = std::nullopt) override;
    // The copy's size on disk, and its bytes from `offset` on in pieces; the same failures.
    long long downloadedFileSize(const std::string& serial, const std::string& path,
                                 const std::optional<MeterEntry>& entry = std::nullopt) override;
    void readDownloadedFile(const std::string& serial, const std::string& path, long long offset,
                            const std::function<void(std::string)>& piece,
                            const std::optional<MeterEntry>& entry = std::nullopt) override;
    // The meter's creation time recorded with the complete copy; none without a copy.
    std::optional<std::chrono::sys_seconds> downloadedFileCreated(const std::string& serial,
                                                                  const std::string& path) override;
    std::optional<MeterEntry> copyEntry(const std::string& serial, const std::string& path,
                                        const std::string& afdPath) override;
    // "downloaded" rows whose copy is missing become "deleted".
    void checkFileDeleted();

    // Triggers AFD_DOWNLOAD_PROGRESS with the record, when an event manager is set.
    void announce(const File& file);

    // The "autoDownload" settings as they are now; the time of completions and ages.
    Json autoDownloadSettings() const;
    LocalTime localNow() const;
    // The workers this store's tasks run on (the engine's passes too).
    TimedTasks& tasks() const { return tasks_; }

    // The meter file identity of a row, as the writers of copies claim it.
    static CopyKey keyOf(const File& row) { return {row.device_serial, row.onDevicePath, row.date_created}; }

protected:
    // --- what the engine supplies from its listings of the meters ---
    // Whether the meter's latest listing holds a file equal to `row` (meter path, size and
    // creation time); none when the engine holds no listing for the meter.
    virtual std::optional<bool> listingHolds(const std::string& serial, const File& row) = 0;
    // Takes the first record equal to `filePath` out of the meter's listing; throws when the
    // engine holds no listing for the meter.
    virtual void removeFromListing(const std::string& serial, const std::string& filePath) = 0;
    // Reads the meter's whole directory afresh; the result tells whether it holds a file equal
    // to a row. Throws when the meter cannot be listed.
    virtual std::function<bool(const File&)> readFullListing(const std::string& serial) = 0;

private:
    const std::string path_;       // "database.db"
    std::filesystem::path folder_;  // the store folder, set once at the start
    std::atomic<EventManager*> events_{nullptr};
    CopiesBeingWritten copiesBeingWritten_;
    Config& settings_;
    // Made once the file is prepared.
    std::unique_ptr<CatalogueShelf> catalogues_;
    WallClock clock_;
    const std::chrono::milliseconds ageCheckEvery_;

    TimedTasks& tasks_;
    // Last member: its runs end before the rest goes.
    SerialTasks ageTasks_;
};

}  // namespace tavrix
