/*
 * Checks how the setup tokens of a meter's answer become the fields of a MeasurementGeneral. The
 * tests pass token lists through parse(), which supplies the meter type and the number of
 * profiles, and compare the fields that result. Tokens apply one after the other to the same
 * result, so a later one can overwrite an earlier one, and a bad one is logged without ending the
 * run. The 614 and 679 parsers are tested for the tokens they read differently and for still
 * reading the common ones.
 */
#include "Measurement/GeneralParser.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/LogCapture.h"

namespace tavrix {
namespace {

MeasurementContext contextOf(const std::string& type) {
    MeasurementContext c;
    c.deviceInfo = DeviceInfo(DeviceInfo::Fields{.type = type});
    return c;
}

using Tokens = std::vector<std::string_view>;
using Texts = std::map<int, std::string>;

// The profile count is the highest profile number a token may name; the default of 2 makes "F2:3"
// a token without effect.
MeasurementGeneral parse(const GeneralParser& parser, Tokens tokens, const std::string& type = "677",
                         int profiles = 2) {
    return parser.parseGeneral(tokens, contextOf(type), profiles);
}

// Holds no Xa token, so the reference level of 1 expected from it is the default.
const Tokens sample = {"U677", "F2:1", "F2:2", "C1:1", "C2:2", "J3:2", "f2", "D1s", "L0"};

TEST(SetupTokens, SampleAnswerOfA677) {
    // F2:1 and F2:2 set both the filters and, on a 677, the peak filters to "A"; J3:2 comes later
    // and turns the peak filter of profile 2 into "C". L0 names no profile and so sets both.
    MeasurementGeneral g = parse(GeneralParser(), sample);
    EXPECT_EQ(g.filters, (Texts{{1, "A"}, {2, "A"}}));
    EXPECT_EQ(g.peakfilters, (Texts{{1, "A"}, {2, "C"}}));
    EXPECT_EQ(g.detectors, (Texts{{1, "F"}, {2, "S"}}));
    EXPECT_EQ(g.spectrumFilter, "LAeq");
    EXPECT_EQ(g.strintegrationperiod, "1s");
    EXPECT_EQ(g.integrationperiod, 1);
    EXPECT_EQ(g.LEQIntegration, (std::map<int, std::int64_t>{{1, 0}, {2, 0}}));
    EXPECT_EQ(g.referenceLevel, 1);
    EXPECT_TRUE(g.other.empty());
}

TEST(SetupTokens, FilterSetsThePeakFilterOnlyOnSomeMeters) {
    for (const char* type : {"677", "679", "621"})
        EXPECT_EQ(parse(GeneralParser(), sample, type).peakfilters, (Texts{{1, "A"}, {2, "C"}})) << type;
    // Here only the J token sets a peak filter, so profile 1 has no entry at all.
    for (const char* type : {"633", "612", "683"})
        EXPECT_EQ(parse(GeneralParser(), sample, type).peakfilters, (Texts{{2, "C"}})) << type;
    // A later filter token overwrites an earlier peak filter.
    EXPECT_EQ(parse(GeneralParser(), {"J3:2", "F2:2"}).peakfilters, (Texts{{2, "A"}}));
}

TEST(SetupTokens, SingleTokens) {
    struct Case {
        const char* token;
        std::function<bool(const MeasurementGeneral&)> holds;
    };
    // The unit scales the seconds: D15m gives 15 * 60 = 900 and D1h gives 3600. D0 and D10 carry
    // no unit and give -1 with an empty text. A profile must be written without a leading zero, so
    // "F2:01" leaves no filter.
    const Case cases[] = {
        {"D15m", [](auto& g) { return g.strintegrationperiod == "15m" && g.integrationperiod == 900; }},
        {"D1h", [](auto& g) { return g.strintegrationperiod == "1h" && g.integrationperiod == 3600; }},
        {"D0", [](auto& g) { return g.strintegrationperiod.empty() && g.integrationperiod == -1; }},
        {"D10", [](auto& g) { return g.strintegrationperiod.empty() && g.integrationperiod == -1; }},
        {"Xa0", [](auto& g) { return g.referenceLevel == 0; }},
        {"Xa7", [](auto& g) { return g.referenceLevel == 7; }},
        {"f0", [](auto& g) { return g.spectrumFilter == "LHPeq"; }},
        {"f6", [](auto& g) { return g.spectrumFilter == "LLFeq"; }},
        {"F6:1", [](auto& g) { return g.filters == Texts{{1, "LF"}}; }},
        {"J5:1", [](auto& g) { return g.peakfilters == Texts{{1, "B"}}; }},
        {"C0:2", [](auto& g) { return g.detectors == Texts{{2, "I"}}; }},
        {"F2:3", [](auto& g) { return g.filters.empty(); }},  // beyond the profile count
        {"F2:01", [](auto& g) { return g.filters.empty(); }},
        {"F22:1", [](auto& g) { return g.filters.empty(); }},
        {"L1", [](auto& g) { return g.LEQIntegration == std::map<int, std::int64_t>{{1, 1}, {2, 1}}; }},
        {"A1", [](auto& g) { return g.other.empty(); }},
        {"", [](auto& g) { return g == MeasurementGeneral(); }},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.holds(parse(GeneralParser(), {c.token}))) << c.token;
}

// The number behind the colon is read whole: taking one digit of "F2:12" would store the filter
// under profile 1. The limit is inclusive, so 12 fits a count of 12 but not of 11.
TEST(SetupTokens, ProfileNumbersAboveNineCount) {
    EXPECT_EQ(parse(GeneralParser(), {"F2:12"}, "677", 12).filters, (Texts{{12, "A"}}));
    EXPECT_TRUE(parse(GeneralParser(), {"F2:12"}, "677", 11).filters.empty());
    EXPECT_TRUE(parse(GeneralParser(), {"F2:2"}, "677", 1).filters.empty());
}

TEST(SetupTokens, BadTokenIsLoggedAndTheNextOnesAreRead) {
    struct Case {
        const char* token;
        std::function<bool(const MeasurementGeneral&)> holds;
    };
    // Each check looks at what the bad token leaves behind: usually the default, such as reference
    // level 1 after "Xax", but the D tokens keep their text.
    const Case cases[] = {
        {"F4:1", [](auto& g) { return g.filters.empty(); }},
        {"J0:2", [](auto& g) { return g.peakfilters.count(2) == 0; }},
        {"C3:1", [](auto& g) { return g.detectors.empty(); }},
        {"f4", [](auto& g) { return g.spectrumFilter.empty(); }},
        {"f", [](auto& g) { return g.spectrumFilter.empty(); }},
        {"Xax", [](auto& g) { return g.referenceLevel == 1; }},
        {"L1:2", [](auto& g) { return g.LEQIntegration.empty(); }},
        // Text behind the D is no number: the text is kept, the seconds are not.
        {"D1s;", [](auto& g) { return g.strintegrationperiod == "1s;" && g.integrationperiod == 0; }},
        // Unknown unit: the bare number stays without the multiplication.
        {"D5x", [](auto& g) { return g.strintegrationperiod == "5x" && g.integrationperiod == 5; }},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so that a message from an earlier token cannot satisfy
        // the check.
        test::LogCapture log;
        // The valid J2:1 behind the bad token shows that reading went on.
        MeasurementGeneral g = parse(GeneralParser(), {c.token, "J2:1"});
        EXPECT_TRUE(c.holds(g)) << c.token;
        EXPECT_EQ(MeasurementGeneral::entry(g.peakfilters, 1), "A") << "token after " << c.token;
        EXPECT_TRUE(log.contains("ERROR", std::string("Error parsing ") + c.token + " genral ")) << c.token;
    }
}

TEST(SetupTokens, TokensApplyInOrder) {
    EXPECT_EQ(parse(GeneralParser(), {"F2:1", "F3:1"}).filters, (Texts{{1, "C"}}));
    // D0 resets the 900 seconds of D15m to -1 rather than leaving them.
    EXPECT_EQ(parse(GeneralParser(), {"D15m", "D0"}).integrationperiod, -1);
}

// The reverse of the common rule: "L1:2" sets profile 2 alone, while a plain "L1", which elsewhere
// sets all profiles, sets none. The context still says 677 here, so the parser class decides this
// and not the meter type.
TEST(SetupTokens, The614ReadsLeqIntegrationPerProfile) {
    General614Parser p;
    EXPECT_EQ(parse(p, {"L1:2"}).LEQIntegration, (std::map<int, std::int64_t>{{2, 1}}));
    EXPECT_TRUE(parse(p, {"L1"}).LEQIntegration.empty());
    EXPECT_TRUE(parse(p, {"L1:3"}).LEQIntegration.empty());
    // Everything else as on other meters.
    EXPECT_EQ(parse(p, sample).detectors, (Texts{{1, "F"}, {2, "S"}}));
}

TEST(SetupTokens, The679ReadsTheFrequencyBand) {
    General679Parser p;
    EXPECT_EQ(std::get<std::string>(parse(p, {"A0"}).other.at("band")), "Full");
    EXPECT_EQ(std::get<std::string>(parse(p, {"A1"}).other.at("band")), "Audio");
    // An unknown band leaves no "band" key, so readers must be ready for its absence.
    EXPECT_TRUE(parse(p, {"A2"}).other.empty());
    EXPECT_EQ(std::get<std::string>(parse(p, {"A1", "A0"}).other.at("band")), "Full");
    // The A token goes on to the common steps, and the common tokens still count.
    EXPECT_EQ(parse(p, sample, "679").filters, (Texts{{1, "A"}, {2, "A"}}));
}

}  // namespace
}  // namespace tavrix
