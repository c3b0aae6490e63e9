#pragma once
// "eraseDisk": erases the working directory of one meter with the meter's erase command and
// tells whether the meter confirmed, refused or did not answer in time.
#include <chrono>

#include "requestActions/LiveAction.h"
#include "requestActions/MeterCommands.h"

namespace tavrix {

class eraseDiskAction : public LiveAction {
public:
    // The erase is one long exchange.
    static constexpr std::chrono::milliseconds defaultDeadline{MeterCommands::oneExchange};

    explicit eraseDiskAction(StepCalculator dsc = nullptr, LiveSources sources = {},
                             std::chrono::milliseconds deadline = defaultDeadline);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    std::chrono::milliseconds deadline_;
};

}  // namespace tavrix
