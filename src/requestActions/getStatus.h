#pragma once
// "getStatus": the status of the selected meters, asked of each meter over its link.
#include "requestActions/LiveAction.h"

namespace tavrix {

class getStatusAction : public LiveAction {
public:
    explicit getStatusAction(StepCalculator dsc = nullptr, LiveSources sources = {});
    void execute(Request& request, const ActionExtras& extras) override;
};

}  // namespace tavrix
