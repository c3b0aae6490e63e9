#pragma once
// "getSpectrumHistory": per selected connected meter, its spectrum for every second of a
// recent period from the measurement history, in the meter's display unit. A client names
// whole bands by their label ("1.0k") or one axis of a vibration band with a prefix
// ("[X] 1.0k"). Sends nothing to a meter.
#include "requestActions/LiveAction.h"

namespace tavrix {

class getHistoricalSpectrumAction : public LiveAction {
public:
    explicit getHistoricalSpectrumAction(StepCalculator dsc = nullptr, LiveSources sources = {});
    void execute(Request& request, const ActionExtras& extras) override;
};

}  // namespace tavrix
