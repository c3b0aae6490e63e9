/*
 * Checks the factory that turns a meter type and a vibration flag into a table from one letter to
 * a result constructor. The tests go from the letters and their order, through the classes behind
 * them and the rolling window index, to values built from field text, a setup record and a profile
 * number. The caller owns the table it gets and may change it without touching another one.
 */
#include "Measurement/MeasurementMapFactory.h"

#include <gtest/gtest.h>

#include "Measurement/SoundValues.h"

namespace tavrix {
namespace {

// An absent letter gives a null pointer; the text "null" lets presence and absence go through the
// same comparison.
std::string classAt(const MeasurementMap& map, std::string_view letter) {
    const ResultConstructor* c = map[letter];
    return c ? std::string(c->className) : "null";
}

TEST(ResultMaps, LettersInOrderPerModelAndKind) {
    struct Case {
        const char* type;
        bool vibrations;
        const char* letters;
    };
    // The type must match exactly: "612 " with a trailing blank gets the same short vibration list
    // as an empty type, not the long one of "612". The sound lists differ in their last two
    // letters, gG, gh or oO, and an unlisted type such as "633" gets gG.
    const Case cases[] = {
        {"612", true, "RPMQOtrfcsHF"}, {"683", true, "RPMQOdF"}, {"684", true, "RPMQOdF"},
        {"679", true, "RPMQO"},        {"677", true, "RPMQO"},   {"621", true, "RPMQO"},
        {"614", true, "RPMQO"},        {"", true, "RPMQO"},      {"612 ", true, "RPMQO"},
        {"683", false, "PMNSRUYZgG"},  {"684", false, "PMNSRUYZgG"}, {"612", false, "PMNSRUYZgG"},
        {"677", false, "PMNSRUYZgh"},  {"679", false, "PMNSRUYZgh"}, {"621", false, "PMNSRUYZoO"},
        {"633", false, "PMNSRUYZgG"},  {"", false, "PMNSRUYZgG"},
    };
    for (const auto& c : cases) EXPECT_EQ(MeasurementMapFactory::create(c.type, c.vibrations)->letters(), c.letters)
        << c.type << (c.vibrations ? " vibrations" : " sound");
}

TEST(ResultMaps, ClassesUnderTheLetters) {
    auto kx612 = MeasurementMapFactory::create("612", true);
    EXPECT_EQ(classAt(*kx612, "R"), "aw");
    EXPECT_EQ(classAt(*kx612, "O"), "awv");
    EXPECT_EQ(classAt(*kx612, "F"), "CRF");
    EXPECT_EQ(classAt(*kx612, "d"), "null");
    auto kx683 = MeasurementMapFactory::create("683", true);
    EXPECT_EQ(classAt(*kx683, "R"), "RMS");
    EXPECT_EQ(classAt(*kx683, "d"), "DF");
    EXPECT_EQ(classAt(*MeasurementMapFactory::create("677", true), "O"), "PeakVector");
    // Leaving out the flag means sound, so the same letter P gives LPeak in the first call and
    // Peak in the second.
    for (const char* type : {"612", "677", "679", "621", "683", ""}) {
        EXPECT_EQ(classAt(*MeasurementMapFactory::create(type), "P"), "LPeak") << type;
        EXPECT_EQ(classAt(*MeasurementMapFactory::create(type, true), "P"), "Peak") << type;
    }
    auto generic = MeasurementMapFactory::create("633");
    EXPECT_EQ(classAt(*generic, "R"), "Leq");
    EXPECT_EQ(classAt(*generic, "h"), "null");
    EXPECT_EQ(classAt(*MeasurementMapFactory::create("679"), "G"), "null");
    EXPECT_EQ(classAt(*MeasurementMapFactory::create("677"), "G"), "null");
    auto kx621 = MeasurementMapFactory::create("621");
    EXPECT_EQ(classAt(*kx621, "g"), "null");
    EXPECT_EQ(classAt(*kx621, "G"), "null");
}

TEST(ResultMaps, RollingEntriesCarryTheirWindowIndex) {
    const std::tuple<const char*, const char*, int> cases[] = {
        {"633", "g", 0}, {"633", "G", 1}, {"677", "g", 0}, {"677", "h", 1},
        {"679", "h", 1}, {"621", "o", 0}, {"621", "O", 1},
    };
    // The window index selects an entry of rollingtimes: 0 takes 900 seconds and gives "Leq,15m",
    // 1 takes 3600 and gives "Leq,1h". The record has no filters, so no weighting letter appears
    // in the name.
    auto g = std::make_shared<MeasurementGeneral>();
    g->rollingtimes = {900, 3600};
    for (const auto& [type, letter, index] : cases) {
        auto map = MeasurementMapFactory::create(type);
        const ResultConstructor* c = (*map)[letter];
        // The pointer is dereferenced next, so a missing letter has to end the test here.
        ASSERT_NE(c, nullptr) << type << letter;
        EXPECT_EQ(c->rollingNum, index);
        ValuePtr v = (*c)("55.5", g, 1);
        EXPECT_EQ(v->name, index == 0 ? "Leq,15m" : "Leq,1h") << type << letter;
        EXPECT_EQ(v->value, 55.5);
    }
}

TEST(ResultMaps, LookupNeedsExactlyOneLetter) {
    auto map = MeasurementMapFactory::create("677");
    // The empty key, two letters that both exist singly, and the lower case of an existing letter
    // give null, so the lookup is case-sensitive and takes no prefix.
    EXPECT_EQ((*map)[""], nullptr);
    EXPECT_EQ((*map)["PM"], nullptr);
    EXPECT_EQ((*map)["p"], nullptr);
}

TEST(ResultMaps, EveryCallGivesAMapOfItsOwn) {
    auto a = MeasurementMapFactory::create("677");
    auto b = MeasurementMapFactory::create("677");
    EXPECT_NE(a.get(), b.get());
    EXPECT_NE(&a->_map, &b->_map);
    // Emptying one table would show up in the other, or in the next call, if the factory handed
    // out shared data.
    a->_map.clear();
    EXPECT_EQ(b->letters(), "PMNSRUYZgh");
    EXPECT_EQ(MeasurementMapFactory::create("677")->letters(), "PMNSRUYZgh");
}

TEST(ResultMaps, ConstructorsBuildTheirClassFromTheFieldText) {
    auto g = std::make_shared<MeasurementGeneral>();
    g->filters[2] = "A";
    g->detectors[2] = "S";
    auto map = MeasurementMapFactory::create("677");
    // The last argument is the profile whose entries build the name: filter "A" and detector "S"
    // of profile 2 turn Lmax into LASmax. With another profile number both lookups would give
    // empty text.
    ValuePtr v = (*(*map)["M"])("45.3", g, 2);
    EXPECT_EQ(v->className(), "Lmax");
    EXPECT_EQ(v->name, "LASmax");
    EXPECT_EQ(v->value, 45.3);
}

}  // namespace
}  // namespace tavrix
