/*
 * Answers a request for one file, either the recording in progress or a file named by its path,
 * with the file's bytes. For a path, execute asks the meter for its entry, then prefers a matching
 * store copy, and only then lets byPath start a transfer from the meter. Mistakes found before
 * setResponseFile become ordinary request errors; after it the answer has begun and has to be
 * ended with setReady or setFailed. Transfers can go on after execute has returned, so their
 * callbacks own what they use.
 */
#include "requestActions/downloadFileAction.h"

#include <thread>

#include "UserInterface/requests/Request.h"
#include "files/FolderParser.h"
#include "foundation/LoggerClass.h"
#include "links/Disconnected.h"
#include "requestActions/MeterFiles.h"
#include "sessions/Device.h"

namespace tavrix {

namespace {

const char* const badOffset = "The \"offset\" parameter is not valid";

// A whole number from 0 to `size`; none for anything else.
std::optional<long long> validOffset(const Json& offset, long long size) {
    long long value = 0;
    if (offset.is_number_unsigned()) {
        // Compared as unsigned before the cast, since a value above the range of long long would
        // not survive it.
        if (offset.get<unsigned long long>() > static_cast<unsigned long long>(size)) return std::nullopt;
        value = static_cast<long long>(offset.get<unsigned long long>());
    } else if (offset.is_number_integer()) {
        value = offset.get<long long>();
    } else {
        return std::nullopt;
    }
    // An offset equal to the size is allowed and leaves nothing to send: for a size of 100, 100
    // passes and 101 does not.
    if (value < 0 || value > size) return std::nullopt;
    return value;
}

}  // namespace

downloadFileAction::downloadFileAction(FileServices afd, LiveSources sources)
    : LiveAction("downloadFileAction", "downloadCurrentFile", EtokenRequireLevel::requireOnAccessPoint, nullptr,
                 sources),
      afd_(meterFiles::servicesOr(std::move(afd))) {
    deprecatedNames = {"downloadFile"};
}

void downloadFileAction::execute(Request& request, const ActionExtras&) {
    logger().warning("handling download file");
    // Checked before anything is asked of the meter or the store.
    if (meterFiles::refusedInChannel(request)) return;
    try {
        const Json device = param(request, "device");
        const Json mode = param(request, "mode");
        const Json value = param(request, "value");
        const Json offset = param(request, "offset", 0);
        const bool force = isSet(param(request, "force", false));
        if (mode == "byPath") request.warnings.push_back("Downloading files byPath will be removed use downloadFiles instead");
        if (!isSet(device)) {
            request.errors.push_back("The \"device\" parameter is missing");
            return;
        }
        if (mode != "byPath" && mode != "current") {
            request.errors.push_back("The \"mode\" parameter must be \"byPath\" or \"current\"");
            return;
        }
        const std::string deviceText = meterFiles::deviceText(device);
        std::shared_ptr<Device> meter;
        // The first meter that matches is used; later matches are not looked at.
        for (const auto& m : kxDevices())
            if (m->matches(device)) {
                meter = m;
                break;
            }
        // A recording comes only from the connected meter, so this mode returns before the store
        // is asked. The offset, "force" and "afdPath" have no effect on it.
        if (mode == "current") {
            if (!meter) {
                request.errors.push_back("Device not found");
                return;
            }
            current(request, *meter, value);
            return;
        }
        // A value that is not a text becomes an empty path; the store test below checks the type
        // again, so such a value is not served from the store.
        const std::string path = value.is_string() ? value.get<std::string>() : "";
        // The meter's entry decides whether a store copy is of its file: a name the meter
        // reuses after an erase must not bring back the old copy.
        std::optional<DeviceFile> listed;
        std::exception_ptr listingFailed;
        if (meter) {
            try {
                listed = listedFile(*meter, path);
            } catch (...) {
                // Kept rather than thrown, because a store copy may still answer the request. It
                // is thrown again below only when no copy was served.
                listingFailed = std::current_exception();
            }
        }
        StoreLookupInterface::Entry entry = entryOf(listed);
        // A copy named by its store path is served whatever the meter holds now: an older copy of
        // a name the meter reused is reached only so.
        const Json copy = param(request, "afdPath", nullptr);
        if (!copy.is_null()) {
            // The entry of the named copy replaces the one from the meter. A name that is not a
            // text finds no copy and ends in the error below.
            entry = copy.is_string() ? afd_.store->copyEntry(deviceText, path, copy.get<std::string>()) : std::nullopt;
            if (!entry) {
                request.errors.push_back("No copy of " + path + " at " + (copy.is_string() ? copy.get<std::string>() : toJsonText(copy)) +
                                         " in the store");
                return;
            }
        }
        // "force" skips the store in favour of the meter, except when the request names a copy by
        // "afdPath": then the copy is served even with "force" set.
        if ((!force || !copy.is_null()) && value.is_string() && afd_.store->isFileDownloaded(deviceText, path, entry)) {
            const long long size = afd_.store->downloadedFileSize(deviceText, path, entry);
            // The offset counts from the start of the copy, and the announced length is what
            // remains: a copy of 1000 bytes read from 400 is announced as 600.
            const auto start = validOffset(offset, size);
            if (!start) {
                request.errors.push_back(badOffset);
                return;
            }
            // A complete copy does not change while it is read.
            request.setResponseFile(meterFiles::lastPart(path), static_cast<std::uint64_t>(size - *start));
            // Read from disk in pieces as the client takes them.
            auto shared = request.shared_from_this();
            // The transfer runs on another thread and may outlast this action, so the lambda holds
            // the store, the texts and the entry itself instead of reaching them through this
            // object.
            meterFiles::runFileAnswer(shared, "sending the store copy of " + path,
                                      [store = afd_.store, deviceText, path, from = *start, entry,
                                       sink = meterFiles::toAnswer(shared)] {
                                          store->readDownloadedFile(
                                              deviceText, path, from, [&](std::string piece) { sink(piece); }, entry);
                                      });
            return;
        }
        // Asked only now, so that copies of a meter that is not connected can still be served from
        // the store.
        if (!meter) {
            request.errors.push_back("Device not found");
            return;
        }
        if (listingFailed) {
            logger().error("Error download by path " + failureText(listingFailed));
            std::rethrow_exception(listingFailed);
        }
        // The meter was listed without a failure and does not hold the file, which is an ordinary
        // error and not an exception.
        if (!listed) {
            logger().error("Error download by path dwonload not started");
            request.errors.push_back("File " + path + " is neither on device " + meter->serial() + " nor in the store");
            return;
        }
        byPath(request, *meter, path, *listed, offset);
    } catch (...) {
        logger().error("download file error " + failureText(std::current_exception()));
        throw;
    }
}

std::optional<DeviceFile> downloadFileAction::listedFile(Device& meter, const std::string& path) {
    auto connection = meter.connection();
    // The folder is parsed before the downloader is asked for the path. A failure of either step
    // leaves through an exception, which execute keeps until it knows whether the store can
    // answer.
    FolderParser(meterFiles::workingFolderAddress(*connection), *connection).parseFolder();
    return afd_.downloader->_downloadPrepare(path, meter.serial()).second;
}

void downloadFileAction::byPath(Request& request, Device& meter, const std::string& path, const DeviceFile& listed,
                                const Json& offset) {
    auto shared = request.shared_from_this();
    auto connection = meter.connection();
    const auto start = validOffset(offset, listed.size);
    // Refused while the answer has not begun, so the client gets a normal error and not a broken
    // file.
    if (!start) {
        request.errors.push_back(badOffset);
        return;
    }
    // A file answer before the transfer starts: the transfer may end (and mark it ready) at once.
    // The transfer reads the listed entry's size, a recording's too.
    request.setResponseFile(meterFiles::lastPart(path), static_cast<std::uint64_t>(listed.size - *start));
    bool started = false;
    try {
        // A true result means only that the transfer was started. Its end arrives through the
        // callbacks: the first marks the answer ready, the last marks it failed, and toAnswer
        // passes on the bytes between. Each holds the request by shared_ptr, so it lives until
        // they are released.
        started = afd_.downloader->startDownloadByPath(
            path, meter.serial(), connection, *start, [shared](const std::string&) { shared->setReady(); }, nullptr,
            meterFiles::toAnswer(shared), Priority::HIGH,
            [shared](const std::string& error) { shared->setFailed(error); });
    } catch (...) {
        // The answer has begun: it must end.
        request.setFailed(failureText(std::current_exception()));
        throw;
    }
    if (!started) {
        // The tree was replaced between the look-up and the start and lost the file.
        logger().error("Error download by path dwonload not started");
        // The answer has already begun, so the miss is reported by failing it and not through the
        // request's errors.
        request.setFailed("File " + path + " not found on device " + meter.serial());
    }
}

void downloadFileAction::current(Request& request, Device& meter, const Json& value) {
    if (value != "KXL" && value != "WAV") {
        request.errors.push_back("in mode current value must be \"KXL\" or \"WAV\"");
        return;
    }
    const bool wav = value == "WAV";
    auto shared = request.shared_from_this();
    auto connection = meter.connection();
    auto recorded = connection->read_current_file_data(wav);
    // Without a name there is nothing to announce, so this is settled before the answer begins.
    if (!recorded || recorded->name.empty()) {
        request.errors.push_back("No file is being recorded");
        return;
    }
    // No length is given, unlike for a file by path, because the recording may still grow while it
    // is sent.
    request.setResponseFile(recorded->name);
    meterFiles::runFileAnswer(shared, "downloading the recorded file",
                              [downloader = afd_.downloader, connection, wav, sink = meterFiles::toAnswer(shared),
                               reader = std::weak_ptr<Request>(shared)] {
                                  // A follow whose client has gone ends even while the file does not grow.
                                  downloader->downloadCurrent(*connection, wav, sink, [reader] {
                                      // The weak reference adds no ownership: the sink and the
                                      // thread already hold the request. A request that is gone or
                                      // abandoned gives false, which ends the follow.
                                      auto r = reader.lock();
                                      return r && !r->fileAbandoned();
                                  });
                              });
}

}  // namespace tavrix
