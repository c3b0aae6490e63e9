/*
 * Passes the request on to the shared downloader and reports the state it returns as text. An
 * exception from it becomes an entry in the request's errors instead of a response.
 */
#include "upkeep/downloadUpdate.h"

#include "UserInterface/requests/Request.h"
#include "foundation/Constants.h"
#include "foundation/LoggerClass.h"
#include "upkeep/updateDownloader.h"

namespace tavrix {

// The downloader must not be null, because execute() calls it directly; checkUpdate, by contrast,
// accepts none.
downloadUpdateAction::downloadUpdateAction(std::shared_ptr<updateDownloader> downloader)
    : Action("downloadUpdateAction"), downloader_(std::move(downloader)) {
    name = "downloadUpdate";
    tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void downloadUpdateAction::execute(Request& request, const ActionExtras&) {
    logger().info(constants().updateServerURL, constants().update_path.string());
    DownloadState state;
    try {
        state = downloader_->download();
    } catch (const std::exception& e) {
        // The caller learns why no download starts.
        logger().error("Error handling command", e.what());
        request.errors.emplace_back(e.what());
        return;
    }
    request.add_to_Response(Json{{"Response", {{"status", toText(state)}}}});
}

}  // namespace tavrix
