/*
 * Checks names, units and readings of vibration results, built without a setup. One table pairs
 * each result type with its base name and unit and runs it against several profiles, because the
 * profile number decides the axis suffix. The other tests cover the generic value with a given
 * name, the defaults, the unit option and the conversion done by calculateValue().
 */
#include "Measurement/VibrationValues.h"

#include <gtest/gtest.h>

#include <functional>

namespace tavrix {
namespace {

using Maker = std::function<ValuePtr(int profile)>;

template <class T>
Maker maker() {
    // The lambda hides the type behind one signature, so different classes fit into one table.
    // Each call builds a new value with the reading 98.5.
    return [](int profile) -> ValuePtr { return makeValue<T>("98.5", nullptr, profile); };
}

TEST(VibrationNames, BaseNamePlusAxisOfTheProfile) {
    struct Case {
        const char* base;
        Maker make;
        bool axis;
        const char* unit;
    };
    const Case cases[] = {
        {"RMS", maker<RMS>(), true, "dB"},          {"aw", maker<aw>(), true, "dB"},
        {"Peak", maker<Peak>(), true, "dB"},        {"Max", maker<Max>(), true, "dB"},
        {"P-P", maker<P_P>(), true, "dB"},          {"CRF", maker<CRF>(), true, "dB"},
        {"DF", maker<DF>(), true, "Hz"},            {"aren", maker<aren>(), true, "dB"},
        {"VDVR", maker<VDVR>(), true, "dB"},        {"VDV", maker<VDV>(), true, "dB"},
        {"msdv", maker<msdv>(), true, "dB"},        {"Peak Vector", maker<PeakVector>(), true, "dB"},
        {"awv", maker<awv>(), true, "dB"},          {"A8", maker<A8>(), false, "dB"},
        {"CExp", maker<CExp>(), false, "dB"},
    };
    // Profiles 1 to 3 stand for the axes; other numbers add nothing. A8 and CExp have no suffix
    // even for 1 to 3.
    const std::pair<int, const char*> axes[] = {{1, " X"}, {2, " Y"}, {3, " Z"}, {0, ""}, {4, ""}, {-1, ""}};
    for (const auto& c : cases) {
        for (const auto& [profile, suffix] : axes) {
            ValuePtr v = c.make(profile);
            EXPECT_EQ(v->name, std::string(c.base) + (c.axis ? suffix : "")) << c.base << " profile " << profile;
            EXPECT_EQ(v->unit, c.unit) << c.base;
            EXPECT_EQ(v->value, 98.5) << c.base;
        }
    }
}

TEST(VibrationNames, AwKeepsRmsAsItsBaseName) {
    auto v = makeValue<aw>("1", nullptr, 3);
    EXPECT_EQ(v->name, "aw Z");
    // The shown name and the stored base name differ here, so _name cannot tell aw from RMS.
    EXPECT_EQ(v->_name, "RMS");
}

TEST(VibrationNames, GenericVibrationValueTakesTheGivenName) {
    EXPECT_EQ(makeValue<VibrationValue>("1", nullptr, 3, "Custom")->name, "Custom Z");
    // The suffix brings its own leading blank, which stays when the base name is empty.
    EXPECT_EQ(makeValue<VibrationValue>("1", nullptr, 1)->name, " X");
    EXPECT_EQ(makeValue<VibrationValue>()->name, "");
}

TEST(VibrationValue, DefaultsGiveNotAvailable) {
    auto peak = makeValue<Peak>();
    EXPECT_EQ(peak->name, "Peak");
    EXPECT_EQ(peak->value, "N/A");
    EXPECT_EQ(peak->unit, "dB");
    EXPECT_EQ(makeValue<DF>()->unit, "Hz");
}

TEST(VibrationValue, UnitOptionHoldsExceptForRmsAndAw) {
    EXPECT_EQ(makeValue<Peak>("1", nullptr, 1, "m/s\u00b2")->unit, "m/s\u00b2");
    // RMS and aw take no unit option: always dB.
    EXPECT_EQ(makeValue<RMS>("1", nullptr, 1)->unit, "dB");
}

TEST(VibrationValue, CalculateValueConvertsToVelocityKeepingTheName) {
    auto rms = makeValue<RMS>("120", nullptr, 1);
    // 120 dB is the level that corresponds to 1 mm/s: 10^((120 - 120) / 20) = 1.
    rms->calculateValue();
    EXPECT_EQ(rms->unit, "mm/s");
    EXPECT_EQ(rms->value, 1);
    EXPECT_EQ(rms->name, "RMS X");
}

}  // namespace
}  // namespace tavrix
