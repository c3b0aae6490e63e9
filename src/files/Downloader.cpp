/*
 * Copies files from meters in chunks, either a finished file found by path or the one still being
 * recorded. By path, the cached folder tree supplies the entry and _download loops over readChunk,
 * in a detached thread or in the caller's own. Transfers of one meter share a PriorityController,
 * and those of low priority also pass the AfdConfigController gate before each chunk.
 * downloadCurrent uses neither: it alternates reads with status queries until the meter moves on
 * or stops. Running threads are counted, and the destructor waits for that count to reach zero.
 */
#include "files/Downloader.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "files/AfdConfigController.h"
#include "files/DownloadStepCalculator.h"
#include "files/FolderParser.h"
#include "foundation/ErrorMessage.h"
#include "foundation/LoggerClass.h"
#include "links/Disconnected.h"
#include "protocol/connectionHelper.h"

namespace tavrix {

using namespace std::chrono_literals;

namespace {

std::string joined(const Downloader::Container& container) {
    std::string out;
    for (const auto& piece : container) out += piece;
    return out;
}

long long sizeNumber(const std::string& text) {
    // Eighteen digits at most fit a 64-bit number, so stoll cannot overflow. Signs, blanks and an
    // empty text are refused too; addresses pass through the same check.
    if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw std::runtime_error("the size is not a number");
    return std::stoll(text);
}

std::string serialOf(const connectionHelper& connection, const std::string& fallback) {
    return connection.serial().value_or(fallback);
}

}  // namespace

// A lost meter carries no text of its own.
std::string failureText(std::exception_ptr failure) {
    // Rethrown only to sort the failure by its type, so the pointer must hold an exception.
    try {
        std::rethrow_exception(failure);
    } catch (const Disconnected&) {
        return "the meter was disconnected";
    } catch (...) {
        return errorMessage(std::current_exception(), "unknown failure");
    }
}

// Without a step source, chunks have the fixed default size of DownloadStep; without a gate, the
// process-wide one is used when first needed.
Downloader::Downloader(std::shared_ptr<const DownloadStep> stepSource, AfdConfigController* gate, Sleep sleep)
    : dsc(stepSource ? std::move(stepSource) : std::make_shared<DownloadStep>()), gate_(gate), sleep_(std::move(sleep)) {
    if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

// The transfer threads are detached but use this object, so its members must outlive them.
Downloader::~Downloader() { joinTransfers(); }

AfdConfigController& Downloader::gate() { return gate_ ? *gate_ : AfdConfigController::instance(); }

int Downloader::stepFor(const std::string& serial) const { return dsc->getStepSize(serial); }

PriorityController& Downloader::controllerFor(const std::string& serial) {
    std::lock_guard lock(controllersMutex_);
    auto& slot = prioControllers[serial];
    // The controller sits behind a pointer, so the returned reference stays good after the lock is
    // released, even if later meters make the container move its slots.
    if (!slot) slot = std::make_unique<PriorityController>();
    return *slot;
}

std::pair<bool, std::optional<DeviceFile>> Downloader::_downloadPrepare(const std::string& path,
                                                                       const std::string& deviceSerial) const {
    auto tree = FolderParser::cachedTree(deviceSerial);
    // A meter whose tree was never cached is an error, unlike a path absent from the tree, which
    // comes back as a false first value.
    if (!tree) throw std::out_of_range("no folder tree of the meter " + deviceSerial);
    auto file = FolderParser::findFile(*tree, path);
    return {file.has_value(), std::move(file)};
}

bool Downloader::startDownloadByPath(const std::string& path, const std::string& deviceSerial,
                                     std::shared_ptr<connectionHelper> deviceConnection, long long offset,
                                     Callback finishedCallback, ContainerPtr container, Callback stepCallback,
                                     Priority prio, FailureCallback failedCallback) {
    // The lookup runs in the caller's thread: an unknown path returns false and a missing tree
    // throws, both before a thread exists. Later failures reach only the log and failedCallback.
    auto [found, file] = _downloadPrepare(path, deviceSerial);
    if (!found) return false;
    {
        // Counted before the thread starts, so a joinTransfers() called right afterwards cannot
        // find zero and return too early.
        std::lock_guard lock(transfersMutex_);
        ++runningTransfers_;
    }
    try {
        // The entry is copied and the connection shared, so neither depends on the caller still
        // being there.
        std::thread([this, path, file = *file, connection = std::move(deviceConnection), offset,
                     finished = std::move(finishedCallback), container = std::move(container),
                     step = std::move(stepCallback), prio, failed = std::move(failedCallback)]() mutable {
            try {
                _download(file, *connection, offset, finished, container, step, prio);
            } catch (...) {
                const std::string text = failureText(std::current_exception());
                logger().error("Error downloading " + path + ": " + text);
                try {
                    if (failed) failed(text);
                } catch (const std::exception& e) {
                    logger().error("Error downloading " + path + ": " + e.what());
                }
            }
            // Signalled under the lock: once the count is 0 a waiting joinTransfers() may return
            // and the downloader be destroyed.
            std::lock_guard lock(transfersMutex_);
            --runningTransfers_;
            transfersDone_.notify_all();
        }).detach();
    } catch (...) {
        // No thread took over the count, so it is given back here; otherwise joinTransfers() would
        // wait forever.
        std::lock_guard lock(transfersMutex_);
        --runningTransfers_;
        throw;
    }
    return true;
}

void Downloader::downloadByPath(const std::string& path, const std::string& deviceSerial,
                                connectionHelper& deviceConnection, long long offset, Callback finishedCallback,
                                ContainerPtr container, Callback stepCallback, Priority prio) {
    // Runs entirely in the caller's thread, which receives the failures as exceptions and must
    // keep the connection alive until the return.
    auto [found, file] = _downloadPrepare(path, deviceSerial);
    if (!found) throw std::runtime_error("File " + path + " not found on device " + deviceSerial);
    _download(*file, deviceConnection, offset, std::move(finishedCallback), std::move(container),
              std::move(stepCallback), prio);
}

void Downloader::joinTransfers() {
    std::unique_lock lock(transfersMutex_);
    transfersDone_.wait(lock, [&] { return runningTransfers_ == 0; });
}

std::string Downloader::readChunk(connectionHelper& connection, long long address, long long position,
                                  long long length, bool dropOddPad) {
    // Returns between 1 and `length` bytes. A shorter reply is no error: callers advance by the
    // size they got and ask again from there.
    auto command = connection.construct_load_file_command(address, length, position);
    if (!command) throw std::runtime_error("the read command could not be built");
    auto bytes = connection._download_part(*command);
    // A piece cut short because the meter hung up is a lost meter, not a bad read: the copy
    // is kept and resumed when it dials in again.
    if ((!bytes || bytes->empty()) && connection.connectionInterface() &&
        connection.connectionInterface()->peerGone())
        throw Disconnected();
    if (!bytes) throw std::runtime_error("reading " + std::to_string(length) + " bytes at " +
                                         std::to_string(position) + " failed");
    std::string data = std::move(*bytes);
    // The pad goes before the cut to `length`. For 4 bytes at position 5 a reply of 5 bytes loses
    // its first and keeps 4; cutting first would lose the last real byte.
    if (dropOddPad && position % 2 == 1 && !data.empty()) data.erase(0, 1);
    // Never more than was asked: anything beyond is not part of the file.
    if (static_cast<long long>(data.size()) > length) data.resize(static_cast<std::size_t>(length));
    // An empty piece would leave the caller's position where it was and its loop would ask for the
    // same bytes without end. A reply of nothing but the pad byte ends here too.
    if (data.empty())
        throw std::runtime_error("the meter sent no data at " + std::to_string(position));
    return data;
}

void Downloader::_download(const DeviceFile& file, connectionHelper& deviceConnection, long long offset,
                           Callback finishedCallback, ContainerPtr container, Callback stepCallback,
                           Priority priority) {
    const std::string serial = serialOf(deviceConnection, "");
    PriorityController& controller = controllerFor(serial);
    // Starting at `offset` resumes an earlier copy, and only the bytes from there on are
    // delivered. An offset at or past the size reads nothing but still calls finishedCallback.
    long long downloaded = offset;
    // From here on each way out, normal or by exception, must pass through finish_task with this
    // same event.
    auto event = controller.add_task(priority);
    try {
        while (file.size > downloaded) {
            // Asked before each chunk, so switching the download off pauses a running transfer at
            // the next chunk boundary.
            if (priority == Priority::LOW) gate().wait_if_disabled(serial);
            if (event) event->wait();
            logger().info("Downloading file part: " + file.name + " " + std::to_string(downloaded) + "/" +
                          std::to_string(file.size));
            // The step is asked anew each time, since it may change while the transfer runs. With
            // a fixed step of 32768, a file of 100000 bytes takes three full chunks and one of
            // 1696.
            const long long length = std::min<long long>(file.size - downloaded, stepFor(serial));
            std::string data = readChunk(deviceConnection, file._address, downloaded, length, true);
            sleep_(100ms);
            // The callback and the count come before the push below, which moves the data away.
            if (stepCallback) stepCallback(data);
            downloaded += static_cast<long long>(data.size());
            if (container) container->push_back(std::move(data));
        }
        // Still inside the try, so a callback that throws also ends the task. Without a container
        // it gets an empty text, the data having gone to stepCallback alone.
        if (finishedCallback) finishedCallback(container ? joined(*container) : std::string());
    } catch (...) {
        controller.finish_task(priority, event);
        throw;
    }
    controller.finish_task(priority, event);
}

// Follows a file while the meter writes it and returns the number of bytes handed on. Each round
// reads up to the last reported size, then asks for the status again; the file ends when the meter
// names another one, or when it has stopped and the directory entry's size is reached.
long long Downloader::downloadCurrent(connectionHelper& connection, bool wav, Callback stepCallback,
                                      std::function<bool()> stillWanted) {
    const std::string serial = serialOf(connection, "");
    auto first = connection.read_current_file_data(wav);
    if (!first) throw std::runtime_error("No file is being recorded");
    const std::string name = first->name;
    // Kept as text for comparison with later statuses; the number made from it serves the reads.
    const std::string file_address = first->address;
    const std::string folder_offset = first->folderOffset;
    const long long address = sizeNumber(file_address);
    long long statusSize = sizeNumber(first->size);
    // Only the count is kept: each chunk goes on as it arrives.
    long long handedOn = 0;

    // handedOn is both the count and the next read position, so a short reply is simply continued
    // by the next call.
    auto take = [&](long long length) {
        // A read from an odd position carries the meter's pad byte first, as by path.
        std::string data = readChunk(connection, address, handedOn, length, true);
        if (stepCallback) stepCallback(data);
        handedOn += static_cast<long long>(data.size());
    };
    auto entrySize = [&] {
        auto size = connection.read_fat_size(folder_offset);
        if (!size) throw std::runtime_error("the directory entry of " + name + " could not be read");
        return *size;
    };
    auto finish = [&](long long finalSize) {
        // Bytes already handed on cannot be taken back: a file that ends short of them was not
        // followed whole.
        if (handedOn > finalSize)
            throw std::runtime_error("the recorded file " + name + " ended at " + std::to_string(finalSize) +
                                     " bytes, before the " + std::to_string(handedOn) + " already read");
        return handedOn;
    };
    // Throws instead of returning a count, so that an abandoned follow cannot pass for a complete
    // file.
    auto wanted = [&] {
        if (stillWanted && !stillWanted()) throw std::runtime_error("the follow of " + name + " is no longer wanted");
    };

    long long numBytesToDownload = std::min<long long>(statusSize, stepFor(serial));
    for (;;) {
        wanted();
        // Reads stop at the size the meter last reported: bytes past it are not written yet.
        if (numBytesToDownload > 0) take(numBytesToDownload);
        auto status = connection.read_current_file_data(wav);
        // Either difference is enough: the same name at another address is another recording.
        const bool movedOn = status && (status->name != name || status->address != file_address);
        // A meter that no longer records names no file: with its measurement stopped, the
        // file is complete as well.
        const bool stoppedRecording = !status && connection.get_status() == std::optional<std::string>("0");
        // No file named while the meter does not report state "0" leaves the end unknown, so the
        // follow fails instead of taking the file as complete.
        if (!status && !stoppedRecording) throw std::runtime_error("the size is not a number");
        if (movedOn || stoppedRecording) {
            // This file is complete at its directory entry's size.
            const long long finalSize = entrySize();
            // Fetches the tail written since the last reported size: with 40000 handed on and an
            // entry of 41000, one read asks for the remaining 1000.
            while (handedOn < finalSize) {
                wanted();
                take(std::min<long long>(finalSize - handedOn, stepFor(serial)));
            }
            return finish(finalSize);
        }
        statusSize = sizeNumber(status->size);
        // With 50000 reported and 32768 handed on, the next read asks for 17232 at most. When
        // nothing new was reported this is zero or less, and the next round skips its read.
        numBytesToDownload = std::min<long long>(statusSize - handedOn, stepFor(serial));
        const long long finalSize = entrySize();
        // Catching up with the entry is not the end by itself, as the recording may go on; only
        // state "0" closes the file here.
        if (handedOn >= finalSize) {
            auto state = connection.get_status();
            if (state && *state == "0") return finish(finalSize);
        }
        // Far behind, the bytes up to the reported size are written already: they are read at
        // the pace of a download by path. Within one step of the end it waits for the meter.
        sleep_(statusSize - handedOn > stepFor(serial) ? 100ms : 1s);
    }
}

}  // namespace tavrix
