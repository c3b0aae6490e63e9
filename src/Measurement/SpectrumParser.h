#pragma once
// Turns one poll's spectrum numbers into labelled band values.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Measurement/MeasurementGeneral.h"
#include "Measurement/Value.h"

namespace tavrix {

class SpectrumParser {
public:
    // SpecterumValues: the band numbers followed by the FFT step (or first-band frequency)
    // and the FFT flag. Throws std::runtime_error "Error getting 683 label offset" or
    // "Unsupported vibration spectrum", and std::out_of_range when numbers are missing.
    static ValueList parse(const std::optional<std::vector<double>>& SpecterumValues,
                           std::string_view deviceType, bool isVibrations = false,
                           std::string_view spectrumType = "",
                           const MeasurementGeneral* general = nullptr);

    // The band offset in the 683 label list of a 1/3-octave spectrum's first band, compared
    // at single precision; nothing when it has none.
    static std::optional<int> offset683(double separation);
};

}  // namespace tavrix
