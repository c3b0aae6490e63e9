/*
 * Answers with the shared update status, extended by the downloader's state. A failed check
 * becomes an entry in the request's errors and no response is added.
 */
#include "upkeep/checkUpdate.h"

#include "UserInterface/requests/Request.h"
#include "foundation/LoggerClass.h"
#include "upkeep/UpdateStatus.h"
#include "upkeep/updateDownloader.h"

namespace tavrix {

checkUpdateA::checkUpdateA(std::shared_ptr<updateDownloader> downloader)
    : Action("checkUpdateA"), downloader_(std::move(downloader)) {
    name = "checkUpdate";
    tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void checkUpdateA::execute(Request& request, const ActionExtras&) {
    Json result;
    try {
        // Returns at once while the kept outcome is fresh; otherwise this request waits for a
        // check to end.
        result = UpdateStatus::process().current();
    } catch (const std::exception& e) {
        // The caller learns that the check failed, not a general failure.
        logger().error("Error handling command", e.what());
        request.errors.emplace_back(e.what());
        return;
    }
    // Without a downloader the key is left out, not set to false. Only this request's copy of the
    // status gets it.
    if (downloader_) result["downloaded"] = downloader_->dwnlStatus() == DownloadState::downloaded;
    request.add_to_Response(Json{{"Response", std::move(result)}});
}

}  // namespace tavrix
