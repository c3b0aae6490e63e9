#pragma once
// "stopMeasurement": switches the measurement of the selected meters off.
#include <chrono>

#include "requestActions/LiveAction.h"

namespace tavrix {

class stopMeasurementAction : public LiveAction {
public:
    // Within the time-outs a caller of the request port waits for an answer.
    static constexpr std::chrono::milliseconds defaultDeadline{std::chrono::milliseconds{10000}};

    explicit stopMeasurementAction(StepCalculator dsc = nullptr, LiveSources sources = {},
                                   std::chrono::milliseconds deadline = defaultDeadline);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    std::chrono::milliseconds deadline_;
};

}  // namespace tavrix
