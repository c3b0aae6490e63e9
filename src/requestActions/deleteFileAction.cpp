#include "requestActions/deleteFileAction.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "UserInterface/requests/Request.h"
#include "autoFileDownload/AutoDownloadStore.h"
#include "autoFileDownload/LocalStore.h"
#include "files/DeviceFile.h"
#include "files/Downloader.h"
#include "files/FolderParser.h"
#include "foundation/LogText.h"
#include "foundation/LoggerClass.h"
#include "protocol/connectionHelper.h"
#include "requestActions/MeterCommands.h"
#include "requestActions/MeterFiles.h"
#include "sessions/Device.h"

namespace tavrix {

deleteFileAction::deleteFileAction(StepCalculator dsc, std::shared_ptr<AutoDownloadStore> afd, LiveSources sources,
                                   std::chrono::milliseconds deadline)
    : LiveAction("deleteFileAction", "deleteFiles", EtokenRequireLevel::requireOnAccessPoint, std::move(dsc), sources),
      afd_(std::move(afd)),
      deadline_(deadline) {
    deprecatedNames = {"deleteFile"};
}

namespace {

// Whether `path` names a file the meter is recording; when the meter's answers did not tell
// which, every file counts as one: a recording deleted is lost.
bool isRecorded(const std::optional<std::vector<std::string>>& recording, const std::string& path) {
    if (!recording) return true;
    const std::string normal = DeviceFile::normalPath(path);
    return std::find(recording->begin(), recording->end(), normal) != recording->end();
}

// Whether the meter's own listing, read now, holds a file at `path`. A path outside its
// folders, or one that is no path, is none of its files.
bool onMeter(const FolderTree& listing, const std::string& path) {
    try {
        return FolderParser::findFile(listing, path).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::shared_ptr<AutoDownloadStore> deleteFileAction::engine() const {
    if (afd_) return afd_;
    // The engine is installed as the service's store once it runs.
    return serviceStore().store;
}

MeterReply deleteFileAction::deleteOn(Device& meter, const Json& paths, AutoDownloadStore* afd) {
    MeterReply reply;
    bool allDeleted = true;
    // Asked once, before the first deletion; none until then.
    std::optional<std::optional<std::vector<std::string>>> recording;
    // The meter's own listing, read once before the first deletion: a path is deleted
    // only when this meter holds it, whatever any earlier listing said.
    parseResultType listing;
    for (const Json& path : paths) {
        // A path that is not a text names no file: the meter is not asked.
        std::optional<bool> deleted;
        if (path.is_string()) {
            if (!listing) {
                auto& connection = *meter.connection();
                listing = FolderParser(meterFiles::workingFolderAddress(connection), connection).parseFolder();
            }
            if (!recording) recording = meter.connection()->recordingPaths();
            if (!onMeter(*listing, path.get<std::string>())) {
                logger().warning("deleteFiles: " + bytesRepr(path.get<std::string>()) + " is not on the meter " +
                                 bytesRepr(meter.serial()) + "; nothing was sent to it");
            } else if (isRecorded(*recording, path.get<std::string>())) {
                logger().warning("deleteFiles: " + bytesRepr(path.get<std::string>()) +
                                 " may be the file being recorded and stays on the meter");
            } else {
                deleted = meter.connection()->deleteFile(path.get<std::string>());
            }
        }
        if (!deleted || !*deleted) {
            reply.errors.push_back("error deleting file " + valueText(path) + ", is measurement stopped?");
            allDeleted = false;
            break;
        }
        if (afd) {
            try {
                afd->fileDeletedFromDevice(meter.serial(), path.get<std::string>());
            } catch (...) {
                logger().error(failureText(std::current_exception()));
            }
        }
    }
    if (allDeleted) reply.merged.push_back(Json{{"Response", {{"message", "Files deleted successfully"}}}});
    return reply;
}

void deleteFileAction::execute(Request& request, const ActionExtras&) {
    logger().warning("handling delete file");
    try {
        const Json device = param(request, "device");
        Json paths = param(request, "path");
        if (paths.is_null()) paths = param(request, "paths");
        if (!isSet(device)) {
            request.errors.push_back("The \"device\" parameter is missing");
            return;
        }
        if (!isSet(paths)) {
            request.errors.push_back("The \"path\" parameter is missing");
            return;
        }
        if (paths.is_string()) paths = Json::array({paths});

        // A number names every meter whose serial reads as it ("0123" and "123").
        std::vector<MeterCommands::Command> commands;
        const auto afd = engine();
        for (const auto& meter : kxDevices()) {
            if (!meter->matches(device)) continue;
            noteUse(meter->serial());
            if (!paths.is_array()) throw std::invalid_argument("the paths to delete must be a text or a list");
            commands.push_back({meter, paths.dump(), [meter, paths, afd] {
                                    try {
                                        return deleteOn(*meter, paths, afd.get());
                                    } catch (...) {
                                        logger().error("Error delete files " + failureText(std::current_exception()));
                                        throw;
                                    }
                                }});
        }
        // Nothing was sent to any meter: say so rather than answer "ok".
        const bool found = !commands.empty();
        MeterCommands::of(name).run(request, std::move(commands), deadline_);
        if (!found) request.errors.push_back("Device not found");
    } catch (...) {
        logger().error("delete file error " + failureText(std::current_exception()));
        throw;
    }
}

}  // namespace tavrix
