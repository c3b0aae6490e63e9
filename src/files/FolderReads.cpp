/*
 * Starts or joins a folder listing keyed by the session's helper, and hands back a future of the
 * tree together with the paths being recorded.
 */
#include "files/FolderReads.h"

#include "protocol/connectionHelper.h"

namespace tavrix {

FolderReads& FolderReads::instance() {
    // Never destroyed: read threads may end after the process began to exit.
    static FolderReads* const reads = new FolderReads();
    return *reads;
}

std::shared_future<FolderReads::Listing> FolderReads::ask(const std::shared_ptr<connectionHelper>& helper,
                                                          std::function<long long(connectionHelper&)> folderAddress) {
    // The closure owns a share of the helper, which thus outlives a caller that stops waiting.
    return reads_.ask(helper, [helper, folderAddress = std::move(folderAddress)] {
        Listing listing;
        listing.tree = FolderParser(folderAddress(*helper), *helper).parseFolder();
        listing.recording = helper->recordingPaths();
        return listing;
    });
}

}  // namespace tavrix
