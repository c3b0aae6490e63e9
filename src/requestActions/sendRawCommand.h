#pragma once
// "sendRawCommand": sends one protocol command, exactly as the client wrote it, to each
// selected meter, all at once, and answers every meter's reply by its deadline.
#include <chrono>

#include "requestActions/LiveAction.h"

namespace tavrix {

class sendRawCommandAction : public LiveAction {
public:
    // Within the time-outs a caller of the request port waits for an answer.
    static constexpr std::chrono::milliseconds defaultDeadline{10000};

    explicit sendRawCommandAction(StepCalculator dsc = nullptr, LiveSources sources = {},
                                  std::chrono::milliseconds deadline = defaultDeadline);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    std::chrono::milliseconds deadline_;
};

}  // namespace tavrix
