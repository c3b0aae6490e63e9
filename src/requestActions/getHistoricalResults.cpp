#include "requestActions/getHistoricalResults.h"

#include <cmath>

#include "Device/Device.h"
#include "Measurement/ConvertableValue.h"
#include "Measurement/HistoryWindow.h"
#include "Measurement/LastValueContainer.h"
#include "UserInterface/Request.h"

namespace tavrix {

getHistoricalResultsAction::getHistoricalResultsAction(StepCalculator dsc, LiveSources sources)
    : LiveAction("getHistoricalResultsAction", "getResultsHistory", liveReadLevel(), std::move(dsc), sources) {}

void getHistoricalResultsAction::execute(Request& request, const ActionExtras&) {
    request.get_response()["Response"] = Json::array();
    Options options;
    options.vibrationsDB = isSet(param(request, "vibrationsDB", false));
    options.results = param(request, "results");
    // Only true itself asks for the averaged columns.
    options.average = param(request, "average", false) == Json(true);
    const Json devices = param(request, "devices");
    options.period = period(param(request, "period", 300));

    std::vector<std::string> serials;
    if (isSet(devices)) {
        for (const auto& entry : parse_devices(devices))
            if (auto meter = std::dynamic_pointer_cast<Device>(entry)) serials.push_back(meter->serial());
    } else {
        // Every meter with a history, also those no longer connected.
        serials = store().known_serials();
    }
    for (const auto& serial : serials) {
        noteUse(serial);
        add_response(request, serial, options);
    }
}

void getHistoricalResultsAction::add_response(Request& request, const std::string& serial,
                                              const Options& options) const {
    const auto window = store().get_buffer_window(serial, options.period);
    if (!window || window->is_empty()) return;
    const auto& columns = options.average ? window->avg_cols : window->result_cols;
    const auto& data = options.average ? window->avg_data : window->result_data;
    const auto& units = options.average ? window->avg_units : window->result_units;

    const NameFilter filter(options.results);
    std::vector<std::string> kept;
    for (const auto& column : columns)
        if (filter.keeps(column)) kept.push_back(column);
    if (kept.empty()) return;

    const std::string target = displayUnit(window->context_type, window->device_type, options.vibrationsDB);
    // One value object serves every sample of the meter.
    ConvertableValue number("", 0.0, "dB");
    const Samples noSamples(static_cast<std::size_t>(window->count));
    Json results = Json::array();
    for (const auto& column : kept) {
        auto unitAt = units.find(column);
        auto dataAt = data.find(column);
        Json unit = nullptr;
        Json values = convertSamples(dataAt == data.end() ? noSamples : dataAt->second,
                                     unitAt == units.end() ? "dB" : unitAt->second, target, number, unit);
        results.push_back(Json{{"name", column}, {"values", std::move(values)}, {"unit", std::move(unit)}});
    }

    Json entry = window->header;
    entry.erase("measurement");
    entry.erase("measurementMode");
    if (window->last_real_ts)
        entry["timestamp"] = static_cast<long long>(std::trunc(*window->last_real_ts * 1000.0));
    entry["results"] = std::move(results);
    request.get_response()["Response"].push_back(std::move(entry));
}

}  // namespace tavrix
