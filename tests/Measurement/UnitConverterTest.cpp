/*
 * Checks the conversion of decibel readings to mm/s and to m/s². UnitConverter::convert() changes
 * value and unit in place, working from the original value and unit stored beside them, so the
 * tests also look at repeated requests and at the way back to dB. Others cover requests that
 * change nothing, readings that cannot be converted and a plain struct in place of a result.
 */
#include "Measurement/UnitConverter.h"

#include <gtest/gtest.h>

#include "Measurement/MeteoValues.h"
#include "Measurement/VibrationValues.h"

namespace tavrix {
namespace {

const std::string accel = "m/s\u00b2";

ValuePtr level(const Reading& r) { return makeValue<Peak>(r, nullptr, 1); }

TEST(UnitConversion, LevelsToVelocityAndAcceleration) {
    struct Case {
        const char* level;
        Json expected;
    };
    // The results follow 10^((L - 120) / 20), then rounding. For 126.5 the exponent is 0.325, the
    // power about 2.1135 and the stored value 2.11. Both targets share the same numbers.
    const Case cases[] = {
        {"120", 1}, {"140", 10}, {"126.5", 2.11}, {"80", 0.01}, {"0", 0.000001}, {"-inf", 0},
    };
    for (const auto& c : cases) {
        for (const std::string& target : {std::string("mm/s"), accel}) {
            auto v = level(c.level);
            UnitConverter::convert(*v, target);
            EXPECT_EQ(v->value, c.expected) << c.level << " " << target;
            // Json treats 1 and 1.0 as equal, so the kind of number needs its own check. Whole
            // results are stored as integers.
            EXPECT_EQ(v->value.is_number_integer(), c.expected.is_number_integer()) << c.level;
            EXPECT_EQ(v->unit, target);
            EXPECT_EQ(v->_originalUnit, "dB");
        }
    }
}

TEST(UnitConversion, ListsAreConvertedElementByElement) {
    auto v = makeValue<SpectrumValueVibrations>("1.0", std::vector<double>{80, 120, 140});
    UnitConverter::convert(*v, accel);
    EXPECT_EQ(v->value, Json::array({0.01, 1, 10}));
    EXPECT_EQ(v->unit, accel);
    EXPECT_EQ(v->_originalValue, Json::array({80.0, 120.0, 140.0}));
}

TEST(UnitConversion, EveryConversionStartsFromTheValueAsReceived) {
    auto v = level("126.5");
    UnitConverter::convert(*v, "mm/s");
    // This starts again from 126.5 dB. Working from the current value would treat 2.11 as a level
    // and give a wrong result.
    UnitConverter::convert(*v, accel);
    EXPECT_EQ(v->value, 2.11);
    EXPECT_EQ(v->unit, accel);
    UnitConverter::convert(*v, "dB");
    // The reading comes back exactly, without the rounding of the earlier conversions, because the
    // original was kept.
    EXPECT_EQ(v->value, 126.5);
    EXPECT_TRUE(v->value.is_number_float());
    EXPECT_EQ(v->unit, "dB");
}

TEST(UnitConversion, OnlyDecibelsAreConvertedAndOnlyToTheTwoUnits) {
    struct Case {
        const char* what;
        std::string received;
        std::optional<std::string_view> target;
    };
    const Case unchanged[] = {
        {"mm/s to m/s2", "mm/s", std::string_view(accel)},
        {"m/s2 to dB", accel, "dB"},
        {"unknown target", "dB", "km/h"},
        {"empty target", "dB", ""},
        {"no target", "dB", std::nullopt},
        {"weather unit to mm/s", "hPa", "mm/s"},
    };
    for (const auto& c : unchanged) {
        auto v = makeValue<MeteoValue>(55.5, c.received, "x");
        v->value = 1;  // a later state that only a conversion may change
        UnitConverter::convert(*v, c.target);
        EXPECT_EQ(v->value, 1) << c.what;
        EXPECT_EQ(v->unit, c.received) << c.what;
    }
    auto velocity = makeValue<MeteoValue>(3.0, "mm/s", "x");
    velocity->value = 9;
    // Asking for the unit the reading arrived in is not a no-op: it puts the received 3.0 back
    // over the 9.
    UnitConverter::convert(*velocity, "mm/s");
    EXPECT_EQ(velocity->value, 3.0);
}

TEST(UnitConversion, ReadingThatIsNoNumberFailsAndLeavesValueAndUnit) {
    auto na = level("N/A");
    EXPECT_ANY_THROW(UnitConverter::convert(*na, "mm/s"));
    EXPECT_EQ(na->value, "N/A");
    EXPECT_EQ(na->unit, "dB");

    auto band = makeValue<SpectrumValueVibrations>("1.0", std::vector<double>{80, 120});
    // The first element can be converted and the second cannot. The list must be replaced only as
    // a whole, or a failure would leave velocities mixed with levels.
    band->_originalValue = Json::array({80.0, "x"});
    EXPECT_ANY_THROW(UnitConverter::convert(*band, "mm/s"));
    EXPECT_EQ(band->value, Json::array({80.0, 120.0}));
    EXPECT_EQ(band->unit, "dB");
}

TEST(UnitConversion, OverflowAndNonFiniteResultsFailWithTheUnitUnchanged) {
    auto huge = level("1e300");
    // The exponent is about 5e298, while a double ends near 10^308, so the power overflows.
    EXPECT_THROW(UnitConverter::convert(*huge, "mm/s"), std::range_error);
    EXPECT_EQ(huge->value, 1e300);
    EXPECT_EQ(huge->unit, "dB");

    // The power of an infinite level is no overflow, but its rounding fails: the value keeps
    // the unrounded result.
    auto inf = level("inf");
    EXPECT_ANY_THROW(UnitConverter::convert(*inf, "mm/s"));
    EXPECT_EQ(inf->unit, "dB");
    EXPECT_EQ(inf->value, std::numeric_limits<double>::infinity());

    auto nan = level("nan");
    // The value is not compared here, since a NaN never equals itself.
    EXPECT_ANY_THROW(UnitConverter::convert(*nan, "mm/s"));
    EXPECT_EQ(nan->unit, "dB");
}

TEST(UnitConversion, DominantFrequencyIsNeverConverted) {
    auto df = makeValue<DF>("12.5", nullptr, 1);
    // The reading is in Hz, not dB, so the request has no effect on it.
    UnitConverter::convert(*df, "mm/s");
    EXPECT_EQ(df->value, 12.5);
    EXPECT_EQ(df->unit, "Hz");
}

// The converter takes any object with the convertible members, not only results.
struct Sample {
    Json value;
    std::string unit;
    Json _originalValue;
    std::string _originalUnit;
    static Json round_sig(double x) { return Value::round_sig(x); }
};

TEST(UnitConversion, WorksOnAnyConvertibleObject) {
    Sample s{120.0, "dB", 120.0, "dB"};
    UnitConverter::convert(s, "mm/s");
    EXPECT_EQ(s.value, 1);
    EXPECT_EQ(s.unit, "mm/s");
}

}  // namespace
}  // namespace tavrix
