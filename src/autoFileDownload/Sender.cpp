/*
 * Turns a file record into a status message, hands it to the channel and logs it. The time of each
 * push is kept per afdPath and used to thin the "downloading" messages; progress events arrive as
 * JSON and take the same path.
 */
#include "autoFileDownload/Sender.h"

#include <filesystem>
#include <stdexcept>

#include "autoFileDownload/StorePath.h"
#include "foundation/LoggerClass.h"

namespace fs = std::filesystem;

namespace tavrix {

namespace {

// Bytes already in the copy; 0 when there is none (or its stored path may not be used).
std::int64_t copySize(const std::string& afdPath) {
    // The path is checked before the file system is touched.
    if (!isUsableAfdPath(afdPath)) return 0;
    const fs::path copy(afdPath);
    if (!fs::exists(fs::status(copy))) return 0;
    return static_cast<std::int64_t>(fs::file_size(copy));
}

}  // namespace

Sender::Sender(SendToChannel ws, Clock clock)
    : ws_(std::move(ws)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void Sender::send_status(const Json&, const File& file) {
    const bool downloading = file.status == FileStatus::Downloading;
    if (downloading) {
        // The lock covers only the look-up, so reading the copy's size and sending run without it.
        std::lock_guard lock(mutex_);
        const auto it = lastSendTimeMap_.find(file.afdPath);
        // With a last push at 10 s, one at 13.9 s is dropped and one at 14 s goes out.
        if (it != lastSendTimeMap_.end() && clock_() - it->second < minDelay) return;
    }

    Json response = Json::object();
    response["serial"] = file.device_serial;
    response["path"] = file.onDevicePath;
    response["size"] = file.onDeviceSize;
    response["dateCreated"] = file.date_created;
    response["afdPath"] = file.afdPath;
    response["status"] = file.status;
    if (downloading || file.status == FileStatus::Current || file.status == FileStatus::Disconnected)
        response["downloadedSize"] = copySize(file.afdPath);
    if (file.status == FileStatus::Downloaded) {
        // Thrown before the push, so nothing is sent and no time is recorded.
        if (!file.dateDownloaded) throw std::invalid_argument("A downloaded copy without its completion time");
        response["dateDownloaded"] = formatDateA(*file.dateDownloaded);
    }
    const Json message{{"Request", "downloadFileStatus"}, {"Response", std::move(response)}};
    ws_(toJsonText(message), "UI");
    logger().info(message);

    std::lock_guard lock(mutex_);
    // Recorded for every status, so a "downloading" record within 4 s after a "current" one for
    // the same path is held back too.
    lastSendTimeMap_[file.afdPath] = clock_();
}

void Sender::onProgressEvent(const Json& args) {
    send_status(args.contains("downloadProcess") ? args.at("downloadProcess") : Json(nullptr),
                File::fromJson(args.at("file")));
}

}  // namespace tavrix
