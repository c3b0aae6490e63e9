#pragma once
// "copySetup": reads the current setup of one connected meter and writes it to other connected
// meters, making it their active setup.
#include "requestActions/LiveAction.h"

namespace tavrix {

class copySetupAction : public LiveAction {
public:
    explicit copySetupAction(StepCalculator dsc = nullptr, LiveSources sources = {});
    void execute(Request& request, const ActionExtras& extras) override;
};

}  // namespace tavrix
