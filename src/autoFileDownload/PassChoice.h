#pragma once
// What a sync pass copies: from the meter's listing, the files the filters let through that no
// finished row of the store holds, found through an index of meter files that does not grow
// with the number of rows.
#include <string>
#include <unordered_set>
#include <vector>

#include "autoFileDownload/File.h"
#include "files/DeviceFile.h"

namespace tavrix {

class FileFilter;

// The meter path of a listed file as the store records it (forward slashes).
std::string storeMeterPath(const DeviceFile& file);

// Meter files by path, size and creation second, for look-ups that do not grow with the number
// of files: a listed file and a row that copies it have the same key.
class FileIndex {
public:
    void add(const DeviceFile& file);
    void add(const File& row);
    bool holds(const DeviceFile& file) const;
    // False for a row whose creation date is no date.
    bool holds(const File& row) const;

private:
    std::unordered_set<std::string> keys_;
};

// The listed files `filter` lets through, oldest first (by creation time, then name), without
// those that one of `finished` (rows "downloaded" or "deleted") copies: same path, size and
// creation second.
std::vector<DeviceFile> filesToCopy(const std::vector<DeviceFile>& listing, const FileFilter& filter,
                                    const std::vector<File>& finished);

}  // namespace tavrix
