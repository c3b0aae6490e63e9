#pragma once
// The record of one `userRequestedFile` row: a file a user queued for the store whose copy
// has not completed yet.
#include <cstdint>
#include <optional>
#include <string>

namespace tavrix {

struct UserRequestedFile {
    std::optional<std::int64_t> id;
    std::string device_serial;
    std::string path;  // meter path, as onDevicePath
};

}  // namespace tavrix
