/*
 * Converts the record of a store copy between a database row, the File struct and the JSON of a
 * progress event, and compares a row with a meter file. The creation date stays text in all three
 * forms and is parsed only when a comparison asks for it.
 */
#include "autoFileDownload/File.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

namespace tavrix {

// Columns are read by position, so the numbers 0 to 10 must follow the order of FILE_COLUMNS; a
// column added there in the middle shifts all later ones.
File File::fromRow(SQLite::Statement& row) {
    File f;
    f.id = row.getColumn(0).getInt64();
    f.onDevicePath = row.getColumn(1).getString();
    f.date_created = row.getColumn(2).getString();
    f.device_serial = row.getColumn(3).getString();
    f.deviceType = row.getColumn(4).getString();
    // A NULL path leaves afdPath empty, since the field has no separate state for none.
    if (const auto copy = row.getColumn(5); !copy.isNull()) f.afdPath = copy.getString();
    f.onDeviceSize = row.getColumn(6).getInt64();
    f.status = row.getColumn(7).getString();
    const auto downloaded = row.getColumn(8);
    if (!downloaded.isNull()) {
        const std::string text = downloaded.getString();
        if (!text.empty()) f.dateDownloaded = parseStoredDate(text);
    }
    f.fileAddressOnDevice = row.getColumn(9).getInt64();
    f.fileDiskOnDevice = row.getColumn(10).getInt64();
    return f;
}

std::optional<MeterTime> File::createdSecond() const {
    try {
        // Rounds down to the second: 12:00:05.900 gives 12:00:05, so a fraction in the text does
        // not hinder a match.
        const auto created = std::chrono::floor<std::chrono::seconds>(parseStoredDate(date_created));
        return MeterTime(created.time_since_epoch());
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

bool File::copiesEntry(long long size, MeterTime created) const {
    // An empty optional never equals a time, so a row without a readable date copies no file.
    return onDeviceSize == size && createdSecond() == created;
}

Json File::toJson() const {
    Json j = Json::object();
    j["id"] = id ? Json(*id) : Json(nullptr);
    j["onDevicePath"] = onDevicePath;
    j["date_created"] = date_created;
    j["device_serial"] = device_serial;
    j["deviceType"] = deviceType;
    j["afdPath"] = afdPath;
    j["onDeviceSize"] = onDeviceSize;
    j["status"] = status;
    j["dateDownloaded"] = dateDownloaded ? Json(formatDateB(*dateDownloaded)) : Json(nullptr);
    j["fileAddressOnDevice"] = fileAddressOnDevice;
    j["fileDiskOnDevice"] = fileDiskOnDevice;
    return j;
}

File File::fromJson(const Json& j) {
    File f;
    // The keys must match those of toJson; id and dateDownloaded are the two that may be null.
    if (!j.at("id").is_null()) f.id = j.at("id").get<std::int64_t>();
    f.onDevicePath = j.at("onDevicePath").get<std::string>();
    f.date_created = j.at("date_created").get<std::string>();
    f.device_serial = j.at("device_serial").get<std::string>();
    f.deviceType = j.at("deviceType").get<std::string>();
    f.afdPath = j.at("afdPath").get<std::string>();
    f.onDeviceSize = j.at("onDeviceSize").get<std::int64_t>();
    f.status = j.at("status").get<std::string>();
    if (!j.at("dateDownloaded").is_null())
        f.dateDownloaded = parseStoredDate(j.at("dateDownloaded").get<std::string>());
    f.fileAddressOnDevice = j.at("fileAddressOnDevice").get<std::int64_t>();
    f.fileDiskOnDevice = j.at("fileDiskOnDevice").get<std::int64_t>();
    return f;
}

}  // namespace tavrix
