#pragma once
// The record of one `syncdate` row: a meter's sync progress.
#include <cstdint>
#include <optional>
#include <string>

namespace tavrix {

struct SyncDate {
    std::optional<std::int64_t> id;
    std::string device_serial;
    std::optional<std::string> lastSyncDate;                // form C
    std::optional<std::string> lastAutoFileDownloadedDate;  // form A
};

}  // namespace tavrix
