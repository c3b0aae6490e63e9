#pragma once
// "sendRawCommand": sends one protocol command, exactly as the client wrote it, to each
// selected meter and answers every meter's reply.
#include "requestActions/LiveAction.h"

namespace tavrix {

class sendRawCommandAction : public LiveAction {
public:
    explicit sendRawCommandAction(StepCalculator dsc = nullptr, LiveSources sources = {});
    void execute(Request& request, const ActionExtras& extras) override;
};

}  // namespace tavrix
