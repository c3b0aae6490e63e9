/*
 * Checks the views an item offers to readers: results, averaged results and spectrum. A filled
 * view starts with the header fields, adds its own fields and ends with copies of the values,
 * while a view without data can be empty altogether. Items with raw answers are parsed first,
 * because names and labels come from the setup record; the weather item gets its values written in
 * directly. Key order is part of what is checked.
 */
#include "Measurement/Measurement.h"

#include <gtest/gtest.h>

#include "Measurement/MeteoValues.h"
#include "Measurement/UnitConverter.h"

namespace tavrix {
namespace {

DeviceInfo viewedMeter(const std::string& type) { return DeviceInfo(DeviceInfo::Fields{.serial = "V1", .type = type, .subtype = "1"}); }

// Keys are returned in iteration order, so comparing them with the header list works only if the
// JSON type keeps insertion order; sorted keys would put "measurement" before "serial".
std::vector<std::string> keysOf(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

std::vector<std::string> namesOf(const ValueList& list) {
    std::vector<std::string> out;
    for (const auto& v : list) out.push_back(v->name + "=" + toJsonText(v->value));
    return out;
}

using Names = std::vector<std::string>;
const Names headerKeys = {"serial", "type", "status", "measurement", "measurementMode"};

// Profile 1: LAeq, LAFmax; profile 2: LAeq, LCpeak.
Measurement twoProfiles() {
    // F2 gives both profiles the filter A, C1:1 gives profile 1 the detector F, and J3:2 gives the
    // peak of profile 2 its C. D10s is the integration period, and only profile 1 has an averaged
    // result.
    Measurement m({.values = "#2,1,R40.0,M50.0,2,R41.0,P60.0;",
                   .deviceInfo = viewedMeter("633"),
                   .general = "#1,F2:1,F2:2,C1:1,J3:2,f2,D10s;",
                   .averaged = "#2,a,1,R39.0;"});
    m.parse();
    return m;
}

TEST(ResultView, DistinctResultsSortedByNameFirstProfileWins) {
    Measurement m = twoProfiles();
    ResultMap r = m.get();
    // LAeq occurs in both profiles, and the 40.0 of profile 1 is kept over the 41.0 of profile 2.
    // Sorting is by character code, so LAFmax comes before LAeq because capital F precedes small
    // e.
    EXPECT_EQ(namesOf(r.results), (Names{"LAFmax=50.0", "LAeq=40.0", "LCpeak=60.0"}));
    Names keys = headerKeys;
    keys.push_back("results");
    EXPECT_EQ(keysOf(r.toJson()), keys);
    EXPECT_EQ(r.toJson()["results"][1], (Json{{"name", "LAeq"}, {"value", 40.0}, {"unit", "dB"}}));
}

TEST(ResultView, RequestedNamesFilterButDoNotOrder) {
    Measurement m = twoProfiles();
    // Requested names act as a set: their order, a repeat and an unknown name change nothing in
    // the output.
    EXPECT_EQ(namesOf(m.get({"LCpeak", "LAeq", "nothing", "LAeq"}).results), (Names{"LAeq=40.0", "LCpeak=60.0"}));
    EXPECT_TRUE(m.get({"laeq"}).results.empty());
    // An empty request means no filter, not an empty result.
    EXPECT_EQ(namesOf(Measurement::getValues(m.values, {})), namesOf(Measurement::getValues(m.values)));
}

TEST(ResultView, WeatherValuesWithEqualNamesAreAllKept) {
    Measurement w({.status = "1", .measurementType = MeasurementType::METEO});
    ValueList list;
    list.push_back(makeValue<Temperature>(20.0));
    list.push_back(makeValue<Pressure>(1000.0));
    list.push_back(makeValue<Temperature>(21.0));
    w.values[1] = std::move(list);
    // Names are still sorted for weather, but duplicates are not dropped, so both temperatures
    // appear.
    EXPECT_EQ(namesOf(w.get().results), (Names{"Pressure=1000.0", "Temperature=20.0", "Temperature=21.0"}));
    EXPECT_TRUE(w.getaveraged().empty());
    EXPECT_TRUE(w.get_spectrum().empty());
}

TEST(ResultView, AveragedResultsCarryTheIntegrationPeriod) {
    Measurement m = twoProfiles();
    ResultMap r = m.getaveraged();
    Names keys = headerKeys;
    // The integration period stands between the header and the results, and its text comes from
    // the D token of the setup answer.
    keys.insert(keys.end(), {"integration period", "results"});
    EXPECT_EQ(keysOf(r.toJson()), keys);
    EXPECT_EQ(r.fields["integration period"], "10s");
    EXPECT_EQ(namesOf(r.results), (Names{"LAeq=39.0"}));
}

TEST(ResultView, MarkerItemShowsOnlyItsHeader) {
    // This item is never parsed, so it has no setup record, yet the results view must still
    // deliver the header.
    Measurement marker({.deviceInfo = viewedMeter("677"), .disconnected = true});
    ResultMap r = marker.get();
    EXPECT_TRUE(r.results.empty());
    EXPECT_EQ(r.fields["status"], "disconnected");
    EXPECT_TRUE(marker.getaveraged().empty());
    EXPECT_TRUE(marker.get_spectrum().empty());
    EXPECT_EQ(toJsonText(marker.getaveraged().toJson()), "{}");
}

TEST(ResultView, CopiesHandedOutLeaveTheItemUnchanged) {
    Measurement m({.values = "#2,1,R120.0;", .deviceInfo = viewedMeter("683"), .general = "#1;",
                   .measurementType = MeasurementType::VIBRATION});
    m.parse();
    ResultMap first = m.get();
    // The conversion changes the value in place, so the view has to hold real copies and not share
    // pointers with the item. 120 dB is a factor of 10^(120/20) = 1000000, which over a reference
    // of 0.000001 mm/s gives 1 mm/s.
    UnitConverter::convert(*first.results[0], "mm/s");
    EXPECT_EQ(first.results[0]->value, 1);
    EXPECT_EQ(m.values.at(1)[0]->value, 120.0);
    EXPECT_EQ(m.get().results[0]->unit, "dB");
}

TEST(SpectrumView, SoundSpectrumKeysAndLabel) {
    // The last two of the five numbers do not become results, which leaves three. Code 2 names the
    // octave type, and f2 in the setup answer gives the label its A.
    Measurement m({.deviceInfo = viewedMeter("633"), .general = "#1,f2;", .spectrumval = {50, 51, 52, 0, 0},
                   .spectrumtype = std::string("2")});
    m.parse();
    ResultMap r = m.get_spectrum();
    Names keys = headerKeys;
    keys.insert(keys.end(), {"resultType", "resultLabel", "results"});
    EXPECT_EQ(keysOf(r.toJson()), keys);
    EXPECT_EQ(r.fields["resultType"], "1/1 Octave");
    EXPECT_EQ(r.fields["resultLabel"], "LAeq");
    EXPECT_EQ(r.results.size(), 3u);
}

TEST(SpectrumView, NoSpectrumNumbersGiveAnEmptyMap) {
    Measurement m = twoProfiles();
    EXPECT_TRUE(m.get_spectrum().empty());
}

TEST(SpectrumView, VibrationLabelIsFftOnlyForA683WithTheFlagSet) {
    struct Case {
        const char* type;
        double flag;
        const char* label;
    };
    // Both 683 and 684 show FFT when the flag is set. A 683 without the flag and a 612 with it
    // stay at RMS.
    const Case cases[] = {{"683", 1, "FFT"}, {"684", 1, "FFT"}, {"683", 0, "RMS"}, {"612", 1, "RMS"}};
    for (const auto& c : cases) {
        // The list has 110 numbers: 108 levels, then one that differs between the two modes, and
        // the flag at the very end.
        std::vector<double> numbers(108, 70.0);
        numbers.push_back(c.flag ? 0.25 : 20.0);
        numbers.push_back(c.flag);
        Measurement m({.deviceInfo = viewedMeter(c.type), .general = "#1;", .spectrumval = numbers,
                       .measurementType = MeasurementType::VIBRATION});
        m.parse();
        EXPECT_EQ(m.get_spectrum().fields["resultLabel"], c.label) << c.type << " " << c.flag;
    }
}

TEST(SpectrumView, AdditionalHeaderIsMergedBehindTheHeader) {
    Measurement m({.deviceInfo = viewedMeter("633"), .general = "#1;", .spectrumval = {50, 0, 0}});
    m.parse();
    // A key the header already has is overwritten but keeps its place, so "serial" stays first
    // with the value X. A new key goes behind the header and before the spectrum's own fields.
    ResultMap added = m.get_spectrum(Json{{"unitRequested", "dB"}, {"serial", "X"}});
    EXPECT_EQ(keysOf(added.toJson()), (Names{"serial", "type", "status", "measurement", "measurementMode",
                                             "unitRequested", "resultType", "resultLabel", "results"}));
    EXPECT_EQ(added.fields["serial"], "X");
    // A "results" member of the additional header only keeps its place.
    ResultMap placed = m.get_spectrum(Json{{"results", "old"}, {"resultType", "old"}});
    Json j = placed.toJson();
    EXPECT_EQ(keysOf(j), (Names{"serial", "type", "status", "measurement", "measurementMode", "results",
                                "resultType", "resultLabel"}));
    EXPECT_EQ(j["results"].size(), 1u);
    // The spectrum's own fields are written after the merge, so the "old" text is replaced;
    // without a code the type is unknown.
    EXPECT_EQ(j["resultType"], "unknown type");
}

TEST(SpectrumView, ParserFailurePropagates) {
    Measurement m({.deviceInfo = viewedMeter("633"), .general = "#1;", .spectrumval = {50, 51, 0, 0},
                   .measurementType = MeasurementType::VIBRATION});
    // Parsing leaves the spectrum numbers alone, so it succeeds here.
    m.parse();
    // The vibration spectrum cannot be read from these four numbers, and the error reaches the
    // caller instead of turning into an empty map.
    EXPECT_THROW(m.get_spectrum(), std::runtime_error);
}

}  // namespace
}  // namespace tavrix
