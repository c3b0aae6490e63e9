#include "requestActions/getResults.h"

#include <limits>
#include <stdexcept>
#include <string_view>

#include "Measurement/LastValueContainer.h"
#include "Measurement/Measurement.h"
#include "UserInterface/requests/Request.h"
#include "files/DownloadStepCalculator.h"
#include "foundation/LoggerClass.h"
#include "sessions/Device.h"

namespace tavrix {

namespace {

// Only true itself, or the number 1, asks for averaged results (the text "true" does not).
bool asksAverage(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    return value.is_number() && value.get<double>() == 1.0;
}

constexpr double neverNoted = std::numeric_limits<double>::lowest();

}  // namespace

GetResultsAction::GetResultsAction(StepCalculator dsc, LiveSources sources)
    : LiveAction("GetResultsAction", "getResults", liveReadLevel(), std::move(dsc), sources) {
    // It reads the store and the registry only.
    neverWaits(true);
}

void GetResultsAction::execute(Request& request, const ActionExtras&) {
    auto& response = request.get_response()["Response"];
    response = Json::array();
    Options options;
    options.vibrationsDB = isSet(param(request, "vibrationsDB", false));
    options.results = param(request, "results");
    options.average = asksAverage(param(request, "average", false));
    const Json devices = param(request, "devices");
    if (!options.results.is_null()) {
        bool problemLogged = false;
        for (const auto& entry : parse_devices(devices)) {
            // Only meter sessions carry the serial their measurements are stored under.
            auto meter = std::dynamic_pointer_cast<Device>(entry);
            if (!meter) continue;
            noteUse(meter->serial());
            add_response(request, meter->serial(), options, problemLogged);
        }
        return;
    }
    // Every result: each meter's text of its latest poll, joined. The list of all meters is
    // what most requests ask for, many a second: it is kept until a meter or a value changes.
    std::shared_ptr<const List> list;
    if (isSet(devices)) {
        list = makeList(parse_devices(devices), options);
    } else {
        list = everyMeter(options);
    }
    noteUses(*list);
    if (list->problem) logger().warning("Problem converting unit");
    response = list->text;
}

std::shared_ptr<const GetResultsAction::List> GetResultsAction::everyMeter(const Options& options) const {
    auto& slot = everyMeter_[(options.average ? 2 : 0) + (options.vibrationsDB ? 1 : 0)];
    // The store's count first: a list made after reading it is at least as new.
    const std::uint64_t changes = store().latestChanges();
    auto entries = registry().entries();
    auto kept = slot.load(std::memory_order_acquire);
    // The same registry list, not one made later at a freed one's address: a weak pointer keeps
    // the list's control block, so no later list shares it.
    auto sameRegistry = [&](const List& list) {
        return !list.registry.owner_before(entries) && !entries.owner_before(list.registry);
    };
    if (kept && kept->storeChanges == changes && sameRegistry(*kept)) return kept;
    auto made = makeList(*entries, options);
    made->registry = entries;
    made->storeChanges = changes;
    // The same meters noted a moment ago need not be noted again at once.
    if (kept && kept->serials == made->serials) made->notedAt = kept->notedAt.load(std::memory_order_relaxed);
    slot.store(made, std::memory_order_release);
    return made;
}

std::shared_ptr<GetResultsAction::List> GetResultsAction::makeList(const std::vector<ConnectedDevices::Entry>& selected,
                                                                  const Options& options) const {
    auto list = std::make_shared<List>();
    list->notedAt = neverNoted;
    // The measurements hold their texts until the join.
    std::vector<LastValueContainer::MeasurementPtr> held;
    std::vector<MeasurementText> own;
    std::vector<const MeasurementText*> texts;
    held.reserve(selected.size());
    own.reserve(selected.size());  // no reallocation: texts point into it
    texts.reserve(selected.size());
    for (const auto& entry : selected) {
        // Only meter sessions carry the serial their measurements are stored under.
        const auto* meter = dynamic_cast<const Device*>(entry.get());
        if (!meter) continue;
        list->serials.push_back(meter->serial());
        LastValueContainer::MeasurementPtr measurement;
        try {
            // The serial as the meter reports it: leading zeros belong to it.
            measurement = store()[meter->serial()];
        } catch (const std::out_of_range&) {
            continue;  // nothing stored yet: no answer object
        }
        // The text is written at the first request after a poll and every other request of
        // that second gets the same text.
        const auto unit = displayUnit(*measurement, options.vibrationsDB);
        std::string key(1, options.average ? 'a' : 'l');
        if (unit) key += ":" + *unit;
        auto make = [&] {
            MeasurementText made;
            bool quiet = true;  // the answers that use the text report a problem, each once
            made.text = toJsonText(answerObject(*measurement, nullptr, options.average, unit, quiet, &made.problem));
            return made;
        };
        const MeasurementText* text = measurement->sharedText(key, make);
        if (!text) text = &own.emplace_back(make());
        list->problem = list->problem || text->problem;
        texts.push_back(text);
        held.push_back(std::move(measurement));
    }
    std::vector<std::string_view> parts;
    parts.reserve(texts.size());
    for (const auto* text : texts) parts.push_back(text->text);
    list->text = preWrittenList(parts);
    return list;
}

void GetResultsAction::noteUses(const List& list) const {
    if (!dsc) return;
    const double now = dsc->now();
    double noted = list.notedAt.load(std::memory_order_relaxed);
    // The calculator's window is minutes long: a note a second is as good as one a request,
    // and the many requests of a second take no lock for it.
    if (now >= noted && now - noted < 1.0) return;
    if (!list.notedAt.compare_exchange_strong(noted, now, std::memory_order_relaxed)) return;  // another does it
    for (const auto& serial : list.serials) noteUse(serial);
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
    const auto unit = displayUnit(*measurement, options.vibrationsDB);
    request.get_response()["Response"].push_back(
        answerObject(*measurement, options.results, options.average, unit, problemLogged));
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
