/*
 * Builds weather results through makeValue and checks the name, unit and reading they carry. One
 * table compares the object, its naming rule and its get() output against a single expected name
 * and unit. The other tests cover readings that are not plain numbers and unit requests that leave
 * a pressure as it was.
 */
#include "Measurement/MeteoValues.h"

#include <gtest/gtest.h>

#include "Measurement/UnitConverter.h"

namespace tavrix {
namespace {

TEST(WeatherValues, EachQuantityHasItsNameAndUnit) {
    struct Case {
        ValuePtr v;
        const char* name;
        const char* unit;
    };
    Case cases[] = {
        {makeValue<WindDirection>(180.0), "Wind direction", "\u00b0"},
        {makeValue<WindSpeed>(3.5), "Wind speed", "m/s"},
        {makeValue<Pressure>(1013.2), "Pressure", "hPa"},
        {makeValue<Humidity>(55.0), "Humidity", "%"},
        {makeValue<Temperature>(21.5), "Temperature", "\u00b0C"},
        {makeValue<DewPoint>(12.0), "Dew point", "\u00b0C"},
        {makeValue<RainAccumulation>(0.2), "Rain accumulation", "mm"},
        {makeValue<RainIntensity>(1.5), "Rain intensity", "mm/h"},
        {makeValue<RainFlag>(true), "Rain flag", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.v->name, c.name);
        EXPECT_EQ(c.v->unit, c.unit);
        // A new result starts with its original unit and value equal to the current ones;
        // conversions work from that pair.
        EXPECT_EQ(c.v->_originalUnit, c.unit);
        EXPECT_EQ(c.v->value, c.v->_originalValue);
        EXPECT_EQ(c.v->construct_name(), c.name);
        EXPECT_EQ(c.v->get()["name"], c.name);
    }
}

TEST(WeatherValues, RainFlagStaysAFlagAndNoNumberIsNotAvailable) {
    auto flag = makeValue<RainFlag>(true);
    EXPECT_TRUE(flag->value.is_boolean());
    EXPECT_EQ(flag->value, true);
    // Unreadable text costs only the reading: name and unit come from the class and stay.
    auto bad = makeValue<Temperature>("warm");
    EXPECT_EQ(bad->value, "N/A");
    EXPECT_EQ(bad->name, "Temperature");
    EXPECT_EQ(bad->unit, "\u00b0C");
}

TEST(WeatherValues, AskedForInTheirOwnUnitNothingChanges) {
    auto p = makeValue<Pressure>(1013.25);
    UnitConverter::convert(*p, "hPa");
    EXPECT_EQ(p->value, 1013.25);
    // Only dB readings are converted, so a foreign target leaves both value and unit alone.
    UnitConverter::convert(*p, "mm/s");
    EXPECT_EQ(p->value, 1013.25);
    EXPECT_EQ(p->unit, "hPa");
}

}  // namespace
}  // namespace tavrix
