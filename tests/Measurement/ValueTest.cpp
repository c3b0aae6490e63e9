/*
 * Checks the behaviour that results share, whatever they measure. It covers how a reading is
 * turned into a stored value, how unit, text, get() and subscript present it, and how equality,
 * hashing, rounding and cloning work. Weather values serve as plain carriers, while Leq and the
 * spectrum bands stand in where naming or comparison depends on the class. Rounding is tested
 * directly through the static round_sig(), which unit conversion also uses.
 */
#include "Measurement/Value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Measurement/MeteoValues.h"
#include "Measurement/SoundValues.h"

namespace tavrix {
namespace {

// The smallest concrete result without setup facts: a weather value.
std::unique_ptr<Value> valueOf(const Reading& reading) { return makeValue<MeteoValue>(reading, "dB", "V"); }

TEST(ValueReading, TextNumbersFlagsAndListsAreStoredByTheirKind) {
    struct Case {
        const char* what;
        Reading reading;
        Json expected;
    };
    // Text must be a number from end to end, apart from blanks around it: 12dB is N/A, not 12. A
    // digit may be missing on one side of the point, but an exponent needs digits before it. Lists
    // are all or nothing, so one bad element turns the whole list into N/A.
    const Case cases[] = {
        {"number text", Reading("45.3"), 45.3},
        {"blanks around", Reading(" 7 "), 7.0},
        {"exponent", Reading("12.5e1"), 125.0},
        {"sign", Reading("-3.5"), -3.5},
        {"plus sign", Reading("+2"), 2.0},
        {"point only behind", Reading("5."), 5.0},
        {"point only before", Reading(".5"), 0.5},
        {"integer", Reading(5), 5.0},
        {"false stays a flag", Reading(false), false},
        {"true stays a flag", Reading(true), true},
        {"list of numbers and number text", Reading(Json::array({1, "2.5", 3})), Json::array({1.0, 2.5, 3.0})},
        {"empty list", Reading(Json::array()), Json::array()},
        {"one bad element spoils the list", Reading(Json::array({1, "x", 3})), "N/A"},
        {"no reading", Reading(), "N/A"},
        {"nothing", Reading(nullptr), "N/A"},
        {"dashes", Reading("---"), "N/A"},
        {"empty text", Reading(""), "N/A"},
        {"number and text", Reading("12dB"), "N/A"},
        {"two points", Reading("1.2.3"), "N/A"},
        {"bare exponent", Reading("e5"), "N/A"},
        {"map", Reading(Json::object({{"a", 1}})), "N/A"},
    };
    for (const auto& c : cases) {
        auto v = valueOf(c.reading);
        EXPECT_EQ(v->value, c.expected) << c.what;
        // The original value is stored in its parsed form, so it matches the current one and not
        // the raw text.
        EXPECT_EQ(v->_originalValue, c.expected) << c.what;
        if (c.expected.is_number()) {
            // Json finds 5 and 5.0 equal, so without this check an integer reading kept as an
            // integer would pass.
            EXPECT_TRUE(v->value.is_number_float()) << c.what;
        }
    }
}

TEST(ValueReading, InfinityAndNotANumberWordsStayNumbers) {
    EXPECT_EQ(valueOf("inf")->value.get<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(valueOf("-Infinity")->value.get<double>(), -std::numeric_limits<double>::infinity());
    // A NaN is unequal even to itself, hence isnan() and not EXPECT_EQ.
    EXPECT_TRUE(std::isnan(valueOf("nan")->value.get<double>()));
    // A number too large for a double becomes infinity and not N/A.
    EXPECT_EQ(valueOf("1e999")->value.get<double>(), std::numeric_limits<double>::infinity());
}

TEST(ValueUnit, GivenUnitIsStoredOtherwiseDecibel) {
    auto withUnit = makeValue<Leq>("1", nullptr, 1, "mm/s");
    EXPECT_EQ(withUnit->unit, "mm/s");
    // The unit is kept twice: a conversion changes the current one, and the original records what
    // the reading was received in.
    EXPECT_EQ(withUnit->_originalUnit, "mm/s");
    auto without = makeValue<Leq>("1");
    EXPECT_EQ(without->unit, "dB");
    EXPECT_EQ(without->_originalUnit, "dB");
}

TEST(ValueGet, HoldsExactlyNameValueAndUnitInOrder) {
    auto v = makeValue<Leq>("---");
    Json j = v->get();
    ASSERT_EQ(j.size(), 3u);
    // Walking the object shows the key order. A Json type that sorts its keys would put unit
    // before value and fail here.
    auto it = j.begin();
    EXPECT_EQ(it.key(), "name");
    EXPECT_EQ((++it).key(), "value");
    EXPECT_EQ((++it).key(), "unit");
    EXPECT_EQ(j["name"], "Leq");
    EXPECT_EQ(j["value"], "N/A");
    EXPECT_EQ(j["unit"], "dB");
}

TEST(ValueSubscript, KnowsOnlyTheThreeExactKeys) {
    auto v = makeValue<MeteoValue>(3.5, "m/s", "Wind speed");
    // The inner star follows the pointer and the outer one opens the optional that the subscript
    // returns.
    EXPECT_EQ(*(*v)["name"], "Wind speed");
    EXPECT_EQ(*(*v)["value"], 3.5);
    EXPECT_EQ(*(*v)["unit"], "m/s");
    // Keys are matched exactly, including case, and an unknown key gives an empty optional, not an
    // exception.
    EXPECT_FALSE((*v)["Unit"].has_value());
    EXPECT_FALSE((*v)["_originalValue"].has_value());
    EXPECT_FALSE((*v)[""].has_value());
}

TEST(ValueEquality, SoundResultsCompareByNameOtherValuesByIdentity) {
    auto band = makeValue<SpectrumValue>("LAeq", 1.0);
    auto sameBand = makeValue<SpectrumValue>("LAeq", 1.0);
    // Filter A turns the name into LAeq, the same as the band's label. The tests below need that
    // match.
    auto leq = makeValue<Leq>("2", std::make_shared<MeasurementGeneral>(MeasurementGeneral{.filters = {{1, "A"}}}), 1);
    auto meteo = makeValue<MeteoValue>(1.0, "dB", "LAeq");
    auto sameMeteo = makeValue<MeteoValue>(1.0, "dB", "LAeq");
    ASSERT_EQ(leq->name, "LAeq");

    // Name comparison applies as soon as one side is the Leq, whichever side it is on. Two bands
    // or two weather values are equal only if they are the same object, even when their names
    // match.
    EXPECT_TRUE(*band == *leq);
    EXPECT_TRUE(*leq == *band);
    EXPECT_TRUE(*meteo == *leq);
    EXPECT_FALSE(*band == *sameBand);
    EXPECT_TRUE(*band == *band);
    EXPECT_FALSE(*meteo == *sameMeteo);
    EXPECT_FALSE(*band == *meteo);
    // Against plain text the name counts for a band too, and it must match exactly: one trailing
    // blank makes it unequal.
    EXPECT_TRUE(*band == std::string_view("LAeq"));
    EXPECT_TRUE(std::string_view("LAeq") == *band);
    EXPECT_FALSE(*band == std::string_view("LAeq "));
    // Band and Leq compare equal, so their hashes must agree, or hashed containers could hold both
    // as different keys.
    EXPECT_EQ(band->hash(), leq->hash());
}

TEST(ValueText, NameReadingAndUnitWithoutSeparators) {
    EXPECT_EQ(makeValue<MeteoValue>(45.3, "dB", "LAeq")->toText(), "LAeq45.3dB");
    // A float keeps its decimal, so 45.0 does not shrink to 45. Very small and very large readings
    // switch to an exponent of at least two digits, as in 1e-05.
    EXPECT_EQ(makeValue<MeteoValue>(45.0, "dB", "LAeq")->toText(), "LAeq45.0dB");
    EXPECT_EQ(makeValue<MeteoValue>(1e-5, "dB", "x")->toText(), "x1e-05dB");
    EXPECT_EQ(makeValue<MeteoValue>(1e16, "dB", "x")->toText(), "x1e+16dB");
    EXPECT_EQ(makeValue<MeteoValue>("nan", "dB", "x")->toText(), "xnandB");
    EXPECT_EQ(makeValue<MeteoValue>("-inf", "dB", "x")->toText(), "x-infdB");
    // The flag prints as True with a capital letter, and its empty unit adds nothing after it.
    EXPECT_EQ(makeValue<MeteoValue>(true, "", "Rain flag")->toText(), "Rain flagTrue");
    EXPECT_EQ(makeValue<MeteoValue>("?", "dB", "x")->toText(), "xN/AdB");
    EXPECT_EQ(makeValue<SpectrumValueVibrations>("31.5", std::vector<double>{1.5, 2.0, 0.25})->toText(),
              "31.5[1.5, 2.0, 0.25]dB");
    auto converted = makeValue<MeteoValue>(1.0, "dB", "x");
    // round_sig() turns -12.0 into an integer, which is why the text has no .0, unlike a received
    // 45.0.
    converted->value = Value::round_sig(-12.0);
    EXPECT_EQ(converted->toText(), "x-12dB");
}

TEST(ValueRoundSig, KeepsTheIntegerPartAndSignificantDigitsOfTheFraction) {
    struct Case {
        double x;
        int sig;
        double expected;
    };
    // Here sig counts digits of the fraction after its leading zeros: 0.012345 with 2 keeps 0.012,
    // while 12.345 keeps its 12 and becomes 12.35. The double nearest to 2.675 lies just below the
    // tie and so rounds down to 2.67. Rounding may carry into the integer part, as 9.996 does, and
    // the result stays a float.
    const Case cases[] = {
        {12.345, 2, 12.35},       {-3.14159, 2, -3.14}, {1234.5678, 2, 1234.57},   {0.5, 2, 0.5},
        {45.05, 2, 45.05},        {0.012345, 2, 0.012}, {0.000123456, 2, 0.00012}, {2.675, 2, 2.67},
        {1.999, 2, 2.0},          {9.996, 2, 10.0},     {12.345, 3, 12.345},       {0.012345, 1, 0.01},
        {0.125, 2, 0.12},  // an exact tie goes to the even digit
        {0.375, 2, 0.38},
    };
    for (const auto& c : cases) {
        Json r = Value::round_sig(c.x, c.sig);
        EXPECT_TRUE(r.is_number_float()) << c.x;
        EXPECT_EQ(r.get<double>(), c.expected) << c.x << " sig " << c.sig;
    }
}

TEST(ValueRoundSig, IntegralInputGivesAnInteger) {
    // Negative zero loses its sign as an integer, and 1e15 is beyond 32 bits, so the result has to
    // be 64 bits wide.
    const std::pair<double, std::int64_t> cases[] = {{7.0, 7}, {5.0, 5}, {-12.0, -12}, {-0.0, 0}, {1e15, 1000000000000000}};
    for (const auto& [x, expected] : cases) {
        Json r = Value::round_sig(x);
        EXPECT_TRUE(r.is_number_integer()) << x;
        EXPECT_EQ(r.get<std::int64_t>(), expected);
    }
}

TEST(ValueRoundSig, NonFiniteInputFails) {
    EXPECT_ANY_THROW(Value::round_sig(std::numeric_limits<double>::quiet_NaN()));
    // This failure is also what stops the conversion of an infinite level.
    EXPECT_ANY_THROW(Value::round_sig(std::numeric_limits<double>::infinity()));
    EXPECT_ANY_THROW(Value::round_sig(-std::numeric_limits<double>::infinity()));
}

TEST(SpectrumBand, NameIsTheLabelUnchangedAndTheBandHasNoNamingRule) {
    // The label keeps its blanks, while the reading is parsed as usual and the text 12.5 becomes a
    // number.
    auto band = makeValue<SpectrumValue>(" 31.5 ", "12.5");
    EXPECT_EQ(band->name, " 31.5 ");
    EXPECT_EQ(band->value, 12.5);
    EXPECT_EQ(band->unit, "dB");
    // With no naming rule construct_name() returns an empty optional, so the label is the only
    // source of the name.
    EXPECT_FALSE(band->construct_name().has_value());
    EXPECT_EQ(makeValue<SpectrumValue>("", 1.0)->name, "");
}

TEST(SpectrumBand, ThreeAxisBandHoldsAList) {
    auto single = makeValue<SpectrumValueVibrations>("1.0", 3.5);
    // Even a single number is wrapped in a list, so the value of this class can be indexed by axis
    // whether it has one or three.
    EXPECT_EQ(single->value, Json::array({3.5}));
    auto three = makeValue<SpectrumValueVibrations>("1.0", std::vector<double>{1, 2, 3});
    EXPECT_EQ(three->value, Json::array({1.0, 2.0, 3.0}));
    EXPECT_TRUE(three->value[0].is_number_float());
}

TEST(SpectrumBand, ChangeUnitConvertsAndRestores) {
    auto band = makeValue<SpectrumValueVibrations>("1.0", std::vector<double>{80, 120, 140});
    // Each axis is converted by itself: 80 dB gives 0.01, 120 dB gives 1 and 140 dB gives 10.
    band->change_unit("m/s\u00b2");
    EXPECT_EQ(band->value, Json::array({0.01, 1, 10}));
    EXPECT_EQ(band->unit, "m/s\u00b2");
    // Going back to dB restores the received list; computing it from rounded numbers could lose
    // digits.
    band->change_unit("dB");
    EXPECT_EQ(band->value, Json::array({80.0, 120.0, 140.0}));
    EXPECT_EQ(band->unit, "dB");
}

TEST(ValueClone, CopyIsIndependentAndKeepsTheClass) {
    auto original = makeValue<Leq>("40.1");
    auto copy = original->clone();
    // Changes to the copy must not reach the original, so value and unit have to be separate
    // storage.
    copy->value = 1;
    copy->unit = "mm/s";
    EXPECT_EQ(original->value, 40.1);
    EXPECT_EQ(original->unit, "dB");
    // The class name shows that the copy is a full Leq and not cut down to a base class.
    EXPECT_EQ(copy->className(), "Leq");
    EXPECT_TRUE(copy->isMeasurementValue());
}

}  // namespace
}  // namespace tavrix
