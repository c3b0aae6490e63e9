/*
 * Runs TimedTasks on real threads with short real pauses. A step returns the pause before its next
 * run, or nullopt to end its task, and gets a stop token that tells it of a cancel. The steps
 * report through atomics captured by reference, and the tests poll these with `eventually`, since
 * a step runs on another thread at a time the test can't fix.
 */
#include "foundation/TimedTasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include "support/Eventually.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// A step that counts its runs and pauses `pause` between them, for `runs` runs.
TimedTasks::Step counting(std::atomic<int>& count, TimedTasks::Clock::duration pause, int runs = 1'000'000) {
    // The counter is held by reference and must outlive the last run; the pause and the limit are
    // copied. With `runs` 3 the step returns the pause twice and nullopt on its third run.
    return [&count, pause, runs](std::stop_token) -> std::optional<TimedTasks::Clock::duration> {
        if (++count >= runs) return std::nullopt;
        return pause;
    };
}

TEST(TimedTasks, AStepRunsAtOnceThenAfterEachPauseUntilItEnds) {
    TimedTasks tasks;
    std::atomic<int> runs{0};
    // Taken before the task is added: a later start could miss part of the first pause and measure
    // less than 100 ms.
    const auto started = TimedTasks::Clock::now();
    auto task = tasks.add(counting(runs, 50ms, 3));
    ASSERT_TRUE(eventually([&] { return !tasks.active(task); }));
    EXPECT_EQ(runs, 3);
    // Two pauses lie between the three runs.
    EXPECT_GE(TimedTasks::Clock::now() - started, 100ms);
    EXPECT_EQ(tasks.tasks(), 0u);

    std::atomic<int> later{0};
    // The second argument puts off the first run, so the count stays 0 while the task is already
    // active.
    auto delayed = tasks.add(counting(later, 1h), 1h);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(later, 0);
    EXPECT_TRUE(tasks.active(delayed));
}

TEST(TimedTasks, WaitingTasksCostNoThread) {
    TimedTasks tasks(1, 100ms);
    std::atomic<int> runs{0};
    std::vector<TimedTasks::Handle> all;
    // With an hour's pause each step runs once, so the count stops at 50 with all the tasks still
    // waiting.
    for (int i = 0; i < 50; ++i) all.push_back(tasks.add(counting(runs, 1h)));
    ASSERT_TRUE(eventually([&] { return runs == 50; }));
    EXPECT_EQ(tasks.tasks(), 50u);
    // The timer and the one worker kept idle.
    EXPECT_TRUE(eventually([&] { return tasks.threads() == 2; }));
}

TEST(TimedTasks, ASlowStepHoldsNoOtherBackAndItsExtraWorkerEndsAfterward) {
    TimedTasks tasks(1, 100ms);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> slowRunning{false};
    auto slow = tasks.add([&, released](std::stop_token) -> std::optional<TimedTasks::Clock::duration> {
        slowRunning = true;
        released.wait();
        return std::nullopt;
    });
    ASSERT_TRUE(eventually([&] { return slowRunning.load(); }));
    std::atomic<int> ticks{0};
    auto ticking = tasks.add(counting(ticks, 10ms));
    // The slow step is still blocked here, as `release` is set only afterward: the ticks need a
    // second worker.
    EXPECT_TRUE(eventually([&] { return ticks >= 5; }));
    release.set_value();
    ASSERT_TRUE(eventually([&] { return !tasks.active(slow); }));
    // Ends the ticking before the threads are counted, and before `ticks`, declared after `tasks`,
    // goes out of scope.
    tasks.cancelAndWait(ticking);
    EXPECT_TRUE(eventually([&] { return tasks.threads() == 2; }));
}

TEST(TimedTasks, ACancelledTaskLetsGoOfItsStepAndARunningOneSeesItsToken) {
    TimedTasks tasks;
    // Waiting: its step goes at once.
    auto held = std::make_shared<int>(1);
    // Watches without owning: the only owner moves into the step, so expiry shows that the step
    // was destroyed.
    std::weak_ptr<int> watch = held;
    std::atomic<int> runs{0};
    auto waiting = tasks.add([&runs, held = std::move(held)](std::stop_token) -> std::optional<TimedTasks::Clock::duration> {
        ++runs;
        return 1h;
    });
    ASSERT_TRUE(eventually([&] { return runs == 1; }));
    EXPECT_FALSE(watch.expired());
    tasks.cancel(waiting);
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(tasks.active(waiting));

    // Running: cancelAndWait returns once the step saw its token and returned.
    std::atomic<bool> inside{false}, sawStop{false};
    auto running = tasks.add([&](std::stop_token stop) -> std::optional<TimedTasks::Clock::duration> {
        inside = true;
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        sawStop = true;
        // Asks for another run, which a cancelled task must not get.
        return 1ms;
    });
    // A cancel before the step has started could leave `sawStop` false.
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    tasks.cancelAndWait(running);
    EXPECT_TRUE(sawStop);
    EXPECT_FALSE(tasks.active(running));
    EXPECT_EQ(tasks.tasks(), 0u);
}

TEST(TimedTasks, AThrowingStepEndsItsTaskAndTheWorkersGoOn) {
    TimedTasks tasks;
    auto failing = tasks.add([](std::stop_token) -> std::optional<TimedTasks::Clock::duration> {
        throw std::runtime_error("broken");
    });
    ASSERT_TRUE(eventually([&] { return !tasks.active(failing); }));
    std::atomic<int> runs{0};
    // The handle is dropped, yet the task has to make its three runs.
    tasks.add(counting(runs, 1ms, 3));
    EXPECT_TRUE(eventually([&] { return runs == 3; }));
}

TEST(TimedTasks, TheOwnerEndingStopsARunningStepAndWaitsForIt) {
    // Declared outside the block, so they outlive `tasks` and can be read after its destructor.
    std::atomic<bool> inside{false}, returned{false};
    {
        TimedTasks tasks;
        tasks.add([&](std::stop_token stop) -> std::optional<TimedTasks::Clock::duration> {
            inside = true;
            while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
            returned = true;
            return 1ms;
        });
        ASSERT_TRUE(eventually([&] { return inside.load(); }));
    }
    EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace tavrix
