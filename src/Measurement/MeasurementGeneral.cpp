/*
 * Renders the setup facts as one line of text and looks up per-profile entries. For the text, each
 * map goes through one shared template together with the functions that print its keys and values.
 */
#include "Measurement/MeasurementGeneral.h"

#include "foundation/JsonText.h"

namespace tavrix {

namespace {

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// get_if gives null when the variant holds another type, so after both tests double is the
// remaining alternative for std::get.
std::string factText(const SetupFact& fact) {
    if (auto* s = std::get_if<std::string>(&fact)) return quoted(*s);
    if (auto* i = std::get_if<std::int64_t>(&fact)) return std::to_string(*i);
    return formatFloat(std::get<double>(fact));
}

// The separator goes before each entry but the first: an empty map prints {}, two entries print
// {1: 'A', 2: 'C'}.
template <class Map, class KeyFn, class ValueFn>
std::string mapText(const Map& map, KeyFn keyText, ValueFn valueText) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : map) {
        if (!first) out += ", ";
        first = false;
        out += keyText(k) + ": " + valueText(v);
    }
    return out + "}";
}

}  // namespace

// Returns a reference and copies nothing: a found entry lives only as long as the map keeps it,
// while the static empty text stays valid between calls.
const std::string& MeasurementGeneral::entry(const std::map<int, std::string>& map, int profile) {
    static const std::string empty;
    auto it = map.find(profile);
    return it == map.end() ? empty : it->second;
}

// std::map iterates in ascending key order, so the order in which facts were inserted does not
// show.
std::string MeasurementGeneral::toText() const {
    auto intKey = [](int k) { return std::to_string(k); };
    auto text = [](const std::string& s) { return quoted(s); };
    auto integer = [](std::int64_t v) { return std::to_string(v); };
    std::string rolling = "[";
    for (size_t i = 0; i < rollingtimes.size(); ++i)
        rolling += (i ? ", " : "") + std::to_string(rollingtimes[i]);
    rolling += "]";
    return "MeasurementGeneral(LEQIntegration=" + mapText(LEQIntegration, intKey, integer) +
           ", spectrumFilter=" + quoted(spectrumFilter) +
           ", strintegrationperiod=" + quoted(strintegrationperiod) +
           ", integrationperiod=" + std::to_string(integrationperiod) +
           ", peakfilters=" + mapText(peakfilters, intKey, text) +
           ", detectors=" + mapText(detectors, intKey, text) +
           ", filters=" + mapText(filters, intKey, text) +
           ", spectrumtype=" + quoted(spectrumtype) + ", rollingtimes=" + rolling +
           ", referenceLevel=" + std::to_string(referenceLevel) +
           ", other=" + mapText(other, text, factText) + ")";
}

}  // namespace tavrix
