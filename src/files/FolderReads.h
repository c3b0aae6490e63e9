#pragma once
// Listings read on threads of their own, one at a time per meter session, so that a meter slow
// to list holds up only those who wait for it: a request waits until its deadline, answers with
// the meter's last complete listing when the read is not done, and the read goes on within the
// link's own bounds, so the next request has it.
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/FolderParser.h"
#include "foundation/SharedReads.h"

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
    // By helper: a session's own reads never join another session's.
    SharedReads<Listing> reads_;
};

}  // namespace tavrix
