#pragma once
// "getSetup": reads the current setup of one connected meter and answers it as a setup file in
// Base64. Changes nothing on the meter.
#include "requestActions/LiveAction.h"

namespace tavrix {

class getSetupAction : public LiveAction {
public:
    explicit getSetupAction(StepCalculator dsc = nullptr, LiveSources sources = {});
    void execute(Request& request, const ActionExtras& extras) override;
};

}  // namespace tavrix
