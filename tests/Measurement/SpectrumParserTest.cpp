/*
 * Feeds number lists to SpectrumParser::parse() and checks the labelled values that come back. The
 * helper spectrum() makes readings that count up from 0, so an expected value shows directly which
 * input position it was taken from. The tests vary meter type, vibration mode, band setting and
 * setup, since these together decide how numbers are grouped into axes and where labels come from.
 * Missing, short and unsupported input is covered too.
 */
#include "Measurement/SpectrumParser.h"

#include <gtest/gtest.h>

#include <numeric>

namespace tavrix {
namespace {

// Band numbers 0, 1, 2, ... then the two trailing numbers.
std::vector<double> spectrum(size_t bands, double separation, double fft) {
    // Three bands with separation 20 and fft 0 give 0, 1, 2, 20, 0. The parser takes the two
    // trailing numbers by position, so their order matters.
    std::vector<double> v(bands);
    std::iota(v.begin(), v.end(), 0.0);
    v.push_back(separation);
    v.push_back(fft);
    return v;
}

std::vector<std::string> labelsOf(const ValueList& list) {
    std::vector<std::string> out;
    for (const auto& v : list) out.push_back(v->name);
    return out;
}

// Narrowing and widening again leaves the single-precision error in place: 0.8 comes back as about
// 0.800000012, which no longer equals the double 0.8.
double asFloat32(double d) { return static_cast<float>(d); }

using Labels = std::vector<std::string>;

TEST(SpectrumParsing, NothingToLabel) {
    EXPECT_TRUE(SpectrumParser::parse(std::nullopt, "677").empty());
    for (const char* type : {"679", "677", "633"}) {
        // Bands are present here, but without a setup the fractional octave request yields an
        // empty list, not a failure.
        EXPECT_TRUE(SpectrumParser::parse(spectrum(64, 0, 0), type, false, "1/6 Octave", nullptr).empty());
        EXPECT_TRUE(SpectrumParser::parse(spectrum(125, 0, 0), type, false, "1/12 Octave", nullptr).empty());
    }
}

TEST(SpectrumParsing, Vibration612ThreeAxesOf36Bands) {
    MeasurementGeneral g;
    ValueList r = SpectrumParser::parse(spectrum(108, 0, 0), "612", true, "1/3 Octave", &g);
    ASSERT_EQ(r.size(), 36u);
    EXPECT_EQ(r[0]->name, "0.1");
    // Numbers arrive axis after axis, so band i collects positions i, i + 36 and i + 72. The last
    // band therefore holds 35, 71 and 107.
    EXPECT_EQ(r[0]->value, Json::array({0.0, 36.0, 72.0}));
    EXPECT_EQ(r[35]->name, "Total BL Wm");
    EXPECT_EQ(r[35]->value, Json::array({35.0, 71.0, 107.0}));
    EXPECT_EQ(r[35]->unit, "dB");
    EXPECT_EQ(r[0]->className(), "SpectrumValueVibrations");
}

TEST(SpectrumParsing, Other612SpectraAreNoVibrationSpectra) {
    MeasurementGeneral g;
    EXPECT_THROW(SpectrumParser::parse(spectrum(42, 0, 0), "612", true, "", &g), std::runtime_error);
    try {
        // The same 42 numbers are rejected in vibration mode and parsed as sound further down;
        // only the flag differs.
        SpectrumParser::parse(spectrum(42, 0, 0), "612", true, "", &g);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported vibration spectrum");
    }
    ValueList sound = SpectrumParser::parse(spectrum(42, 0, 0), "612", false, "", &g);
    ASSERT_EQ(sound.size(), 42u);
    EXPECT_EQ(sound[0]->name, "0.125");
    EXPECT_EQ(sound[13]->name, "BL Wm");
    // Band 14 lies past the last label. It is kept with an empty name, so the result still has 42
    // entries.
    EXPECT_EQ(sound[14]->name, "");
    EXPECT_EQ(sound[41]->value, 41.0);
    EXPECT_EQ(sound[0]->className(), "SpectrumValue");
    EXPECT_TRUE(SpectrumParser::parse(spectrum(0, 0, 0), "612", false, "", &g).empty());
}

TEST(SpectrumParsing, Vibration683ThirdOctavesStartAtTheirFirstBand) {
    MeasurementGeneral g;
    // Sixty numbers are three axes of 20 bands. The first trailing number is the frequency of the
    // first band and selects where the labels begin: starting at 20.0, band 19 is nineteen
    // third-octave steps higher, at 1.6k.
    ValueList r = SpectrumParser::parse(spectrum(60, 20.0, 0), "683", true, "1/3 Octave", &g);
    ASSERT_EQ(r.size(), 20u);
    EXPECT_EQ(r[0]->name, "20.0");
    EXPECT_EQ(r[1]->name, "25.0");
    EXPECT_EQ(r[19]->name, "1.6k");
    EXPECT_EQ(r[0]->value, Json::array({0.0, 20.0, 40.0}));
    // The first-band frequency arrives at single precision.
    ValueList low = SpectrumParser::parse(spectrum(60, asFloat32(0.8), 0), "684", true, "", &g);
    EXPECT_EQ(low[0]->name, "0.8");
    ValueList f315 = SpectrumParser::parse(spectrum(60, asFloat32(3.15), 0), "683", true, "", &g);
    EXPECT_EQ(f315[0]->name, "3.15");
    try {
        // 30 falls between the bands 25 and 31.5. It is refused and not moved to a neighbour,
        // because a wrong start would shift the whole row of labels.
        SpectrumParser::parse(spectrum(60, 30.0, 0), "683", true, "", &g);
        FAIL() << "30 Hz is no first band";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error getting 683 label offset");
    }
}

TEST(SpectrumParsing, Vibration683CountsOfABandListUseThatList) {
    MeasurementGeneral g;
    ValueList r = SpectrumParser::parse(spectrum(48, 0.8, 0), "683", true, "", &g);
    // 48 / 3 gives 16 bands per axis, running from 0.8 to 25.0.
    ASSERT_EQ(r.size(), 16u);
    EXPECT_EQ(labelsOf(r).front(), "0.8");
    EXPECT_EQ(labelsOf(r).back(), "25.0");
    // Band numbers beyond three whole axes are ignored.
    EXPECT_EQ(SpectrumParser::parse(spectrum(62, 20.0, 0), "683", true, "", &g).size(), 20u);
}

TEST(SpectrumParsing, Vibration683FftLinesLabelledToOneDecimal) {
    MeasurementGeneral g;
    ValueList r = SpectrumParser::parse(spectrum(12, 0.25, 1), "683", true, "FFT", &g);
    // Twelve numbers are three axes of four lines, 0.25 apart. Exact ties round to the even digit,
    // so 0.25 becomes 0.2 while 0.75 becomes 0.8.
    EXPECT_EQ(labelsOf(r), (Labels{"0.0", "0.2", "0.5", "0.8"}));
    EXPECT_EQ(r[1]->value, Json::array({1.0, 5.0, 9.0}));
}

TEST(SpectrumParsing, SoundFftLinesLabelledToTwoDecimalsPlusTotal) {
    MeasurementGeneral g;
    ValueList r = SpectrumParser::parse(spectrum(5, 12.5, 1), "679", false, "FFT", &g);
    // Line i is labelled i times the step, and the last of the five numbers is the total. Trailing
    // zeros are cut down to one decimal: 12.5, not 12.50.
    EXPECT_EQ(labelsOf(r), (Labels{"0.0", "12.5", "25.0", "37.5", "Total"}));
    EXPECT_EQ(r[4]->value, 4.0);
    // The step is used as it arrives, at single precision.
    ValueList fine = SpectrumParser::parse(spectrum(5, asFloat32(0.195), 1), "677", false, "FFT", &g);
    EXPECT_EQ(labelsOf(fine), (Labels{"0.0", "0.19", "0.39", "0.58", "Total"}));
    // With no band numbers there is nothing to take the total from.
    EXPECT_ANY_THROW(SpectrumParser::parse(spectrum(0, 12.5, 1), "677", false, "FFT", &g));
}

TEST(SpectrumParsing, FractionalOctavesOfThe679FollowItsBand) {
    MeasurementGeneral audio;
    audio.other["band"] = std::string("Audio");
    ValueList r = SpectrumParser::parse(spectrum(64, 0, 0), "679", false, "1/6 Octave", &audio);
    ASSERT_EQ(r.size(), 64u);
    EXPECT_EQ(r[0]->name, "21.1");
    EXPECT_EQ(r[60]->name, "21.1k");
    // The last three of the 64 numbers are totals, which leaves indexes 0 to 60 for computed
    // labels.
    EXPECT_EQ(r[61]->name, "Total A");
    EXPECT_EQ(r[62]->name, "Total C");
    EXPECT_EQ(r[63]->name, "Total Z");
    EXPECT_EQ(r[63]->value, 63.0);

    MeasurementGeneral full;
    full.other["band"] = std::string("Full");
    EXPECT_EQ(SpectrumParser::parse(spectrum(64, 0, 0), "679", false, "1/6 Octave", &full)[0]->name, "0.75");
    MeasurementGeneral none;
    // A 677 without a band entry gets the full-range labels: 0.729 is the first twelfth-octave
    // label of that range.
    EXPECT_EQ(SpectrumParser::parse(spectrum(125, 0, 0), "677", false, "1/12 Octave", &none)[0]->name, "0.729");
    // Two band numbers are fewer than the three totals that fractional octaves end with.
    EXPECT_ANY_THROW(SpectrumParser::parse(spectrum(2, 0, 0), "677", false, "1/12 Octave", &none));
}

TEST(SpectrumParsing, OtherSpectraAreLabelledByBandCount) {
    MeasurementGeneral g;
    ValueList r679 = SpectrumParser::parse(spectrum(34, 0, 0), "679", false, "1/3 Octave", &g);
    EXPECT_EQ(r679[0]->name, "20.0");
    EXPECT_EQ(r679[33]->name, "Total Z");
    ValueList r621 = SpectrumParser::parse(spectrum(31, 0, 0), "621", false, "1/3 Octave", &g);
    EXPECT_EQ(r621[19]->name, "1.60k");
    ValueList unknown = SpectrumParser::parse(spectrum(30, 0, 0), "633", false, "", &g);
    // No label list exists for 30 bands; the readings are still returned, with empty names.
    EXPECT_EQ(unknown.size(), 30u);
    for (const auto& v : unknown) EXPECT_EQ(v->name, "");
    // A 677 in vibration mode labels its bands like sound, one-element lists each.
    ValueList vib677 = SpectrumParser::parse(spectrum(31, 0, 0), "677", true, "", &g);
    EXPECT_EQ(vib677[0]->value, Json::array({0.0}));
}

TEST(SpectrumParsing, TooFewNumbers) {
    MeasurementGeneral g;
    EXPECT_ANY_THROW(SpectrumParser::parse(std::vector<double>{1.0}, "633", false, "", &g));
    // Both trailing numbers are present here, but no line and no total come before them.
    EXPECT_ANY_THROW(SpectrumParser::parse(std::vector<double>{12.5, 1}, "679", false, "FFT", &g));
    EXPECT_TRUE(SpectrumParser::parse(std::vector<double>{0, 0}, "612", false, "", &g).empty());
}

}  // namespace
}  // namespace tavrix
