/*
 * Pins down the setup record that the parsers fill: its default contents, its equality, the lookup
 * of a profile's text and the printed form, plus the text that stands for a measurement kind. The
 * tests build their own records, so no state or order links them. Several fields are maps keyed by
 * profile number, and the lookup turns a missing key into empty text.
 */
#include "Measurement/MeasurementGeneral.h"

#include <gtest/gtest.h>

#include <functional>

#include "Measurement/MeasurementType.h"

namespace tavrix {
namespace {

TEST(SetupFacts, DefaultsAreEmptyWithReferenceLevelOne) {
    MeasurementGeneral g;
    EXPECT_TRUE(g.LEQIntegration.empty());
    EXPECT_TRUE(g.filters.empty());
    EXPECT_TRUE(g.detectors.empty());
    EXPECT_TRUE(g.peakfilters.empty());
    EXPECT_TRUE(g.rollingtimes.empty());
    EXPECT_TRUE(g.other.empty());
    EXPECT_EQ(g.integrationperiod, 0);
    EXPECT_EQ(g.referenceLevel, 1);
    EXPECT_EQ(MeasurementGeneral::defaultReferenceLevel, 1);
    EXPECT_EQ(g.spectrumFilter, "");
    EXPECT_EQ(g.strintegrationperiod, "");
    EXPECT_EQ(g.spectrumtype, "");
}

TEST(SetupFacts, RecordsShareNoContainers) {
    MeasurementGeneral a;
    a.filters[1] = "A";
    a.rollingtimes.push_back(900);
    MeasurementGeneral b;
    EXPECT_TRUE(b.filters.empty());
    EXPECT_TRUE(b.rollingtimes.empty());
}

TEST(SetupFacts, EqualityComparesEveryField) {
    EXPECT_EQ(MeasurementGeneral(), MeasurementGeneral());
    // Every lambda changes one field of a default record, so an equality that skipped that field
    // would fail at its index. Nothing checks the list for completeness: a field added to the
    // record needs its own lambda here.
    std::vector<std::function<void(MeasurementGeneral&)>> changes = {
        [](auto& g) { g.LEQIntegration[1] = 0; },   [](auto& g) { g.spectrumFilter = "LAeq"; },
        [](auto& g) { g.strintegrationperiod = "1s"; }, [](auto& g) { g.integrationperiod = -1; },
        [](auto& g) { g.peakfilters[1] = "C"; },     [](auto& g) { g.detectors[1] = "F"; },
        [](auto& g) { g.filters[1] = "A"; },         [](auto& g) { g.spectrumtype = "x"; },
        [](auto& g) { g.rollingtimes = {900}; },     [](auto& g) { g.referenceLevel = 0; },
        [](auto& g) { g.other["band"] = std::string("Full"); },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        MeasurementGeneral g;
        changes[i](g);
        // The printed index counts from zero in list order, so "field 3" points at
        // integrationperiod.
        EXPECT_NE(g, MeasurementGeneral()) << "field " << i;
    }
}

TEST(SetupFacts, LookupOfAProfileWithoutEntryGivesEmptyText) {
    MeasurementGeneral g;
    g.filters[1] = "A";
    EXPECT_EQ(MeasurementGeneral::entry(g.filters, 1), "A");
    EXPECT_EQ(MeasurementGeneral::entry(g.filters, 2), "");
    // Here the whole map is empty, while the line before asks a filled map for a missing key.
    EXPECT_EQ(MeasurementGeneral::entry(g.detectors, 1), "");
}

TEST(SetupFacts, TextFormListsTheFieldsInOrder) {
    MeasurementGeneral g;
    g.filters[1] = "A";
    g.other["band"] = std::string("Full");
    std::string text = g.toText();
    EXPECT_EQ(text.find("MeasurementGeneral(LEQIntegration={}"), 0u) << text;
    EXPECT_NE(text.find("filters={1: 'A'}"), std::string::npos) << text;
    EXPECT_NE(text.find("other={'band': 'Full'})"), std::string::npos) << text;
    // A missing name on the left gives npos, the largest size, so it fails the comparison too.
    EXPECT_LT(text.find("spectrumFilter="), text.find("strintegrationperiod="));
    EXPECT_LT(text.find("rollingtimes="), text.find("referenceLevel=1"));
}

TEST(MeasurementKind, TextValues) {
    EXPECT_EQ(measurementTypeText(MeasurementType::SOUND), "sound");
    EXPECT_EQ(measurementTypeText(MeasurementType::VIBRATION), "vibrations");
    EXPECT_EQ(measurementTypeText(MeasurementType::METEO), "meteo");
}

}  // namespace
}  // namespace tavrix
