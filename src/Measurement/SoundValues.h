#pragma once
// Sound results: Leq, peak, max, min, SPL, SEL, takt-maximum and rolling Leq.
#include <cstdint>
#include <string>

#include "Measurement/MeasurementValue.h"

namespace tavrix {

// Constructor of the plain sound results: (value, general, profile, unit).
#define TAVRIX_SOUND_VALUE(Class)                                                       \
    class Class : public MeasurementValue {                                             \
        TAVRIX_VALUE_CLASS(Class);                                                      \
                                                                                        \
    public:                                                                             \
        Class(Key k, const Reading& reading = Reading(), GeneralPtr general = nullptr,  \
              int profile = -1, std::optional<std::string> unit = std::nullopt)         \
            : MeasurementValue(k, reading, std::move(general), profile, std::move(unit)) {} \
        std::optional<std::string> construct_name() const override;                     \
    }

TAVRIX_SOUND_VALUE(Leq);     // "L" + filter [+ detector] + "eq"
TAVRIX_SOUND_VALUE(LPeak);   // "L" + peak filter + "peak"
TAVRIX_SOUND_VALUE(Lmax);    // "L" + filter + detector + "max"
TAVRIX_SOUND_VALUE(Lmin);    // "L" + filter + detector + "min"
TAVRIX_SOUND_VALUE(Spl);     // "L" + filter + detector
TAVRIX_SOUND_VALUE(Sel);     // "L" + filter [+ detector] + "E"
TAVRIX_SOUND_VALUE(Ltm3);    // "Ltm3(P" + profile + ")"
TAVRIX_SOUND_VALUE(Ltm5);    // "L" + filter + detector + "Teq"

#undef TAVRIX_SOUND_VALUE

// Equivalent level over the meter's rolling window number rollingNum (0 first, 1 second).
class Rolling : public MeasurementValue {
    TAVRIX_VALUE_CLASS(Rolling);

public:
    // Throws std::out_of_range "no rolling time num <n>" when the setup has no such window.
    // The unit is always "dB".
    Rolling(Key k, const Reading& reading, GeneralPtr general, int profile, int rollingNum);
    std::optional<std::string> construct_name() const override;

    int rollingNum;
    // Window length as text: "15m", "1h30m", "1m30s", or "N/A" for none.
    std::string rtime;

    // 900 -> "15m", 5400 -> "1h30m", 0 -> "N/A".
    static std::string windowText(std::int64_t seconds);
};

}  // namespace tavrix
