#pragma once
// One meter file into the local store: the store's refusal, the room the copy needs, its row,
// the transfer chunk by chunk into the copy, the completion (the copy on the disk, its row,
// the announcement) and, when the settings ask, the meter's own file deleted after a complete
// copy.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "autoFileDownload/CopiesBeingWritten.h"
#include "autoFileDownload/File.h"
#include "files/DeviceFile.h"
#include "files/PriorityController.h"

namespace tavrix {

class AutoDownloadStore;
class Downloader;
class MeterRegistry;

class CopyPipeline {
public:
    CopyPipeline(AutoDownloadStore& store, Downloader& downloader, MeterRegistry& meters)
        : store_(store), downloader_(downloader), meters_(meters) {}

    // The meter path and creation date text by which a file's row is found.
    static std::string meterPathOf(const DeviceFile& file);
    static std::string createdText(const DeviceFile& file);

    // Records a file the store refused as "failed" with the reason in the log, once while
    // nothing about it changes.
    void recordRefused(const DeviceFile& file, const std::string& serial, const std::string& why);
    // A copy that failed: its row becomes "failed" and its partial copy goes, unless another
    // writer holds the copy.
    void markFailed(const DeviceFile& file, const std::string& serial);

    // Copies one file into the store in the calling thread; every failure reaches the caller.
    void downloadFile(const std::string& serial, const DeviceFile& file, Priority prio = Priority::MEDIUM);
    // The same under a claim the caller already holds on the file's copy.
    void downloadFile(const std::string& serial, const DeviceFile& file, CopiesBeingWritten::Claim claim,
                      Priority prio = Priority::MEDIUM);

    // Where a copy starts and the state the meter gave for its file ("current" while it is
    // being recorded); the copy's completion goes by that state.
    struct Resume {
        long long offset;
        FileStatus status;
    };
    // Makes room, probes for the file being recorded, finds or makes the row.
    Resume beforeDownload(const DeviceFile& file, const std::string& serial);
    void onPartialFileDownloaded(const std::string& fileBytes, const DeviceFile& file, const std::string& serial);
    // Completes the copy of `file`, the entry its transfer read, with the state `status` that
    // beforeDownload found; `bytesCopied` is what this transfer wrote. The copy must hold the
    // file whole; the row takes the final state, the file's queued request goes, and the
    // meter's own file is deleted when the settings ask it of a finished file.
    void onFileDownloaded(const DeviceFile& file, FileStatus status, const std::string& serial,
                          std::int64_t bytesCopied);

    // The meter's unfinished rows ("current", or "downloading" as a returning meter's rows are)
    // whose file its latest listing no longer holds end: "downloaded" with what their copy
    // holds, or "deleted" without one. Nothing could complete them any more.
    void finishGoneRecordings(const std::string& serial);

private:
    std::optional<File> rowOf(const DeviceFile& file, const std::string& serial);
    DeviceFile transferRecord(const DeviceFile& listed, const std::string& serial) const;

    AutoDownloadStore& store_;
    Downloader& downloader_;
    MeterRegistry& meters_;
};

}  // namespace tavrix
