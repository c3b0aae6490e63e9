/*
 * Holds the process's one FileServices value behind a mutex, and derives the size and the
 * piecewise reading of a stored copy from fetching that copy whole.
 */
#include <algorithm>
#include <mutex>

#include "files/Downloader.h"
#include "files/StoreLookupInterface.h"

namespace tavrix {

namespace {
std::mutex servicesMutex;
// Callers must hold servicesMutex while they use the reference.
FileServices& installed() {
    static FileServices services;
    return services;
}
}  // namespace

long long StoreLookupInterface::downloadedFileSize(const std::string& serial, const std::string& path,
                                                  const Entry& entry) {
    return static_cast<long long>(getDownloadedFile(serial, path, entry).size());
}

// A negative offset reads from the start, and one at or past the end delivers no piece. The last
// piece may be shorter than pieceSize.
void StoreLookupInterface::readDownloadedFile(const std::string& serial, const std::string& path, long long offset,
                                              const std::function<void(std::string)>& piece, const Entry& entry) {
    const std::string copy = getDownloadedFile(serial, path, entry);
    for (std::size_t at = static_cast<std::size_t>(std::max<long long>(offset, 0)); at < copy.size(); at += pieceSize)
        piece(copy.substr(at, pieceSize));
}

void installFileServices(FileServices services) {
    std::lock_guard lock(servicesMutex);
    installed() = std::move(services);
}

// Returns a copy made under the lock, so a later install does not change what the caller holds.
FileServices fileServices() {
    std::lock_guard lock(servicesMutex);
    return installed();
}

}  // namespace tavrix
