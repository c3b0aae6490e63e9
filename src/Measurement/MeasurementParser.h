#pragma once
// Turns a meter's results answers into results per profile, and its setup answer into setup
// facts; tells the unit results are converted to for clients.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Measurement/GeneralParser.h"
#include "Measurement/Measurement.h"
#include "Measurement/MeasurementContext.h"
#include "Measurement/MeasurementGeneral.h"

namespace tavrix {

class MeasurementParser {
public:
    // The highest profile number a filter token may name; a larger number is no profile.
    static constexpr int maxProfileNumber = 999;

    // "#2,?;", empty text and no answer give an empty map.
    ProfileMap parse_measurement(const std::optional<std::string>& strmeasurement,
                                 const GeneralPtr& general,
                                 const MeasurementContext& context) const;
    // Profile texts by profile number (0 for an answer without the marker ",1,"); the views
    // point into s.
    std::map<int, std::string_view> splitProfiles(std::string_view s) const;
    ProfileMap parse_profiles(const std::map<int, std::string_view>& valuesdict,
                              const GeneralPtr& general, const MeasurementContext& context) const;

    // "dB" for sound, "m/s²" for vibration on 612/679/677, "mm/s" for other vibration
    // meters, nothing for weather.
    std::optional<std::string> getDesiredUnit(const MeasurementContext& context) const;

    // Cuts "#1,...;" into tokens (its closing ";" removed first), counts the profiles and
    // hands the tokens to the setup-token parser.
    MeasurementGeneral parseGeneral(std::string_view strmeasurement,
                                    const MeasurementContext& context,
                                    const GeneralParser& parser = defaultParser()) const;
    // The highest profile number of the filter tokens (F<code>:<profile>); 0 when none.
    int get_profiles_number(const std::vector<std::string_view>& general_values) const;

    static const GeneralParser& defaultParser();
};

}  // namespace tavrix
