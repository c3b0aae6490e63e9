#pragma once
// "getResultsHistory": per selected meter, the second-by-second course of its results over a
// recent period from the measurement history, in each meter's display unit. Sends nothing to
// a meter.
#include "requestActions/LiveAction.h"

namespace tavrix {

class getHistoricalResultsAction : public LiveAction {
public:
    explicit getHistoricalResultsAction(StepCalculator dsc = nullptr, LiveSources sources = {});
    void execute(Request& request, const ActionExtras& extras) override;

private:
    struct Options {
        Json results;
        bool vibrationsDB = false;
        bool average = false;
        int period = 300;
    };
    // Appends the meter's entry; a meter without history or without a wanted column gets none.
    void add_response(Request& request, const std::string& serial, const Options& options) const;
};

}  // namespace tavrix
