#include "requestActions/getHistoricalSpectrum.h"

#include <array>
#include <cctype>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "Measurement/ConvertableValue.h"
#include "Measurement/HistoryWindow.h"
#include "Measurement/LastValueContainer.h"
#include "UserInterface/requests/Request.h"
#include "sessions/Device.h"

namespace tavrix {

namespace {

constexpr std::array<char, 3> _AXIS_CHARS{'X', 'Y', 'Z'};
constexpr char noAxis = '\0';

// The length in bytes of the whitespace character that starts at `at`, 0 when none does
// (the characters Unicode counts as white space).
std::size_t whitespaceAt(std::string_view s, std::size_t at) {
    auto byte = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    const unsigned c = byte(at);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
    if (c == 0xc2 && (byte(at + 1) == 0x85 || byte(at + 1) == 0xa0)) return 2;
    const unsigned c1 = byte(at + 1), c2 = byte(at + 2);
    if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;                          // U+1680
    if (c == 0xe2 && c1 == 0x80 && (c2 <= 0x8a && c2 >= 0x80)) return 3;         // U+2000..U+200A
    if (c == 0xe2 && c1 == 0x80 && (c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) return 3;  // U+2028, U+2029, U+202F
    if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;                          // U+205F
    if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;                          // U+3000
    return 0;
}

// A name split at its axis prefix: "[" X, Y or Z (any case) "]" and the white space after it,
// at the very first character. The axis letter comes upper-cased, noAxis without a prefix.
std::pair<std::string, char> splitAxis(const std::string& name) {
    if (name.size() < 3 || name[0] != '[' || name[2] != ']') return {name, noAxis};
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[1])));
    if (letter != 'X' && letter != 'Y' && letter != 'Z') return {name, noAxis};
    std::size_t at = 3;
    while (std::size_t n = whitespaceAt(name, at)) at += n;
    return {name.substr(at), letter};
}

int axisIndex(char letter) { return letter - 'X'; }

// One name of the answer: the text as the client asked for it, and the axis it selects.
struct OutputEntry {
    std::string name;
    std::optional<int> axis;
};

// The requested names: the band labels asked for (none given: every band) and, per label,
// the names that ask for it in request order.
struct AxisMap {
    bool everyBand = true;
    std::set<std::string> bareFilter;
    std::map<std::string, std::vector<OutputEntry>> entries;

    bool passes(const std::string& label) const { return everyBand || bareFilter.count(label) > 0; }
    std::vector<OutputEntry> outputsOf(const std::string& label) const {
        if (entries.empty()) return {OutputEntry{label, std::nullopt}};
        auto at = entries.find(label);
        return at == entries.end() ? std::vector<OutputEntry>{} : at->second;
    }
};

// The items of "results": a list as it is, a text as its characters, an object as its keys.
std::vector<Json> requestedItems(const Json& requested) {
    std::vector<Json> items;
    if (requested.is_array()) {
        items.assign(requested.begin(), requested.end());
    } else if (requested.is_object()) {
        for (const auto& [key, value] : requested.items()) items.emplace_back(key);
    } else if (requested.is_string()) {
        const std::string& text = requested.get_ref<const std::string&>();
        for (std::size_t i = 0; i < text.size();) {
            std::size_t n = 1;
            while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xc0) == 0x80) ++n;
            items.emplace_back(text.substr(i, n));
            i += n;
        }
    } else {
        throw std::invalid_argument("the requested bands must be a list");
    }
    return items;
}

AxisMap _parse_axis_map(const Json& requestedvalues) {
    AxisMap map;
    if (!LiveAction::isSet(requestedvalues)) return map;
    map.everyBand = false;
    for (const Json& item : requestedItems(requestedvalues)) {
        if (!item.is_string()) throw std::invalid_argument("a requested band must be a text");
        const std::string& text = item.get_ref<const std::string&>();
        auto [label, letter] = splitAxis(text);
        map.bareFilter.insert(label);
        map.entries[label].push_back(
            OutputEntry{text, letter == noAxis ? std::nullopt : std::optional<int>(axisIndex(letter))});
    }
    return map;
}

// The columns of one band: axis letter (noAxis for a band without axes) to column name.
using ColumnGroup = std::map<char, std::string>;

}  // namespace

getHistoricalSpectrumAction::getHistoricalSpectrumAction(StepCalculator dsc, LiveSources sources)
    : LiveAction("getHistoricalSpectrumAction", "getSpectrumHistory", liveReadLevel(), std::move(dsc), sources) {}

void getHistoricalSpectrumAction::execute(Request& request, const ActionExtras&) {
    request.get_response()["Response"] = Json::array();
    const bool vibrationsDB = isSet(param(request, "vibrationsDB", false));
    const Json devices = param(request, "devices", Json::array());
    const int seconds = period(param(request, "period", 300));
    const AxisMap axisMap = _parse_axis_map(param(request, "results"));

    for (const auto& entry : parse_devices(devices)) {
        auto meter = std::dynamic_pointer_cast<Device>(entry);
        if (!meter) continue;  // the weather station has no spectrum
        const std::string& serial = meter->serial();
        noteUse(serial);

        const auto window = store().get_buffer_window(serial, seconds);
        if (!window || window->is_empty() || window->context_type == MeasurementType::METEO) continue;
        const std::string target = displayUnit(window->context_type, window->device_type, vibrationsDB);

        std::vector<std::string> bandOrder;
        std::map<std::string, ColumnGroup> groups;
        for (const auto& column : window->spectrum_cols) {
            auto [label, letter] = splitAxis(column);
            if (!groups.count(label)) bandOrder.push_back(label);
            groups[label][letter] = column;
        }
        std::vector<std::string> bands;
        for (const auto& label : bandOrder)
            if (axisMap.passes(label)) bands.push_back(label);

        std::vector<std::string> names;
        std::unordered_map<std::string, std::size_t> indexOf;
        for (const auto& label : bands)
            for (const auto& output : axisMap.outputsOf(label))
                if (indexOf.emplace(output.name, names.size()).second) names.push_back(output.name);
        if (names.empty()) continue;

        // Each column once, however many names use it; one value object for the meter.
        const std::size_t count = static_cast<std::size_t>(window->count);
        ConvertableValue number("", 0.0, "dB");
        const Samples noSamples(count);
        std::map<std::string, Json> converted;
        for (const auto& label : bands) {
            for (const auto& [letter, column] : groups[label]) {
                auto unitAt = window->spectrum_units.find(column);
                auto dataAt = window->spectrum_data.find(column);
                // The answer's unit is the meter's in every case.
                Json unused;
                converted[column] = convertSamples(dataAt == window->spectrum_data.end() ? noSamples : dataAt->second,
                                                   unitAt == window->spectrum_units.end() ? "dB" : unitAt->second,
                                                   target, number, unused);
            }
        }
        // What each band gives each of its names per second: the converted columns it reads.
        struct Output {
            std::size_t index;
            // One column (a single axis or a band without axes), or the X, Y and Z columns.
            std::array<const Json*, 3> columns{};
            bool wholeBand = false;
        };
        auto columnOf = [&](const ColumnGroup& group, char letter) -> const Json* {
            auto at = group.find(letter);
            return at == group.end() ? nullptr : &converted[at->second];
        };
        std::vector<Output> outputs;
        std::set<std::size_t> placed;
        for (const auto& label : bands) {
            const ColumnGroup& group = groups[label];
            for (const auto& output : axisMap.outputsOf(label)) {
                Output o{indexOf[output.name]};
                // A name asked for twice gets one value per second.
                if (!placed.insert(o.index).second) continue;
                if (output.axis) {
                    o.columns[0] = columnOf(group, _AXIS_CHARS[static_cast<std::size_t>(*output.axis)]);
                } else if (group.count(noAxis)) {
                    o.columns[0] = columnOf(group, noAxis);
                } else {
                    o.wholeBand = true;
                    for (std::size_t a = 0; a < 3; ++a) o.columns[a] = columnOf(group, _AXIS_CHARS[a]);
                }
                outputs.push_back(o);
            }
        }
        auto sample = [](const Json* column, std::size_t i) { return column ? (*column)[i] : Json(); };

        Json answer = Json::object();
        for (std::size_t i = 0; i < count; ++i) {
            if (window->timestamps[i]) {
                answer = window->header;
                answer.erase("measurement");
                answer.erase("measurementMode");
                break;
            }
        }
        std::vector<Json> values(names.size(), Json::array());
        std::vector<Json> units(names.size());
        for (std::size_t i = 0; i < count; ++i) {
            const bool stored = window->timestamps[i].has_value();
            for (const Output& o : outputs) {
                Json& list = values[o.index];
                if (!stored) {
                    // A second after the history's newest slot: nothing known, not even the axes.
                    list.push_back(nullptr);
                } else if (o.wholeBand) {
                    list.push_back(Json::array({sample(o.columns[0], i), sample(o.columns[1], i), sample(o.columns[2], i)}));
                } else {
                    list.push_back(sample(o.columns[0], i));
                }
                if (stored) units[o.index] = target;
            }
        }
        if (window->last_real_ts)
            answer["timestamp"] = static_cast<long long>(std::trunc(*window->last_real_ts * 1000.0));
        Json results = Json::array();
        for (std::size_t n = 0; n < names.size(); ++n)
            results.push_back(Json{{"name", names[n]}, {"values", std::move(values[n])}, {"unit", std::move(units[n])}});
        answer["results"] = std::move(results);
        request.get_response()["Response"].push_back(std::move(answer));
    }
}

}  // namespace tavrix
