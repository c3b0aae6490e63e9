/*
 * Pins the text of spectrum band labels. The first test looks labels up through getLabel() by band
 * count, index and meter type; the second checks the ones calculate679Label() computes from an
 * index, an octave fraction and a range flag. Both run as tables and print the inputs of a failing
 * row.
 */
#include "Measurement/SpectrumLabel.h"

#include <gtest/gtest.h>

namespace tavrix {
namespace {

TEST(BandLabels, FixedListsBySizeThenByMeterType) {
    struct Case {
        int size, index;
        const char* type;
        const char* label;
    };
    // An index outside the list gives empty text instead of a failure, as does a count that
    // neither rule knows, such as 30. Lists chosen by type end at their own length, not at the
    // band count: 15 bands of a 683 still have label 25.0 at index 15, and none at 16.
    const Case cases[] = {
        {38, 0, "", "8.0"},
        {38, 37, "", "Total Z"},
        {38, 38, "", ""},
        {38, -1, "", ""},
        {7, 6, "", "4.0k"},
        {21, 20, "", "5.0k"},
        {31, 19, "", "1.60k"},
        {34, 19, "", "1.6k"},
        {12, 0, "", "31.5"},
        {13, 9, "", "16.0k"},
        {14, 0, "", "16.0"},
        {18, 0, "", "1.0"},
        {19, 15, "", "31.5k"},
        {51, 47, "", "40.0k"},
        {51, 48, "", "Total A"},
        {48, 44, "", "20.0k"},
        {64, 37, "", "1.50k"},
        {125, 16, "", "52.0"},
        {125, 124, "", "Total Z"},
        {108, 40, "612", "0.25"},
        {108, 107, "612", "Total BL Wm"},
        {108, 35, "612x", "Total BL Wm"},  // a prefix test
        {42, 13, "612", "BL Wm"},
        {42, 14, "612", ""},
        {12, 3, "612", "250.0"},  // the size rule comes first
        {60, 5, "683", "2.5"},
        {60, 5, "684", "2.5"},
        {60, 5, "679", ""},
        {60, 50, "683", ""},
        {15, 15, "683", "25.0"},
        {15, 16, "683", ""},
        {48, 45, "683", "Total A"},
        {30, 3, "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SpectrumLabel::getLabel(c.size, c.index, c.type), c.label)
            << c.size << "/" << c.index << "/" << c.type;
}

TEST(BandLabels, ComputedFractionalOctaveLabels) {
    struct Case {
        int index, octave;
        bool full;
        const char* label;
    };
    // Six sixth-octave steps double the frequency: 0.75 at index 0 is 1.5 at index 6. From 1000 on
    // the label switches to a k suffix, so 944.0 is followed by 1.06k. Thirds are not computed
    // here and give empty text.
    const Case cases[] = {
        {0, 6, false, "21.1"},  {8, 6, false, "53.1"},    {33, 6, false, "944.0"}, {34, 6, false, "1.06k"},
        {37, 6, false, "1.5k"}, {54, 6, false, "10.6k"},  {60, 6, false, "21.1k"}, {0, 6, true, "0.75"},
        {6, 6, true, "1.5"},    {63, 6, true, "1.06k"},   {0, 12, false, "20.5"},  {67, 12, false, "972.0"},
        {68, 12, false, "1.03k"}, {121, 12, false, "21.8k"}, {0, 12, true, "0.729"}, {5, 3, true, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SpectrumLabel::calculate679Label(c.index, c.octave, c.full), c.label)
            << c.index << "/" << c.octave << "/" << c.full;
}

}  // namespace
}  // namespace tavrix
