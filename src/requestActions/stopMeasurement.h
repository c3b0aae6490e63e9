#pragma once
// "stopMeasurement": switches the measurement of the selected meters off.
#include "requestActions/LiveAction.h"

namespace tavrix {

class stopMeasurementAction : public LiveAction {
public:
    explicit stopMeasurementAction(StepCalculator dsc = nullptr, LiveSources sources = {});
    void execute(Request& request, const ActionExtras& extras) override;
};

}  // namespace tavrix
