/*
 * Turns one poll's raw answers into parsed results and hands out views of them. The constructor
 * only stores the texts, the spectrum numbers and the resolved spectrum type name; parse() then
 * reads the setup answer first, since both result lists are parsed against it, and releases the
 * texts. The views build a header, merge extra members into it and attach fresh copies of the
 * results, so callers can't alter the measurement. Texts derived from a finished measurement are
 * cached in it through atomic slots and live as long as it does.
 */
#include "Measurement/Measurement.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <ctime>
#include <functional>
#include <stdexcept>

#include "Measurement/MeasurementParser.h"
#include "Measurement/NumberText.h"
#include "Measurement/SpectrumParser.h"
#include "foundation/Constants.h"
#include "foundation/LoggerClass.h"

namespace tavrix {

namespace {

constexpr const char* unknownType = "unknown type";

std::string spectrumTypeName(const Measurement::SpectrumTypeCode& code) {
    std::int64_t number;
    if (const auto* integer = std::get_if<std::int64_t>(&code)) {
        number = *integer;
    } else {
        const auto& text = std::get<std::string>(code);
        if (text.empty()) return unknownType;
        auto parsed = parseDecimalInteger(text);
        if (!parsed) {
            logger().error("Error spectrumtype", text);
            logger().error("invalid literal for int() with base 10: '" + text + "'");
            return unknownType;
        }
        number = *parsed;
    }
    if (number == 0) return unknownType;
    const auto& names = constants().spectrumtypedict;
    // The range check must precede the cast: 4294967297 narrowed to a 32-bit int would become 1
    // and could pick up the name of another type.
    if (number < INT32_MIN || number > INT32_MAX) return unknownType;
    auto it = names.find(static_cast<int>(number));
    return it == names.end() ? std::string(unknownType) : it->second;
}

// Local date and time with microseconds ("2024-05-01 12:00:00.250000"; no fraction when 0).
std::string localTimeText(double seconds) {
    // Rounding down rather than towards zero keeps the fraction non-negative before 1970 too:
    // -0.25 gives whole -1 and 750000 microseconds.
    double whole = std::floor(seconds);
    auto micro = static_cast<long>(std::nearbyint((seconds - whole) * 1e6));
    // Rounding can reach a full second: a fraction of 0.9999997 gives 1000000, which would print
    // as seven digits, so it is carried into the seconds.
    if (micro >= 1000000) {
        whole += 1;
        micro -= 1000000;
    }
    std::time_t t = static_cast<std::time_t>(whole);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    std::string out = buf;
    if (micro != 0) {
        char frac[32];
        std::snprintf(frac, sizeof frac, ".%06ld", micro);
        out += frac;
    }
    return out;
}

// Merges a JSON object behind the members already there; a present key keeps its place.
void mergeInto(Json& fields, const Json& additional) {
    // The views' default header is a null Json, which ends here without adding anything.
    if (!additional.is_object()) return;
    for (const auto& [key, value] : additional.items()) fields[key] = value;
}

// A "results" member only marks the place where the results go.
void markResultsPlace(Json& fields) {
    // Setting the value to null keeps the key where it stands; ResultMap::toJson() later assigns
    // the real list to the same key.
    if (fields.contains("results")) fields["results"] = nullptr;
}

}  // namespace

Json ResultMap::toJson() const {
    // Returns before "results" is added, so a view with nothing to show becomes {} and not an
    // object with an empty list.
    if (empty()) return Json::object();
    Json out = fields;
    Json list = Json::array();
    for (const auto& v : results) list.push_back(v->get());
    out["results"] = std::move(list);
    return out;
}

// A handful of texts at most (averaged or not, times the units a client may ask for), in
// slots that readers search without a lock: every request of a second reads them, from every
// I/O thread at once. A slot is set once and never changed.
struct Measurement::TextCache {
    struct Entry {
        std::string key;
        MeasurementText text;
    };
    static constexpr std::size_t slots = 8;
    std::array<std::atomic<const Entry*>, slots> entries{};

    // The slots own their entries. Pointers given out by sharedText() end here, so a reader must
    // keep the measurement alive while using the text.
    ~TextCache() {
        for (auto& slot : entries) delete slot.load(std::memory_order_acquire);
    }
};

// Defined here because destroying the unique_ptr needs the complete TextCache. A move takes the
// cache along and leaves the source with null texts_, which sharedText() checks.
Measurement::Measurement(Measurement&&) noexcept = default;
Measurement& Measurement::operator=(Measurement&&) noexcept = default;
Measurement::~Measurement() = default;

const MeasurementText* Measurement::sharedText(std::string_view key,
                                               const std::function<MeasurementText()>& make) const {
    if (!texts_) return nullptr;  // a moved-from measurement
    for (const auto& slot : texts_->entries) {
        const auto* entry = slot.load(std::memory_order_acquire);
        // Slots fill from the front and are never emptied, so the first free one ends the search.
        if (!entry) break;
        if (entry->key == key) return &entry->text;
    }
    // The text is made before a slot is claimed: if make throws, the cache is unchanged, and no
    // reader meets a half-made entry.
    auto made = std::make_unique<const TextCache::Entry>(TextCache::Entry{std::string(key), make()});
    for (auto& slot : texts_->entries) {
        const TextCache::Entry* expected = nullptr;
        // The release half of the exchange publishes the finished entry to the acquire loads
        // above. Ownership passes to the slot only on success; otherwise expected holds the entry
        // already there and the loop either shares it or tries the next slot.
        if (slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
            return &made.release()->text;
        if (expected->key == key) return &expected->text;  // another first use was quicker
    }
    return nullptr;  // every slot taken
}

Measurement::Measurement(Args args)
    : strvalue(std::move(args.values)),
      strgeneral(std::move(args.general)),
      straveraged(std::move(args.averaged)),
      rt(std::move(args.rollingtimes)),
      disconnected(args.disconnected),
      texts_(std::make_unique<TextCache>()) {
    // Without an identity in the arguments, the one the context was default-constructed with
    // stays.
    if (args.deviceInfo) context.deviceInfo = std::move(*args.deviceInfo);
    context.Active = args.status == "1";
    context.type = args.measurementType;
    spectrumvalues.reserve(args.spectrumval.size());
    for (double d : args.spectrumval) spectrumvalues.push_back(static_cast<float>(d));
    spectrumtype = spectrumTypeName(args.spectrumtype);
}

Json Measurement::construct_header() const {
    Json h = Json::object();
    h["serial"] = context.deviceInfo.serial;
    h["type"] = context.deviceInfo.name;
    h["status"] = disconnected ? "disconnected" : "ok";
    h["measurement"] = context.Active ? "start" : "stop";
    h["measurementMode"] = std::string(measurementTypeText(context.type));
    return h;
}

Measurement& Measurement::parse() {
    // parse() works once: a completed run releases strgeneral, so a second call throws here.
    if (!strgeneral) throw std::invalid_argument("no setup answer to parse");
    static const General614Parser parser614;
    static const General679Parser parser679;
    const auto& type = context.deviceInfo.type;
    const GeneralParser& setupParser = type == "614"   ? parser614
                                       : type == "679" ? parser679
                                                       : MeasurementParser::defaultParser();
    MeasurementParser parser;
    // Must come before the result parsing below, which is handed these setup facts.
    general_values = std::make_shared<MeasurementGeneral>(parser.parseGeneral(*strgeneral, context, setupParser));
    // Rolling results take their window lengths from the setup facts.
    general_values->rollingtimes = rt.value_or(std::vector<std::int64_t>{});
    values = parser.parse_measurement(strvalue, general_values, context);
    avergaedvalues = parser.parse_measurement(straveraged, general_values, context);
    // Released only after every parser has succeeded; an exception leaves the raw answers in
    // place, though general_values may already be set.
    strvalue.reset();
    strgeneral.reset();
    straveraged.reset();
    rt.reset();
    return *this;
}

// After parse() strvalue is empty on both sides, so parsed items are told apart by serial and time
// alone.
bool Measurement::operator==(const Measurement& other) const {
    return strvalue == other.strvalue && context.deviceInfo.serial == other.context.deviceInfo.serial &&
           context.time == other.context.time;
}

// Mixes the same three members that operator== compares, so equal items hash alike. parse()
// changes the hash by releasing strvalue, so an item must not be parsed while it is a key in a
// hash container.
std::size_t Measurement::hash() const {
    std::size_t h = strvalue ? std::hash<std::string>{}(*strvalue) : 0x9e3779b9u;
    auto mix = [&h](std::size_t x) { h ^= x + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    mix(std::hash<std::string>{}(context.deviceInfo.serial));
    mix(std::hash<double>{}(context.time));
    return h;
}

std::string Measurement::toText() const {
    // Once parse has released the raw answer there is nothing to describe.
    if (!strvalue) return "";
    return "Measurement done with: " + context.deviceInfo.type + " : " + context.deviceInfo.serial +
           " Value: " + *strvalue + "at: " + localTimeText(context.time);
}

ValueList Measurement::_getUnique(const ProfileMap& values) {
    std::vector<const Value*> kept;
    // The map runs in ascending profile number, so of equal results the one from the lowest
    // profile is kept. Pointers suffice while comparing; only the survivors are cloned.
    for (const auto& [profile, list] : values) {
        for (const auto& v : list) {
            bool seen = std::any_of(kept.begin(), kept.end(), [&](const Value* k) { return *k == *v; });
            if (!seen) kept.push_back(v.get());
        }
    }
    // Stability matters for results that share a name but differ: those of profile 1 stay ahead of
    // those of profile 2.
    std::stable_sort(kept.begin(), kept.end(), [](const Value* a, const Value* b) { return a->name < b->name; });
    ValueList out;
    out.reserve(kept.size());
    for (const Value* v : kept) out.push_back(v->clone());
    return out;
}

ValueList Measurement::getValues(const ProfileMap& values, const std::vector<std::string>& requestedlist) {
    ValueList unique = _getUnique(values);
    if (requestedlist.empty()) return unique;
    // Filtering keeps the order by name, not that of the request: asking for "B", "A" yields A,
    // then B. Requested names without a result are simply absent.
    std::erase_if(unique, [&](const ValuePtr& v) {
        return std::find(requestedlist.begin(), requestedlist.end(), v->name) == requestedlist.end();
    });
    return unique;
}

ResultMap Measurement::_get_common(const ProfileMap& values, const std::vector<std::string>& requestedlist,
                                   const Json& additional_header) const {
    ResultMap r;
    r.fields = construct_header();
    mergeInto(r.fields, additional_header);
    markResultsPlace(r.fields);
    r.results = getValues(values, requestedlist);
    return r;
}

ResultMap Measurement::get(const std::vector<std::string>& requestedlist) const {
    // Before parse() this still gives a header, with an empty result list, unlike the averaged and
    // spectrum views, which give the empty map.
    return _get_common(values, requestedlist);
}

ResultMap Measurement::getaveraged(const std::vector<std::string>& requestedlist) const {
    if (!general_values) return {};
    Json extra = Json::object();
    extra["integration period"] = general_values->strintegrationperiod;
    return _get_common(avergaedvalues, requestedlist, extra);
}

ResultMap Measurement::get_spectrum(const Json& additional_header) const {
    if (!general_values || spectrumvalues.empty()) return {};
    ResultMap r;
    r.fields = construct_header();
    mergeInto(r.fields, additional_header);
    // Set after the merge, so a "resultType" in the additional header is overwritten.
    r.fields["resultType"] = spectrumtype;
    const auto& type = context.deviceInfo.type;
    if (context.type == MeasurementType::SOUND) {
        r.fields["resultLabel"] = general_values->spectrumFilter;
    } else if (context.type == MeasurementType::VIBRATION) {
        // The last number is the FFT flag, read as such only for these two types; the check at the
        // top guarantees that back() exists. A flag of 1 survives the narrowing to float exactly,
        // so comparing with == works.
        bool fft = (type == "683" || type == "684") && spectrumvalues.back() == 1;
        r.fields["resultLabel"] = fft ? "FFT" : "RMS";
    }
    markResultsPlace(r.fields);
    r.results = spectrumResults();
    return r;
}

ValueList Measurement::spectrumResults() const {
    // Checked again because this is also called without get_spectrum().
    if (!general_values || spectrumvalues.empty()) return {};
    // Widening back to double doesn't restore precision lost in the constructor: 0.1 arrives as
    // about 0.1000000015.
    std::vector<double> numbers(spectrumvalues.begin(), spectrumvalues.end());
    return SpectrumParser::parse(numbers, context.deviceInfo.type, context.type == MeasurementType::VIBRATION,
                                 spectrumtype, general_values.get());
}

}  // namespace tavrix
