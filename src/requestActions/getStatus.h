#pragma once
// "getStatus": the status of the selected meters, asked of all of them at once, each over its
// own link; a meter that has not answered by the request's deadline is shown as far as it is
// known.
#include <chrono>

#include "requestActions/LiveAction.h"

namespace tavrix {

class getStatusAction : public LiveAction {
public:
    // Within the time-outs a caller of the request port waits for an answer.
    static constexpr std::chrono::milliseconds defaultDeadline{3000};

    explicit getStatusAction(StepCalculator dsc = nullptr, LiveSources sources = {},
                             std::chrono::milliseconds deadline = defaultDeadline);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    std::chrono::milliseconds deadline_;
};

}  // namespace tavrix
