#include "requestActions/downloadFileAfdAction.h"

#include <set>
#include <stdexcept>

#include "UserInterface/requests/Request.h"
#include "autoFileDownload/StoreCatalogue.h"
#include "autoFileDownload/autoDownloader.h"
#include "files/FolderParser.h"
#include "foundation/LoggerClass.h"
#include "requestActions/MeterFiles.h"
#include "requestActions/StoreEngine.h"
#include "sessions/Device.h"

namespace tavrix {

downloadFileAfdAction::downloadFileAfdAction(std::shared_ptr<LocalStore> afd, LiveSources sources)
    : LiveAction("downloadFileAfdAction", "syncToTavrix", EtokenRequireLevel::requireOnWifi, nullptr, sources),
      afdReference(std::move(afd)) {
    deprecatedNames = {"downloadToServer"};
}

void downloadFileAfdAction::execute(Request& request, const ActionExtras&) {
    logger().warning("handling download to tavrix");
    try {
        const Json device = param(request, "device");
        Json value = param(request, "value", Json::array());
        const bool force = isSet(param(request, "force", false));
        if (!isSet(device)) {
            request.errors.push_back("The \"device\" parameter is missing");
            return;
        }
        if (value.is_string()) value = Json::array({value});
        if (!value.is_array() || value.empty()) {
            request.errors.push_back("The \"value\" parameter must be a non-empty list of file paths");
            return;
        }
        // Only texts can name a file; other plain values are let through and match nothing.
        std::set<std::string> requested;
        for (const Json& entry : value) {
            if (entry.is_structured()) throw std::invalid_argument("a file path must be a text");
            if (entry.is_string()) requested.insert(entry.get<std::string>());
        }
        const auto engine = storeFiles::engineOr(afdReference);

        if (!force) {
            const std::string deviceText = meterFiles::deviceText(device);
            for (const Json& entry : value) {
                if (!entry.is_string()) continue;
                if (engine->catalogue()->holdsCopy(deviceText, entry.get<std::string>()))
                    request.warnings.push_back("file already downloaded: " + entry.get<std::string>());
            }
        }

        std::shared_ptr<Device> meter;
        for (const auto& m : kxDevices())
            if (m->matches(device)) {
                meter = m;
                break;
            }
        if (!meter) {
            request.errors.push_back("Device not found");
            return;
        }
        const std::string serial = meter->serial();
        auto connection = meter->connection();
        // A fresh read, which also renews the tree the engine resolves each path in.
        FolderParser parser(meterFiles::workingFolderAddress(*connection), *connection);
        const std::vector<DeviceFile> files = parser.FolderFlat();

        std::set<std::string> unmatched = requested;
        for (const DeviceFile& file : files) {
            const std::string path = autoDownloader::meterPathOf(file);
            if (!requested.contains(path)) continue;
            unmatched.erase(path);
            // A file the store can never take is refused now, not dropped later out of sight.
            if (const auto why = engine->refusalOf(file, serial)) {
                request.errors.push_back("File not taken into the store: " + path + ": " + *why);
                continue;
            }
            const std::string created = autoDownloader::createdText(file);
            // Claimed before the row is read: no other writer can start on the copy in between,
            // and the claim goes with the copy into its thread.
            auto claim = engine->claimCopy({serial, path, created});
            bool busy = !claim;
            if (!busy) {
                if (const auto row = engine->catalogue()->firstRow(serial, path, created))
                    busy = row->status == FileStatus::Downloading || row->status == FileStatus::Current;
            }
            if (busy) {
                request.warnings.push_back("File is beeing downloaded: " + path);
                continue;
            }
            engine->queueDownload(serial, file, std::move(*claim));
        }
        // A path the meter does not hold is said, not silently left out: nothing was queued for it.
        for (const std::string& path : unmatched) request.errors.push_back("File " + path + " not found on device " + serial);
    } catch (...) {
        logger().error("download file error " + failureText(std::current_exception()));
        throw;
    }
}

}  // namespace tavrix
