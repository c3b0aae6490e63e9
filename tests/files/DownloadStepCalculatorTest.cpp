// The transfer step per meter: small while a client request used the meter in the last 300 s.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "files/DownloadStepCalculator.h"

namespace tavrix {
namespace {

// A wall clock the test sets.
struct Wall {
    std::atomic<double> now{1'700'000'000.0};
    DownloadStepCalculator::WallClock fn() {
        return [this] { return now.load(); };
    }
};

constexpr int busy = 32768;
constexpr int idle = 131072;

TEST(DownloadStepCalculator, StepFollowsTheLastNotedUse) {
    Wall wall;
    DownloadStepCalculator dsc(32768, wall.fn());
    EXPECT_EQ(dsc.getStepSize("1001"), idle);  // never noted

    dsc.updateReadTime("1001");
    const double noted = wall.now;
    struct Case {
        double after;  // seconds since the note; negative: the clock was set back
        int step;
    };
    for (const Case& c : std::vector<Case>{{0, busy}, {299.999, busy}, {300, busy}, {300.001, idle},
                                           {10'000, idle}, {-5'000, busy}}) {
        wall.now = noted + c.after;
        EXPECT_EQ(dsc.getStepSize("1001"), c.step) << c.after;
    }
    // A meter whose clock was set back stays busy until the clock passes the note + 300 s.
    wall.now = noted + 301;
    EXPECT_EQ(dsc.getStepSize("1001"), idle);
    dsc.updateReadTime("1001");
    EXPECT_EQ(dsc.getStepSize("1001"), busy);
    EXPECT_EQ(dsc.getStepSize("1002"), idle);  // another meter is unaffected
    EXPECT_EQ(dsc.getStepSize(""), idle);
}

TEST(DownloadStepCalculator, FixedStepAndTheUnusedDefault) {
    DownloadStep fixed(4096);
    EXPECT_EQ(fixed.getStepSize(), 4096);
    EXPECT_EQ(fixed.getStepSize("1001"), 4096);
    EXPECT_EQ(DownloadStep().getStepSize("x"), 32768);

    Wall wall;
    DownloadStepCalculator dsc(4096, wall.fn());
    EXPECT_EQ(dsc.stepSize, 4096);
    EXPECT_EQ(dsc.getStepSize("1"), idle);
    dsc.updateReadTime("1");
    const DownloadStep& asStep = dsc;
    EXPECT_EQ(asStep.getStepSize("1"), busy);
}

TEST(DownloadStepCalculator, NotesFromManyThreadsAreAllKept) {
    Wall wall;
    DownloadStepCalculator dsc(32768, wall.fn());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&dsc, t] {
            for (int i = 0; i < 200; ++i) {
                dsc.updateReadTime(std::to_string(t * 1000 + i));
                (void)dsc.getStepSize(std::to_string(i));
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t)
        for (int i = 0; i < 200; ++i) ASSERT_EQ(dsc.getStepSize(std::to_string(t * 1000 + i)), busy);
}

TEST(DownloadStepCalculator, RealClockByDefault) {
    DownloadStepCalculator dsc;
    EXPECT_EQ(dsc.getStepSize("7"), idle);
    dsc.updateReadTime("7");
    EXPECT_EQ(dsc.getStepSize("7"), busy);
}

}  // namespace
}  // namespace tavrix
