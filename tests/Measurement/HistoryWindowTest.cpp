/*
 * Checks what a history window offers for display: its empty form, the unit chosen for a meter,
 * and the rounding and conversion of single numbers. A ConvertableValue holds a current and an
 * original pair of number and unit, and UnitConverter changes it in place. That is why the later
 * tests look at both reuse and repeated conversion of one object.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Measurement/ConvertableValue.h"
#include "Measurement/HistoryWindow.h"
#include "Measurement/UnitConverter.h"

namespace tavrix {
namespace {

// With no samples every list is empty and the last real timestamp is absent, yet the header, kind
// and meter type passed in must come through unchanged.
TEST(HistoryWindow, EmptyWindowCarriesHeaderKindAndType) {
    Json header = {{"serial", "12345"}, {"type", "KX 677"}};
    BufferWindow w = BufferWindow::empty(header, MeasurementType::VIBRATION, "677");
    EXPECT_TRUE(w.is_empty());
    EXPECT_EQ(w.count, 0);
    EXPECT_TRUE(w.timestamps.empty());
    EXPECT_TRUE(w.result_cols.empty() && w.avg_cols.empty() && w.spectrum_cols.empty());
    EXPECT_TRUE(w.result_data.empty() && w.avg_data.empty() && w.spectrum_data.empty());
    EXPECT_TRUE(w.result_units.empty() && w.avg_units.empty() && w.spectrum_units.empty());
    EXPECT_EQ(w.header, header);
    EXPECT_EQ(w.context_type, MeasurementType::VIBRATION);
    EXPECT_EQ(w.device_type, "677");
    EXPECT_FALSE(w.last_real_ts.has_value());
}

TEST(HistoryWindow, DisplayUnitByKindAndMeterType) {
    struct Case {
        MeasurementType kind;
        std::string type;
        std::string unit;
    };
    // The type counts only for vibration and must match exactly: "612" gives m/s², while " 612"
    // with its leading space falls back to mm/s like an empty type. Sound stays in dB even for
    // 612.
    const std::vector<Case> cases = {
        {MeasurementType::VIBRATION, "612", "m/s\u00b2"}, {MeasurementType::VIBRATION, "679", "m/s\u00b2"},
        {MeasurementType::VIBRATION, "677", "m/s\u00b2"}, {MeasurementType::VIBRATION, "683", "mm/s"},
        {MeasurementType::VIBRATION, "", "mm/s"},         {MeasurementType::VIBRATION, " 612", "mm/s"},
        {MeasurementType::SOUND, "677", "dB"},            {MeasurementType::SOUND, "612", "dB"},
        {MeasurementType::METEO, "", "dB"},
    };
    for (const auto& c : cases) EXPECT_EQ(desired_unit(c.kind, c.type), c.unit) << c.type;
}

TEST(HistoryConvertableValue, StartsWithTheStoredNumberAndUnit) {
    ConvertableValue v("", 0.0, "dB");
    EXPECT_EQ(v.name, "");
    EXPECT_EQ(v.value, Json(0.0));
    EXPECT_EQ(v._originalValue, Json(0.0));
    EXPECT_EQ(v.unit, "dB");
    EXPECT_EQ(v._originalUnit, "dB");
}

TEST(HistoryConvertableValue, RoundsLikeEveryResult) {
    struct Case {
        double x;
        Json expected;  // an integer where the result must be written as one
    };
    // Larger numbers keep two decimals, small ones two significant digits: 0.001234 gives 0.0012.
    // The double nearest 2.675 lies just below it, hence 2.67, and the exact tie 0.125 goes to the
    // even 0.12. Only inputs that are already whole become integers, so 99.999 gives the float
    // 100.0.
    const std::vector<Case> cases = {
        {3.0, 3},        {0.0, 0},         {-0.0, 0},         {123.456, 123.46}, {12.3456789, 12.35},
        {0.001234, 0.0012}, {-3.14159, -3.14}, {-0.5, -0.5},    {2.675, 2.67},     {0.125, 0.12},
        {0.1, 0.1},      {99.999, 100.0},  {1.0000000001, 1.0000000001},
    };
    for (const auto& c : cases) {
        Json r = ConvertableValue::round_sig(c.x);
        EXPECT_EQ(r, c.expected) << c.x;
        // Json compares 3 and 3.0 as equal, so the integer form needs a check of its own.
        EXPECT_EQ(r.is_number_integer(), c.expected.is_number_integer()) << c.x;
    }
    EXPECT_ANY_THROW(ConvertableValue::round_sig(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_ANY_THROW(ConvertableValue::round_sig(std::numeric_limits<double>::infinity()));
}

// One object serves a whole column: each sample converts as if it had its own object.
TEST(HistoryConvertableValue, ReusedForEverySampleConvertsEachAlone) {
    const std::vector<double> samples = {80.0, 100.0, 45.3, 120.0};
    for (const char* target : {"mm/s", "m/s\u00b2", "dB"}) {
        ConvertableValue shared("", 0.0, "dB");
        for (double s : samples) {
            // All four fields are set again for each sample, because the conversion leaves the
            // object in the target unit and the next sample would otherwise start from there.
            shared._originalUnit = "dB";
            shared.value = s;
            shared._originalValue = s;
            shared.unit = "dB";
            UnitConverter::convert(shared, std::string_view(target));
            ConvertableValue fresh("", s, "dB");
            UnitConverter::convert(fresh, std::string_view(target));
            EXPECT_EQ(shared.value, fresh.value) << target << " " << s;
            EXPECT_EQ(shared.unit, target);
        }
    }
    // Here nothing is reset between the calls: 100 dB becomes 0.1 mm/s, and converting back must
    // give exactly 100 again.
    ConvertableValue level("", 100.0, "dB");
    UnitConverter::convert(level, std::string_view("mm/s"));
    EXPECT_EQ(level.value, Json(0.1));
    UnitConverter::convert(level, std::string_view("dB"));
    EXPECT_EQ(level.value, Json(100.0));
    EXPECT_EQ(level.unit, "dB");
}

// A frequency has no counterpart in mm/s, so both number and unit stay as they were and no error
// is raised.
TEST(HistoryConvertableValue, NumbersInOtherUnitsPassUnchanged) {
    ConvertableValue hz("", 12.5, "Hz");
    UnitConverter::convert(hz, std::string_view("mm/s"));
    EXPECT_EQ(hz.value, Json(12.5));
    EXPECT_EQ(hz.unit, "Hz");
}

}  // namespace
}  // namespace tavrix
