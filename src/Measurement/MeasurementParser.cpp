/*
 * Takes a meter's answer apart in stages. A results answer loses its frame, is split into one text
 * per profile, and each text is cut at commas into fields whose first letter selects the result
 * class. A setup answer is cut into tokens, from which the number of profiles is found before a
 * GeneralParser reads them. The intermediate pieces are string views into the answer, so its text
 * must outlive the parsing.
 */
#include "Measurement/MeasurementParser.h"

#include <stdexcept>

#include "Measurement/MeasurementMapFactory.h"
#include "Measurement/UnitConverter.h"
#include "foundation/LoggerClass.h"

namespace tavrix {

namespace {

// Empty pieces are kept: "A,,B" gives three views, and empty input gives one empty view, so the
// result has at least one element.
std::vector<std::string_view> cutAtCommas(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        size_t comma = s.find(',', start);
        if (comma == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, comma - start));
        start = comma + 1;
    }
}

// The profile marker ",<n>,".
std::string marker(int n) {
    std::string out(1, ',');
    out += std::to_string(n);
    out += ',';
    return out;
}

}  // namespace

// The answer text has to stay alive only during the call as far as the splitting goes, because the
// views are used up inside parse_profiles().
ProfileMap MeasurementParser::parse_measurement(const std::optional<std::string>& strmeasurement,
                                                const GeneralPtr& general,
                                                const MeasurementContext& context) const {
    if (!strmeasurement || strmeasurement->empty() || *strmeasurement == "#2,?;") return {};
    std::string_view s = *strmeasurement;
    // Drops the two leading characters and the last one: "#2,1,P80.1;" becomes ",1,P80.1". The
    // comma after the 2 must stay, since the marker ",1," begins with it. Shorter answers give an
    // empty body.
    std::string_view body = s.size() >= 3 ? s.substr(2, s.size() - 3) : std::string_view();
    return parse_profiles(splitProfiles(body), general, context);
}

// Looks for the markers 1, 2, 3 in turn and stops at the first one absent. For ",1,P80,2,P70",
// marker 1 leaves "P80,2,P70", marker 2 then closes profile 1 as "P80", and the missing marker 3
// makes "P70" profile 2. With markers 1 and 3 but no 2, everything after marker 1 stays with
// profile 1.
std::map<int, std::string_view> MeasurementParser::splitProfiles(std::string_view s) const {
    std::map<int, std::string_view> out;
    for (int n = 1;; ++n) {
        std::string sep = marker(n);
        size_t first = s.find(sep);
        if (first == std::string_view::npos) {
            out[n - 1] = s;
            return out;
        }
        // Text ahead of the first marker belongs to no profile and is dropped.
        if (n != 1) out[n - 1] = s.substr(0, first);
        std::string_view rest = s.substr(first + sep.size());
        // A second copy of the same marker ends the remaining text; without one, find gives npos
        // and substr keeps it all.
        s = rest.substr(0, rest.find(sep));
    }
}

// Results keep the order of their fields, and a profile gets its entry even when its list stays
// empty.
ProfileMap MeasurementParser::parse_profiles(const std::map<int, std::string_view>& valuesdict,
                                             const GeneralPtr& general,
                                             const MeasurementContext& context) const {
    auto map = MeasurementMapFactory::create(context.deviceInfo.type,
                                             context.type == MeasurementType::VIBRATION);
    ProfileMap out;
    for (const auto& [profile, text] : valuesdict) {
        ValueList list;
        for (std::string_view field : cutAtCommas(text)) {
            // The try sits inside the field loop, so a field that fails is logged and the
            // following ones are still read.
            try {
                if (field.empty()) throw std::out_of_range("string index out of range");
                // For "P80.1" the letter is P and the value text "80.1". A letter that the map
                // lacks is skipped without a log entry.
                if (const ResultConstructor* make = (*map)[field.substr(0, 1)])
                    list.push_back((*make)(field.substr(1), general, profile));
            } catch (const std::exception& e) {
                logger().error(std::string("Error creating measurement value ") + e.what());
            }
        }
        out[profile] = std::move(list);
    }
    return out;
}

std::optional<std::string> MeasurementParser::getDesiredUnit(const MeasurementContext& context) const {
    switch (context.type) {
        case MeasurementType::SOUND: return std::string(UnitConverter::levelUnit);
        case MeasurementType::VIBRATION: {
            const auto& t = context.deviceInfo.type;
            bool acceleration = t == "612" || t == "679" || t == "677";
            return std::string(acceleration ? UnitConverter::accelerationUnit : UnitConverter::velocityUnit);
        }
        case MeasurementType::METEO: break;
    }
    return std::nullopt;
}

MeasurementGeneral MeasurementParser::parseGeneral(std::string_view strmeasurement,
                                                   const MeasurementContext& context,
                                                   const GeneralParser& parser) const {
    // The closing ";" goes first, so that a token at the end reads like any other.
    if (strmeasurement.ends_with(';')) strmeasurement.remove_suffix(1);
    // Removes the three characters of the "#1," prefix; an answer no longer than that leaves one
    // empty token after the cut.
    strmeasurement = strmeasurement.size() > 3 ? strmeasurement.substr(3) : std::string_view();
    std::vector<std::string_view> general_values = cutAtCommas(strmeasurement);
    return parser.parseGeneral(general_values, context, get_profiles_number(general_values));
}

// Reads the digits at the end of each F token, walking backwards: "F2:3" gives 3. Leading zeros go
// before the length check, so "F2:0012" counts as 12 and is not refused for having four digits.
int MeasurementParser::get_profiles_number(const std::vector<std::string_view>& general_values) const {
    int highest = 0;
    for (std::string_view token : general_values) {
        if (!token.starts_with('F')) continue;
        size_t start = token.size();
        while (start > 1 && token[start - 1] >= '0' && token[start - 1] <= '9') --start;
        std::string_view digits = token.substr(start);
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        // A profile number beyond any meter's is no profile: it would only make the
        // per-profile steps run on and on.
        if (digits.empty() || digits.size() > 3) continue;
        // At most three digits are left here, so std::stoi cannot overflow.
        int number = std::stoi(std::string(digits));
        if (number <= maxProfileNumber && number > highest) highest = number;
    }
    return highest;
}

// The parser is created on first use and lives until the program ends, so the reference can serve
// as a default argument.
const GeneralParser& MeasurementParser::defaultParser() {
    static const GeneralParser parser;
    return parser;
}

}  // namespace tavrix
