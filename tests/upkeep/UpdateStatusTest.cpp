// The kept update status: one check at a time, callers answered from a fresh one or from the
// check under way, a failure kept like an answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "upkeep/UpdateStatus.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;

// A check that counts its runs and, while `held`, waits until the test lets it end.
struct Rig {
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    int running = 0;
    std::atomic<int> checks{0};
    std::atomic<bool> fail{false};
    std::atomic<UpdateStatus::Clock::rep> now{0};
    UpdateStatus status{UpdateStatus::Options{
        [this] {
            const int n = ++checks;
            std::unique_lock lock(m);
            ++running;
            cv.notify_all();
            cv.wait(lock, [&] { return !held; });
            --running;
            if (fail) throw std::runtime_error("Error checking update");
            return Json{{"available", true}, {"check", n}};
        },
        [this] { return UpdateStatus::Clock::time_point(UpdateStatus::Clock::duration(now.load())); },
        std::chrono::seconds(1800)}};

    void advance(std::chrono::seconds s) { now += std::chrono::duration_cast<UpdateStatus::Clock::duration>(s).count(); }
    void hold() {
        std::lock_guard lock(m);
        held = true;
    }
    void release() {
        {
            std::lock_guard lock(m);
            held = false;
        }
        cv.notify_all();
    }
    bool waitRunning() {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 10s, [&] { return running > 0; });
    }
};

TEST(UpdateStatus, CallersDuringACheckShareItAndNoSecondOneStarts) {
    Rig rig;
    rig.hold();
    std::vector<Json> seen(8);
    std::vector<std::thread> callers;
    for (auto& s : seen) callers.emplace_back([&rig, &s] { s = rig.status.current(); });
    ASSERT_TRUE(rig.waitRunning());
    std::this_thread::sleep_for(100ms);  // gives the other callers time to start a check of their own
    rig.release();
    for (auto& t : callers) t.join();
    EXPECT_EQ(rig.checks, 1);
    for (const auto& s : seen) EXPECT_EQ(s, (Json{{"available", true}, {"check", 1}}));
}

TEST(UpdateStatus, AFreshStatusIsAnsweredWithoutACheck) {
    Rig rig;
    EXPECT_EQ(rig.status.current()["check"], 1);
    rig.advance(1800s);  // the background check is due now and has a little while to end
    EXPECT_EQ(rig.status.current()["check"], 1);
    EXPECT_EQ(rig.checks, 1);
    rig.advance(120s);  // it never came: the next caller checks
    EXPECT_EQ(rig.status.current()["check"], 2);
    EXPECT_EQ(rig.status.current()["check"], 2);
    EXPECT_EQ(rig.checks, 2);
}

TEST(UpdateStatus, AFailedCheckIsKeptAndReachesEveryCaller) {
    Rig rig;
    rig.fail = true;
    for (int i = 0; i < 3; ++i) EXPECT_THROW(rig.status.current(), std::runtime_error);
    EXPECT_EQ(rig.checks, 1) << "no network: no caller waits on a check of its own";
    EXPECT_EQ(rig.status.statusMessage(), "Unable to check for updates");
    rig.fail = false;
    rig.advance(2000s);
    EXPECT_EQ(rig.status.statusMessage(), "Update available");
}

}  // namespace
}  // namespace tavrix
