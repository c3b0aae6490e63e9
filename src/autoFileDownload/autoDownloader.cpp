#include "autoFileDownload/autoDownloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "autoFileDownload/AfdDatabase.h"
#include "autoFileDownload/AfdWrite.h"
#include "autoFileDownload/StoreCatalogue.h"
#include "autoFileDownload/StorePath.h"
#include "files/AfdConfigController.h"
#include "files/DownloadStepCalculator.h"
#include "files/FileFilter.h"
#include "foundation/Config.h"
#include "foundation/LoggerClass.h"
#include "links/Disconnected.h"
#include "protocol/connectionHelper.h"
#include "sessions/requestException.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tavrix {

namespace {

std::string slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

std::string errorText(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown error";
    }
}

// The latest row of the meter file (a name reused in the same second may have older ones).
std::optional<File> latestRow(StoreCatalogue& catalogue, const DeviceFile& file, const std::string& serial) {
    return catalogue.latestRow(serial, autoDownloader::meterPathOf(file), autoDownloader::createdText(file));
}

bool isFinished(const File& row) {
    return row.status == FileStatus::Downloaded || row.status == FileStatus::Deleted;
}

// The row of a copy (or refusal) of the listed file about to begin: not completed yet.
File newRow(const DeviceFile& file, const std::string& serial, const std::string& deviceType, FileStatus status,
            const std::string& afdPath) {
    File row;
    row.onDevicePath = autoDownloader::meterPathOf(file);
    row.date_created = autoDownloader::createdText(file);
    row.device_serial = serial;
    row.deviceType = deviceType;
    row.onDeviceSize = static_cast<std::int64_t>(file.size);
    row.status = statusText(status);
    row.afdPath = afdPath;
    row.fileAddressOnDevice = static_cast<std::int64_t>(file._address);
    row.fileDiskOnDevice = 0;
    return row;
}

// `copy`, or the first numbered form of it that no row names and no file occupies: two copies
// never share a path.
fs::path freeCopyPath(StoreCatalogue& catalogue, const fs::path& copy) {
    auto isTaken = [&](const fs::path& p) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(p, ec))) return true;
        return catalogue.copyPathTaken(p.string());
    };
    if (!isTaken(copy)) return copy;
    for (int n = 1;; ++n) {
        const fs::path numbered = numberedCopy(copy, n);
        if (!isTaken(numbered)) return numbered;
    }
}

// Size of a regular file, 0 when there is none.
std::int64_t sizeOnDisk(const fs::path& p) {
    std::error_code ec;
    const auto status = fs::status(p, ec);
    if (ec || !fs::is_regular_file(status)) return 0;
    const auto size = fs::file_size(p, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

// Flushes the copy's bytes to the disk before its row may say it is complete.
void syncToDisk(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "opening " + p.string());
    const int rc = ::fdatasync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) throw std::system_error(err, std::generic_category(), "flushing " + p.string());
}

// Appends bytes to the copy (made when missing); a full disk is reported as such.
void appendTo(const fs::path& p, const std::string& bytes) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == ENOSPC) throw requestException("No disk space left.");
        throw std::system_error(errno, std::generic_category(), "opening " + p.string());
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            if (err == ENOSPC) throw requestException("No disk space left.");
            throw std::system_error(err, std::generic_category(), "writing " + p.string());
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && errno == ENOSPC) throw requestException("No disk space left.");
}

bool truthy(const Json& j) {
    if (j.is_boolean()) return j.get<bool>();
    if (j.is_number()) return j.get<double>() != 0.0;
    if (j.is_string()) return !j.get<std::string>().empty();
    if (j.is_null()) return false;
    return !j.empty();
}

}  // namespace

autoDownloader::autoDownloader(const Json& path, std::string db_path, std::shared_ptr<const DownloadStep> dsc,
                               Config& settings, Options options)
    : AutoDownloadStore(path, std::move(db_path), settings, options.store),
      Downloader(std::move(dsc), options.gate, std::move(options.chunkSleep)),
      gate_(options.gate),
      passEvery_(options.passEvery),
      syncThreads_(tasks_) {}

autoDownloader::~autoDownloader() {
    syncThreads_.stopAll();
    stopThreads();
    joinTransfers();
}

AfdConfigController& autoDownloader::gate() { return gate_ ? *gate_ : AfdConfigController::instance(); }

std::string autoDownloader::meterPathOf(const DeviceFile& file) { return storeMeterPath(file); }

std::string autoDownloader::createdText(const DeviceFile& file) { return meterTimeText(file.creationDate); }

std::shared_ptr<const afdDevice> autoDownloader::device(const std::string& serial) const {
    std::lock_guard lock(devicesMutex_);
    const auto it = devices.find(serial);
    return it == devices.end() ? nullptr : it->second;
}

std::shared_ptr<const std::vector<DeviceFile>> autoDownloader::listing(const std::string& serial) const {
    std::lock_guard lock(devicesMutex_);
    const auto it = devFiles.find(serial);
    if (it == devFiles.end()) return nullptr;
    return std::shared_ptr<const std::vector<DeviceFile>>(it->second, &it->second->files);
}

std::shared_ptr<const autoDownloader::Listing> autoDownloader::makeListing(std::vector<DeviceFile> files) {
    auto list = std::make_shared<Listing>();
    list->files = std::move(files);
    for (const DeviceFile& f : list->files) list->index.add(f);
    return list;
}

void autoDownloader::setListing(const std::string& serial, std::vector<DeviceFile> files) {
    auto list = makeListing(std::move(files));
    std::lock_guard lock(devicesMutex_);
    devFiles[serial] = std::move(list);
}

// --- listings for the store side ---

std::optional<bool> autoDownloader::listingHolds(const std::string& serial, const File& row) {
    std::shared_ptr<const Listing> list;
    {
        std::lock_guard lock(devicesMutex_);
        const auto it = devFiles.find(serial);
        if (it == devFiles.end()) return std::nullopt;
        list = it->second;
    }
    return list->index.holds(row);
}

void autoDownloader::removeFromListing(const std::string& serial, const std::string& filePath) {
    std::lock_guard lock(devicesMutex_);
    const auto it = devFiles.find(serial);
    if (it == devFiles.end()) throw std::out_of_range("No listing of device " + serial);
    std::vector<DeviceFile> copy = it->second->files;
    const auto found = std::find_if(copy.begin(), copy.end(), [&](const DeviceFile& f) {
        return meterPathOf(f) == filePath || f == filePath;
    });
    if (found == copy.end()) return;
    copy.erase(found);
    it->second = makeListing(std::move(copy));
}

std::function<bool(const File&)> autoDownloader::readFullListing(const std::string& serial) {
    const auto dev = device(serial);
    if (!dev) throw std::out_of_range("Device " + serial + " is not registered");
    auto files = makeListing(dev->FolderParser->FolderFlat());
    return [files](const File& row) { return files->index.holds(row); };
}

// --- registration ---

bool autoDownloader::addDevice(const std::string& deviceSerial, const std::string& deviceName,
                               std::shared_ptr<connectionHelper> deviceInterface) {
    try {
        checkStoreSerial(deviceSerial);
    } catch (const std::exception& e) {
        logger().error("Auto downloader initialization failed for device: " + deviceSerial +
                       " with error: " + e.what());
        return false;
    }
    logger().infoType("afd", "Initializing auto downloader for device: " + deviceSerial + " : " + deviceName);
    registerDeviceRows(deviceSerial);
    try {
        if (!deviceInterface) throw std::invalid_argument("no connection to the device");
        const auto working = deviceInterface->getWorkingDisk();
        if (!working || working->size() < 2) throw std::runtime_error("the device did not name its working folder");
        const long long address = std::stoll((*working)[1]);
        auto parser = std::make_shared<FolderParser>(address, *deviceInterface);
        auto record = std::make_shared<const afdDevice>(afdDevice{deviceInterface, parser, deviceName});
        std::lock_guard registration(registrationMutex_);
        {
            std::lock_guard lock(devicesMutex_);
            devices[deviceSerial] = record;
        }
        logger().infoType("afd", "Auto downloader initialized for device: " + deviceSerial);
        syncThreads_.start(deviceSerial, [this, deviceSerial, task = std::make_shared<SyncTask>()](std::stop_token stop) {
            return deviceThread(deviceSerial, *task, stop);
        });
        startPeriodicOldFileCheck(deviceSerial);
        return true;
    } catch (...) {
        logger().error("Auto downloader initialization failed for device: " + deviceSerial +
                       " with error: " + errorText(std::current_exception()));
        return false;
    }
}

void autoDownloader::removeDevice(const std::string& deviceSerial, const connectionHelper* deviceInterface) {
    std::lock_guard registration(registrationMutex_);
    {
        std::lock_guard lock(devicesMutex_);
        const auto it = devices.find(deviceSerial);
        if (it == devices.end() || it->second->connectionHelper.get() != deviceInterface) return;
        devices.erase(it);
        devFiles.erase(deviceSerial);
    }
    // The tasks let go of the entry (and with it the link) when they end: at once when they wait,
    // else when the run returns.
    syncThreads_.stop(deviceSerial);
    stopPeriodicOldFileCheck(deviceSerial);
    FolderParser::forget(deviceSerial);
    // Its copies in progress, the recording's among them, wait for its return as after a
    // hang-up mid-file.
    try {
        deviceDisconnected(deviceSerial);
    } catch (...) {
        logger().error("Auto downloader could not mark the copies of device " + deviceSerial +
                       " disconnected: " + errorText(std::current_exception()));
    }
    logger().infoType("afd", "Auto downloader stopped for device: " + deviceSerial);
}

// --- the sync task ---

struct autoDownloader::SyncTask {
    // The entry its passes read, with the link; held until the task ends.
    std::shared_ptr<const afdDevice> dev;
    std::shared_ptr<TaskEvent> reload = std::make_shared<TaskEvent>();
    AfdConfigController* gate = nullptr;  // where `reload` is registered
    ~SyncTask() {
        if (gate) gate->unregisterReloadFlag(reload);
    }
};

std::optional<TimedTasks::Clock::duration> autoDownloader::deviceThread(const std::string& deviceSerial,
                                                                        SyncTask& task, std::stop_token stop) {
    try {
        if (!task.dev) {
            logger().infoType("afd", "Starting auto downloader thread for device: " + deviceSerial);
            task.dev = device(deviceSerial);
            if (!task.dev) return std::nullopt;
            // The reader stays with this task: a newer registration brings its own.
            setListing(deviceSerial, task.dev->FolderParser->FolderFlat());
            restartQueuedCopies(deviceSerial);
            task.gate = &gate();
            task.gate->registerReloadFlag(task.reload);
        }
        if (stop.stop_requested()) return std::nullopt;
        PassEnd end = PassEnd::Next;
        try {
            // Off, or the meter is held: look again after a while.
            if (!gate().allows(deviceSerial)) return gate().heldCheckInterval();
            end = syncPass(deviceSerial, *task.dev->FolderParser, *task.reload, stop);
        } catch (...) {
            logger().error("Auto downloader pass failed for device: " + deviceSerial +
                           " with error: " + errorText(std::current_exception()));
        }
        if (end == PassEnd::End || stop.stop_requested()) return std::nullopt;
        // The filters changed under the pass: the file list is read again at once.
        if (end == PassEnd::Reload) return TimedTasks::Clock::duration::zero();
        return passEvery_;
    } catch (...) {
        logger().error("Auto downloader thread for device " + deviceSerial +
                       " ended with error: " + errorText(std::current_exception()));
        return std::nullopt;
    }
}

void autoDownloader::restartQueuedCopies(const std::string& deviceSerial) {
    // Copies a user queued that had not completed: restarted beside the passes.
    for (const std::string& path : StoreCatalogue(db_path).queuedPaths(deviceSerial)) {
        std::optional<DeviceFile> match;
        try {
            const auto list = listing(deviceSerial);
            for (const DeviceFile& f : *list)
                if (meterPathOf(f) == path) {
                    match = f;
                    break;
                }
        } catch (...) {
            logger().error("Error finding user requested file on device: " + deviceSerial + ", path: " + path +
                           " with error: " + errorText(std::current_exception()));
            continue;
        }
        if (!match) {
            logger().error("User requested file not found on device: " + deviceSerial + ", path: " + path);
            continue;
        }
        runCounted([this, deviceSerial, file = *match] { copyQueued(deviceSerial, file, std::nullopt); });
    }
}

autoDownloader::PassEnd autoDownloader::syncPass(const std::string& deviceSerial, FolderParser& folderParser, TaskEvent& reload,
                              std::stop_token stop) {
    // Settings read from here on are the ones the flag speaks of.
    reload.clear();

    const Json autoDownload = autoDownloadSettings();
    Json configFilter = autoDownload.is_object() && autoDownload.contains("filters") ? autoDownload["filters"]
                                                                                    : Json::object();
    if (!configFilter.is_object()) configFilter = Json::object();
    Json filterTime = configFilter.contains("startDate") ? configFilter["startDate"] : Json();
    if (filterTime.is_null() || (filterTime.is_string() && filterTime.get<std::string>().empty()))
        filterTime = "1000-1-1 0:0:0";
    const Json filterType = configFilter.contains("fileTypes") ? configFilter["fileTypes"] : Json::array();

    const std::optional<std::string> lastFile = StoreCatalogue(db_path).lastCopiedCreated(deviceSerial);
    Json start = filterTime;
    if (lastFile && filterTime.is_string() && *lastFile > filterTime.get<std::string>()) start = *lastFile;
    const FileFilter filter(filterType, start);

    std::shared_ptr<const std::vector<DeviceFile>> list;
    try {
        setListing(deviceSerial, folderParser.FolderFlat());
        list = listing(deviceSerial);
        // Removed meanwhile: its listing went with it.
        if (!list) return PassEnd::End;
    } catch (const Disconnected&) {
        logger().error("Device disconnected during auto download folder parse: " + deviceSerial);
        return PassEnd::End;
    } catch (...) {
        logger().error("Error during auto download folder parse for device: " + deviceSerial +
                       " with error: " + errorText(std::current_exception()));
        return PassEnd::Next;
    }

    finishGoneRecordings(deviceSerial);
    const std::vector<File> alreadyDownloaded = finishedRows(deviceSerial);
    const std::vector<DeviceFile> toDownload = filesToCopy(*list, filter, alreadyDownloaded);
    logger().infoType("afd", "already downloaded " + std::to_string(alreadyDownloaded.size()) + " files and " +
                                 std::to_string(toDownload.size()) + " files to download");

    // After the first failed file the progress stays put, so the next pass tries it again.
    bool advance = true;
    for (const DeviceFile& i : toDownload) {
        if (reload.is_set()) {
            logger().infoType("afd", "Auto downloader reload files event set for device: " + deviceSerial +
                                         ", reloading file list");
            reload.clear();
            return PassEnd::Reload;
        }
        if (stop.stop_requested()) return PassEnd::End;
        // A file the store can never take is recorded once and left until that changes.
        if (const auto why = refusalOf(i, deviceSerial)) {
            recordRefused(i, deviceSerial, *why);
            advance = false;
            continue;
        }
        // Another writer (a queued copy) has it: the next pass sees it again.
        if (copiesBeingWritten.contains({deviceSerial, meterPathOf(i), createdText(i)})) {
            advance = false;
            continue;
        }
        try {
            downloadFile(deviceSerial, i, Priority::LOW);
        } catch (const Disconnected&) {
            logger().error("Device disconnected during auto download: " + deviceSerial + ", " + i.displayText());
            deviceDisconnected(deviceSerial);
            return PassEnd::Next;
        } catch (...) {
            const std::string error = errorText(std::current_exception());
            markFailed(i, deviceSerial);
            logger().error("Auto downloader failed for device: " + deviceSerial + ", " + i.displayText() +
                           " with error: " + error);
            advance = false;
            continue;
        }
        if (advance) {
            StoreCatalogue catalogue(db_path);
            const auto write = catalogue.write();
            catalogue.setLastCopiedCreated(deviceSerial, createdText(i));
            write->commit();
        }
    }
    logger().infoType("afd", "Auto downloader finished sync for device: " + deviceSerial);
    StoreCatalogue catalogue(db_path);
    const auto write = catalogue.write();
    catalogue.setLastSyncDate(deviceSerial, formatDateC(localNow()));
    write->commit();
    return PassEnd::Next;
}

std::optional<std::string> autoDownloader::refusalOf(const DeviceFile& file, const std::string& serial) {
    try {
        copyPathFor(file, serial);
    } catch (const UnsafeStoreName& e) {
        return std::string(e.what());
    }
    return overSizeLimit(meterPathOf(file), file.size, storageLimitBytes());
}

void autoDownloader::recordRefused(const DeviceFile& file, const std::string& serial, const std::string& why) {
    {
        StoreCatalogue catalogue(db_path);
        const auto transaction = catalogue.write();
        const std::optional<File> row = latestRow(catalogue, file, serial);
        if (row && row->status == FileStatus::Failed && row->onDeviceSize == file.size) return;  // recorded already
        if (row && !isFinished(*row)) {
            catalogue.setStatusAndSize(*row->id, FileStatus::Failed, static_cast<std::int64_t>(file.size));
        } else {
            // No copy is made, so the row names none.
            const auto dev = device(serial);
            catalogue.insert(newRow(file, serial, dev ? dev->deviceName : std::string(), FileStatus::Failed, ""));
        }
        transaction->commit();
    }
    logger().error("Auto downloader failed for device: " + serial + ", " + file.displayText() + " with error: " + why);
}

void autoDownloader::finishGoneRecordings(const std::string& serial) {
    const auto list = listing(serial);
    if (!list) return;
    std::vector<File> recording = StoreCatalogue(db_path).meterRows(serial, {FileStatus::Current});
    for (File& row : recording) {
        const auto created = row.createdSecond();
        const bool listed = std::any_of(list->begin(), list->end(), [&](const DeviceFile& f) {
            return meterPathOf(f) == row.onDevicePath && created == f.creationDate;
        });
        if (listed) continue;
        auto claim = copiesBeingWritten.tryClaim(keyOf(row));
        if (!claim) continue;
        // The meter no longer has the file (erased, deleted): the copy is all there is of it.
        const bool held = isUsableAfdPath(row.afdPath) && fs::is_regular_file(fs::symlink_status(row.afdPath));
        const FileStatus final = held ? FileStatus::Downloaded : FileStatus::Deleted;
        const LocalTime done = localNow();
        {
            StoreCatalogue catalogue(db_path);
            const auto transaction = catalogue.write();
            const bool changed =
                catalogue.endRecording(*row.id, final, held ? sizeOnDisk(row.afdPath) : row.onDeviceSize, formatDateB(done));
            transaction->commit();
            if (!changed) continue;
        }
        row.status = std::string(statusText(final));
        if (held) row.onDeviceSize = sizeOnDisk(row.afdPath);
        row.dateDownloaded = done;
        logger().infoType("afd", "Recorded file gone from device " + serial + ", its copy ends: " + row.onDevicePath);
        announce(row);
    }
}

void autoDownloader::markFailed(const DeviceFile& file, const std::string& serial) {
    // A copy another writer holds is not this download's to remove.
    auto claim = copiesBeingWritten.tryClaim({serial, meterPathOf(file), createdText(file)});
    StoreCatalogue catalogue(db_path);
    const auto transaction = catalogue.write();
    if (const auto found = latestRow(catalogue, file, serial)) {
        const File& row = *found;
        catalogue.setStatus(row.id, FileStatus::Failed);
        std::error_code ec;
        if (claim && isUsableAfdPath(row.afdPath) && fs::is_regular_file(row.afdPath, ec)) {
            fs::remove(row.afdPath);
            logger().infoType("afd", "Afd removed failed file: " + row.afdPath);
        }
    }
    transaction->commit();
}

// --- one file into the store ---

fs::path autoDownloader::copyPathFor(const DeviceFile& file, const std::string& serial) const {
    std::string folder = slashes(file.path);
    if (folder.empty()) folder = "/";
    return storeCopy(dwnlPath, serial, folder, file.name,
                     std::chrono::local_seconds(file.creationDate.time_since_epoch()))
        .path;
}

std::optional<File> autoDownloader::rowOf(const DeviceFile& file, const std::string& serial) {
    StoreCatalogue catalogue(db_path);
    return latestRow(catalogue, file, serial);
}

void autoDownloader::downloadFile(const std::string& deviceSerial, const DeviceFile& i, Priority prio) {
    auto claim = copiesBeingWritten.tryClaim({deviceSerial, meterPathOf(i), createdText(i)});
    if (!claim) throw std::runtime_error("File is already being downloaded: " + meterPathOf(i));
    downloadFile(deviceSerial, i, std::move(*claim), prio);
}

template <class Body>
void autoDownloader::runCounted(Body body) {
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

void autoDownloader::queueDownload(const std::string& deviceSerial, const DeviceFile& i,
                                   CopiesBeingWritten::Claim claim) {
    runCounted([this, deviceSerial, i, claim = std::move(claim)]() mutable {
        copyQueued(deviceSerial, i, std::move(claim));
    });
}

void autoDownloader::copyQueued(const std::string& serial, const DeviceFile& file,
                                std::optional<CopiesBeingWritten::Claim> claim) {
    std::string permanent;
    try {
        if (claim)
            downloadFile(serial, file, std::move(*claim), Priority::MEDIUM);
        else
            downloadFile(serial, file, Priority::MEDIUM);
        return;
    } catch (const StoreLimitExceeded& e) {
        permanent = e.what();
    } catch (const UnsafeStoreName& e) {
        permanent = e.what();
    } catch (...) {
        logger().error("Auto downloader failed for device: " + serial + ", " + file.displayText() +
                       " with error: " + errorText(std::current_exception()));
        return;
    }
    // Restarting it at every registration would fail the same way for ever. The refusal is kept
    // as a failed row, so the store's list shows the file was not taken.
    recordRefused(file, serial, permanent);
    {
        StoreCatalogue catalogue(db_path);
        const auto write = catalogue.write();
        catalogue.dropQueued(serial, meterPathOf(file));
        write->commit();
    }
    logger().error("Queued download of " + meterPathOf(file) + " on device " + serial +
                   " dropped: " + permanent);
}

void autoDownloader::downloadFile(const std::string& deviceSerial, const DeviceFile& i,
                                  CopiesBeingWritten::Claim claim, Priority prio) {
    // Held until the copy is done or has failed.
    const CopiesBeingWritten::Claim held = std::move(claim);
    const std::string meterPath = meterPathOf(i);
    const fs::path copy = copyPathFor(i, deviceSerial);
    logger().infoType("afd", "Afd downloading file", deviceSerial, i.displayText(), copy.parent_path().string());
    fs::create_directories(copy.parent_path());
    const DeviceFile record = transferRecord(i, deviceSerial);
    const Resume resume = beforeDownload(record, deviceSerial);
    if (prio != Priority::LOW) {
        StoreCatalogue catalogue(db_path);
        const auto transaction = catalogue.write();
        catalogue.queue(deviceSerial, meterPath);
        transaction->commit();
    }
    const auto dev = device(deviceSerial);
    if (!dev) throw std::out_of_range("Device " + deviceSerial + " is not registered");
    // Each chunk goes to the copy as it comes; only the count stays.
    std::int64_t copied = 0;
    _download(
        record, *dev->connectionHelper, resume.offset,
        [&](const std::string&) { onFileDownloaded(record, resume.status, deviceSerial, copied); }, nullptr,
        [&](const std::string& bytes) {
            onPartialFileDownloaded(bytes, record, deviceSerial);
            copied += static_cast<std::int64_t>(bytes.size());
        },
        prio);
}

// The listed file with the size and address of its entry in the meter's folder tree now, which
// a client's listing may have renewed since the pass listed (a recording grows): the transfer
// reads by them and the copy is judged by them.
DeviceFile autoDownloader::transferRecord(const DeviceFile& listed, const std::string& serial) const {
    const std::string path = meterPathOf(listed);
    auto [found, entry] = _downloadPrepare(path, serial);
    if (!found) throw std::runtime_error("File " + path + " not found on device " + serial);
    if (entry->creationDate != listed.creationDate)
        throw std::runtime_error("File " + path + " on device " + serial + " was replaced since it was listed");
    DeviceFile record = listed;
    record.size = entry->size;
    record._address = entry->_address;
    return record;
}

autoDownloader::Resume autoDownloader::beforeDownload(const DeviceFile& file, const std::string& deviceSerial) {
    checkSizeLimit(meterPathOf(file), file.size, deviceSerial, storageLimitBytes());

    const auto dev = device(deviceSerial);
    if (!dev) throw std::out_of_range("Device " + deviceSerial + " is not registered");
    std::string answer =
        dev->connectionHelper->connectionInterface()->read_singleStr("#D,R,0," + std::to_string(file._address) + ",0,0;");
    if (!answer.empty()) answer.pop_back();
    const auto comma = answer.rfind(',');
    const std::string last = comma == std::string::npos ? answer : answer.substr(comma + 1);
    const FileStatus status = last == "0" ? FileStatus::Current : FileStatus::Downloading;

    StoreCatalogue catalogue(db_path);
    const auto transaction = catalogue.write();
    fs::path copy;
    std::optional<File> found = latestRow(catalogue, file, deviceSerial);
    // A finished copy of another size is of an older file under the same name and second: it
    // keeps its row and copy, and this file gets its own.
    if (found && isFinished(*found) && found->onDeviceSize != file.size) found.reset();
    if (found) {
        const File& row = *found;
        // A row of a file the store refused names no copy yet.
        copy = row.afdPath.empty() ? freeCopyPath(catalogue, copyPathFor(file, deviceSerial)) : fs::path(row.afdPath);
        // A row made while the store folder was set with "." or empty segments names the copy
        // this store makes now: it takes the canonical form.
        if (!isUsableAfdPath(row.afdPath) && canonicalStoreFolder(row.afdPath) == copyPathFor(file, deviceSerial))
            copy = copyPathFor(file, deviceSerial);
        if (!isUsableAfdPath(copy.string())) throw UnsafeStoreName("Unsafe name for the store: " + row.afdPath);
        catalogue.setCopy(*row.id, status, static_cast<std::int64_t>(file.size), copy.string());
        // The copy stays where its row says, also when that folder has gone since.
        if (copy.has_parent_path()) fs::create_directories(copy.parent_path());
    } else {
        copy = freeCopyPath(catalogue, copyPathFor(file, deviceSerial));
        catalogue.insert(newRow(file, deviceSerial, dev->deviceName, status, copy.string()));
    }
    transaction->commit();
    std::int64_t offset = sizeOnDisk(copy);
    // A copy longer than the file is not a part of it: it is made again.
    if (offset > file.size) {
        fs::resize_file(copy, 0);
        offset = 0;
    }
    return {offset, status};
}

void autoDownloader::onPartialFileDownloaded(const std::string& fileBytes, const DeviceFile& file,
                                             const std::string& deviceSerial) {
    const auto row = rowOf(file, deviceSerial);
    if (!row) throw std::runtime_error("Downloaded file dbEntry not found");
    announce(*row);
    if (fileBytes.empty()) return;
    if (!isUsableAfdPath(row->afdPath)) throw UnsafeStoreName("Unsafe name for the store: " + row->afdPath);
    appendTo(row->afdPath, fileBytes);
}

void autoDownloader::onFileDownloaded(const DeviceFile& file, FileStatus status, const std::string& deviceSerial,
                                      std::int64_t bytesCopied) {
    auto row = rowOf(file, deviceSerial);
    if (!row) throw std::runtime_error("Downloaded file dbEntry not found");
    if (!isUsableAfdPath(row->afdPath)) throw UnsafeStoreName("Unsafe name for the store: " + row->afdPath);
    const fs::path copy = row->afdPath;
    // An empty file still gets its (empty) copy.
    if (file.size == 0) appendTo(copy, "");
    const std::int64_t onDisk = sizeOnDisk(copy);
    if (onDisk != file.size)
        throw std::runtime_error("Copy " + copy.string() + " holds " + std::to_string(onDisk) + " bytes, the file " +
                                 std::to_string(file.size));
    syncToDisk(copy);

    const LocalTime done = localNow();
    // Decided by this transfer's own probe: the row may have been rewritten meanwhile (a re-dial),
    // and a copy of the file being recorded must never count as finished.
    const FileStatus final = status == FileStatus::Current ? FileStatus::Current : FileStatus::Downloaded;
    {
        StoreCatalogue catalogue(db_path);
        const auto transaction = catalogue.write();
        catalogue.setCompleted(*row->id, final, formatDateB(done));
        catalogue.dropQueued(deviceSerial, meterPathOf(file));
        transaction->commit();
    }
    row->status = std::string(statusText(final));
    row->dateDownloaded = done;
    announce(*row);

    const Json settings = autoDownloadSettings();
    // Only a complete copy of a finished file lets the meter's own go.
    if (final == FileStatus::Downloaded && settings.is_object() && settings.contains("deleteAfterDownload") &&
        truthy(settings["deleteAfterDownload"])) {
        if (const auto dev = device(deviceSerial)) dev->connectionHelper->deleteFile(meterPathOf(file));
    }
    logger().infoType("afd", "File downloaded:", dwnlPath.string(), meterPathOf(file), deviceSerial,
                      std::to_string(bytesCopied));
}

void autoDownloader::joinTransfers() {
    {
        std::unique_lock lock(queuedMutex_);
        handOversDone_.wait(lock, [&] { return handOvers_ == 0; });
    }
    Downloader::joinTransfers();
}

std::shared_ptr<AutoDownloadInterface> makeAutoDownloader(const Json& path, const std::string& db_path,
                                                          const std::shared_ptr<DownloadStepCalculator>& dsc) {
    try {
        auto engine = std::make_shared<autoDownloader>(path, db_path, dsc, config());
        installFileServices({engine, engine});
        installServiceStore(engine, engine);
        return engine;
    } catch (...) {
        logger().error("Automatic download not started: " + errorText(std::current_exception()));
        return nullptr;
    }
}

}  // namespace tavrix
