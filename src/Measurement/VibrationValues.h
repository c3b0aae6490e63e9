#pragma once
// Vibration results: a fixed base name plus the axis of the profile (1 X, 2 Y, 3 Z).
#include <string>

#include "Measurement/MeasurementValue.h"

namespace tavrix {

class VibrationValue : public MeasurementValue {
    TAVRIX_VALUE_CLASS(VibrationValue);

public:
    VibrationValue(Key k, const Reading& reading = Reading(), GeneralPtr general = nullptr,
                   int profile = -1, std::string name = "",
                   std::optional<std::string> unit = std::nullopt);
    // Base name plus " X", " Y" or " Z"; a profile outside 1 to 3 keeps the bare name.
    std::optional<std::string> construct_name() const override;

    // The base name without the axis.
    std::string _name;

    // " X", " Y", " Z" for profiles 1, 2, 3; empty text otherwise.
    static std::string_view axisSuffix(int profile);
};

// RMS: unit always "dB".
class RMS : public VibrationValue {
    TAVRIX_VALUE_CLASS(RMS);

public:
    RMS(Key k, const Reading& reading = Reading(), GeneralPtr general = nullptr,
        int profile = -1);
    std::optional<std::string> construct_name() const override;
    // Converts this result in place to "mm/s".
    void calculateValue();
};

// Weighted RMS: named "aw" + axis; its base name stays "RMS".
class aw : public RMS {
    TAVRIX_VALUE_CLASS(aw);

public:
    aw(Key k, const Reading& reading = Reading(), GeneralPtr general = nullptr, int profile = -1)
        : RMS(k, reading, std::move(general), profile) {}
    std::optional<std::string> construct_name() const override;
};

// Results with a fixed base name and the axis suffix, unit by option (default "dB").
#define TAVRIX_VIBRATION_VALUE(Class, baseName)                                              \
    class Class : public VibrationValue {                                                    \
        TAVRIX_VALUE_CLASS(Class);                                                           \
                                                                                             \
    public:                                                                                  \
        Class(Key k, const Reading& reading = Reading(), GeneralPtr general = nullptr,       \
              int profile = -1, std::optional<std::string> unit = std::nullopt)              \
            : VibrationValue(k, reading, std::move(general), profile, baseName, std::move(unit)) {} \
    }

TAVRIX_VIBRATION_VALUE(Peak, "Peak");
TAVRIX_VIBRATION_VALUE(Max, "Max");
TAVRIX_VIBRATION_VALUE(P_P, "P-P");
TAVRIX_VIBRATION_VALUE(CRF, "CRF");
TAVRIX_VIBRATION_VALUE(aren, "aren");
TAVRIX_VIBRATION_VALUE(VDVR, "VDVR");
TAVRIX_VIBRATION_VALUE(VDV, "VDV");
TAVRIX_VIBRATION_VALUE(msdv, "msdv");
TAVRIX_VIBRATION_VALUE(PeakVector, "Peak Vector");
TAVRIX_VIBRATION_VALUE(awv, "awv");

#undef TAVRIX_VIBRATION_VALUE

// Dominant frequency: unit always "Hz".
class DF : public VibrationValue {
    TAVRIX_VALUE_CLASS(DF);

public:
    DF(Key k, const Reading& reading = Reading(), GeneralPtr general = nullptr, int profile = -1)
        : VibrationValue(k, reading, std::move(general), profile, "DF", "Hz") {}
};

// Results whose names carry no axis.
class A8 : public VibrationValue {
    TAVRIX_VALUE_CLASS(A8);

public:
    A8(Key k, const Reading& reading = Reading(), GeneralPtr general = nullptr, int profile = -1,
       std::optional<std::string> unit = std::nullopt)
        : VibrationValue(k, reading, std::move(general), profile, "A8", std::move(unit)) {}
    std::optional<std::string> construct_name() const override { return _name; }
};

class CExp : public VibrationValue {
    TAVRIX_VALUE_CLASS(CExp);

public:
    CExp(Key k, const Reading& reading = Reading(), GeneralPtr general = nullptr,
         int profile = -1, std::optional<std::string> unit = std::nullopt)
        : VibrationValue(k, reading, std::move(general), profile, "CExp", std::move(unit)) {}
    std::optional<std::string> construct_name() const override { return _name; }
};

}  // namespace tavrix
