#pragma once
// "getResults": the latest results of the selected meters from the measurement store, or their
// averaged results, in the unit each client wants. Sends nothing to a meter.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "requestActions/LiveAction.h"
#include "sessions/ConnectedDevices.h"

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
    // A "Response" list of every result of its meters, as one text, and what it was made from:
    // it holds while the registry and the store's latest values are those it was made of.
    struct List {
        // Not held: a meter that left is not kept alive by an answer kept for it.
        std::weak_ptr<const std::vector<ConnectedDevices::Entry>> registry;
        std::uint64_t storeChanges = 0;
        Json text;  // pre-written
        bool problem = false;  // a value could not be converted
        std::vector<std::string> serials;  // the meters it selected, noted as used
        // When its meters were last noted (the step calculator's clock).
        mutable std::atomic<double> notedAt;
    };

    // The list of the selected entries, joined from each meter's text of its latest poll.
    std::shared_ptr<List> makeList(const std::vector<ConnectedDevices::Entry>& selected, const Options& options) const;
    // The list of every meter for these options: the one made before while it holds.
    std::shared_ptr<const List> everyMeter(const Options& options) const;
    // Notes the list's meters as used, once a second at most.
    void noteUses(const List& list) const;
    // Appends the meter's answer object with the results `options` selects; a meter with
    // nothing stored yet gets none.
    void add_response(Request& request, const std::string& serial, const Options& options,
                      bool& problemLogged) const;
    // The answer object of one measurement: its results that `results` selects, in `unit`.
    // `problem`, when given, is set to whether a value could not be converted.
    static Json answerObject(const Measurement& measurement, const Json& results, bool average,
                             const std::optional<std::string>& unit, bool& problemLogged, bool* problem = nullptr);

    // The lists of every meter, by averaged and vibrationsDB (the pages' and channels' asks).
    mutable std::array<std::atomic<std::shared_ptr<const List>>, 4> everyMeter_;
};

}  // namespace tavrix
