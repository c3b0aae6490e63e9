/*
 * The counterpart of starting: the same switchMeasurement call with the flag false and its own
 * failure text, bounded by the deadline given at construction, 10 seconds by default.
 */
#include "requestActions/stopMeasurement.h"

namespace tavrix {

stopMeasurementAction::stopMeasurementAction(StepCalculator dsc, LiveSources sources,
                                             std::chrono::milliseconds deadline)
    : LiveAction("stopMeasurementAction", "stopMeasurement", EtokenRequireLevel::requireOnAccessPoint, std::move(dsc),
                 sources),
      deadline_(deadline) {}

void stopMeasurementAction::execute(Request& request, const ActionExtras&) {
    switchMeasurement(request, false, "Stopping the measurement failed", deadline_);
}

}  // namespace tavrix
