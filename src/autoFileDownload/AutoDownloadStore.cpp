/*
 * Keeps the rows of the store's database and the copies in its folder in step while copies are
 * served, evicted for space, cleared by age or removed. Start-up prepares the folder and the
 * database, then repairs rows left by the last run, before any other call can come. Changes to
 * rows follow one pattern: lease a catalogue, open a write, change, commit. Removals all end in
 * deleteFile, which decides from the meter's listing whether the row stays as "deleted". Lookups
 * go from a row to a checked file on disk, and reads stream from there in pieces.
 */
#include "autoFileDownload/AutoDownloadStore.h"

#include "files/StoreLookupInterface.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "autoFileDownload/AfdWrite.h"
#include "autoFileDownload/PassChoice.h"
#include "autoFileDownload/StoreCatalogue.h"
#include "autoFileDownload/StorePath.h"
#include "files/AfdConfigController.h"
#include "files/StoreLookupInterface.h"
#include "foundation/Config.h"
#include "foundation/EventManager.h"
#include "foundation/JsonTruth.h"
#include "foundation/LoggerClass.h"
#include "foundation/Paths.h"

namespace fs = std::filesystem;

namespace tavrix {

namespace {

// A nested level of the settings, or an empty mapping when it is missing.
const Json& level(const Json& j, const char* key) {
    // The result refers into j or to this shared empty object, so j must outlive it. Callers keep
    // the settings in a local or finish within one expression. A member that is not an object is
    // returned as it is, and the next helper then treats it as empty.
    static const Json empty = Json::object();
    if (!j.is_object()) return empty;
    const auto it = j.find(key);
    return it == j.end() ? empty : *it;
}

// A missing key counts as off.
bool flag(const Json& j, const char* key) { return j.is_object() && j.contains(key) && jsonTruth(j.at(key)); }

// Only a missing key takes the fallback; a value of another type throws, so a mistyped limit is
// not silently replaced by the default.
double number(const Json& j, const char* key, double fallback) {
    if (!j.is_object() || !j.contains(key)) return fallback;
    const Json& v = j.at(key);
    if (!v.is_number()) throw std::invalid_argument(std::string("Setting '") + key + "' is not a number");
    return v.get<double>();
}

std::string bytesText(double bytes) {
    // Whole numbers print without a decimal point: 1.5 kb is 1536. The bound keeps the cast within
    // long long. A limit of 0.1 kb is 102.4 and goes through formatFloat.
    if (std::floor(bytes) == bytes && std::fabs(bytes) < 9e18) return std::to_string(static_cast<long long>(bytes));
    return formatFloat(bytes);
}

}  // namespace

// The order of the steps matters: the folder first, then the prepared database, then the shelf
// that opens connections to it, then the repair of rows. The listing operations are pure virtual
// at this point, so nothing called here may reach deleteFile or oldFileCheck.
AutoDownloadStore::AutoDownloadStore(const Json& path, std::string dbPath, Config& settings, Options options)
    : path_(std::move(dbPath)),
      settings_(settings),
      clock_(options.clock ? std::move(options.clock) : WallClock([] { return std::chrono::system_clock::now(); })),
      ageCheckEvery_(options.ageCheckEvery),
      tasks_(options.tasks ? *options.tasks : TimedTasks::shared()),
      ageTasks_(tasks_) {
    if (path.is_string() && AfdConfigController::namesStoreFolder(path.get<std::string>())) {
        folder_ = fs::path(canonicalStoreFolder(path.get<std::string>()));
    } else if (path.is_string()) {
        // Copies would land beside the settings or outside the folder the user chose.
        logger().warning("The store folder setting " + toJsonText(path) +
                         " names no folder below its root: the default folder is used");
        folder_ = basePath() / "afd";
    } else {
        logger().error("The store folder setting is not a text: " + toJsonText(path));
        folder_ = basePath() / "afd";
    }
    logger().infoType("afd", "afd path: " + folder_.string());
    // create_directories fails on an empty path, so an empty folder stands for the working
    // directory.
    fs::create_directories(folder_.empty() ? fs::path(".") : folder_);
    init_database(path_);
    catalogues_ = std::make_unique<CatalogueShelf>(path_);
    {
        // The block gives lease and write back before checkFileDeleted asks for its own; a thread
        // that asks for a second turn while holding one would wait for itself.
        const auto lease = catalogue();
        StoreCatalogue& catalogue = *lease;
        const auto transaction = catalogue.write();
        // No meter is registered yet, so no row can truly be in progress. registerDeviceRows turns
        // these rows back to "downloading" when the meter returns.
        catalogue.setStatusEverywhere({FileStatus::Downloading, FileStatus::Current}, FileStatus::Disconnected);
        transaction->commit();
    }
    checkFileDeleted();
}

AutoDownloadStore::~AutoDownloadStore() { stopThreads(); }

Json AutoDownloadStore::autoDownloadSettings() const { return settings_.get("autoDownload", Json::object()); }

LocalTime AutoDownloadStore::localNow() const { return toLocalTime(clock_()); }

void AutoDownloadStore::announce(const File& file) {
    // Loaded once, so that the test and the call use the same pointer even if setEventManager runs
    // in between.
    if (EventManager* e = events_.load())
        e->trigger(EventName::AFD_DOWNLOAD_PROGRESS, Json{{"downloadProcess", nullptr}, {"file", file.toJson()}});
}

// --- the store's copy of a meter file ---

std::filesystem::path AutoDownloadStore::copyPathFor(const DeviceFile& file, const std::string& serial) const {
    // Meter paths may use backslashes and the folder may be empty; both are brought to the form
    // with forward slashes, where the root is "/".
    std::string folder = file.path;
    std::replace(folder.begin(), folder.end(), '\\', '/');
    if (folder.empty()) folder = "/";
    // The seconds of the creation date are relabelled as local time without a zone shift, so the
    // copy's path does not depend on the machine's time zone. downloadedFileCreated makes the
    // opposite step.
    return storeCopy(folder_, serial, folder, file.name, std::chrono::local_seconds(file.creationDate.time_since_epoch()))
        .path;
}

std::optional<std::string> AutoDownloadStore::refusalOf(const DeviceFile& file, const std::string& serial) {
    try {
        // Called only for its exception; the path itself is not needed. Errors other than
        // UnsafeStoreName pass on to the caller.
        copyPathFor(file, serial);
    } catch (const UnsafeStoreName& e) {
        return std::string(e.what());
    }
    return overSizeLimit(storeMeterPath(file), file.size, storageLimitBytes());
}

// --- rows of a meter ---

void AutoDownloadStore::registerDeviceRows(const std::string& deviceSerial) {
    // The lease is declared before the write and so outlives it: when a step throws, the write is
    // rolled back while its connection is still held, and only then does the connection go back to
    // the shelf. The other writers below rely on the same order.
    const auto lease = catalogue();
    StoreCatalogue& catalogue = *lease;
    const auto transaction = catalogue.write();
    catalogue.setMeterStatus(deviceSerial, {FileStatus::Disconnected}, FileStatus::Downloading);
    catalogue.ensureSyncRow(deviceSerial);
    transaction->commit();
}

void AutoDownloadStore::deviceDisconnected(const std::string& deviceSerial) {
    const auto lease = catalogue();
    StoreCatalogue& catalogue = *lease;
    const auto transaction = catalogue.write();
    catalogue.setMeterStatus(deviceSerial, {FileStatus::Downloading, FileStatus::Current}, FileStatus::Disconnected);
    transaction->commit();
}

std::vector<File> AutoDownloadStore::finishedRows(const std::string& deviceSerial) {
    return catalogue()->meterRows(deviceSerial, {FileStatus::Downloaded, FileStatus::Deleted});
}

// --- size limit and age clearing ---

std::int64_t AutoDownloadStore::getCurrentSize() {
    return catalogue()->storedSize();
}

// Reads the settings anew on each call, so a changed limit counts from the next call on.
double AutoDownloadStore::storageLimitBytes() { return storageLimitBytes(autoDownloadSettings()); }

double AutoDownloadStore::storageLimitBytes(const Json& autoDownload) {
    const Json& storage = level(level(autoDownload, "storageClearing"), "storage");
    const double value = number(storage, "value", 10);
    std::string unit = "GB";
    if (storage.contains("unit")) unit = storage.at("unit").get<std::string>();
    for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Starts as gigabytes, which any unit not matched below keeps. The default of 10 thus gives
    // 10737418240 bytes.
    double factor = 1073741824.0;
    if (unit == "mb") factor = 1048576.0;
    if (unit == "kb") factor = 1024.0;
    return value * factor;
}

std::optional<std::string> AutoDownloadStore::overSizeLimit(const std::string& meterPath, std::int64_t size,
                                                            double limitBytes) {
    if (!flag(level(level(autoDownloadSettings(), "storageClearing"), "storage"), "enabled")) return std::nullopt;
    // A file exactly as large as the limit is still accepted, since it fits once the store is
    // emptied.
    if (static_cast<double>(size) <= limitBytes) return std::nullopt;
    return "File " + meterPath + " (" + std::to_string(size) + " bytes) is larger than the store limit (" +
           bytesText(limitBytes) + " bytes)";
}

// Counts down from one reading of the stored size instead of asking the database after each
// removal. With a limit of 100, 90 stored and a file of 20, the sum is 110; removing an oldest
// copy of 15 leaves 75 + 20 = 95 and the loop ends.
void AutoDownloadStore::checkSizeLimit(const std::string& meterPath, std::int64_t size, const std::string&,
                                       double limitBytes) {
    std::int64_t total = getCurrentSize();
    const Json settings = autoDownloadSettings();
    if (!flag(level(level(settings, "storageClearing"), "storage"), "enabled")) return;
    // Thrown before the loop, so a file that can never fit costs no other copy its place.
    if (auto refused = overSizeLimit(meterPath, size, limitBytes)) throw StoreLimitExceeded(*refused);
    // Copies being written are passed over; they keep their place at the head of the order.
    int skipped = 0;
    while (static_cast<double>(total + size) > limitBytes) {
        // The lease ends with this statement, before deleteFile takes its own. After a removal the
        // same offset yields the next copy, because the removed one is no longer "downloaded";
        // only a copy passed over moves the offset.
        const std::optional<File> oldest = catalogue()->oldestCopy(skipped);
        // Nothing more can be removed: the remaining copies are being written, or there are none.
        // The call then returns without an error.
        if (!oldest) return;
        if (copiesBeingWritten_.contains(keyOf(*oldest))) {
            ++skipped;
            continue;
        }
        deleteFile(*oldest, oldest->device_serial);
        // onDeviceSize is also what the stored size sums up, so the running total stays
        // comparable.
        total -= oldest->onDeviceSize;
    }
}

void AutoDownloadStore::startPeriodicOldFileCheck(const std::string& deviceSerial) {
    // The serial is captured by value because the task outlives this call. The stop token is not
    // used: a run that has begun goes to its end, and stopThreads waits for it.
    ageTasks_.start(deviceSerial, [this, deviceSerial](std::stop_token) { return _periodicOldFileCheck(deviceSerial); });
}

// Settings are read on each run, so switching the age limit on takes effect at the next run
// without a restart of the task. While it is off the task keeps its rhythm and does nothing. No
// exception leaves this method; after a failure the empty result ends the task until
// startPeriodicOldFileCheck is called again.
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
    // A request may store any number: an age whose limit lies beyond what the clock holds
    // (about the years 1678 to 2262) is an error before anything is removed, so that the
    // arithmetic below stays in range. No copy is older than that limit anyway.
    const double clockRange = std::chrono::duration<double>(std::chrono::system_clock::duration::max()).count();
    const double limitSeconds =
        std::chrono::duration<double>(clock_().time_since_epoch()).count() - days * 86400.0;
    if (!(std::fabs(limitSeconds) < clockRange - 86400.0)) throw std::overflow_error("date value out of range");
    const auto age = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(days * 86400.0));
    // Written in the form of the stored completion times, so that the database can compare texts.
    // With 365 days, a check on 2025-03-10 at 12:00:00 gives "2024-03-10 12:00:00.000000".
    const std::string limit = formatDateB(toLocalTime(clock_() - age));

    const std::vector<File> old = catalogue()->copiesCompletedBefore(deviceSerial, limit);
    logger().infoType("afd", "Periodic old file check for device: " + deviceSerial + ", found " +
                                 std::to_string(old.size()) + " files to delete.");
    // Each removal takes and ends its own write, so this loop has to finish before the write below
    // begins.
    for (const File& f : old) deleteFile(f, deviceSerial);

    // Read before the write is opened, so that other writers do not wait for the meter. If the
    // meter cannot be listed this throws: no "deleted" row is dropped then, while the removals
    // above stay done.
    const auto onMeter = readFullListing(deviceSerial);
    const auto lease = catalogue();
    StoreCatalogue& catalogue = *lease;
    const auto transaction = catalogue.write();
    for (const File& f : catalogue.meterRows(deviceSerial, {FileStatus::Deleted})) {
        // The meter still has the file, so its row must stay: finishedRows reports it, which keeps
        // a pass from fetching the cleared file again.
        if (onMeter(f)) continue;
        catalogue.remove(f.id);
    }
    transaction->commit();
}

// --- removal ---

void AutoDownloadStore::deleteFile(const File& file, const std::string& deviceSerial) {
    // Everything up to the commit happens within one write, so the row cannot be changed by
    // another writer between the reading of its path and the new status.
    const auto lease = catalogue();
    StoreCatalogue& catalogue = *lease;
    const auto transaction = catalogue.write();
    File working = file;
    // The caller's record may be out of date, so the stored row wins. Without one the record
    // itself is used.
    if (auto stored = catalogue.row(file.id)) working = std::move(*stored);
    // Writers claim a copy before they prepare it, so a claim means the file on disk may be
    // incomplete or in use. Leaving here rolls back the write and announces nothing.
    if (copiesBeingWritten_.contains(keyOf(working))) {
        logger().warning("Afd file is being downloaded, not removed: " + working.afdPath);
        return;
    }

    const fs::path copy(working.afdPath);
    // A path that is refused is not touched on disk, but its row is still updated below; otherwise
    // the row would go on counting as a stored copy.
    if (!isUsableAfdPath(working.afdPath)) {
        logger().warning("Unsafe name for the store: " + working.afdPath);
    } else {
        // Does not follow links: a link in the place of the copy is not a regular file and is left
        // alone, as is its target.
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

    // Without a listing it is unknown whether the meter still has the file, so the row is kept as
    // "deleted". Dropping it could let a later pass fetch the file again. oldFileCheck clears such
    // rows once a fresh listing lacks the file.
    const std::optional<bool> listed = listingHolds(deviceSerial, working);
    if (!listed || *listed) {
        catalogue.setStatus(working.id, FileStatus::Deleted);
        working.status = statusText(FileStatus::Deleted);
    } else {
        catalogue.remove(working.id);
    }
    // The commit precedes the announcement, so listeners hear only of stored changes and their
    // work does not hold up other writers.
    transaction->commit();
    announce(working);
}

void AutoDownloadStore::fileDeletedFromDevice(const std::string& devSerial, const std::string& filePath) {
    // Comes first because it throws when the meter has no listing; the database is then left
    // unchanged.
    removeFromListing(devSerial, filePath);
    const auto lease = catalogue();
    StoreCatalogue& catalogue = *lease;
    const auto transaction = catalogue.write();
    // Only a "deleted" row goes. A complete copy keeps its row and can still be served after the
    // meter has lost the file.
    if (const auto id = catalogue.deletedRow(devSerial, filePath)) catalogue.remove(*id);
    transaction->commit();
}

// --- lookups ---

namespace {

// The latest "downloaded" row of the meter file whose copy path may be used (and, with an
// entry, made of it); a row whose path may not is passed over with a warning.
std::optional<File> usableCopyRow(AutoDownloadStore& store, const std::string& serial, const std::string& path,
                                  const std::optional<MeterEntry>& entry) {
    for (File& row : store.catalogue()->copiesOf(serial, path)) {
        if (entry && !row.copiesEntry(entry->size, entry->created)) continue;
        if (isUsableAfdPath(row.afdPath)) return row;
        logger().warning("Unsafe name for the store: " + row.afdPath);
    }
    return std::nullopt;
}

}  // namespace

// Judges by the rows alone and does not look at the disk; readableCopy adds that check before
// anything is read.
bool AutoDownloadStore::isFileDownloaded(const std::string& deviceSerial, const std::string& path,
                                         const std::optional<MeterEntry>& entry) {
    const bool found = usableCopyRow(*this, deviceSerial, path, entry).has_value();
    logger().infoType("afd", "Checking if file is downloaded: " + folder_.string() + ", " + deviceSerial + ", " +
                                 path + ", " + (found ? "True" : "False"));
    return found;
}

namespace {

// The complete copy's file, checked to be a readable regular file.
fs::path readableCopy(AutoDownloadStore& store, const std::string& serial, const std::string& path,
                      const std::optional<MeterEntry>& entry) {
    if (!store.isFileDownloaded(serial, path, entry)) throw std::runtime_error("gettingNonExistingFile");
    // Looked up a second time because isFileDownloaded returns only yes or no, and the row may
    // have gone in the meantime; the same error then reports it.
    const std::optional<File> row = usableCopyRow(store, serial, path, entry);
    if (!row) throw std::runtime_error("gettingNonExistingFile");
    const fs::path copy(row->afdPath);
    // Follows links, unlike deleteFile: what counts here is whether the target can be read.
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
    // Holds the whole content in memory; readDownloadedFile hands it on in pieces instead.
    readDownloadedFile(serial, path, 0, [&](std::string piece) { content += piece; }, entry);
    return content;
}

std::optional<std::chrono::sys_seconds> AutoDownloadStore::downloadedFileCreated(const std::string& serial,
                                                                                const std::string& path) {
    const std::optional<File> row = usableCopyRow(*this, serial, path, std::nullopt);
    if (!row) return std::nullopt;
    const LocalTime created = parseDateA(row->date_created);
    // The stored text is taken as it stands, without a zone shift: "2024-05-06 09:10:11" becomes
    // that same time of day as a sys_seconds value.
    return std::chrono::sys_seconds(std::chrono::floor<std::chrono::seconds>(created.time_since_epoch()));
}

// Finds the size and creation second of one particular copy by its exact path. The result can be
// passed as the entry of the other lookups, which then accept only copies made of that version of
// the meter file.
std::optional<MeterEntry> AutoDownloadStore::copyEntry(const std::string& serial, const std::string& path,
                                                      const std::string& afdPath) {
    for (const File& row : catalogue()->copiesOf(serial, path)) {
        if (row.afdPath != afdPath) continue;
        const auto created = row.createdSecond();
        // A creation date that yields no second cannot identify a version, so there is no entry.
        if (!created) return std::nullopt;
        return MeterEntry{row.onDeviceSize, *created};
    }
    return std::nullopt;
}

long long AutoDownloadStore::downloadedFileSize(const std::string& serial, const std::string& path,
                                                const std::optional<MeterEntry>& entry) {
    return static_cast<long long>(fs::file_size(readableCopy(*this, serial, path, entry)));
}

void AutoDownloadStore::readDownloadedFile(const std::string& serial, const std::string& path, long long offset,
                                           const std::function<void(std::string)>& piece,
                                           const std::optional<MeterEntry>& entry) {
    const fs::path copy = readableCopy(*this, serial, path, entry);
    // The pointer closes the file on every way out, also when the receiver of a piece throws.
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(copy.c_str(), "rb"), &std::fclose);
    if (!in) throw fs::filesystem_error("Cannot read the store copy", copy, std::error_code(errno, std::generic_category()));
    // An offset of zero or less reads from the start. One beyond the end is accepted by the seek;
    // the first read then returns nothing and piece is not called.
    if (offset > 0 && fseeko(in.get(), static_cast<off_t>(offset), SEEK_SET) != 0)
        throw fs::filesystem_error("Cannot read the store copy", copy, std::error_code(errno, std::generic_category()));
    std::string buffer(StoreLookupInterface::pieceSize, '\0');
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0) piece(buffer.substr(0, n));
    // fread returns 0 both at the end and on an error; only ferror tells them apart. Pieces
    // already handed over are not taken back, so a receiver must treat the exception as an
    // incomplete read.
    if (std::ferror(in.get()))
        throw fs::filesystem_error("Cannot read the store copy", copy, std::make_error_code(std::errc::io_error));
}

void AutoDownloadStore::checkFileDeleted() {
    const auto lease = catalogue();
    StoreCatalogue& catalogue = *lease;
    const auto transaction = catalogue.write();
    for (const File& f : catalogue.rowsIn(FileStatus::Downloaded)) {
        // The link itself counts, not its target, as in deleteFile: a link whose target is gone is
        // still present here.
        if (fs::exists(fs::symlink_status(f.afdPath))) continue;
        // The row is marked and not dropped, so finishedRows still reports the file and a copy
        // removed by hand is not fetched again by a pass.
        catalogue.setStatus(f.id, FileStatus::Deleted);
    }
    transaction->commit();
}

}  // namespace tavrix
