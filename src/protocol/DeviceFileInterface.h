#pragma once
// Read access to a meter's file system; the folder parser reads meters only through it.
#include <optional>
#include <string>

namespace tavrix {

class DeviceFileInterface {
public:
    virtual ~DeviceFileInterface() = default;

    // At most `length` bytes of the directory data of the folder at `folderAddress` on the
    // meter's disk, from `offset` on; no value when the helper could not read them.
    // A lost meter raises Disconnected.
    virtual std::optional<std::string> readFolderData(long long folderAddress, long long offset,
                                                      long long length) = 0;
    // The meter's serial number.
    virtual std::string get_serial() = 0;
};

}  // namespace tavrix
