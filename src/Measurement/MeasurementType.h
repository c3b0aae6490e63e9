#pragma once
// The kind of a polled result set: sound, vibration or weather.
#include <string_view>

namespace tavrix {

enum class MeasurementType { SOUND, VIBRATION, METEO };

// The text value shown as "measurementMode": "sound", "vibrations", "meteo".
constexpr std::string_view measurementTypeText(MeasurementType type) {
    switch (type) {
        case MeasurementType::SOUND: return "sound";
        case MeasurementType::VIBRATION: return "vibrations";
        case MeasurementType::METEO: return "meteo";
    }
    return "sound";
}

}  // namespace tavrix
