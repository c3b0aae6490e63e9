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
    // The answer object of one measurement: its results that `results` selects, in `unit`.
    // `problem`, when given, is set to whether a value could not be converted.
    static Json answerObject(const Measurement& measurement, const Json& results, bool average,
                             const std::optional<std::string>& unit, bool& problemLogged, bool* problem = nullptr);
};

}  // namespace tavrix
