#pragma once
// "setSetup": writes a client's setup file to a connected meter and makes it the meter's active
// setup.
#include <chrono>

#include "requestActions/LiveAction.h"
#include "requestActions/MeterCommands.h"

namespace tavrix {

class setSetupAction : public LiveAction {
public:
    // One setup written is one long exchange.
    static constexpr std::chrono::milliseconds defaultDeadline{MeterCommands::oneExchange};

    explicit setSetupAction(StepCalculator dsc = nullptr, LiveSources sources = {},
                            std::chrono::milliseconds deadline = defaultDeadline);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    std::chrono::milliseconds deadline_;
};

}  // namespace tavrix
