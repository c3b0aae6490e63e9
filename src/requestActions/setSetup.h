#pragma once
// "setSetup": writes a client's setup file to a connected meter and makes it the meter's active
// setup.
#include "requestActions/LiveAction.h"

namespace tavrix {

class setSetupAction : public LiveAction {
public:
    explicit setSetupAction(StepCalculator dsc = nullptr, LiveSources sources = {});
    void execute(Request& request, const ActionExtras& extras) override;
};

}  // namespace tavrix
