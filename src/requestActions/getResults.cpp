#include "requestActions/getResults.h"

#include <stdexcept>

#include "Measurement/LastValueContainer.h"
#include "Measurement/Measurement.h"
#include "UserInterface/Request.h"
#include "foundation/LoggerClass.h"
#include "sessions/Device.h"

namespace tavrix {

namespace {

// Only true itself, or the number 1, asks for averaged results (the text "true" does not).
bool asksAverage(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    return value.is_number() && value.get<double>() == 1.0;
}

}  // namespace

GetResultsAction::GetResultsAction(StepCalculator dsc, LiveSources sources)
    : LiveAction("GetResultsAction", "getResults", liveReadLevel(), std::move(dsc), sources) {
    // It reads the store and the registry only.
    neverWaits(true);
}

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
    auto& response = request.get_response()["Response"];
    const auto unit = displayUnit(*measurement, options.vibrationsDB);
    if (!options.results.is_null()) {
        response.push_back(answerObject(*measurement, options.results, options.average, unit, problemLogged));
        return;
    }
    // Every result in the unit most clients ask for: the text is written at the first request
    // after a poll and every other request of that second gets the same text.
    std::string key(1, options.average ? 'a' : 'l');
    if (unit) key += ":" + *unit;
    auto make = [&] {
        MeasurementText made;
        bool quiet = true;  // the answers that use the text report a problem, each once
        made.text = toJsonText(answerObject(*measurement, nullptr, options.average, unit, quiet, &made.problem));
        return made;
    };
    const MeasurementText* shared = measurement->sharedText(key, make);
    MeasurementText own;
    if (!shared) shared = &(own = make());
    if (shared->problem && !problemLogged) {
        logger().warning("Problem converting unit");
        problemLogged = true;
    }
    response.push_back(preWrittenJson(shared->text));
}

Json GetResultsAction::answerObject(const Measurement& measurement, const Json& results, bool average,
                                    const std::optional<std::string>& unit, bool& problemLogged, bool* problem) {
    const NameFilter filter(results);
    ResultMap answer = average ? measurement.getaveraged() : measurement.get();
    if (answer.empty()) {
        // A measurement without setup facts (a meter's placeholder) has nothing averaged yet.
        Json placeholder = measurement.header();
        placeholder["integration period"] = "";
        placeholder["results"] = Json::array();
        return placeholder;
    }
    std::erase_if(answer.results, [&](const ValuePtr& value) { return !filter.keeps(value->name); });
    // The values are this answer's own copies: the stored measurement keeps what the meter sent.
    const bool failed = convertValues(answer.results, unit, problemLogged);
    if (problem) *problem = failed;
    return answer.toJson();
}

}  // namespace tavrix
