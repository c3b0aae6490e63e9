#include "requestActions/GetDbFiles.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "UserInterface/Request.h"
#include "autoFileDownload/AfdDatabase.h"
#include "autoFileDownload/StorePath.h"
#include "autoFileDownload/autoDownloader.h"
#include "foundation/LoggerClass.h"
#include "requestActions/StoreEngine.h"

namespace fs = std::filesystem;

namespace tavrix {

namespace {

const std::string SELECT_FILE = std::string("SELECT ") + FILE_COLUMNS + " FROM file WHERE device_serial = ? AND ";

std::string text(FileStatus s) { return std::string(statusText(s)); }

// The path endings asked for: a list of texts, or one text standing for a list holding it.
std::vector<std::string> suffixes(const Json& types) {
    std::vector<std::string> out;
    if (!LiveAction::isSet(types)) return out;
    if (types.is_string()) return {types.get<std::string>()};
    if (!types.is_array()) throw std::invalid_argument("the types must be a list of texts");
    for (const Json& t : types) {
        if (!t.is_string()) throw std::invalid_argument("the types must be a list of texts");
        out.push_back(t.get<std::string>());
    }
    return out;
}

bool endsWithOne(const std::string& path, const std::vector<std::string>& endings) {
    return std::any_of(endings.begin(), endings.end(),
                       [&](const std::string& e) { return path.size() >= e.size() && path.ends_with(e); });
}

// Bytes at the copy's path now; 0 when nothing is there (or it has just gone), or when the
// stored path may not be used.
std::int64_t copySize(const std::string& afdPath) {
    if (!isUsableAfdPath(afdPath)) {
        logger().warning("Unsafe name for the store: " + afdPath);
        return 0;
    }
    std::error_code ec;
    const auto size = fs::file_size(afdPath, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

std::vector<File> rowsOf(SQLite::Statement& q, const std::string& serial, std::initializer_list<FileStatus> states) {
    q.reset();
    q.bind(1, serial);
    int at = 2;
    for (FileStatus s : states) q.bind(at++, text(s));
    std::vector<File> rows;
    while (q.executeStep()) rows.push_back(File::fromRow(q));
    return rows;
}

}  // namespace

GetDbFiles::GetDbFiles(std::string dbPath, LiveSources sources)
    : LiveAction("GetDbFiles", "getFileListFromTavrix", EtokenRequireLevel::requireOnWifi, nullptr, sources),
      db_path(std::move(dbPath)) {
    deprecatedNames = {"getFileListFromServer"};
}

void GetDbFiles::execute(Request& request, const ActionExtras&) {
    const std::vector<std::string> types = suffixes(param(request, "types", Json::array()));
    const std::string path = db_path.empty() ? storeFiles::engineOr(nullptr)->db_path : db_path;

    SQLite::Database conn = openAfdDatabase(path);
    std::vector<std::pair<std::string, std::string>> meters;
    {
        SQLite::Statement q(conn,
                            "SELECT DISTINCT device_serial, deviceType FROM file WHERE status IN (?, ?, ?) "
                            "ORDER BY device_serial, deviceType");
        q.bind(1, text(FileStatus::Downloaded));
        q.bind(2, text(FileStatus::Deleted));
        q.bind(3, text(FileStatus::Downloading));
        while (q.executeStep()) meters.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
    }
    SQLite::Statement held(conn, SELECT_FILE + "status IN (?, ?)");
    SQLite::Statement inProgress(conn, SELECT_FILE + "status IN (?, ?, ?)");
    SQLite::Statement failed(conn, SELECT_FILE + "status = ?");
    SQLite::Statement syncDate(conn, "SELECT lastSyncDate FROM syncdate WHERE device_serial = ?");

    Json answer = Json::array();
    for (const auto& [serial, deviceName] : meters) {
        Json files = Json::array();
        for (const File& f : rowsOf(held, serial, {FileStatus::Downloaded, FileStatus::Deleted})) {
            if (!types.empty() && !endsWithOne(f.onDevicePath, types)) continue;
            Json entry = Json::object();
            entry["path"] = f.onDevicePath;
            entry["size"] = f.onDeviceSize;
            entry["dateCreated"] = f.date_created;
            entry["dateDownloaded"] = f.dateDownloaded ? Json(formatDateA(*f.dateDownloaded)) : Json(nullptr);
            entry["afdPath"] = f.afdPath;
            entry["status"] = f.status;
            files.push_back(std::move(entry));
        }
        const std::vector<File> copying =
            rowsOf(inProgress, serial, {FileStatus::Downloading, FileStatus::Current, FileStatus::Disconnected});
        for (const File& f : rowsOf(failed, serial, {FileStatus::Failed})) {
            Json entry = Json::object();
            entry["path"] = f.onDevicePath;
            entry["size"] = f.onDeviceSize;
            entry["dateCreated"] = f.date_created;
            entry["status"] = f.status;
            files.push_back(std::move(entry));
        }
        for (const File& f : copying) {
            Json entry = Json::object();
            entry["path"] = f.onDevicePath;
            entry["size"] = f.onDeviceSize;
            entry["downloadedSize"] = copySize(f.afdPath);
            entry["dateCreated"] = f.date_created;
            entry["afdPath"] = f.afdPath;
            entry["status"] = f.status;
            files.push_back(std::move(entry));
        }
        syncDate.reset();
        syncDate.bind(1, serial);
        Json synced = nullptr;
        if (syncDate.executeStep() && !syncDate.getColumn(0).isNull()) synced = syncDate.getColumn(0).getString();

        Json meter = Json::object();
        meter["serial"] = serial;
        meter["type"] = deviceName;
        meter["files"] = std::move(files);
        meter["afdSyncDate"] = std::move(synced);
        answer.push_back(std::move(meter));
    }
    request.get_response()["Response"] = std::move(answer);
}

}  // namespace tavrix
