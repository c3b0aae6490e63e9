#include "files/FolderReads.h"

#include <chrono>
#include <thread>

#include "protocol/connectionHelper.h"

namespace tavrix {

FolderReads& FolderReads::instance() {
    // Never destroyed: read threads may end after the process began to exit.
    static FolderReads* const reads = new FolderReads();
    return *reads;
}

std::shared_future<FolderReads::Listing> FolderReads::ask(const std::shared_ptr<connectionHelper>& helper,
                                                          std::function<long long(connectionHelper&)> folderAddress) {
    std::lock_guard lock(mutex_);
    for (auto it = running_.begin(); it != running_.end();) {
        const bool done = it->second.read.wait_for(std::chrono::seconds::zero()) == std::future_status::ready;
        it = done || it->second.helper.expired() ? running_.erase(it) : std::next(it);
    }
    if (auto it = running_.find(helper.get()); it != running_.end()) return it->second.read;
    auto promise = std::make_shared<std::promise<Listing>>();
    auto read = promise->get_future().share();
    // The read keeps the helper alive until the link ends it; it writes only into its own
    // shared state and the meter's cache entry.
    std::thread([helper, promise, folderAddress = std::move(folderAddress)] {
        try {
            Listing listing;
            listing.tree = FolderParser(folderAddress(*helper), *helper).parseFolder();
            listing.recording = helper->recordingPaths();
            promise->set_value(std::move(listing));
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    }).detach();
    running_[helper.get()] = Running{helper, read};
    return read;
}

}  // namespace tavrix
