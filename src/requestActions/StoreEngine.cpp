#include "requestActions/StoreEngine.h"

#include <stdexcept>

#include "autoFileDownload/autoDownloader.h"
#include "sessions/DeviceCommunication.h"

namespace tavrix::storeFiles {

std::shared_ptr<autoDownloader> serviceEngine() {
    try {
        return std::dynamic_pointer_cast<autoDownloader>(devices_manager().afd());
    } catch (const std::logic_error&) {
        return nullptr;
    }
}

std::shared_ptr<autoDownloader> engineOr(const std::shared_ptr<autoDownloader>& given) {
    if (given) return given;
    auto engine = serviceEngine();
    if (!engine) throw std::runtime_error("the local store is not available");
    return engine;
}

}  // namespace tavrix::storeFiles
