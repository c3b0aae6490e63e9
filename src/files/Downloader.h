#pragma once
// Copies files from meters chunk by chunk. Every download of a meter file runs through the
// service's one Downloader, so all transfers from one meter share that meter's scheduler.
#include <chrono>
#include <exception>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files/DeviceFile.h"
#include "files/PriorityController.h"

namespace tavrix {

class AfdConfigController;
class DownloadStep;
class connectionHelper;

// A transfer's failure in words, for answers and log lines.
std::string failureText(std::exception_ptr failure);

class Downloader {
public:
    using Callback = std::function<void(const std::string& bytes)>;
    using Container = std::vector<std::string>;
    using ContainerPtr = std::shared_ptr<Container>;
    // Told the failure's text when a started transfer ends without its file.
    using FailureCallback = std::function<void(const std::string& error)>;
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    // `dsc` none: a fixed step of 32768 bytes. `gate` none: the process's pause gate, taken
    // when a LOW transfer first needs it. `sleep` none: real pauses.
    explicit Downloader(std::shared_ptr<const DownloadStep> dsc = nullptr, AfdConfigController* gate = nullptr,
                        Sleep sleep = {});
    virtual ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // Each chunk goes to `stepCallback` as it comes. With a `container` the chunks are also kept
    // there and `finishedCallback` is told them all; without one nothing is kept and it is told
    // no bytes.
    //
    // Resolves `path` in the meter's cached tree; when it names a file, starts the transfer
    // in a thread that joinTransfers waits for and answers true. False when the folder holds
    // no such file. A folder step that is not in the tree, or no cached tree, fails.
    bool startDownloadByPath(const std::string& path, const std::string& deviceSerial,
                             std::shared_ptr<connectionHelper> deviceConnection, long long offset = 0,
                             Callback finishedCallback = {}, ContainerPtr container = {}, Callback stepCallback = {},
                             Priority prio = Priority::HIGH, FailureCallback failedCallback = {});
    // The same transfer in the caller's thread; "File <path> not found on device <serial>"
    // when the folder holds no such file.
    void downloadByPath(const std::string& path, const std::string& deviceSerial, connectionHelper& deviceConnection,
                        long long offset = 0, Callback finishedCallback = {}, ContainerPtr container = {},
                        Callback stepCallback = {}, Priority prio = Priority::HIGH);
    // Follows the file the meter is recording ("#D,W;" when `wav`, else "#D,L;") until the
    // measurement has stopped and the file is read whole; each chunk goes to `stepCallback` as
    // it arrives and is not kept. Far behind the recording it reads at the pace of a download by
    // path, within one step of its end a step a second. Takes no turn in the scheduler. Returns
    // the bytes handed on.
    // Ends failed as soon as `stillWanted` (when given) answers false.
    long long downloadCurrent(connectionHelper& deviceConnection, bool wav = false, Callback stepCallback = {},
                              std::function<bool()> stillWanted = {});

    // Waits until every transfer started by startDownloadByPath has ended.
    virtual void joinTransfers();
    // The meter's scheduler, made on first use.
    PriorityController& controllerFor(const std::string& serial);

    std::pair<bool, std::optional<DeviceFile>> _downloadPrepare(const std::string& path,
                                                               const std::string& deviceSerial) const;
    void _download(const DeviceFile& file, connectionHelper& deviceConnection, long long offset = 0,
                   Callback finishedCallback = {}, ContainerPtr container = {}, Callback stepCallback = {},
                   Priority priority = Priority::LOW);

protected:
    std::shared_ptr<const DownloadStep> dsc;

private:
    AfdConfigController& gate();
    int stepFor(const std::string& serial) const;
    // One bulk read of at most `length` bytes at `position`: the bytes of the file, without the
    // pad byte that a meter puts in front of data read from an odd position.
    std::string readChunk(connectionHelper& connection, long long address, long long position, long long length,
                          bool dropOddPad);

    AfdConfigController* gate_;
    Sleep sleep_;
    std::mutex controllersMutex_;
    std::map<std::string, std::unique_ptr<PriorityController>> prioControllers;
    std::mutex transfersMutex_;
    std::condition_variable transfersDone_;
    int runningTransfers_ = 0;
};

}  // namespace tavrix
