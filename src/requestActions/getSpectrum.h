#pragma once
// "getSpectrumResults": the latest spectrum of the selected meters from the measurement store,
// in the unit each client wants. Weather stations have none. Sends nothing to a meter.
#include "requestActions/LiveAction.h"

namespace tavrix {

class getSpectrumAction : public LiveAction {
public:
    explicit getSpectrumAction(StepCalculator dsc = nullptr, LiveSources sources = {});
    void execute(Request& request, const ActionExtras& extras) override;
};

}  // namespace tavrix
