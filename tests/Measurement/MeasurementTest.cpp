/*
 * Follows a measurement item from its raw answer texts to parsed values, header and text form.
 * Construction settles the status, the spectrum type and the spectrum numbers; parse then reads
 * the setup answer, uses it to read the results and the averaged results, and releases the raw
 * texts, so it works once per item. Equality and the text form change with that release. The
 * builder tests take the same road and end with an item that is already parsed.
 */
#include "Measurement/Measurement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "Measurement/MeasurementBuilder.h"
#include "support/LogCapture.h"

namespace tavrix {
namespace {

DeviceInfo meter(const std::string& type, const std::string& serial = "12345") {
    return DeviceInfo(DeviceInfo::Fields{.serial = serial, .type = type, .subtype = "1"});
}

TEST(MeasurementItem, DefaultItemIsAStoppedEmptySoundItem) {
    Measurement m;
    // A fresh item holds an empty answer, not an absent one; an absent answer is the state after
    // parsing.
    EXPECT_EQ(m.strvalue, "");
    EXPECT_FALSE(m.context.Active);
    EXPECT_EQ(m.context.type, MeasurementType::SOUND);
    EXPECT_TRUE(m.spectrumvalues.empty());
    EXPECT_EQ(m.spectrumtype, "unknown type");
    EXPECT_TRUE(m.values.empty());
    EXPECT_TRUE(m.avergaedvalues.empty());
    // The setup record does not exist until parse has run, so code that reads it earlier must
    // expect null.
    EXPECT_EQ(m.general_values, nullptr);
    EXPECT_FALSE(m.disconnected);
    // The displayed type is "KX " followed by the meter type, so an empty type leaves the trailing
    // blank.
    EXPECT_EQ(toJsonText(m.header()),
              R"({"serial": "", "type": "KX ", "status": "ok", "measurement": "stop", "measurementMode": "sound"})");
}

TEST(MeasurementItem, MeasuringOnlyForStatusExactlyOne) {
    // The status is compared as exact text without trimming, so " 1" counts as stopped.
    const std::pair<const char*, const char*> cases[] = {{"1", "start"}, {"0", "stop"}, {"?", "stop"}, {" 1", "stop"}, {"", "stop"}};
    for (const auto& [status, state] : cases)
        EXPECT_EQ(Measurement({.status = status}).header()["measurement"], state) << status;
}

TEST(MeasurementItem, HeaderShowsDisplayNameMarkerStateAndKind) {
    // The marker changes the status field alone; whether the item is measuring still comes from
    // its own status text.
    Measurement gone({.deviceInfo = meter("677"), .disconnected = true});
    EXPECT_EQ(toJsonText(gone.header()),
              R"({"serial": "12345", "type": "KX 677", "status": "disconnected", "measurement": "stop", "measurementMode": "sound"})");
    Measurement vib({.measurementType = MeasurementType::VIBRATION});
    EXPECT_EQ(vib.header()["measurementMode"], "vibrations");
}

TEST(MeasurementItem, IdentityWrittenLaterShowsInTheHeader) {
    Measurement weather({.status = "1", .measurementType = MeasurementType::METEO});
    // The header reads the identity when it is called, not at construction, so later writes show.
    // A name that is set replaces the "KX" form.
    weather.context.deviceInfo.serial = "W7";
    weather.context.deviceInfo.name = "Weather station";
    Json h = weather.header();
    EXPECT_EQ(h["serial"], "W7");
    EXPECT_EQ(h["type"], "Weather station");
    EXPECT_EQ(h["measurement"], "start");
    EXPECT_EQ(h["measurementMode"], "meteo");
}

TEST(MeasurementItem, ItemsWithoutIdentityHaveTheirOwn) {
    Measurement a, b;
    // Writing to one default item would show in the other if both pointed at a common default
    // identity.
    a.context.deviceInfo.serial = "A";
    EXPECT_EQ(b.context.deviceInfo.serial, "");
}

TEST(MeasurementItem, SpectrumTypeNames) {
    // A code arrives as text or as an integer. Text may carry blanks or a plus sign, so " 16 "
    // reads as 16 and "+6" as 6, and a number without a name gives "unknown type".
    const std::pair<Measurement::SpectrumTypeCode, const char*> cases[] = {
        {std::string("3"), "1/3 Octave"},   {std::string(" 16 "), "1/12 Octave"}, {std::string("+6"), "FFT"},
        {std::int64_t{103}, "1/3 Octave & Dosimeter"}, {std::string("5"), "unknown type"},
        {std::int64_t{0}, "unknown type"}, {std::string(""), "unknown type"}, {std::string("0"), "unknown type"},
    };
    test::LogCapture log;
    for (const auto& [code, name] : cases) EXPECT_EQ(Measurement({.spectrumtype = code}).spectrumtype, name);
    // A readable number that has no name is not an error, so 5 must not be logged in the way
    // unreadable text is.
    EXPECT_FALSE(log.contains("ERROR", "Error spectrumtype 5"));
}

TEST(MeasurementItem, UnreadableSpectrumTypeIsLoggedTwiceAndUnknown) {
    test::LogCapture log;
    Measurement m({.spectrumtype = std::string("?x")});
    EXPECT_EQ(m.spectrumtype, "unknown type");
    auto errors = log.messages("ERROR");
    auto first = std::find(errors.begin(), errors.end(), "Error spectrumtype ?x");
    // The order of these two checks matters: first + 1 may be formed only once first is known not
    // to be the end.
    ASSERT_NE(first, errors.end());
    ASSERT_NE(first + 1, errors.end());
    EXPECT_NE((first + 1)->find("?x"), std::string::npos);
}

TEST(MeasurementItem, SpectrumNumbersAreKeptAtSinglePrecision) {
    Measurement m({.spectrumval = {1.1, 0.1, 1.0}});
    ASSERT_EQ(m.spectrumvalues.size(), 3u);
    // These literals are the exact decimal values of the floats nearest to 1.1 and 0.1. Widening
    // to double before comparing would reveal numbers kept in double precision; 1.0 is exact in
    // both types and could not.
    EXPECT_EQ(static_cast<double>(m.spectrumvalues[0]), 1.10000002384185791015625);
    EXPECT_EQ(static_cast<double>(m.spectrumvalues[1]), 0.100000001490116119384765625);
    EXPECT_EQ(m.spectrumvalues[2], 1.0f);
}

TEST(MeasurementParse, ChoosesTheSetupParserByMeterType) {
    // "L1:2" is read per profile only by the 614's parser; "A1" only by the 679's.
    const char* setup = "#1,F2:1,F2:2,L1:2,A1;";
    Measurement m614({.deviceInfo = meter("614"), .general = setup});
    m614.parse();
    // L1:2 is stored as value 1 under profile 2.
    EXPECT_EQ(m614.general_values->LEQIntegration, (std::map<int, std::int64_t>{{2, 1}}));
    Measurement m679({.deviceInfo = meter("679"), .general = setup});
    m679.parse();
    EXPECT_EQ(std::get<std::string>(m679.general_values->other.at("band")), "Audio");
    // For these types the tokens L1:2 and A1 are skipped without an error and leave both maps
    // empty.
    for (const char* type : {"677", "612", "683"}) {
        Measurement m({.deviceInfo = meter(type), .general = setup});
        m.parse();
        EXPECT_TRUE(m.general_values->LEQIntegration.empty()) << type;
        EXPECT_TRUE(m.general_values->other.empty()) << type;
    }
}

TEST(MeasurementParse, FillsResultsAndReleasesTheRawAnswers) {
    // The setup answer must be read before the results, as it supplies the names. F2:1 gives
    // profile 1 the filter A and C1:1 its detector F, so M becomes LAFmax; F3:2 gives profile 2
    // the filter C, so R becomes LCeq. The g field takes the first rolling time, 900 seconds, and
    // becomes "LAeq,15m".
    Measurement m({.values = "#2,1,M45.3,g40.0,2,R41.0;",
                   .deviceInfo = meter("677"),
                   .general = "#1,U677,F2:1,F3:2,C1:1,C2:2,f2,D10s;",
                   .averaged = "#2,a,1,R39.5;",
                   .status = "1",
                   .rollingtimes = {900, 3600}});
    // Parse returns the item itself, not a copy, so calls can be chained.
    Measurement& same = m.parse();
    EXPECT_EQ(&same, &m);
    EXPECT_FALSE(m.strvalue.has_value());
    EXPECT_FALSE(m.strgeneral.has_value());
    EXPECT_FALSE(m.straveraged.has_value());
    EXPECT_FALSE(m.rt.has_value());
    ASSERT_NE(m.general_values, nullptr);
    // The rolling times given at construction end up in the setup record, and the item's own copy
    // is released.
    EXPECT_EQ(m.general_values->rollingtimes, (std::vector<std::int64_t>{900, 3600}));
    EXPECT_EQ(m.general_values->strintegrationperiod, "10s");
    ASSERT_EQ(m.values.at(1).size(), 2u);
    EXPECT_EQ(m.values.at(1)[0]->name, "LAFmax");
    EXPECT_EQ(m.values.at(1)[1]->name, "LAeq,15m");
    EXPECT_EQ(m.values.at(2)[0]->name, "LCeq");
    // Averaged results take their names from the same setup record, so R in profile 1 is LAeq here
    // too.
    EXPECT_EQ(m.avergaedvalues.at(1)[0]->name, "LAeq");
    EXPECT_EQ(m.avergaedvalues.at(1)[0]->value, 39.5);
}

TEST(MeasurementParse, VibrationItemUsesTheVibrationMap) {
    // Profiles 1 and 2 name the axes X and Y, and the letter d exists in the vibration map of this
    // meter type but not in its sound map.
    Measurement m({.values = "#2,1,R100.0,d12.5,2,R101.0;",
                   .deviceInfo = meter("683"),
                   .general = "#1,F1:1,F1:2,F1:3;",
                   .measurementType = MeasurementType::VIBRATION});
    m.parse();
    EXPECT_EQ(m.values.at(1)[0]->name, "RMS X");
    EXPECT_EQ(m.values.at(1)[1]->name, "DF X");
    EXPECT_EQ(m.values.at(1)[1]->unit, "Hz");
    EXPECT_EQ(m.values.at(2)[0]->name, "RMS Y");
}

TEST(MeasurementParse, SecondParseFailsWithoutSetupAnswer) {
    Measurement m({.deviceInfo = meter("677"), .general = "#1;"});
    m.parse();
    // The first parse released the setup answer, so the second has nothing to read. The exception
    // type is left open here.
    EXPECT_ANY_THROW(m.parse());
}

TEST(MeasurementEquality, SameSerialAndCreationTimeAfterParsing) {
    Measurement a({.values = "#2,1,M1;", .deviceInfo = meter("677", "S1"), .general = "#1;"});
    Measurement b({.values = "#2,1,M2;", .deviceInfo = meter("677", "S1"), .general = "#1;"});
    // Creation time takes part in equality, so the two items need the same one before they can
    // compare equal.
    b.context.time = a.context.time;
    EXPECT_FALSE(a == b);  // raw answers still differ
    a.parse();
    b.parse();
    // The parsed results, M1 and M2, still differ, but they do not take part once the raw answers
    // are released. Equal items must also have equal hashes.
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.hash(), b.hash());
    Measurement c({.deviceInfo = meter("677", "S2"), .general = "#1;"});
    c.context.time = a.context.time;
    // Parsing c as well removes the raw answers from the comparison, which leaves the serial as
    // the reason for the difference.
    c.parse();
    EXPECT_FALSE(a == c);
    b.context.time += 1;
    EXPECT_FALSE(a == b);
}

TEST(MeasurementText, UnparsedItemDescribesItselfParsedItemIsEmpty) {
    Measurement m({.values = "#2,1,M45.3;", .deviceInfo = meter("677"), .general = "#1;"});
    // A quarter of a second is exact in binary, so the fraction prints as .250000 without
    // rounding.
    m.context.time = 1700000000.25;
    std::string text = m.toText();
    const std::string head = "Measurement done with: 677 : 12345 Value: #2,1,M45.3;at: ";
    ASSERT_EQ(text.substr(0, head.size()), head) << text;
    std::string when = text.substr(head.size());
    // Only the length and the fraction are compared, so the result does not depend on the time
    // zone. Date and time take 19 characters, hence the cut at 19 below.
    ASSERT_EQ(when.size(), std::strlen("2023-11-14 22:13:20.250000")) << when;
    EXPECT_EQ(when.substr(19), ".250000");
    m.context.time = 1700000000.0;
    // A whole second prints without a fraction, so the text ends after those 19 characters.
    EXPECT_EQ(m.toText().size(), head.size() + std::strlen("2023-11-14 22:13:20"));

    test::LogCapture log;
    m.parse();
    // The text quotes the raw results answer, which parse has released, so a parsed item gives
    // empty text.
    EXPECT_EQ(m.toText(), "");
    EXPECT_FALSE(log.contains("ERROR", "Measurement done with"));
}

TEST(MeasurementBuilderTest, BuildsAParsedItem) {
    // The build step also parses, so the caller must not parse the result again: the raw answers
    // are already released.
    Measurement m = MeasurementBuilder()
                        .with_device(meter("683"))
                        .with_values("#2,1,R100.0;")
                        .with_general("#1;")
                        .withVibrations(true)
                        .with_spectrum_type("3")
                        .with_status("1")
                        .build();
    EXPECT_EQ(m.context.type, MeasurementType::VIBRATION);
    EXPECT_EQ(m.spectrumtype, "1/3 Octave");
    EXPECT_TRUE(m.context.Active);
    EXPECT_EQ(m.values.at(1)[0]->name, "RMS X");
    EXPECT_FALSE(m.strvalue.has_value());
}

TEST(MeasurementBuilderTest, IdentityIsRequired) {
    try {
        // Passing an explicit empty identity is rejected, while a builder whose device was never
        // set builds, as the next test shows.
        MeasurementBuilder().with_device(std::nullopt).build();
        FAIL() << "built without identity";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "DeviceInfo is required to build a Measurement");
    }
}

TEST(MeasurementBuilderTest, DefaultSpectrumTypeIsLoggedAsUnreadable) {
    test::LogCapture log;
    // The builder's default spectrum type is the text "unknown", which is not a number and so
    // takes the logged path for unreadable codes.
    Measurement m = MeasurementBuilder().build();
    EXPECT_EQ(m.spectrumtype, "unknown type");
    EXPECT_TRUE(log.contains("ERROR", "Error spectrumtype unknown"));
}

}  // namespace
}  // namespace tavrix
