/*
 * Builds the names of vibration results as a base name plus an axis suffix picked by the profile:
 * base "P-P" with profile 2 gives "P-P Y", and with the default profile -1 just "P-P".
 */
#include "Measurement/VibrationValues.h"

#include "Measurement/UnitConverter.h"

namespace tavrix {

std::string_view VibrationValue::axisSuffix(int profile) {
    switch (profile) {
        case 1: return " X";
        case 2: return " Y";
        case 3: return " Z";
        default: return "";
    }
}

VibrationValue::VibrationValue(Key k, const Reading& reading, GeneralPtr general_, int profile_,
                               std::string name_, std::optional<std::string> unitOption)
    : MeasurementValue(k, reading, std::move(general_), profile_, std::move(unitOption)),
      _name(std::move(name_)) {}

std::optional<std::string> VibrationValue::construct_name() const {
    return _name + std::string(axisSuffix(profile));
}

RMS::RMS(Key k, const Reading& reading, GeneralPtr general_, int profile_)
    : VibrationValue(k, reading, std::move(general_), profile_, "RMS") {}

std::optional<std::string> RMS::construct_name() const {
    return "RMS" + std::string(axisSuffix(profile));
}

void RMS::calculateValue() { UnitConverter::convert(*this, UnitConverter::velocityUnit); }

// Needs its own rule because the inherited one yields "RMS": profile 3 gives "aw Z" here, while
// _name still holds "RMS".
std::optional<std::string> aw::construct_name() const {
    return "aw" + std::string(axisSuffix(profile));
}

}  // namespace tavrix
