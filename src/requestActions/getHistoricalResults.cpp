#include "requestActions/getHistoricalResults.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "Measurement/ConvertableValue.h"
#include "Measurement/LastValueContainer.h"
#include "Measurement/UnitConverter.h"
#include "UserInterface/requests/Request.h"
#include "sessions/Device.h"

namespace tavrix {
namespace {

constexpr std::array<double, 5> POW10{1.0, 10.0, 100.0, 1000.0, 10000.0};

// Writes x when it is a decimal of at most four places and fewer than 16 digits (meter levels
// almost always are): its digits are then its shortest round-trip text, found without the
// general float formatting. False, with nothing written, for any other x.
bool appendShortDecimal(std::string& out, double x) {
    if (x == 0) return false;  // the sign of a zero is for the general path
    for (std::size_t places = 0; places < POW10.size(); ++places) {
        const double scaled = x * POW10[places];
        if (!(std::fabs(scaled) < 1e15) || scaled != std::trunc(scaled)) continue;
        auto code = static_cast<std::int64_t>(scaled);
        // The decimal code / 10^places reads back as x exactly: as a division of two exact
        // numbers it rounds the same quotient the text's reader rounds. With fewer than 16
        // digits no shorter text reads back as x.
        if (static_cast<double>(code) / POW10[places] != x) continue;
        // The same number with fewer places, when a product of fewer places was not exact.
        while (places > 0 && code % 10 == 0) {
            code /= 10;
            --places;
        }
        char digits[24];
        char* end = std::to_chars(digits, digits + sizeof digits, code < 0 ? -code : code).ptr;
        auto count = static_cast<std::size_t>(end - digits);
        if (code < 0) out += '-';
        if (count <= places) {
            out += "0.";
            out.append(places - count, '0');
            out.append(digits, count);
        } else {
            out.append(digits, count - places);
            out += '.';
            if (places == 0)
                out += '0';
            else
                out.append(digits + count - places, places);
        }
        return true;
    }
    return false;
}

}  // namespace

void appendHistoryNumber(std::string& out, double x) {
    if (!std::isfinite(x))
        out += "null";
    else if (!appendShortDecimal(out, x))
        out += formatFloat(x);
}

namespace {

void appendScalar(std::string& out, const Json& v) {
    if (v.is_number_float()) return appendHistoryNumber(out, v.get<double>());
    if (v.is_number_integer()) {
        char buf[24];
        out.append(buf, std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>()).ptr);
        return;
    }
    out += toJsonText(v);
}

// Writes one column's samples as the answer's numbers, in the unit the answer wants.
class ColumnText {
public:
    ColumnText(const std::string& storedUnit, const std::string& target)
        : storedUnit_(storedUnit), target_(target),
          // Only levels in dB that the answer wants as velocity or acceleration change;
          // every other sample is written as stored.
          converts_(storedUnit != target && storedUnit == UnitConverter::levelUnit &&
                    (target == UnitConverter::velocityUnit || target == UnitConverter::accelerationUnit)),
          number_("", 0.0, storedUnit) {}

    // Appends the samples (NaN: none) as a list; `unit` becomes the unit of the last sample
    // converted, and stays as it is when there was none.
    void write(const std::vector<double>& samples, std::string& out, Json& unit) {
        out += '[';
        bool first = true;
        bool converted = false;
        for (double x : samples) {
            if (!first) out += ", ";
            first = false;
            if (std::isnan(x)) {
                out += "null";
            } else if (!converts_) {
                appendHistoryNumber(out, x);
                converted = true;
            } else {
                const Conversion& c = conversionOf(x);
                out += c.text;
                converted = converted || c.converted;
            }
        }
        out += ']';
        if (converted) unit = converts_ ? target_ : storedUnit_;
    }

private:
    struct Conversion {
        std::string text;
        bool converted = false;
    };

    // A conversion rounds through text, slow beside writing a number, and a column holds few
    // distinct levels: each is converted once.
    const Conversion& conversionOf(double x) {
        auto [at, added] = conversions_.try_emplace(std::bit_cast<std::uint64_t>(x));
        if (!added) return at->second;
        number_.value = x;
        number_._originalValue = x;
        number_.unit = storedUnit_;
        try {
            UnitConverter::convert(number_, std::optional<std::string_view>(target_));
            appendScalar(at->second.text, number_.value);
            at->second.converted = true;
        } catch (const std::exception&) {
            // Kept as stored.
            appendHistoryNumber(at->second.text, x);
        }
        return at->second;
    }

    const std::string& storedUnit_;
    const std::string& target_;
    const bool converts_;
    ConvertableValue number_;
    std::unordered_map<std::uint64_t, Conversion> conversions_;
};

}  // namespace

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
    // One text buffer serves every meter: a large buffer taken anew for each would cost fresh
    // pages each time.
    std::string text;
    for (const auto& serial : serials) {
        noteUse(serial);
        add_response(request, serial, options, text);
    }
}

void getHistoricalResultsAction::add_response(Request& request, const std::string& serial, const Options& options,
                                              std::string& text) const {
    const auto window = store().get_buffer_columns(
        serial, options.period, options.average ? ColumnWindow::Group::averaged : ColumnWindow::Group::results);
    if (!window || window->is_empty()) return;
    // Read only once there is history: a bad filter fails the request only then.
    const NameFilter filter(options.results);
    Json entry = historyEntry(*window, filter, options.vibrationsDB, text);
    if (!entry.is_null()) request.get_response()["Response"].push_back(std::move(entry));
}

Json getHistoricalResultsAction::historyEntry(const ColumnWindow& window, const NameFilter& filter,
                                              bool vibrationsDB) {
    std::string text;
    return historyEntry(window, filter, vibrationsDB, text);
}

Json getHistoricalResultsAction::historyEntry(const ColumnWindow& window, const NameFilter& filter,
                                              bool vibrationsDB, std::string& text) {
    if (window.is_empty()) return nullptr;
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < window.cols.size(); ++i)
        if (filter.keeps(window.cols[i])) kept.push_back(i);
    if (kept.empty()) return nullptr;

    const std::string target = displayUnit(window.context_type, window.device_type, vibrationsDB);
    static const std::string noUnit = "dB";
    text.clear();
    // Most samples are short decimals: about 7 bytes each with the separator.
    text.reserve(kept.size() * (static_cast<std::size_t>(window.count) * 7 + 64) + 2);
    text += '[';
    std::vector<double> samples;
    for (std::size_t i : kept) {
        const std::string& column = window.cols[i];
        auto unitAt = window.units.find(column);
        ColumnText values(unitAt == window.units.end() ? noUnit : unitAt->second, target);
        window.read(i, samples);
        Json unit = nullptr;
        if (text.size() > 1) text += ", ";
        text += "{\"name\": ";
        text += toJsonText(Json(column));
        text += ", \"values\": ";
        values.write(samples, text, unit);
        text += ", \"unit\": ";
        text += toJsonText(unit);
        text += '}';
    }
    text += ']';

    Json entry = window.header;
    entry.erase("measurement");
    entry.erase("measurementMode");
    if (window.last_real_ts)
        entry["timestamp"] = static_cast<long long>(std::trunc(*window.last_real_ts * 1000.0));
    entry["results"] = preWrittenJson(text);
    return entry;
}

}  // namespace tavrix
