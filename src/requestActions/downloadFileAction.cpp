#include "requestActions/downloadFileAction.h"

#include <thread>

#include "UserInterface/Request.h"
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
        if (offset.get<unsigned long long>() > static_cast<unsigned long long>(size)) return std::nullopt;
        value = static_cast<long long>(offset.get<unsigned long long>());
    } else if (offset.is_number_integer()) {
        value = offset.get<long long>();
    } else {
        return std::nullopt;
    }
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
        if (!force && mode == "byPath" && value.is_string() &&
            afd_.store->isFileDownloaded(deviceText, value.get<std::string>())) {
            const std::string path = value.get<std::string>();
            const auto start = validOffset(offset, afd_.store->downloadedFileSize(deviceText, path));
            if (!start) {
                request.errors.push_back(badOffset);
                return;
            }
            request.setResponseFile(meterFiles::lastPart(path));
            // Read from disk in pieces as the client takes them.
            auto shared = request.shared_from_this();
            meterFiles::runFileAnswer(shared, "sending the store copy of " + path,
                                      [store = afd_.store, deviceText, path, from = *start, sink = meterFiles::toAnswer(shared)] {
                                          store->readDownloadedFile(deviceText, path, from,
                                                                    [&](std::string piece) { sink(piece); });
                                      });
            return;
        }
        for (const auto& meter : kxDevices()) {
            if (!meter->matches(device)) continue;
            if (mode == "byPath") byPath(request, *meter, value.is_string() ? value.get<std::string>() : "", offset);
            else current(request, *meter, value);
            return;
        }
        request.errors.push_back("Device not found");
    } catch (...) {
        logger().error("download file error " + failureText(std::current_exception()));
        throw;
    }
}

void downloadFileAction::byPath(Request& request, Device& meter, const std::string& path, const Json& offset) {
    auto shared = request.shared_from_this();
    auto connection = meter.connection();
    std::optional<DeviceFile> file;
    try {
        FolderParser(meterFiles::workingFolderAddress(*connection), *connection).parseFolder();
        auto [found, record] = afd_.downloader->_downloadPrepare(path, meter.serial());
        if (!found) throw std::runtime_error("dwonload not started");
        file = std::move(record);
    } catch (...) {
        logger().error("Error download by path " + failureText(std::current_exception()));
        throw;
    }
    const auto start = validOffset(offset, file->size);
    if (!start) {
        request.errors.push_back(badOffset);
        return;
    }
    // A file answer before the transfer starts: the transfer may end (and mark it ready) at once.
    request.setResponseFile(meterFiles::lastPart(path));
    bool started = false;
    try {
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
    if (!recorded || recorded->name.empty()) {
        request.errors.push_back("No file is being recorded");
        return;
    }
    request.setResponseFile(recorded->name);
    meterFiles::runFileAnswer(shared, "downloading the recorded file",
                              [downloader = afd_.downloader, connection, wav, sink = meterFiles::toAnswer(shared),
                               reader = std::weak_ptr<Request>(shared)] {
                                  // A follow whose client has gone ends even while the file does not grow.
                                  downloader->downloadCurrent(*connection, wav, sink, [reader] {
                                      auto r = reader.lock();
                                      return r && !r->fileAbandoned();
                                  });
                              });
}

}  // namespace tavrix
