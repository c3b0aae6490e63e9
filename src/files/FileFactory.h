#pragma once
// Turns one 32-byte short directory entry of a meter's FAT disk into a file record.
#include <memory>
#include <string_view>

#include "files/DeviceFile.h"

namespace tavrix {

class FileFactory {
public:
    // A NoneFile for a deleted entry (first byte 0xE5). A date or time the calendar does not
    // have fails with std::invalid_argument, input too short with std::out_of_range.
    std::unique_ptr<DeviceFile> parseBytes(std::string_view fileBytes) const;

    std::string _getName(std::string_view fileBytes) const;
    long long _getFileSize(std::string_view fileBytes) const;
    MeterTime _getCreationDay(std::string_view fileBytes) const;
    long long _getFileAddress(std::string_view fileBytes) const;
    bool _isFolder(std::string_view fileBytes) const;
};

}  // namespace tavrix
