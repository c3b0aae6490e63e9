/*
 * Defines one small class per weather quantity, generated by a macro that is undefined again at
 * the end. Each class fixes its name and unit, so making a result takes only a key and a reading.
 */
#pragma once
// Weather-station results: the name and unit are fixed per quantity.
#include <string>

#include "Measurement/Value.h"

namespace tavrix {

// Unlike MeasurementValue, this derives straight from Value and carries no profile or setup facts.
class MeteoValue : public Value {
    TAVRIX_VALUE_CLASS(MeteoValue);

public:
    MeteoValue(Key k, const Reading& reading, std::string unit, std::string name);
    // Returns the stored name as it is, since nothing has to be composed from filters or
    // detectors.
    std::optional<std::string> construct_name() const override { return name; }
};

// The body leaves out the semicolon that ends a class, so each use below must supply it.
#define TAVRIX_METEO_VALUE(Class, fixedName, fixedUnit)                    \
    class Class : public MeteoValue {                                      \
        TAVRIX_VALUE_CLASS(Class);                                         \
                                                                           \
    public:                                                                \
        Class(Key k, const Reading& reading)                               \
            : MeteoValue(k, reading, fixedUnit, fixedName) {}              \
    }

TAVRIX_METEO_VALUE(WindDirection, "Wind direction", "\u00b0");
TAVRIX_METEO_VALUE(WindSpeed, "Wind speed", "m/s");
TAVRIX_METEO_VALUE(Pressure, "Pressure", "hPa");
TAVRIX_METEO_VALUE(Humidity, "Humidity", "%");
TAVRIX_METEO_VALUE(Temperature, "Temperature", "\u00b0C");
TAVRIX_METEO_VALUE(DewPoint, "Dew point", "\u00b0C");
TAVRIX_METEO_VALUE(RainAccumulation, "Rain accumulation", "mm");
TAVRIX_METEO_VALUE(RainIntensity, "Rain intensity", "mm/h");
TAVRIX_METEO_VALUE(RainFlag, "Rain flag", "");

#undef TAVRIX_METEO_VALUE

}  // namespace tavrix
