/*
 * Checks how sound results derive their names from a profile's entries in the measurement setup.
 * setup() builds a setup that describes profile 1, namesOf() creates the results from it in a
 * fixed order, and the tests compare names, stored fields and rolling window text. Further tests
 * cover defaults, the unit option, equality by name and the keys of get().
 */
#include "Measurement/SoundValues.h"

#include <gtest/gtest.h>

namespace tavrix {
namespace {

// Only the integration map varies between callers. The rolling windows are 900 s at index 0 and
// 3600 s at index 1, which become 15m and 1h in names.
GeneralPtr setup(std::map<int, std::int64_t> integration) {
    auto g = std::make_shared<MeasurementGeneral>();
    g->filters = {{1, "A"}};
    g->detectors = {{1, "F"}};
    g->peakfilters = {{1, "C"}};
    g->LEQIntegration = std::move(integration);
    g->rollingtimes = {900, 3600};
    return g;
}

// Names of the nine sound results of one profile: Leq, LPeak, Lmax, Lmin, Spl, Sel, Ltm3,
// Ltm5, then Rolling windows 0 and 1.
std::vector<std::string> namesOf(const GeneralPtr& g, int profile) {
    // The push order is the order of the expected lists below, so a result added here needs its
    // name at the same position in each full list.
    std::vector<std::string> out;
    out.push_back(makeValue<Leq>("1", g, profile)->name);
    out.push_back(makeValue<LPeak>("1", g, profile)->name);
    out.push_back(makeValue<Lmax>("1", g, profile)->name);
    out.push_back(makeValue<Lmin>("1", g, profile)->name);
    out.push_back(makeValue<Spl>("1", g, profile)->name);
    out.push_back(makeValue<Sel>("1", g, profile)->name);
    out.push_back(makeValue<Ltm3>("1", g, profile)->name);
    out.push_back(makeValue<Ltm5>("1", g, profile)->name);
    out.push_back(makeValue<Rolling>("1", g, profile, 0)->name);
    out.push_back(makeValue<Rolling>("1", g, profile, 1)->name);
    return out;
}

TEST(SoundNames, FollowFilterDetectorPeakFilterAndIntegration) {
    using Names = std::vector<std::string>;
    // Integration 0 leaves the detector out of Leq, Sel and Rolling, giving LAeq, LAE and
    // LAeq,15m. Integration 1 puts it in: LAFeq, LAFE and LAFeq,15m. Lmax, Lmin, Spl and Ltm5
    // carry the detector either way.
    EXPECT_EQ(namesOf(setup({{1, 0}}), 1),
              (Names{"LAeq", "LCpeak", "LAFmax", "LAFmin", "LAF", "LAE", "Ltm3(P1)", "LAFTeq", "LAeq,15m", "LAeq,1h"}));
    EXPECT_EQ(namesOf(setup({{1, 1}}), 1),
              (Names{"LAFeq", "LCpeak", "LAFmax", "LAFmin", "LAF", "LAFE", "Ltm3(P1)", "LAFTeq", "LAFeq,15m", "LAFeq,1h"}));
    // Integration of another profile does not reach profile 1.
    EXPECT_EQ(namesOf(setup({{2, 1}}), 1)[0], "LAeq");
    // A profile the setup does not mention.
    EXPECT_EQ(namesOf(setup({{1, 1}}), 2),
              (Names{"Leq", "Lpeak", "Lmax", "Lmin", "L", "LE", "Ltm3(P2)", "LTeq", "Leq,15m", "Leq,1h"}));
}

TEST(SoundNames, NameIsFixedWhenTheSetupChangesLater) {
    auto g = std::make_shared<MeasurementGeneral>();
    g->filters[1] = "A";
    auto leq = makeValue<Leq>("1", g, 1);
    // This edits the same setup object that was passed in. Name and filter were taken at
    // construction, so they do not follow the change.
    g->filters[1] = "C";
    EXPECT_EQ(leq->name, "LAeq");
    EXPECT_EQ(leq->filtr, "A");
}

TEST(SoundValue, DefaultsGiveNotAvailableAndProfileMinusOne) {
    // The default profile -1 shows up in the name because Ltm3 prints its profile number.
    auto v = makeValue<Ltm3>();
    EXPECT_EQ(v->name, "Ltm3(P-1)");
    EXPECT_EQ(v->value, "N/A");
    EXPECT_EQ(v->unit, "dB");
    EXPECT_EQ(v->profile, -1);
}

TEST(SoundValue, FieldsHoldTheProfilesEntries) {
    auto v = makeValue<Lmax>("45.3", setup({}), 1);
    EXPECT_EQ(v->filtr, "A");
    EXPECT_EQ(v->detector, "F");
    EXPECT_EQ(v->filtrpeak, "C");
    EXPECT_EQ(v->value, 45.3);
    EXPECT_EQ(makeValue<Lmax>("N/A", setup({}), 1)->value, "N/A");
}

TEST(RollingWindow, TextInHoursMinutesAndSeconds) {
    // Parts that are zero are left out: 3601 s has no whole minute left and reads 1h1s. Hours are
    // the largest unit, so 86400 s is 24h. Zero and negative lengths read N/A, and that text goes
    // into the name as well.
    const std::pair<std::int64_t, const char*> cases[] = {
        {3600, "1h"}, {7200, "2h"},     {60, "1m"},  {90, "1m30s"}, {30, "30s"}, {900, "15m"},
        {5400, "1h30m"}, {3661, "1h1m1s"}, {3601, "1h1s"}, {86400, "24h"}, {0, "N/A"}, {-5, "N/A"},
    };
    for (const auto& [seconds, text] : cases) {
        auto g = std::make_shared<MeasurementGeneral>();
        g->rollingtimes = {seconds};
        auto r = makeValue<Rolling>("1", g, 1, 0);
        EXPECT_EQ(r->rtime, text) << seconds;
        EXPECT_EQ(r->name, std::string("Leq,") + text) << seconds;
    }
}

TEST(RollingWindow, MissingWindowFailsWithItsIndex) {
    auto one = std::make_shared<MeasurementGeneral>();
    one->rollingtimes = {3600};
    try {
        // One window is configured, so index 1 is the first one out of range. The message carries
        // the index that was asked for.
        makeValue<Rolling>("1", one, 1, 1);
        FAIL() << "no failure";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "no rolling time num 1");
    }
    try {
        makeValue<Rolling>("1", std::make_shared<MeasurementGeneral>(), 1, 0);
        FAIL() << "no failure";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "no rolling time num 0");
    }
}

TEST(SoundValue, UnitOptionHoldsExceptForRolling) {
    EXPECT_EQ(makeValue<Leq>("1", nullptr, 1, "mm/s")->unit, "mm/s");
    // Rolling takes no unit: always dB.
    auto g = setup({});
    EXPECT_EQ(makeValue<Rolling>("1", g, 1, 0)->unit, "dB");
}

TEST(SoundValue, SameNamesOfTwoProfilesCompareEqual) {
    auto g = std::make_shared<MeasurementGeneral>();
    g->filters = {{1, "A"}, {2, "A"}};
    auto p1 = makeValue<Leq>("40", g, 1);
    auto p2 = makeValue<Leq>("50", g, 2);
    EXPECT_EQ(p1->name, p2->name);
    // Equality looks at the name, here LAeq for both, and not at the readings 40 and 50 or the
    // profile.
    EXPECT_TRUE(*p1 == *p2);
}

TEST(SoundValue, GetHasTheThreeKeys) {
    auto g = setup({});
    // The list returned by the lambda is kept alive by the range-based loop until the loop ends.
    for (const ValuePtr& v : [&] {
             ValueList l;
             l.push_back(makeValue<Leq>("1", g, 1));
             l.push_back(makeValue<Rolling>("1", g, 1, 1));
             l.push_back(makeValue<Ltm3>("1", g, 1));
             return l;
         }()) {
        Json j = v->get();
        EXPECT_EQ(j.size(), 3u);
        EXPECT_EQ(j["name"], v->name);
    }
}

}  // namespace
}  // namespace tavrix
