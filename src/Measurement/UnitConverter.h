#pragma once
// Converts vibration levels in dB to velocity (mm/s) or acceleration (m/s²), in place, always
// starting again from the value and unit as received.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/JsonText.h"

namespace tavrix {

class UnitConverter {
public:
    static constexpr std::string_view velocityUnit = "mm/s";
    static constexpr std::string_view accelerationUnit = "m/s\u00b2";
    static constexpr std::string_view levelUnit = "dB";

    // Converts any object with the members value, unit, _originalValue, _originalUnit and
    // round_sig(x). A target equal to the unit as received restores the value as received;
    // "mm/s" and "m/s²" convert a value received in "dB"; anything else changes nothing.
    // Failures (a reading that is no number, an overflow, a non-finite result) are thrown;
    // the unit then stays unchanged.
    template <class Convertible>
    static void convert(Convertible& v, std::optional<std::string_view> targetUnit) {
        convertFields(v.value, v.unit, v._originalValue, v._originalUnit, targetUnit,
                      [&v](double x) { return Json(v.round_sig(x)); });
    }

    static void convertFields(Json& value, std::string& unit, const Json& originalValue,
                              const std::string& originalUnit,
                              std::optional<std::string_view> targetUnit,
                              const std::function<Json(double)>& roundSig);
};

}  // namespace tavrix
