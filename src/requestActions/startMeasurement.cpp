/*
 * Hands the request to the shared switchMeasurement with the flag true; the selection of meters
 * and the error handling are not done here, only the failure text is chosen.
 */
#include "requestActions/startMeasurement.h"

namespace tavrix {

startMeasurementAction::startMeasurementAction(StepCalculator dsc, LiveSources sources,
                                               std::chrono::milliseconds deadline)
    : LiveAction("startMeasurementAction", "startMeasurement", EtokenRequireLevel::requireOnAccessPoint, std::move(dsc),
                 sources),
      deadline_(deadline) {}

void startMeasurementAction::execute(Request& request, const ActionExtras&) {
    switchMeasurement(request, true, "Starting the measurement failed", deadline_);
}

}  // namespace tavrix
