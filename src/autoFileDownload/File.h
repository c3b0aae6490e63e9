#pragma once
// The record of one row of the `file` table: one store copy of one meter file.
#include <cstdint>
#include <optional>
#include <string>

#include "autoFileDownload/AfdDate.h"
#include "autoFileDownload/FileStatus.h"
#include "files/DeviceFile.h"
#include "foundation/JsonText.h"

namespace SQLite {
class Statement;
}

namespace tavrix {

// The columns of a whole `file` row, in table order: "SELECT " + FILE_COLUMNS + " FROM file ...".
inline constexpr char FILE_COLUMNS[] =
    "id, onDevicePath, date_created, device_serial, deviceType, afdPath, onDeviceSize, status, "
    "dateDownloaded, fileAddressOnDevice, fileDiskOnDevice";

struct File {
    std::optional<std::int64_t> id;  // none for a row not stored yet
    std::string onDevicePath;
    std::string date_created;  // form A, kept as text
    std::string device_serial;
    std::string deviceType;
    std::string afdPath;
    std::int64_t onDeviceSize = 0;
    std::string status{statusText(FileStatus::Failed)};  // kept as given
    std::optional<LocalTime> dateDownloaded;
    std::int64_t fileAddressOnDevice = 0;
    std::int64_t fileDiskOnDevice = 0;

    // From the current row of a query that selected FILE_COLUMNS. A NULL or empty
    // dateDownloaded is none; another text that is no date (form A, B or C) throws
    // std::invalid_argument.
    static File fromRow(SQLite::Statement& row);

    // The creation time of the meter file the row copies, in whole seconds; none when
    // date_created holds no date.
    std::optional<MeterTime> createdSecond() const;
    // Whether the row copies the meter file of this size and creation time (its path aside).
    bool copiesEntry(long long size, MeterTime created) const;

    // The record as it travels with a progress event (dateDownloaded in form B or null), and
    // back.
    Json toJson() const;
    static File fromJson(const Json& value);
};

}  // namespace tavrix
