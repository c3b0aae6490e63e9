/*
 * Turns the tokens of a setup answer into a MeasurementGeneral. parseGeneral creates the result
 * and the unit table, fillValues feeds in the tokens one by one, and fillSingleValue picks the
 * fields to set from the token's leading letters. Helpers throw on codes they cannot read, and
 * fillValues catches this per token, so fields written before the failure stay set. The subclasses
 * change single steps through the virtual methods, and the base flow calls those overrides.
 */
#include "Measurement/GeneralParser.h"

#include <optional>
#include <stdexcept>

#include "Measurement/NumberText.h"
#include "foundation/LoggerClass.h"

namespace tavrix {

const std::map<std::string, std::string, std::less<>> MeasurementMaps::filternames = {
    {"F1", "Z"}, {"F2", "A"}, {"F3", "C"}, {"F5", "B"}, {"F6", "LF"}};
const std::map<std::string, std::string, std::less<>> MeasurementMaps::spectrumfilters = {
    {"0", "HP"}, {"1", "Z"}, {"2", "A"}, {"3", "C"}, {"5", "B"}, {"6", "LF"}};
const std::map<std::string, std::string, std::less<>> MeasurementMaps::peakfilternames = {
    {"J1", "Z"}, {"J2", "A"}, {"J3", "C"}, {"J5", "B"}, {"J6", "LF"}};
const std::map<std::string, std::string, std::less<>> MeasurementMaps::detecorsnames = {
    {"C0", "I"}, {"C1", "F"}, {"C2", "S"}};

namespace {

// The tables' std::less<> lets find() take a string_view without building a string. The returned
// reference points into the table, so it lives as long as the table does.
const std::string& lookUp(const std::map<std::string, std::string, std::less<>>& table,
                          std::string_view code) {
    auto it = table.find(code);
    if (it == table.end()) throw std::out_of_range("unknown code " + std::string(code));
    return it->second;
}

std::int64_t integerOf(std::string_view text) {
    auto number = parseDecimalInteger(text);
    if (!number) throw std::invalid_argument("invalid integer '" + std::string(text) + "'");
    return *number;
}

int digitOf(char c) {
    if (c < '0' || c > '9') throw std::invalid_argument("invalid digit '" + std::string(1, c) + "'");
    return c - '0';
}

// The profile of a token "<letter><code>:<profile>" when it names one of 1..profiles_number.
std::optional<int> profileOf(std::string_view token, char letter, int profiles_number) {
    // At least four characters guarantees one digit after the colon, so digits[0] below is valid.
    // A mismatch returns nullopt instead of throwing, because the caller tries several letters on
    // the same token.
    if (token.size() < 4 || token[0] != letter || token[1] == '\n' || token[2] != ':') return std::nullopt;
    std::string_view digits = token.substr(3);
    // Nine digits at most keep the sum below within int. Refusing a leading zero rules out profile
    // 0 and forms such as "01".
    if (digits.size() > 9 || digits[0] == '0') return std::nullopt;
    int profile = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        profile = profile * 10 + (c - '0');
    }
    if (profile > profiles_number) return std::nullopt;
    return profile;
}

// For these types an F token sets the peak filter as well as the profile filter.
bool isSoundMeterWithPeakFromFilter(const std::string& type) {
    return type == "677" || type == "679" || type == "621";
}

}  // namespace

MeasurementGeneral GeneralParser::parseGeneral(const std::vector<std::string_view>& values,
                                               const MeasurementContext& context,
                                               int profiles_number) const {
    MeasurementGeneral r;
    MeasurementMaps maps;
    // Seconds per unit letter: "D2h" becomes 2 * 3600 = 7200.
    TimeMultiplier timemultiplier = {{'s', 1}, {'m', 60}, {'h', 3600}};
    fillValues(values, context, profiles_number, r, maps, timemultiplier);
    return r;
}

void GeneralParser::fillValues(const std::vector<std::string_view>& values,
                               const MeasurementContext& context, int profiles_number,
                               MeasurementGeneral& r, const MeasurementMaps& maps,
                               const TimeMultiplier& timemultiplier) const {
    for (std::string_view token : values) {
        // The try sits inside the loop so that one unreadable token does not cost the ones after
        // it.
        try {
            fillSingleValue(context, profiles_number, r, maps, timemultiplier, token);
        } catch (const std::exception& e) {
            logger().error("Error parsing " + std::string(token) + " genral " + e.what());
        }
    }
}

void GeneralParser::fillSingleValue(const MeasurementContext& context, int profiles_number,
                                    MeasurementGeneral& r, const MeasurementMaps& maps,
                                    const TimeMultiplier& timemultiplier,
                                    std::string_view value) const {
    // Virtual call: the 614 parser reads a profile number from the token here, while the base
    // applies one code to all profiles.
    LEQDetector(profiles_number, r, value);
    if (value.starts_with('f')) {
        if (value.size() < 2) throw std::out_of_range("no spectrum filter code");
        // The table supplies the middle of the name: "f2" finds "A" and gives "LAeq".
        r.spectrumFilter = "L" + lookUp(maps.spectrumfilters, value.substr(1, 1)) + "eq";
    }
    if (value.starts_with('D')) {
        // The last character decides: a final '0' means no unit letter and stores -1, leaving
        // strintegrationperiod as it was. Otherwise the text between 'D' and the unit letter is
        // the count, so "D5m" keeps the text "5m" and yields 5 * 60 = 300 seconds.
        if (value.back() != '0') {
            r.strintegrationperiod = std::string(value.substr(1));
            r.integrationperiod = integerOf(value.size() >= 2 ? value.substr(1, value.size() - 2) : "");
            auto unit = timemultiplier.find(value.back());
            if (unit == timemultiplier.end())
                throw std::out_of_range("unknown period unit " + std::string(1, value.back()));
            std::int64_t seconds;
            // The count comes from the token and may be huge, and signed overflow is undefined in
            // C++, so the product is checked before it is stored.
            if (__builtin_mul_overflow(r.integrationperiod, unit->second, &seconds))
                throw std::overflow_error("integration period out of range");
            r.integrationperiod = seconds;
        } else {
            r.integrationperiod = -1;
        }
    }
    if (value.starts_with("Xa")) r.referenceLevel = digitOf(value.back());
    // "F2:3" yields profile 3 and looks up "F2", so filters[3] becomes "A". Well-formed tokens
    // with a profile above profiles_number are skipped without an error.
    if (auto p = profileOf(value, 'F', profiles_number)) {
        const auto& filter = lookUp(maps.filternames, value.substr(0, 2));
        r.filters[*p] = filter;
        // A J token for the same profile writes the same slot, so whichever token comes later in
        // the answer wins.
        if (isSoundMeterWithPeakFromFilter(context.deviceInfo.type)) r.peakfilters[*p] = filter;
    }
    if (auto p = profileOf(value, 'J', profiles_number))
        r.peakfilters[*p] = lookUp(maps.peakfilternames, value.substr(0, 2));
    if (auto p = profileOf(value, 'C', profiles_number))
        r.detectors[*p] = lookUp(maps.detecorsnames, value.substr(0, 2));
}

void GeneralParser::LEQDetector(int profiles_number, MeasurementGeneral& r,
                                std::string_view value) const {
    // With no profiles the code is not even parsed, so a malformed one raises no error then.
    if (!value.starts_with('L') || profiles_number < 1) return;
    // Parsed once before the loop, so a bad code throws before any profile is changed.
    std::int64_t code = integerOf(value.substr(1));
    for (int q = 1; q <= profiles_number; ++q) r.LEQIntegration[q] = code;
}

void General614Parser::LEQDetector(int profiles_number, MeasurementGeneral& r,
                                   std::string_view value) const {
    // The code is the single character before the colon: "L1:2" sets profile 2 to 1 and leaves the
    // other profiles alone.
    if (auto p = profileOf(value, 'L', profiles_number)) r.LEQIntegration[*p] = digitOf(value[1]);
}

void General679Parser::fillSingleValue(const MeasurementContext& context, int profiles_number,
                                       MeasurementGeneral& r, const MeasurementMaps& maps,
                                       const TimeMultiplier& timemultiplier,
                                       std::string_view value) const {
    // Other endings leave the band unset. The token still goes on to the base parser, which has no
    // branch for 'A'; all other tokens depend on that call.
    if (value.starts_with('A')) {
        if (value.back() == '0') r.other["band"] = std::string("Full");
        else if (value.back() == '1') r.other["band"] = std::string("Audio");
    }
    GeneralParser::fillSingleValue(context, profiles_number, r, maps, timemultiplier, value);
}

}  // namespace tavrix
