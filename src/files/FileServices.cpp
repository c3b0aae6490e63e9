#include <mutex>

#include "files/Downloader.h"
#include "files/StoreLookupInterface.h"

namespace tavrix {

namespace {
std::mutex servicesMutex;
FileServices& installed() {
    static FileServices services;
    return services;
}
}  // namespace

void installFileServices(FileServices services) {
    std::lock_guard lock(servicesMutex);
    installed() = std::move(services);
}

FileServices fileServices() {
    std::lock_guard lock(servicesMutex);
    return installed();
}

}  // namespace tavrix
