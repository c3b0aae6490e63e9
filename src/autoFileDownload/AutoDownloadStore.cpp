#include "autoFileDownload/AutoDownloadStore.h"

#include "files/StoreLookupInterface.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <system_error>

#include "autoFileDownload/AfdDatabase.h"
#include "autoFileDownload/AfdWrite.h"
#include "autoFileDownload/StorePath.h"
#include "files/AfdConfigController.h"
#include "files/StoreLookupInterface.h"
#include "foundation/Config.h"
#include "foundation/EventManager.h"
#include "foundation/LoggerClass.h"
#include "foundation/Paths.h"

namespace fs = std::filesystem;

namespace tavrix {

namespace {

const std::string SELECT_FILE = std::string("SELECT ") + FILE_COLUMNS + " FROM file";

std::string text(FileStatus s) { return std::string(statusText(s)); }

// A nested level of the settings, or an empty mapping when it is missing.
const Json& level(const Json& j, const char* key) {
    static const Json empty = Json::object();
    if (!j.is_object()) return empty;
    const auto it = j.find(key);
    return it == j.end() ? empty : *it;
}

// A setting as a condition: false, 0, "", null and empty containers are off.
bool truthy(const Json& j) {
    if (j.is_boolean()) return j.get<bool>();
    if (j.is_number()) return j.get<double>() != 0.0;
    if (j.is_string()) return !j.get<std::string>().empty();
    if (j.is_null()) return false;
    return !j.empty();
}

bool flag(const Json& j, const char* key) { return j.is_object() && j.contains(key) && truthy(j.at(key)); }

double number(const Json& j, const char* key, double fallback) {
    if (!j.is_object() || !j.contains(key)) return fallback;
    const Json& v = j.at(key);
    if (!v.is_number()) throw std::invalid_argument(std::string("Setting '") + key + "' is not a number");
    return v.get<double>();
}

std::string bytesText(double bytes) {
    if (std::floor(bytes) == bytes && std::fabs(bytes) < 9e18) return std::to_string(static_cast<long long>(bytes));
    return formatFloat(bytes);
}

std::vector<File> allRows(SQLite::Statement& q) {
    std::vector<File> rows;
    while (q.executeStep()) rows.push_back(File::fromRow(q));
    return rows;
}

}  // namespace

AutoDownloadStore::AutoDownloadStore(const Json& path, std::string dbPath, Config& settings, Options options)
    : db_path(std::move(dbPath)),
      settings_(settings),
      clock_(options.clock ? std::move(options.clock) : WallClock([] { return std::chrono::system_clock::now(); })),
      ageCheckEvery_(options.ageCheckEvery),
      tasks_(options.tasks ? *options.tasks : TimedTasks::shared()),
      ageTasks_(tasks_) {
    if (path.is_string() && AfdConfigController::namesStoreFolder(path.get<std::string>())) {
        dwnlPath = fs::path(canonicalStoreFolder(path.get<std::string>()));
    } else if (path.is_string()) {
        // Copies would land beside the settings or outside the folder the user chose.
        logger().warning("The store folder setting " + toJsonText(path) +
                         " names no folder below its root: the default folder is used");
        dwnlPath = basePath() / "afd";
    } else {
        logger().error("The store folder setting is not a text: " + toJsonText(path));
        dwnlPath = basePath() / "afd";
    }
    logger().infoType("afd", "afd path: " + dwnlPath.string());
    fs::create_directories(dwnlPath.empty() ? fs::path(".") : dwnlPath);
    init_database(db_path);
    logKeeper_ = std::make_unique<SQLite::Database>(openAfdDatabase(db_path));
    {
        SQLite::Database conn = openAfdDatabase(db_path);
        AfdWrite transaction(conn, db_path);
        SQLite::Statement q(conn, "UPDATE file SET status = ? WHERE status = ? OR status = ?");
        q.bind(1, text(FileStatus::Disconnected));
        q.bind(2, text(FileStatus::Downloading));
        q.bind(3, text(FileStatus::Current));
        q.exec();
        transaction.commit();
    }
    checkFileDeleted();
}

AutoDownloadStore::~AutoDownloadStore() { stopThreads(); }

Json AutoDownloadStore::autoDownloadSettings() const { return settings_.get("autoDownload", Json::object()); }

LocalTime AutoDownloadStore::localNow() const { return toLocalTime(clock_()); }

void AutoDownloadStore::announce(const File& file) {
    if (EventManager* e = em.load())
        e->trigger(EventName::AFD_DOWNLOAD_PROGRESS, Json{{"downloadProcess", nullptr}, {"file", file.toJson()}});
}

// --- rows of a meter ---

void AutoDownloadStore::registerDeviceRows(const std::string& deviceSerial) {
    SQLite::Database conn = openAfdDatabase(db_path);
    AfdWrite transaction(conn, db_path);
    SQLite::Statement update(conn, "UPDATE file SET status = ? WHERE device_serial = ? AND status = ?");
    update.bind(1, text(FileStatus::Downloading));
    update.bind(2, deviceSerial);
    update.bind(3, text(FileStatus::Disconnected));
    update.exec();
    SQLite::Statement find(conn, "SELECT id FROM syncdate WHERE device_serial = ?");
    find.bind(1, deviceSerial);
    if (!find.executeStep()) {
        SQLite::Statement insert(conn,
                                 "INSERT INTO syncdate (device_serial, lastSyncDate, lastAutoFileDownloadedDate) "
                                 "VALUES (?, ?, ?)");
        insert.bind(1, deviceSerial);
        insert.bind(2);
        insert.bind(3);
        insert.exec();
    }
    transaction.commit();
}

void AutoDownloadStore::deviceDisconnected(const std::string& deviceSerial) {
    SQLite::Database conn = openAfdDatabase(db_path);
    AfdWrite transaction(conn, db_path);
    SQLite::Statement q(conn, "UPDATE file SET status = ? WHERE device_serial = ? AND (status = ? OR status = ?)");
    q.bind(1, text(FileStatus::Disconnected));
    q.bind(2, deviceSerial);
    q.bind(3, text(FileStatus::Downloading));
    q.bind(4, text(FileStatus::Current));
    q.exec();
    transaction.commit();
}

std::vector<File> AutoDownloadStore::finishedRows(const std::string& deviceSerial) {
    SQLite::Database conn = openAfdDatabase(db_path);
    SQLite::Statement q(conn, SELECT_FILE + " WHERE device_serial = ? AND (status = ? OR status = ?)");
    q.bind(1, deviceSerial);
    q.bind(2, text(FileStatus::Downloaded));
    q.bind(3, text(FileStatus::Deleted));
    return allRows(q);
}

// --- size limit and age clearing ---

std::int64_t AutoDownloadStore::getCurrentSize() {
    SQLite::Database conn = openAfdDatabase(db_path);
    SQLite::Statement q(conn, "SELECT COALESCE(SUM(onDeviceSize), 0) FROM file WHERE status = ?");
    q.bind(1, text(FileStatus::Downloaded));
    if (!q.executeStep() || q.getColumn(0).isNull()) return 0;
    return q.getColumn(0).getInt64();
}

double AutoDownloadStore::storageLimitBytes() { return storageLimitBytes(autoDownloadSettings()); }

double AutoDownloadStore::storageLimitBytes(const Json& autoDownload) {
    const Json& storage = level(level(autoDownload, "storageClearing"), "storage");
    const double value = number(storage, "value", 10);
    std::string unit = "GB";
    if (storage.contains("unit")) unit = storage.at("unit").get<std::string>();
    for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    double factor = 1073741824.0;
    if (unit == "mb") factor = 1048576.0;
    if (unit == "kb") factor = 1024.0;
    return value * factor;
}

std::optional<std::string> AutoDownloadStore::overSizeLimit(const std::string& meterPath, std::int64_t size,
                                                            double limitBytes) {
    if (!flag(level(level(autoDownloadSettings(), "storageClearing"), "storage"), "enabled")) return std::nullopt;
    if (static_cast<double>(size) <= limitBytes) return std::nullopt;
    return "File " + meterPath + " (" + std::to_string(size) + " bytes) is larger than the store limit (" +
           bytesText(limitBytes) + " bytes)";
}

void AutoDownloadStore::checkSizeLimit(const std::string& meterPath, std::int64_t size, const std::string&,
                                       double limitBytes) {
    std::int64_t total = getCurrentSize();
    const Json settings = autoDownloadSettings();
    if (!flag(level(level(settings, "storageClearing"), "storage"), "enabled")) return;
    if (auto refused = overSizeLimit(meterPath, size, limitBytes)) throw StoreLimitExceeded(*refused);
    // Copies being written are passed over; they keep their place at the head of the order.
    int skipped = 0;
    while (static_cast<double>(total + size) > limitBytes) {
        std::optional<File> oldest;
        {
            SQLite::Database conn = openAfdDatabase(db_path);
            SQLite::Statement q(conn, SELECT_FILE + " WHERE status = ? ORDER BY dateDownloaded LIMIT 1 OFFSET ?");
            q.bind(1, text(FileStatus::Downloaded));
            q.bind(2, skipped);
            if (q.executeStep()) oldest = File::fromRow(q);
        }
        if (!oldest) return;
        if (copiesBeingWritten.contains(keyOf(*oldest))) {
            ++skipped;
            continue;
        }
        deleteFile(*oldest, oldest->device_serial);
        total -= oldest->onDeviceSize;
    }
}

void AutoDownloadStore::startPeriodicOldFileCheck(const std::string& deviceSerial) {
    ageTasks_.start(deviceSerial, [this, deviceSerial](std::stop_token) { return _periodicOldFileCheck(deviceSerial); });
}

std::optional<TimedTasks::Clock::duration> AutoDownloadStore::_periodicOldFileCheck(const std::string& deviceSerial) {
    try {
        const Json settings = autoDownloadSettings();
        if (flag(level(level(settings, "storageClearing"), "date"), "enabled")) oldFileCheck(deviceSerial);
        return ageCheckEvery_;
    } catch (const std::exception& e) {
        logger().error("Periodic old file check failed for device: " + deviceSerial + " with error: " + e.what());
    } catch (...) {
        logger().error("Periodic old file check failed for device: " + deviceSerial + " with error: unknown");
    }
    return std::nullopt;
}

void AutoDownloadStore::oldFileCheck(const std::string& deviceSerial) {
    const Json settings = autoDownloadSettings();
    const double days = number(level(level(settings, "storageClearing"), "date"), "value", 365);
    const auto age = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(days * 86400.0));
    const std::string limit = formatDateB(toLocalTime(clock_() - age));

    std::vector<File> old;
    {
        SQLite::Database conn = openAfdDatabase(db_path);
        SQLite::Statement q(conn, SELECT_FILE +
                                      " WHERE device_serial = ? AND status = ? AND dateDownloaded < ? "
                                      "ORDER BY dateDownloaded");
        q.bind(1, deviceSerial);
        q.bind(2, text(FileStatus::Downloaded));
        q.bind(3, limit);
        old = allRows(q);
    }
    logger().infoType("afd", "Periodic old file check for device: " + deviceSerial + ", found " +
                                 std::to_string(old.size()) + " files to delete.");
    for (const File& f : old) deleteFile(f, deviceSerial);

    const auto onMeter = readFullListing(deviceSerial);
    SQLite::Database conn = openAfdDatabase(db_path);
    AfdWrite transaction(conn, db_path);
    std::vector<File> deleted;
    {
        SQLite::Statement q(conn, SELECT_FILE + " WHERE device_serial = ? AND status = ?");
        q.bind(1, deviceSerial);
        q.bind(2, text(FileStatus::Deleted));
        deleted = allRows(q);
    }
    SQLite::Statement drop(conn, "DELETE FROM file WHERE id = ?");
    for (const File& f : deleted) {
        if (onMeter(f)) continue;
        drop.bind(1, *f.id);
        drop.exec();
        drop.reset();
    }
    transaction.commit();
}

// --- removal ---

void AutoDownloadStore::deleteFile(const File& file, const std::string& deviceSerial) {
    SQLite::Database conn = openAfdDatabase(db_path);
    AfdWrite transaction(conn, db_path);
    File working = file;
    {
        SQLite::Statement q(conn, SELECT_FILE + " WHERE id = ?");
        if (file.id)
            q.bind(1, *file.id);
        else
            q.bind(1);
        if (q.executeStep()) working = File::fromRow(q);
    }
    if (copiesBeingWritten.contains(keyOf(working))) {
        logger().warning("Afd file is being downloaded, not removed: " + working.afdPath);
        return;
    }

    const fs::path copy(working.afdPath);
    if (!isUsableAfdPath(working.afdPath)) {
        logger().warning("Unsafe name for the store: " + working.afdPath);
    } else {
        const fs::file_status st = fs::symlink_status(copy);
        if (fs::is_regular_file(st)) {
            fs::remove(copy);
            logger().infoType("afd", "Afd removed file: " + copy.lexically_normal().string());
        } else if (fs::exists(st)) {
            logger().warning("Afd file not removed, not a regular file: " + copy.lexically_normal().string());
        } else {
            logger().warning("Afd file not found: " + copy.lexically_normal().string());
        }
    }

    const std::optional<bool> listed = listingHolds(deviceSerial, working);
    if (!listed || *listed) {
        SQLite::Statement q(conn, "UPDATE file SET status = ? WHERE id = ?");
        q.bind(1, text(FileStatus::Deleted));
        if (working.id)
            q.bind(2, *working.id);
        else
            q.bind(2);
        q.exec();
        working.status = text(FileStatus::Deleted);
    } else {
        SQLite::Statement q(conn, "DELETE FROM file WHERE id = ?");
        if (working.id)
            q.bind(1, *working.id);
        else
            q.bind(1);
        q.exec();
    }
    transaction.commit();
    announce(working);
}

void AutoDownloadStore::fileDeletedFromDevice(const std::string& devSerial, const std::string& filePath) {
    removeFromListing(devSerial, filePath);
    SQLite::Database conn = openAfdDatabase(db_path);
    AfdWrite transaction(conn, db_path);
    std::optional<std::int64_t> id;
    {
        SQLite::Statement q(conn, SELECT_FILE + " WHERE status = ? AND device_serial = ? AND onDevicePath = ?");
        q.bind(1, text(FileStatus::Deleted));
        q.bind(2, devSerial);
        q.bind(3, filePath);
        if (q.executeStep()) id = q.getColumn(0).getInt64();
    }
    if (id) {
        SQLite::Statement drop(conn, "DELETE FROM file WHERE id = ?");
        drop.bind(1, *id);
        drop.exec();
    }
    transaction.commit();
}

// --- lookups ---

namespace {

// The latest "downloaded" row of the meter file whose copy path may be used (and, with an
// entry, made of it); a row whose path may not is passed over with a warning.
std::optional<File> usableCopyRow(const std::string& db_path, const std::string& serial, const std::string& path,
                                  const std::optional<MeterEntry>& entry) {
    SQLite::Database conn = openAfdDatabase(db_path);
    SQLite::Statement q(conn, SELECT_FILE + " WHERE status = ? AND device_serial = ? AND onDevicePath = ? ORDER BY id DESC");
    q.bind(1, text(FileStatus::Downloaded));
    q.bind(2, serial);
    q.bind(3, path);
    while (q.executeStep()) {
        File row = File::fromRow(q);
        if (entry && !row.copiesEntry(entry->size, entry->created)) continue;
        if (isUsableAfdPath(row.afdPath)) return row;
        logger().warning("Unsafe name for the store: " + row.afdPath);
    }
    return std::nullopt;
}

}  // namespace

bool AutoDownloadStore::isFileDownloaded(const std::string& deviceSerial, const std::string& path,
                                         const std::optional<MeterEntry>& entry) {
    const bool found = usableCopyRow(db_path, deviceSerial, path, entry).has_value();
    logger().infoType("afd", "Checking if file is downloaded: " + dwnlPath.string() + ", " + deviceSerial + ", " +
                                 path + ", " + (found ? "True" : "False"));
    return found;
}

namespace {

// The complete copy's file, checked to be a readable regular file.
fs::path readableCopy(AutoDownloadStore& store, const std::string& serial, const std::string& path,
                      const std::optional<MeterEntry>& entry) {
    if (!store.isFileDownloaded(serial, path, entry)) throw std::runtime_error("gettingNonExistingFile");
    const std::optional<File> row = usableCopyRow(store.db_path, serial, path, entry);
    if (!row) throw std::runtime_error("gettingNonExistingFile");
    const fs::path copy(row->afdPath);
    const fs::file_status st = fs::status(copy);
    if (!fs::exists(st))
        throw fs::filesystem_error("Cannot read the store copy", copy,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    if (!fs::is_regular_file(st))
        throw fs::filesystem_error("Cannot read the store copy", copy, std::make_error_code(std::errc::is_a_directory));
    return copy;
}

}  // namespace

std::string AutoDownloadStore::getDownloadedFile(const std::string& serial, const std::string& path,
                                                 const std::optional<MeterEntry>& entry) {
    std::string content;
    readDownloadedFile(serial, path, 0, [&](std::string piece) { content += piece; }, entry);
    return content;
}

std::optional<std::chrono::sys_seconds> AutoDownloadStore::downloadedFileCreated(const std::string& serial,
                                                                                const std::string& path) {
    const std::optional<File> row = usableCopyRow(db_path, serial, path, std::nullopt);
    if (!row) return std::nullopt;
    const LocalTime created = parseDateA(row->date_created);
    return std::chrono::sys_seconds(std::chrono::floor<std::chrono::seconds>(created.time_since_epoch()));
}

long long AutoDownloadStore::downloadedFileSize(const std::string& serial, const std::string& path,
                                                const std::optional<MeterEntry>& entry) {
    return static_cast<long long>(fs::file_size(readableCopy(*this, serial, path, entry)));
}

void AutoDownloadStore::readDownloadedFile(const std::string& serial, const std::string& path, long long offset,
                                           const std::function<void(std::string)>& piece,
                                           const std::optional<MeterEntry>& entry) {
    const fs::path copy = readableCopy(*this, serial, path, entry);
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(copy.c_str(), "rb"), &std::fclose);
    if (!in) throw fs::filesystem_error("Cannot read the store copy", copy, std::error_code(errno, std::generic_category()));
    if (offset > 0 && fseeko(in.get(), static_cast<off_t>(offset), SEEK_SET) != 0)
        throw fs::filesystem_error("Cannot read the store copy", copy, std::error_code(errno, std::generic_category()));
    std::string buffer(StoreLookupInterface::pieceSize, '\0');
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0) piece(buffer.substr(0, n));
    if (std::ferror(in.get()))
        throw fs::filesystem_error("Cannot read the store copy", copy, std::make_error_code(std::errc::io_error));
}

void AutoDownloadStore::checkFileDeleted() {
    SQLite::Database conn = openAfdDatabase(db_path);
    AfdWrite transaction(conn, db_path);
    std::vector<File> rows;
    {
        SQLite::Statement q(conn, SELECT_FILE + " WHERE status = ?");
        q.bind(1, text(FileStatus::Downloaded));
        rows = allRows(q);
    }
    SQLite::Statement mark(conn, "UPDATE file SET status = ? WHERE id = ?");
    for (const File& f : rows) {
        if (fs::exists(fs::symlink_status(f.afdPath))) continue;
        mark.bind(1, text(FileStatus::Deleted));
        mark.bind(2, *f.id);
        mark.exec();
        mark.reset();
    }
    transaction.commit();
}

}  // namespace tavrix
