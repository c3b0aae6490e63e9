/*
 * Holds the process-wide maker of cloud links and builds each link with it, or an offline link
 * while no maker is set.
 */
#include "sessions/CloudLink.h"

#include <utility>

#include "foundation/InstalledMaker.h"
#include "sessions/OfflineCloudLink.h"

namespace tavrix {
namespace {

// Created on first use, so it is ready even for a call made during static initialisation.
InstalledMaker<CloudLinkMaker>& installedCloudLinkMaker() {
    static InstalledMaker<CloudLinkMaker> maker;
    return maker;
}

}  // namespace

void setCloudLinkMaker(CloudLinkMaker maker) { installedCloudLinkMaker().set(std::move(maker)); }

std::shared_ptr<CloudLink> makeCloudLink(std::shared_ptr<connectionHelper> connection,
                                         const std::string& deviceSerial, const std::string& devtype) {
    const CloudLinkMaker maker = installedCloudLinkMaker().get();
    if (!maker) return std::make_shared<OfflineCloudLink>();
    return maker(std::move(connection), deviceSerial, devtype);
}

}  // namespace tavrix
