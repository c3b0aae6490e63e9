#pragma once
// "copySetup": reads the current setup of one connected meter and writes it to other connected
// meters, making it their active setup.
#include <chrono>

#include "requestActions/LiveAction.h"
#include "requestActions/MeterCommands.h"

namespace tavrix {

class copySetupAction : public LiveAction {
public:
    // One setup written is one long exchange.
    static constexpr std::chrono::milliseconds defaultDeadline{MeterCommands::oneExchange};

    explicit copySetupAction(StepCalculator dsc = nullptr, LiveSources sources = {},
                             std::chrono::milliseconds deadline = defaultDeadline);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    std::chrono::milliseconds deadline_;
};

}  // namespace tavrix
