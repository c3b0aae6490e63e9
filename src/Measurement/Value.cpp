/*
 * Brings readings of several kinds into one JSON form and keeps them with a name and a unit.
 * Reading::toValue yields a number, a boolean, a list of numbers or "N/A"; the Value constructor
 * stores that result twice, as the current value and as the one received. A later change_unit goes
 * through UnitConverter, which starts from the received pair and rounds with round_sig.
 */
#include "Measurement/Value.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <stdexcept>

#include "Measurement/NumberText.h"
#include "Measurement/UnitConverter.h"

namespace tavrix {

namespace {

const Json& notAvailable() {
    static const Json na = "N/A";
    return na;
}

// One element or whole reading taken as a float; nothing when it is no number.
std::optional<double> jsonToFloat(const Json& j) {
    // Null, objects and nested lists are no numbers, so one of them inside a list spoils the whole
    // reading.
    switch (j.type()) {
        case Json::value_t::number_float:
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return j.get<double>();
        case Json::value_t::boolean: return j.get<bool>() ? 1.0 : 0.0;
        case Json::value_t::string: return parseDecimalFloat(j.get_ref<const std::string&>());
        default: return std::nullopt;
    }
}

// Calls itself for list elements and writes texts without quotes: [1, true, null] becomes "[1,
// True, None]".
void appendReadingText(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::number_float: out += formatFloat(v.get<double>()); break;
        case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
        case Json::value_t::boolean: out += v.get<bool>() ? "True" : "False"; break;
        case Json::value_t::string: out += v.get_ref<const std::string&>(); break;
        case Json::value_t::null: out += "None"; break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ", ";
                first = false;
                appendReadingText(out, e);
            }
            out += ']';
            break;
        }
        default: out += toJsonText(v); break;
    }
}

}  // namespace

Json Reading::toValue() const {
    switch (kind_) {
        case Kind::text: {
            auto number = parseDecimalFloat(text_);
            return number ? Json(*number) : notAvailable();
        }
        case Kind::number: return Json(number_);
        case Kind::flag: return Json(flag_);
        case Kind::list: {
            Json out = Json::array();
            out.get_ref<Json::array_t&>().reserve(list_.size());
            for (double d : list_) out.push_back(d);
            return out;
        }
        case Kind::json: break;
    }
    // Checked ahead of jsonToFloat, which would turn it into 1.0 or 0.0. Inside a list that does
    // happen: [true, "2.5"] becomes [1.0, 2.5].
    if (json_.is_boolean()) return json_;
    if (json_.is_array()) {
        Json out = Json::array();
        for (const auto& e : json_) {
            auto number = jsonToFloat(e);
            // One element that is no number makes the whole reading "N/A".
            if (!number) return notAvailable();
            out.push_back(*number);
        }
        return out;
    }
    auto number = jsonToFloat(json_);
    return number ? Json(*number) : notAvailable();
}

Value::Value(Key, const Reading& reading, std::optional<std::string> unitOption)
    : value(reading.toValue()), unit(unitOption ? std::move(*unitOption) : std::string("dB")) {
    // Copied after the reading was brought into its JSON form, so restoring a text that was no
    // number gives "N/A" and not the text.
    _originalValue = value;
    _originalUnit = unit;
}

Json Value::get() const {
    Json out = Json::object();
    out["name"] = name;
    out["value"] = value;
    out["unit"] = unit;
    return out;
}

// If either side is a measurement value, the names alone decide, whatever the readings; otherwise
// a value equals only itself.
bool operator==(const Value& a, const Value& b) {
    if (a.isMeasurementValue() || b.isMeasurementValue()) return a.name == b.name;
    return &a == &b;
}

// Fits the equality above: values that compare equal have the same name and so the same hash.
std::size_t Value::hash() const { return std::hash<std::string>{}(name); }

// The parts are joined without spaces: name "LAeq", value "N/A" and unit "dB" give "LAeqN/AdB".
std::string Value::toText() const {
    std::string out = name;
    appendReadingText(out, value);
    out += unit;
    return out;
}

// Keeps sig significant digits of the fraction, not of the whole number, and leaves the integral
// part untouched.
Json Value::round_sig(double x, int sig) {
    if (std::isnan(x)) throw std::domain_error("cannot convert float NaN to integer");
    if (std::isinf(x)) throw std::overflow_error("cannot convert float infinity to integer");
    double t = std::trunc(x);
    // Returning here also keeps the fraction f below from being 0, which has no finite logarithm.
    if (x == t) {
        // Integral: an integer. Beyond 64 bits no reading ever goes; keep those as floats.
        if (t >= -9.2233720368547758e18 && t < 9.2233720368547758e18)
            return Json(static_cast<std::int64_t>(t));
        return Json(t);
    }
    double f = std::fabs(x - t);
    // For x = 12.03456 and sig 2, f is 0.03456, the floor of its logarithm is -2 and d = 2 + 2 - 1
    // = 3, so the result is 12.035.
    int d = sig - static_cast<int>(std::floor(std::log10(f))) - 1;
    // printf rounds the exact binary value, ties to even: Python's round(x, d).
    std::array<char, 512> buf{};
    std::snprintf(buf.data(), buf.size(), "%.*f", d, x);
    return Json(std::strtod(buf.data(), nullptr));
}

std::optional<Json> Value::operator[](std::string_view key) const {
    if (key == "name") return Json(name);
    if (key == "value") return value;
    if (key == "unit") return Json(unit);
    return std::nullopt;
}

SpectrumValue::SpectrumValue(Key k, std::string label, const Reading& reading,
                             std::optional<std::string> unitOption)
    : Value(k, reading, std::move(unitOption)) {
    name = std::move(label);
}

SpectrumValueVibrations::SpectrumValueVibrations(Key k, std::string label,
                                                 std::vector<double> values, std::string unit)
    : SpectrumValue(k, std::move(label), Reading(std::move(values)), std::move(unit)) {}

// Wraps the number in a list of one, so a single axis takes the same list path in unit conversion
// as three axes do.
SpectrumValueVibrations::SpectrumValueVibrations(Key k, std::string label, double single,
                                                 std::string unit)
    : SpectrumValueVibrations(k, std::move(label), std::vector<double>{single}, std::move(unit)) {}

void SpectrumValueVibrations::change_unit(const std::string& target) {
    UnitConverter::convert(*this, target);
}

}  // namespace tavrix
