#pragma once
// Identity, measuring state, creation time and kind of one measurement.
#include "Measurement/DeviceInfo.h"
#include "Measurement/MeasurementType.h"

namespace tavrix {

struct MeasurementContext {
    DeviceInfo deviceInfo{};
    // True while the meter is measuring.
    bool Active = true;
    // Creation time: seconds since 1970-01-01 00:00 UTC, with fraction.
    double time = nowSeconds();
    MeasurementType type = MeasurementType::SOUND;

    // The wall clock now, in the unit of `time`.
    static double nowSeconds();
};

}  // namespace tavrix
