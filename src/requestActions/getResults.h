#pragma once
// "getResults": the latest results of the selected meters from the measurement store, or their
// averaged results, in the unit each client wants. Sends nothing to a meter.
#include "requestActions/LiveAction.h"

namespace tavrix {

class GetResultsAction : public LiveAction {
public:
    explicit GetResultsAction(StepCalculator dsc = nullptr, LiveSources sources = {});
    void execute(Request& request, const ActionExtras& extras) override;

private:
    struct Options {
        Json results;
        bool vibrationsDB = false;
        bool average = false;
    };
    // Appends the meter's answer object; a meter with nothing stored yet gets none.
    void add_response(Request& request, const std::string& serial, const Options& options,
                      bool& problemLogged) const;
};

}  // namespace tavrix
