#include "requestActions/getResults.h"

#include <stdexcept>

#include "Device/Device.h"
#include "Measurement/LastValueContainer.h"
#include "Measurement/Measurement.h"
#include "UserInterface/Request.h"

namespace tavrix {

namespace {

// Only true itself, or the number 1, asks for averaged results (the text "true" does not).
bool asksAverage(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    return value.is_number() && value.get<double>() == 1.0;
}

}  // namespace

GetResultsAction::GetResultsAction(StepCalculator dsc, LiveSources sources)
    : LiveAction("GetResultsAction", "getResults", liveReadLevel(), std::move(dsc), sources) {}

void GetResultsAction::execute(Request& request, const ActionExtras&) {
    request.get_response()["Response"] = Json::array();
    Options options;
    options.vibrationsDB = isSet(param(request, "vibrationsDB", false));
    options.results = param(request, "results");
    options.average = asksAverage(param(request, "average", false));
    bool problemLogged = false;
    for (const auto& entry : parse_devices(param(request, "devices"))) {
        // Only meter sessions carry the serial their measurements are stored under.
        auto meter = std::dynamic_pointer_cast<Device>(entry);
        if (!meter) continue;
        noteUse(meter->serial());
        add_response(request, meter->serial(), options, problemLogged);
    }
}

void GetResultsAction::add_response(Request& request, const std::string& serial, const Options& options,
                                    bool& problemLogged) const {
    LastValueContainer::MeasurementPtr measurement;
    try {
        // The serial as the meter reports it: leading zeros belong to it.
        measurement = store()[serial];
    } catch (const std::out_of_range&) {
        return;
    }
    const NameFilter filter(options.results);
    ResultMap answer = options.average ? measurement->getaveraged() : measurement->get();
    if (answer.empty()) {
        // A measurement without setup facts (a meter's placeholder) has nothing averaged yet.
        Json placeholder = measurement->header();
        placeholder["integration period"] = "";
        placeholder["results"] = Json::array();
        request.get_response()["Response"].push_back(std::move(placeholder));
        return;
    }
    std::erase_if(answer.results, [&](const ValuePtr& value) { return !filter.keeps(value->name); });
    // The values are this answer's own copies: the stored measurement keeps what the meter sent.
    convertValues(answer.results, displayUnit(*measurement, options.vibrationsDB), problemLogged);
    request.get_response()["Response"].push_back(answer.toJson());
}

}  // namespace tavrix
