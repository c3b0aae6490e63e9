#pragma once
// "startMeasurement": switches the measurement of the selected meters on.
#include "requestActions/LiveAction.h"

namespace tavrix {

class startMeasurementAction : public LiveAction {
public:
    explicit startMeasurementAction(StepCalculator dsc = nullptr, LiveSources sources = {});
    void execute(Request& request, const ActionExtras& extras) override;
};

}  // namespace tavrix
