#pragma once
// The weather station's report line "Q,<dir>,<speed>,<press>,<rh>,<temp>,<dewpoint>,<precipt>,
// <precipi>,<precips>,<windstat>,<status>,<ETX><two hex checksum digits>\r\n": its nine weather
// values, or none when its layout or checksum is wrong.
#include <optional>
#include <string>
#include <string_view>

#include "Measurement/Value.h"

namespace tavrix {

// One reading with all twelve report fields.
struct meteoData {
    double windDir = 0;
    double windSpeed = 0;
    double pressure = 0;
    double humidity = 0;
    double temp = 0;
    double dewPoint = 0;
    double rainAcc = 0;
    double rainIntensivity = 0;
    bool rainFlag = false;
    double windStatus = 0;
    double status = 0;
    std::string check;  // the line's tail after the last comma

    // "meteoData(windDir=1.0, ..., check='\x0317\r\n')".
    std::string text() const;
};

class MeteoParser {
public:
    // The nine values in the order wind direction, wind speed, pressure, humidity,
    // temperature, dew point, rain accumulation, rain intensity, rain flag; empty when the line
    // lacks the layout or its checksum differs. A numeric field that is no number, or checksum
    // digits that are not hexadecimal, throw std::invalid_argument.
    ValueList parse(std::string_view line) const;
    // The reading of a line of the right layout (numbers converted); none for another layout.
    // Throws as parse does for a field that is no number.
    std::optional<meteoData> record(std::string_view line) const;
    // True when the line's checksum matches (logs both values when not).
    bool checksum(std::string_view line) const;
};

}  // namespace tavrix
