#include "requestActions/stopMeasurement.h"

namespace tavrix {

stopMeasurementAction::stopMeasurementAction(StepCalculator dsc, LiveSources sources)
    : LiveAction("stopMeasurementAction", "stopMeasurement", EtokenRequireLevel::requireOnAccessPoint, std::move(dsc),
                 sources) {}

void stopMeasurementAction::execute(Request& request, const ActionExtras&) {
    switchMeasurement(request, false, "Stopping the measurement failed");
}

}  // namespace tavrix
