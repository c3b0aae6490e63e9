/*
 * Answers a request with what the automatic download's store knows of each meter's files. The
 * request's types are parsed first, then the catalogue is leased and walked meter by meter. Each
 * meter's list holds finished and deleted copies, then failed ones with a reason where known, then
 * those still being copied with the bytes present so far. Only the first group is filtered by the
 * types. The response is set once the whole answer stands, so an exception on the way leaves it
 * unset.
 */
#include "requestActions/GetDbFiles.h"

#include <SQLiteCpp/Exception.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <vector>

#include "UserInterface/requests/Request.h"
#include "autoFileDownload/StoreCatalogue.h"
#include "autoFileDownload/StorePath.h"
#include "foundation/LoggerClass.h"
#include "requestActions/StoreEngine.h"

namespace fs = std::filesystem;

namespace tavrix {

namespace {

// The path endings asked for: a list of texts, or one text standing for a list holding it.
std::vector<std::string> suffixes(const Json& types) {
    std::vector<std::string> out;
    // Types left unset give an empty list, which execute reads as "no filter" and not as "nothing
    // matches".
    if (!LiveAction::isSet(types)) return out;
    if (types.is_string()) return {types.get<std::string>()};
    if (!types.is_array()) throw std::invalid_argument("the types must be a list of texts");
    for (const Json& t : types) {
        if (!t.is_string()) throw std::invalid_argument("the types must be a list of texts");
        out.push_back(t.get<std::string>());
    }
    return out;
}

// Compares the end of the whole path, case included: ".wav" matches "/a.wav" but not "/A.WAV". An
// empty ending matches every path.
bool endsWithOne(const std::string& path, const std::vector<std::string>& endings) {
    return std::any_of(endings.begin(), endings.end(),
                       [&](const std::string& e) { return path.size() >= e.size() && path.ends_with(e); });
}

// Bytes at the copy's path now; 0 when nothing is there (or it has just gone), or when the
// stored path may not be used.
std::int64_t copySize(const std::string& afdPath) {
    // Checked before the disk is touched, so an unusable stored path is never looked up.
    if (!isUsableAfdPath(afdPath)) {
        logger().warning("Unsafe name for the store: " + afdPath);
        return 0;
    }
    std::error_code ec;
    const auto size = fs::file_size(afdPath, ec);
    // On failure file_size returns the largest unsigned value, which the cast would turn into -1,
    // so the error must be tested first.
    return ec ? 0 : static_cast<std::int64_t>(size);
}

}  // namespace

GetDbFiles::GetDbFiles(std::shared_ptr<LocalStore> afd, LiveSources sources)
    : LiveAction("GetDbFiles", "getFileListFromTavrix", EtokenRequireLevel::requireOnWifi, nullptr, sources),
      afdReference(std::move(afd)) {
    deprecatedNames = {"getFileListFromServer"};
}

void GetDbFiles::execute(Request& request, const ActionExtras&) {
    // Parsed ahead of the lease, so malformed types throw before the store is involved.
    const std::vector<std::string> types = suffixes(param(request, "types", Json::array()));
    // Must stay alive to the end of the function: the catalogue reference below points through it.
    const auto lease = storeFiles::engineOr(afdReference)->catalogue();
    StoreCatalogue& catalogue = *lease;
    Json answer = Json::array();
    for (const auto& [serial, deviceName] : catalogue.meters()) {
        Json files = Json::array();
        for (const File& f : catalogue.meterRows(serial, {FileStatus::Downloaded, FileStatus::Deleted})) {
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
        // Read here but appended after the failed files, which fixes the order of the groups in
        // the answer.
        const std::vector<File> copying =
            catalogue.meterRows(serial, {FileStatus::Downloading, FileStatus::Current, FileStatus::Disconnected});
        // Reasons by row id. It stays empty when the query below throws, and the failed files are
        // then still listed.
        std::map<std::int64_t, std::string> reasons;
        try {
            reasons = catalogue.refusals(serial);
        } catch (const SQLite::Exception& e) {
            // A table without the column: the refusals are listed without their reasons.
            logger().warning("The store's refusals cannot be read: " + std::string(e.what()));
        }
        for (const File& f : catalogue.meterRows(serial, {FileStatus::Failed})) {
            Json entry = Json::object();
            entry["path"] = f.onDevicePath;
            entry["size"] = f.onDeviceSize;
            entry["dateCreated"] = f.date_created;
            entry["status"] = f.status;
            // A row without an id cannot be looked up; taking end() makes the condition false, so
            // the entry simply has no "reason" key.
            if (const auto reason = f.id ? reasons.find(*f.id) : reasons.end(); reason != reasons.end())
                entry["reason"] = reason->second;
            files.push_back(std::move(entry));
        }
        for (const File& f : copying) {
            Json entry = Json::object();
            entry["path"] = f.onDevicePath;
            entry["size"] = f.onDeviceSize;
            // Measured on disk at the time of the request, to be read against "size": a 1000-byte
            // file with 250 bytes copied shows 250.
            entry["downloadedSize"] = copySize(f.afdPath);
            entry["dateCreated"] = f.date_created;
            entry["afdPath"] = f.afdPath;
            entry["status"] = f.status;
            files.push_back(std::move(entry));
        }
        // Stays JSON null for a meter without a sync date, so the "afdSyncDate" key is present
        // either way.
        Json synced = nullptr;
        if (const auto date = catalogue.lastSyncDate(serial)) synced = *date;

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
