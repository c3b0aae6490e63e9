#include "requestActions/startMeasurement.h"

namespace tavrix {

startMeasurementAction::startMeasurementAction(StepCalculator dsc, LiveSources sources)
    : LiveAction("startMeasurementAction", "startMeasurement", EtokenRequireLevel::requireOnAccessPoint, std::move(dsc),
                 sources) {}

void startMeasurementAction::execute(Request& request, const ActionExtras&) {
    switchMeasurement(request, true, "Starting the measurement failed");
}

}  // namespace tavrix
