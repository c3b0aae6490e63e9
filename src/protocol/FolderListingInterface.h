#pragma once
// What file deletion needs of a meter's parsed directory: the meter-file-system layer above
// implements it and installs it with connectionHelper::setFolderListing.
#include <optional>
#include <string>

#include "protocol/DeviceFileInterface.h"

namespace tavrix {

class FolderListingInterface {
public:
    virtual ~FolderListingInterface() = default;

    // Parses the meter's directory tree below the folder at `folderAddress`, reading through
    // `device`, and keeps it as that meter's last listing. Takes the link's lock step by step,
    // so the caller must not hold it.
    virtual void parseFolder(long long folderAddress, DeviceFileInterface& device) = 0;
    // Whether the meter's last listing holds the file `path` ("/" folders "/" name, below the
    // working folder); false when the meter has no listing yet.
    virtual bool isFileListed(const std::string& serial, const std::string& path) = 0;
    // Directory address of the folder that holds `path`; no value for a file of the working
    // folder.
    virtual std::optional<long long> folderAddressOf(const std::string& serial,
                                                     const std::string& path) = 0;
};

}  // namespace tavrix
