#pragma once
// "deleteFiles" (older name "deleteFile"): deletes files from the working disk of one meter, in
// the order given, up to the first one the meter does not delete, and tells the automatic
// download of each deleted file so that it forgets the file. A file the meter is recording is
// not deleted, whether or not the automatic download runs: the request stops there as at a
// refusal.
#include <chrono>
#include <memory>

#include "requestActions/LiveAction.h"
#include "requestActions/MeterCommands.h"

namespace tavrix {

class AutoDownloadStore;

class deleteFileAction : public LiveAction {
public:
    // The listing, the recording's paths and the deletions on one meter are long exchanges
    // under one link's lock; a meter that stalls holds up the request by one of them.
    static constexpr std::chrono::milliseconds defaultDeadline{MeterCommands::oneExchange};

    // `afd` null: the automatic download installed in the service, when there is one.
    explicit deleteFileAction(StepCalculator dsc = nullptr, std::shared_ptr<AutoDownloadStore> afd = nullptr,
                              LiveSources sources = {}, std::chrono::milliseconds deadline = defaultDeadline);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    // The paths deleted on one meter, in order, up to the first it keeps; `afd` (may be null)
    // forgets each one deleted.
    static MeterReply deleteOn(Device& meter, const Json& paths, AutoDownloadStore* afd);
    std::shared_ptr<AutoDownloadStore> engine() const;

    std::shared_ptr<AutoDownloadStore> afd_;
    std::chrono::milliseconds deadline_;
};

}  // namespace tavrix
