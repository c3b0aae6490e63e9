#pragma once
// "getResultsHistory": per selected meter, the second-by-second course of its results over a
// recent period from the measurement history, in each meter's display unit. Sends nothing to
// a meter.
#include "Measurement/HistoryWindow.h"
#include "requestActions/LiveAction.h"

namespace tavrix {

// Appends a history sample as the answer's writer writes that float: the shortest text that
// reads back as it, "45.0" for an integral one, null for a non-finite one.
void appendHistoryNumber(std::string& out, double x);

class getHistoricalResultsAction : public LiveAction {
public:
    explicit getHistoricalResultsAction(StepCalculator dsc = nullptr, LiveSources sources = {});
    void execute(Request& request, const ActionExtras& extras) override;

    // A meter's entry of the answer from its window of one column group: the header, the time
    // of its latest measurement and the columns the filter keeps, in `target` unit. The
    // columns are written as text here, sample by sample (an hour of every column of a meter
    // is far too many values to hold as a tree). Null when the window is empty or no column
    // is kept.
    static Json historyEntry(const ColumnWindow& window, const NameFilter& filter, bool vibrationsDB);
    // The same, building the text in `text` (its earlier content is dropped, its room kept).
    static Json historyEntry(const ColumnWindow& window, const NameFilter& filter, bool vibrationsDB,
                             std::string& text);

private:
    struct Options {
        Json results;
        bool vibrationsDB = false;
        bool average = false;
        int period = 300;
    };
    // Appends the meter's entry; a meter without history or without a wanted column gets none.
    void add_response(Request& request, const std::string& serial, const Options& options, std::string& text) const;
};

}  // namespace tavrix
