#pragma once
// "deleteFiles" (older name "deleteFile"): deletes files from the working disk of one meter, in
// the order given, up to the first one the meter does not delete, and tells the automatic
// download of each deleted file so that it forgets the file. A file the meter is recording is
// not deleted, whether or not the automatic download runs: the request stops there as at a
// refusal.
#include <memory>

#include "requestActions/LiveAction.h"

namespace tavrix {

class AutoDownloadStore;

class deleteFileAction : public LiveAction {
public:
    // `afd` null: the automatic download installed in the service, when there is one.
    explicit deleteFileAction(StepCalculator dsc = nullptr, std::shared_ptr<AutoDownloadStore> afd = nullptr,
                              LiveSources sources = {});
    void execute(Request& request, const ActionExtras& extras) override;

private:
    std::shared_ptr<AutoDownloadStore> engine() const;

    std::shared_ptr<AutoDownloadStore> afd_;
};

}  // namespace tavrix
