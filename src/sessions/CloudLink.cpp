#include "Device/CloudLink.h"

#include <mutex>
#include <utility>

#include "Device/OfflineCloudLink.h"

namespace tavrix {
namespace {

std::mutex makerMutex;

CloudLinkMaker& installedMaker() {
    static CloudLinkMaker maker;
    return maker;
}

}  // namespace

void setCloudLinkMaker(CloudLinkMaker maker) {
    std::lock_guard lock(makerMutex);
    installedMaker() = std::move(maker);
}

std::shared_ptr<CloudLink> makeCloudLink(std::shared_ptr<connectionHelper> connection,
                                         const std::string& deviceSerial, const std::string& devtype) {
    CloudLinkMaker maker;
    {
        std::lock_guard lock(makerMutex);
        maker = installedMaker();
    }
    if (!maker) return std::make_shared<OfflineCloudLink>();
    return maker(std::move(connection), deviceSerial, devtype);
}

}  // namespace tavrix
