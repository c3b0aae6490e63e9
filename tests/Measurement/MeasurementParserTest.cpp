/*
 * Exercises the parser that turns a meter's answer texts into values per profile and into a setup
 * record. A results answer is cut at its profile markers, then the first letter of a field picks a
 * constructor and the rest of the field becomes the value. The context chooses the sound or
 * vibration letters, and the setup record supplies name parts and rolling times. Further tests
 * cover the unit wanted for a context, the profile count in filter tokens and the token parser a
 * caller may pass in.
 */
#include "Measurement/MeasurementParser.h"

#include <gtest/gtest.h>

#include "support/LogCapture.h"

namespace tavrix {
namespace {

// The kind has to be given for vibration, because the same meter type has a sound map and a
// vibration map.
MeasurementContext contextOf(const std::string& type, MeasurementType kind = MeasurementType::SOUND) {
    MeasurementContext c;
    c.deviceInfo = DeviceInfo(DeviceInfo::Fields{.serial = "P1", .type = type});
    c.type = kind;
    return c;
}

// Without filters and detectors the names stay bare, Lmax instead of LAFmax, which keeps the
// expected tables short.
GeneralPtr emptySetup() { return std::make_shared<MeasurementGeneral>(); }

// "name=value" per result, profile by profile.
std::map<int, std::vector<std::string>> namesOf(const ProfileMap& map) {
    // Indexing before the inner loop creates the entry, so a profile without values still shows up
    // with an empty list. Text values keep their JSON quotes, which tells "N/A" from a number.
    std::map<int, std::vector<std::string>> out;
    for (const auto& [profile, list] : map) {
        auto& names = out[profile];
        for (const auto& v : list) names.push_back(v->name + "=" + toJsonText(v->value));
    }
    return out;
}

using NameTable = std::map<int, std::vector<std::string>>;

TEST(ResultsAnswer, ProfilesAndFieldsInAnswerOrder) {
    MeasurementParser p;
    auto ctx = contextOf("677");
    struct Case {
        const char* answer;
        NameTable expected;
    };
    // In the first answer "#2" is the head, 1 opens profile 1, M45.3 becomes Lmax and R40.1
    // becomes Leq. The "a" in front of the first marker leaves no result.
    const Case cases[] = {
        {"#2,1,M45.3,R40.1;", {{1, {"Lmax=45.3", "Leq=40.1"}}}},
        {"#2,1,M45.3,2,M50.0,3,M47.5;", {{1, {"Lmax=45.3"}}, {2, {"Lmax=50.0"}}, {3, {"Lmax=47.5"}}}},
        {"#2,a,1,M45.3;", {{1, {"Lmax=45.3"}}}},
        // The letter X is not in the map: the field is left out.
        {"#2,1,X12.0,MN/A;", {{1, {"Lmax=\"N/A\""}}}},
        // Without profile 2's marker everything stays with profile 1; the bare 3 is skipped.
        {"#2,1,M1.0,3,M2.0;", {{1, {"Lmax=1.0", "Lmax=2.0"}}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(namesOf(p.parse_measurement(std::string(c.answer), emptySetup(), ctx)), c.expected) << c.answer;
}

TEST(ResultsAnswer, NoResultsGiveAnEmptyMap) {
    MeasurementParser p;
    auto ctx = contextOf("677");
    // A question mark, an empty text and an absent answer give no profile at all, unlike a bare
    // "#2;", which gives profile 0 with an empty list.
    EXPECT_TRUE(p.parse_measurement(std::string("#2,?;"), emptySetup(), ctx).empty());
    EXPECT_TRUE(p.parse_measurement(std::string(""), emptySetup(), ctx).empty());
    EXPECT_TRUE(p.parse_measurement(std::nullopt, emptySetup(), ctx).empty());
}

TEST(ResultsAnswer, AnswerWithoutProfileMarkersIsProfileZero) {
    MeasurementParser p;
    auto ctx = contextOf("677");
    test::LogCapture log;
    EXPECT_EQ(namesOf(p.parse_measurement(std::string("#2,M45.3;"), emptySetup(), ctx)),
              (NameTable{{0, {"Lmax=45.3"}}}));
    // Text without markers keeps its leading comma, so its first field is empty. That field is
    // logged as an error and the M field after it is still read.
    EXPECT_TRUE(log.contains("ERROR", "Error creating measurement value string index out of range"));

    ProfileMap bare = p.parse_measurement(std::string("#2;"), emptySetup(), ctx);
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_TRUE(bare.at(0).empty());
}

TEST(ResultsAnswer, BadFieldCostsOnlyThatField) {
    MeasurementParser p;
    auto setup = std::make_shared<MeasurementGeneral>();
    setup->rollingtimes = {900};
    test::LogCapture log;
    // The letter h needs the second rolling time, but the setup holds one, so this field is logged
    // and dropped. The R field behind it and the whole of profile 2 are still read; g uses the
    // first time, 900 seconds, and becomes "Leq,15m".
    auto map = p.parse_measurement(std::string("#2,1,M45.3,h40.0,R41.0,2,g39.0;"), setup, contextOf("677"));
    EXPECT_EQ(namesOf(map), (NameTable{{1, {"Lmax=45.3", "Leq=41.0"}}, {2, {"Leq,15m=39.0"}}}));
    EXPECT_TRUE(log.contains("ERROR", "Error creating measurement value no rolling time num 1"));
}

TEST(ResultsAnswer, VibrationModeNamesAxesAndKeepsOtherProfilesBare) {
    MeasurementParser p;
    auto ctx = contextOf("612", MeasurementType::VIBRATION);
    // Profiles 1, 2 and 3 add the axis X, Y or Z to the name, and profile 4 adds nothing. A8 stays
    // bare even inside profile 1.
    auto axes = p.parse_measurement(std::string("#2,1,R5,P6,f1,2,R7,3,R8,4,R9;"), emptySetup(), ctx);
    EXPECT_EQ(namesOf(axes), (NameTable{{1, {"aw X=5.0", "Peak X=6.0", "A8=1.0"}},
                                    {2, {"aw Y=7.0"}},
                                    {3, {"aw Z=8.0"}},
                                    {4, {"aw=9.0"}}}));
    auto bare = p.parse_measurement(std::string("#2,R1,f2;"), emptySetup(), ctx);
    EXPECT_EQ(namesOf(bare), (NameTable{{0, {"aw=1.0", "A8=2.0"}}}));
    // The sound map of the same meter reads R as Leq.
    auto sound = p.parse_measurement(std::string("#2,1,R5;"), emptySetup(), contextOf("612"));
    EXPECT_EQ(namesOf(sound), (NameTable{{1, {"Leq=5.0"}}}));
}

TEST(ResultsAnswer, SplitProfilesCutsAtTheMarkers) {
    MeasurementParser p;
    using Split = std::map<int, std::string_view>;
    // Markers and the commas around them are cut away, and so is the "a" before the first one.
    // Where no marker is found, the text comes back whole under profile 0, leading comma included.
    EXPECT_EQ(p.splitProfiles(",a,1,M1,2,M2"), (Split{{1, "M1"}, {2, "M2"}}));
    EXPECT_EQ(p.splitProfiles(",M1"), (Split{{0, ",M1"}}));
    EXPECT_EQ(p.splitProfiles(""), (Split{{0, ""}}));
}

TEST(DesiredUnit, ByKindAndMeterType) {
    MeasurementParser p;
    // Sound gives dB whatever the meter type. For vibration, 683 and 684 want a velocity unit
    // while the other listed types want an acceleration unit, and weather has no desired unit.
    const std::tuple<const char*, MeasurementType, std::optional<std::string>> cases[] = {
        {"612", MeasurementType::SOUND, "dB"},
        {"683", MeasurementType::SOUND, "dB"},
        {"612", MeasurementType::VIBRATION, "m/s\u00b2"},
        {"679", MeasurementType::VIBRATION, "m/s\u00b2"},
        {"677", MeasurementType::VIBRATION, "m/s\u00b2"},
        {"683", MeasurementType::VIBRATION, "mm/s"},
        {"684", MeasurementType::VIBRATION, "mm/s"},
        {"", MeasurementType::METEO, std::nullopt},
    };
    for (const auto& [type, kind, unit] : cases) EXPECT_EQ(p.getDesiredUnit(contextOf(type, kind)), unit) << type;
}

TEST(ProfileCount, HighestProfileOfTheFilterTokens) {
    MeasurementParser p;
    using Tokens = std::vector<std::string_view>;
    // The result is the highest number, not the last or the count: F2:3 before F2:1 gives 3. J and
    // C tokens do not take part, and a semicolon left on the token makes it count as 0.
    const std::pair<Tokens, int> cases[] = {
        {{"U677", "F2:1", "F2:2", "F2:3"}, 3},
        {{"F2:12"}, 12},
        {{"F2"}, 2},
        {{"F2:3;"}, 0},
        {{}, 0},
        {{"J3:7", "C1:5", "X9"}, 0},
        {{"F2:3", "F2:1"}, 3},
        {{"F2:1000"}, 0},  // beyond any meter's profiles: no profile
    };
    for (const auto& [tokens, count] : cases) EXPECT_EQ(p.get_profiles_number(tokens), count);
}

TEST(SetupAnswer, ClosingSemicolonIsRemovedBeforeTheTokensAreCut) {
    MeasurementParser p;
    // If the semicolon stayed on, the last token would be "F2:3;", which names no profile, and the
    // entry for profile 3 would be lost.
    MeasurementGeneral g = p.parseGeneral("#1,U677,F2:1,F2:2,F2:3;", contextOf("677"));
    EXPECT_EQ(g.filters, (std::map<int, std::string>{{1, "A"}, {2, "A"}, {3, "A"}}));

    MeasurementGeneral period = p.parseGeneral("#1,F2:1,D1s;", contextOf("677"));
    // The period is kept twice, as the text behind the D and as a number, here "1s" and 1.
    EXPECT_EQ(period.strintegrationperiod, "1s");
    EXPECT_EQ(period.integrationperiod, 1);
}

TEST(SetupAnswer, EmptyAnswerKeepsTheDefaults) {
    MeasurementParser p;
    EXPECT_EQ(p.parseGeneral("#1;", contextOf("677")), MeasurementGeneral());
    EXPECT_EQ(p.parseGeneral("", contextOf("677")), MeasurementGeneral());
}

TEST(SetupAnswer, GivenTokenParserIsUsed) {
    MeasurementParser p;
    General614Parser p614;
    // In L1:2 the number after the colon is the profile and becomes the key, and the number after
    // the L becomes the value.
    MeasurementGeneral g = p.parseGeneral("#1,F2:1,F2:2,L1:2;", contextOf("614"), p614);
    EXPECT_EQ(g.LEQIntegration, (std::map<int, std::int64_t>{{2, 1}}));
}

}  // namespace
}  // namespace tavrix
