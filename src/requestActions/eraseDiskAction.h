#pragma once
// "eraseDisk": erases the working directory of one meter with the meter's erase command and
// tells whether the meter confirmed, refused or did not answer in time.
#include "requestActions/LiveAction.h"

namespace tavrix {

class eraseDiskAction : public LiveAction {
public:
    explicit eraseDiskAction(StepCalculator dsc = nullptr, LiveSources sources = {});
    void execute(Request& request, const ActionExtras& extras) override;
};

}  // namespace tavrix
