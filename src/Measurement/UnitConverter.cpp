/*
 * Rewrites a value and its unit from a dB level to velocity or acceleration. Each call computes
 * from the reading as received and not from the current value, so switching back and forth between
 * units does not pile up rounding errors. The level is read as a number, raised to a power of ten,
 * scaled and then rounded by the caller's function.
 */
#include "Measurement/UnitConverter.h"

#include <cmath>
#include <stdexcept>

#include "Measurement/MeasurementGeneral.h"
#include "Measurement/NumberText.h"

namespace tavrix {

namespace {

// A received level as a float; the errors name what could not be read.
double levelOf(const Json& j) {
    switch (j.type()) {
        case Json::value_t::number_float:
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return j.get<double>();
        case Json::value_t::boolean: return j.get<bool>() ? 1.0 : 0.0;
        case Json::value_t::string: {
            const auto& text = j.get_ref<const std::string&>();
            if (auto number = parseDecimalFloat(text)) return *number;
            throw std::invalid_argument("could not convert string to float: '" + text + "'");
        }
        case Json::value_t::null: throw std::invalid_argument("float() argument must be a number, not None");
        default: throw std::invalid_argument("float() argument must be a number");
    }
}

// 10 ** exponent, failing where the power leaves the float range.
double powerOfTen(double exponent) {
    double p = std::pow(10.0, exponent);
    // An exponent that is itself infinite passes through; the error is for a finite level too
    // large to convert.
    if (std::isinf(p) && std::isfinite(exponent)) throw std::range_error("math range error");
    return p;
}

}  // namespace

void UnitConverter::convertFields(Json& value, std::string& unit, const Json& originalValue,
                                  const std::string& originalUnit,
                                  std::optional<std::string_view> targetUnit,
                                  const std::function<Json(double)>& roundSig) {
    if (!targetUnit) return;
    // Tested before the dB check, so a reading received in any unit can be restored.
    if (originalUnit == *targetUnit) {
        value = originalValue;
        unit = originalUnit;
        return;
    }
    if (originalUnit != levelUnit) return;
    bool velocity = *targetUnit == velocityUnit;
    if (!velocity && *targetUnit != accelerationUnit) return;

    // Levels refer to the default reference level of the setup facts (1), for every meter.
    const double factor = MeasurementGeneral::defaultReferenceLevel;
    auto convertOne = [&](double level) {
        // With a factor of 1, 120 dB gives 10^(6 - 6) = 1 m/s² or 10^(6 - 9) = 0.001 m/s, which
        // the next line turns into 1 mm/s.
        double v = powerOfTen(level / 20.0 - (velocity ? 9.0 : 6.0)) * factor;
        return velocity ? v * 1000 : v;
    };
    if (value.is_array()) {
        if (!originalValue.is_array()) throw std::invalid_argument("received value is not a list");
        // Built apart from value, so an element that fails leaves the old list in place.
        Json converted = Json::array();
        for (const auto& element : originalValue) converted.push_back(roundSig(convertOne(levelOf(element))));
        value = std::move(converted);
    } else {
        value = convertOne(levelOf(originalValue));
        value = roundSig(value.get<double>());
    }
    // Set last, after every step that can throw.
    unit = std::string(velocity ? velocityUnit : accelerationUnit);
}

}  // namespace tavrix
