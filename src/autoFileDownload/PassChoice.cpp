/*
 * Picks the files of a pass by filtering and sorting the listing, then dropping those whose key is
 * among the keys of the finished rows. Rows and listed files both go through fileKey, so their
 * paths and times must reach it in the same form.
 */
#include "autoFileDownload/PassChoice.h"

#include <algorithm>

#include "files/FileFilter.h"

namespace tavrix {

namespace {

// The key of a meter file by path, size and creation second.
std::string fileKey(const std::string& path, long long size, MeterTime created) {
    // The line breaks keep the fields apart: without them path "x1" with size 2 and path "x" with
    // size 12 would both begin "x12".
    std::string key = path;
    key += '\n';
    key += std::to_string(size);
    key += '\n';
    key += std::to_string(created.time_since_epoch().count());
    return key;
}

std::optional<std::string> keyOfRow(const File& row) {
    const auto created = row.createdSecond();
    if (!created) return std::nullopt;
    return fileKey(row.onDevicePath, row.onDeviceSize, *created);
}

std::string keyOfListed(const DeviceFile& f) { return fileKey(storeMeterPath(f), f.size, f.creationDate); }

}  // namespace

std::string storeMeterPath(const DeviceFile& file) {
    std::string path = file.meterPath();
    // Rows hold forward slashes, so "\a\b" has to become "/a/b" before it can match.
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

void FileIndex::add(const DeviceFile& file) { keys_.insert(keyOfListed(file)); }

void FileIndex::add(const File& row) {
    // A row without a readable date adds no key and so never keeps a file from being copied.
    if (auto key = keyOfRow(row)) keys_.insert(std::move(*key));
}

bool FileIndex::holds(const DeviceFile& file) const { return keys_.contains(keyOfListed(file)); }

bool FileIndex::holds(const File& row) const {
    const auto key = keyOfRow(row);
    return key && keys_.contains(*key);
}

std::vector<DeviceFile> filesToCopy(const std::vector<DeviceFile>& listing, const FileFilter& filter,
                                    const std::vector<File>& finished) {
    std::vector<DeviceFile> sorted;
    for (const DeviceFile& f : listing)
        if (filter(f)) sorted.push_back(f);
    // Stable, so files with equal time and name keep their listing order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const DeviceFile& a, const DeviceFile& b) {
        if (a.creationDate != b.creationDate) return a.creationDate < b.creationDate;
        return a.name < b.name;
    });
    // Built once per pass: the cost per listed file does not grow with the rows.
    FileIndex held;
    for (const File& row : finished) held.add(row);
    std::vector<DeviceFile> toCopy;
    for (const DeviceFile& f : sorted)
        if (!held.holds(f)) toCopy.push_back(f);
    return toCopy;
}

}  // namespace tavrix
