#pragma once
// Listings read on threads of their own, one at a time per meter session, so that a meter slow
// to list holds up only those who wait for it: a request waits until its deadline, answers with
// the meter's last complete listing when the read is not done, and the read goes on within the
// link's own bounds, so the next request has it.
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "files/FolderParser.h"

namespace tavrix {

class connectionHelper;

class FolderReads {
public:
    // One complete listing: the tree (also cached as the meter's last one) and the files the
    // meter records now (none when its answers did not tell).
    struct Listing {
        parseResultType tree;
        std::optional<std::vector<std::string>> recording;
    };

    static FolderReads& instance();

    // The read running for this session's helper, or a new one. `folderAddress` asks the
    // working folder's address on the read's thread. A failed read gives its failure.
    std::shared_future<Listing> ask(const std::shared_ptr<connectionHelper>& helper,
                                    std::function<long long(connectionHelper&)> folderAddress);

private:
    std::mutex mutex_;
    // By helper: a session's own reads never join another session's. Weak, so a read that ends
    // after its session leaves nothing behind but an expired key, dropped at the next ask.
    struct Running {
        std::weak_ptr<connectionHelper> helper;
        std::shared_future<Listing> read;
    };
    std::map<const connectionHelper*, Running> running_;
};

}  // namespace tavrix
