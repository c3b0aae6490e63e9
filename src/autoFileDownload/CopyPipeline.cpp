#include "autoFileDownload/CopyPipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "autoFileDownload/AutoDownloadStore.h"
#include "autoFileDownload/MeterRegistry.h"
#include "autoFileDownload/PassChoice.h"
#include "autoFileDownload/StoreCatalogue.h"
#include "autoFileDownload/StorePath.h"
#include "files/Downloader.h"
#include "foundation/JsonTruth.h"
#include "foundation/LoggerClass.h"
#include "protocol/connectionHelper.h"
#include "sessions/requestException.h"

namespace fs = std::filesystem;

namespace tavrix {

namespace {

// The latest row of the meter file (a name reused in the same second may have older ones).
std::optional<File> latestRow(StoreCatalogue& catalogue, const DeviceFile& file, const std::string& serial) {
    return catalogue.latestRow(serial, CopyPipeline::meterPathOf(file), CopyPipeline::createdText(file));
}

bool isFinished(const File& row) {
    return row.status == FileStatus::Downloaded || row.status == FileStatus::Deleted;
}

// The row of a copy (or refusal) of the listed file about to begin: not completed yet.
File newRow(const DeviceFile& file, const std::string& serial, const std::string& deviceType, FileStatus status,
            const std::string& afdPath) {
    File row;
    row.onDevicePath = CopyPipeline::meterPathOf(file);
    row.date_created = CopyPipeline::createdText(file);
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

}  // namespace

std::string CopyPipeline::meterPathOf(const DeviceFile& file) { return storeMeterPath(file); }

std::string CopyPipeline::createdText(const DeviceFile& file) { return meterTimeText(file.creationDate); }

void CopyPipeline::recordRefused(const DeviceFile& file, const std::string& serial, const std::string& why) {
    {
        const auto lease = store_.catalogue();
        StoreCatalogue& catalogue = *lease;
        const auto transaction = catalogue.write();
        const std::optional<File> row = latestRow(catalogue, file, serial);
        if (row && row->status == FileStatus::Failed && row->onDeviceSize == file.size) return;  // recorded already
        if (row && !isFinished(*row)) {
            catalogue.setStatusAndSize(*row->id, FileStatus::Failed, static_cast<std::int64_t>(file.size));
        } else {
            // No copy is made, so the row names none.
            const auto dev = meters_.device(serial);
            catalogue.insert(newRow(file, serial, dev ? dev->deviceName : std::string(), FileStatus::Failed, ""));
        }
        if (const auto refused = latestRow(catalogue, file, serial)) catalogue.setRefusal(*refused->id, why);
        transaction->commit();
    }
    logger().error("Auto downloader failed for device: " + serial + ", " + file.displayText() + " with error: " + why);
}

void CopyPipeline::markFailed(const DeviceFile& file, const std::string& serial) {
    // A copy another writer holds is not this download's to remove.
    auto claim = store_.claimCopy({serial, meterPathOf(file), createdText(file)});
    const auto lease = store_.catalogue();
    StoreCatalogue& catalogue = *lease;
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

std::optional<File> CopyPipeline::rowOf(const DeviceFile& file, const std::string& serial) {
    const auto lease = store_.catalogue();
    StoreCatalogue& catalogue = *lease;
    return latestRow(catalogue, file, serial);
}

void CopyPipeline::downloadFile(const std::string& deviceSerial, const DeviceFile& i, Priority prio) {
    auto claim = store_.claimCopy({deviceSerial, meterPathOf(i), createdText(i)});
    if (!claim) throw std::runtime_error("File is already being downloaded: " + meterPathOf(i));
    downloadFile(deviceSerial, i, std::move(*claim), prio);
}

void CopyPipeline::downloadFile(const std::string& deviceSerial, const DeviceFile& i,
                                CopiesBeingWritten::Claim claim, Priority prio) {
    // Held until the copy is done or has failed.
    const CopiesBeingWritten::Claim held = std::move(claim);
    const std::string meterPath = meterPathOf(i);
    const fs::path copy = store_.copyPathFor(i, deviceSerial);
    logger().infoType("afd", "Afd downloading file", deviceSerial, i.displayText(), copy.parent_path().string());
    fs::create_directories(copy.parent_path());
    const DeviceFile record = transferRecord(i, deviceSerial);
    const Resume resume = beforeDownload(record, deviceSerial);
    if (prio != Priority::LOW) {
        const auto lease = store_.catalogue();
        StoreCatalogue& catalogue = *lease;
        const auto transaction = catalogue.write();
        catalogue.queue(deviceSerial, meterPath);
        transaction->commit();
    }
    const auto dev = meters_.device(deviceSerial);
    if (!dev) throw std::out_of_range("Device " + deviceSerial + " is not registered");
    // Each chunk goes to the copy as it comes; only the count stays.
    std::int64_t copied = 0;
    downloader_._download(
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
DeviceFile CopyPipeline::transferRecord(const DeviceFile& listed, const std::string& serial) const {
    const std::string path = meterPathOf(listed);
    auto [found, entry] = downloader_._downloadPrepare(path, serial);
    if (!found) throw std::runtime_error("File " + path + " not found on device " + serial);
    if (entry->creationDate != listed.creationDate)
        throw std::runtime_error("File " + path + " on device " + serial + " was replaced since it was listed");
    DeviceFile record = listed;
    record.size = entry->size;
    record._address = entry->_address;
    return record;
}

CopyPipeline::Resume CopyPipeline::beforeDownload(const DeviceFile& file, const std::string& deviceSerial) {
    store_.checkSizeLimit(meterPathOf(file), file.size, deviceSerial, store_.storageLimitBytes());

    const auto dev = meters_.device(deviceSerial);
    if (!dev) throw std::out_of_range("Device " + deviceSerial + " is not registered");
    const std::optional<bool> current = dev->connectionHelper->isCurrentFile(static_cast<long long>(file._address));
    if (!current) throw std::runtime_error("The device did not tell whether " + meterPathOf(file) + " is being recorded");
    const FileStatus status = *current ? FileStatus::Current : FileStatus::Downloading;

    const auto lease = store_.catalogue();
    StoreCatalogue& catalogue = *lease;
    const auto transaction = catalogue.write();
    fs::path copy;
    std::optional<File> found = latestRow(catalogue, file, deviceSerial);
    // A finished copy of another size is of an older file under the same name and second: it
    // keeps its row and copy, and this file gets its own.
    if (found && isFinished(*found) && found->onDeviceSize != file.size) found.reset();
    if (found) {
        const File& row = *found;
        // A row of a file the store refused names no copy yet.
        copy = row.afdPath.empty() ? freeCopyPath(catalogue, store_.copyPathFor(file, deviceSerial)) : fs::path(row.afdPath);
        // A row made while the store folder was set with "." or empty segments names the copy
        // this store makes now: it takes the canonical form.
        if (!isUsableAfdPath(row.afdPath) && canonicalStoreFolder(row.afdPath) == store_.copyPathFor(file, deviceSerial))
            copy = store_.copyPathFor(file, deviceSerial);
        if (!isUsableAfdPath(copy.string())) throw UnsafeStoreName("Unsafe name for the store: " + row.afdPath);
        catalogue.setCopy(*row.id, status, static_cast<std::int64_t>(file.size), copy.string());
        // The copy stays where its row says, also when that folder has gone since.
        if (copy.has_parent_path()) fs::create_directories(copy.parent_path());
    } else {
        copy = freeCopyPath(catalogue, store_.copyPathFor(file, deviceSerial));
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

void CopyPipeline::onPartialFileDownloaded(const std::string& fileBytes, const DeviceFile& file,
                                           const std::string& deviceSerial) {
    const auto row = rowOf(file, deviceSerial);
    if (!row) throw std::runtime_error("Downloaded file dbEntry not found");
    store_.announce(*row);
    if (fileBytes.empty()) return;
    if (!isUsableAfdPath(row->afdPath)) throw UnsafeStoreName("Unsafe name for the store: " + row->afdPath);
    appendTo(row->afdPath, fileBytes);
}

void CopyPipeline::onFileDownloaded(const DeviceFile& file, FileStatus status, const std::string& deviceSerial,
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

    const LocalTime done = store_.localNow();
    // Decided by this transfer's own probe: the row may have been rewritten meanwhile (a re-dial),
    // and a copy of the file being recorded must never count as finished.
    FileStatus final = status == FileStatus::Current ? FileStatus::Current : FileStatus::Downloaded;
    {
        const auto lease = store_.catalogue();
        StoreCatalogue& catalogue = *lease;
        const auto transaction = catalogue.write();
        // A meter that left meanwhile had its recording marked "disconnected" already (or does
        // so after this write, under the same lock): this copy must not undo that mark.
        if (final == FileStatus::Current && !meters_.device(deviceSerial)) final = FileStatus::Disconnected;
        catalogue.setCompleted(*row->id, final, formatDateB(done));
        catalogue.dropQueued(deviceSerial, meterPathOf(file));
        transaction->commit();
    }
    row->status = std::string(statusText(final));
    row->dateDownloaded = done;
    store_.announce(*row);

    const Json settings = store_.autoDownloadSettings();
    // Only a complete copy of a finished file lets the meter's own go.
    if (final == FileStatus::Downloaded && settings.is_object() && settings.contains("deleteAfterDownload") &&
        jsonTruth(settings["deleteAfterDownload"])) {
        if (const auto dev = meters_.device(deviceSerial)) dev->connectionHelper->deleteFile(meterPathOf(file));
    }
    logger().infoType("afd", "File downloaded:", store_.folder().string(), meterPathOf(file), deviceSerial,
                      std::to_string(bytesCopied));
}

void CopyPipeline::finishGoneRecordings(const std::string& serial) {
    const auto list = meters_.listing(serial);
    if (!list) return;
    // A recording's row that its meter's leaving marked is "downloading" again once the meter
    // is back: with its file gone it would never end either.
    std::vector<File> recording =
        store_.catalogue()->meterRows(serial, {FileStatus::Current, FileStatus::Downloading});
    for (File& row : recording) {
        const auto created = row.createdSecond();
        const bool listed = std::any_of(list->begin(), list->end(), [&](const DeviceFile& f) {
            return meterPathOf(f) == row.onDevicePath && created == f.creationDate;
        });
        if (listed) continue;
        auto claim = store_.claimCopy(AutoDownloadStore::keyOf(row));
        if (!claim) continue;
        // The meter no longer has the file (erased, deleted): the copy is all there is of it.
        const bool held = isUsableAfdPath(row.afdPath) && fs::is_regular_file(fs::symlink_status(row.afdPath));
        const FileStatus final = held ? FileStatus::Downloaded : FileStatus::Deleted;
        const LocalTime done = store_.localNow();
        {
            const auto lease = store_.catalogue();
            StoreCatalogue& catalogue = *lease;
            const auto transaction = catalogue.write();
            const FileStatus from = row.status == statusText(FileStatus::Current) ? FileStatus::Current : FileStatus::Downloading;
            const bool changed = catalogue.endRecording(*row.id, from, final,
                                                        held ? sizeOnDisk(row.afdPath) : row.onDeviceSize, formatDateB(done));
            transaction->commit();
            if (!changed) continue;
        }
        row.status = std::string(statusText(final));
        if (held) row.onDeviceSize = sizeOnDisk(row.afdPath);
        row.dateDownloaded = done;
        logger().infoType("afd", "Recorded file gone from device " + serial + ", its copy ends: " + row.onDevicePath);
        store_.announce(row);
    }
}

}  // namespace tavrix
