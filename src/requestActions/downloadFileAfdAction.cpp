#include "requestActions/downloadFileAfdAction.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <set>
#include <stdexcept>

#include "UserInterface/Request.h"
#include "autoFileDownload/AfdDatabase.h"
#include "autoFileDownload/autoDownloader.h"
#include "files/FolderParser.h"
#include "foundation/LoggerClass.h"
#include "requestActions/MeterFiles.h"
#include "requestActions/StoreEngine.h"
#include "sessions/Device.h"

namespace tavrix {

namespace {

const std::string SELECT_FILE = std::string("SELECT ") + FILE_COLUMNS + " FROM file";

}  // namespace

downloadFileAfdAction::downloadFileAfdAction(std::shared_ptr<autoDownloader> afd, LiveSources sources)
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
        SQLite::Database conn = openAfdDatabase(engine->db_path);

        if (!force) {
            SQLite::Statement held(conn, SELECT_FILE + " WHERE device_serial = ? AND status = ? AND onDevicePath = ?");
            const std::string deviceText = meterFiles::deviceText(device);
            for (const Json& entry : value) {
                if (!entry.is_string()) continue;
                held.reset();
                held.bind(1, deviceText);
                held.bind(2, std::string(statusText(FileStatus::Downloaded)));
                held.bind(3, entry.get<std::string>());
                if (held.executeStep()) request.warnings.push_back("file already downloaded: " + entry.get<std::string>());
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

        SQLite::Statement rowOf(conn, SELECT_FILE + " WHERE device_serial = ? AND onDevicePath = ? AND date_created = ?");
        for (const DeviceFile& file : files) {
            const std::string path = autoDownloader::meterPathOf(file);
            if (!requested.contains(path)) continue;
            // A file the store can never take is refused now, not dropped later out of sight.
            if (const auto why = engine->refusalOf(file, serial)) {
                request.errors.push_back("File not taken into the store: " + path + ": " + *why);
                continue;
            }
            const std::string created = autoDownloader::createdText(file);
            // Claimed before the row is read: no other writer can start on the copy in between,
            // and the claim goes with the copy into its thread.
            auto claim = engine->copiesBeingWritten.tryClaim({serial, path, created});
            bool busy = !claim;
            if (!busy) {
                rowOf.reset();
                rowOf.bind(1, serial);
                rowOf.bind(2, path);
                rowOf.bind(3, created);
                if (rowOf.executeStep()) {
                    const File row = File::fromRow(rowOf);
                    busy = row.status == FileStatus::Downloading || row.status == FileStatus::Current;
                }
            }
            if (busy) {
                request.warnings.push_back("File is beeing downloaded: " + path);
                continue;
            }
            engine->queueDownload(serial, file, std::move(*claim));
        }
    } catch (...) {
        logger().error("download file error " + failureText(std::current_exception()));
        throw;
    }
}

}  // namespace tavrix
