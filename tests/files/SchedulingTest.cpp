// The per-meter scheduler and the pause gate of the automatic download.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "files/AfdConfigController.h"
#include "files/PriorityController.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;

bool running(const PriorityController::Event& e) { return e && e->is_set(); }

TEST(PriorityController, HighPausesAndResumesInOrder) {
    PriorityController c;
    auto medium1 = c.add_task(Priority::MEDIUM);
    auto medium2 = c.add_task(Priority::MEDIUM);
    auto medium3 = c.add_task(Priority::MEDIUM);
    EXPECT_TRUE(running(medium1));
    EXPECT_FALSE(running(medium2));
    EXPECT_EQ(c.add_task(Priority::HIGH), nullptr);
    EXPECT_EQ(c.add_task(Priority::HIGH), nullptr);
    EXPECT_FALSE(running(medium1));
    EXPECT_EQ(c.current(), nullptr);
    c.finish_task(Priority::HIGH);
    EXPECT_FALSE(running(medium1));  // another HIGH still runs
    c.finish_task(Priority::HIGH);
    EXPECT_TRUE(running(medium1));  // the paused one resumes first
    EXPECT_EQ(c.highActive(), 0);
    c.finish_task(Priority::MEDIUM, medium1);
    EXPECT_TRUE(running(medium2));
    c.finish_task(Priority::MEDIUM, medium2);
    c.finish_task(Priority::MEDIUM, medium3);
    EXPECT_EQ(c.currentPriority(), std::nullopt);
}

TEST(PriorityController, MediumPreemptsLowAndLowWaitsForMedium) {
    PriorityController c;
    auto low = c.add_task(Priority::LOW);
    auto low2 = c.add_task(Priority::LOW);
    EXPECT_TRUE(running(low));
    auto medium = c.add_task(Priority::MEDIUM);
    EXPECT_TRUE(running(medium));
    EXPECT_FALSE(running(low));
    EXPECT_EQ(c.queued(Priority::LOW), 2u);
    c.finish_task(Priority::MEDIUM, medium);
    EXPECT_TRUE(running(low));  // the same LOW task, before the later one
    EXPECT_FALSE(running(low2));
    c.finish_task(Priority::LOW, low);
    EXPECT_TRUE(running(low2));
    c.finish_task(Priority::LOW, low2);
    EXPECT_EQ(c.current(), nullptr);

    // MEDIUM added during HIGH starts before the LOW that HIGH paused.
    auto low3 = c.add_task(Priority::LOW);
    c.add_task(Priority::HIGH);
    auto medium2 = c.add_task(Priority::MEDIUM);
    EXPECT_FALSE(running(medium2));
    c.finish_task(Priority::HIGH);
    EXPECT_TRUE(running(medium2));
    EXPECT_FALSE(running(low3));
}

TEST(PriorityController, AnEndedTaskNeverHoldsOrTakesTheSlot) {
    PriorityController c;
    auto low = c.add_task(Priority::LOW);
    auto medium = c.add_task(Priority::MEDIUM);  // pre-empts low
    // The paused LOW task ends (its last chunk was in flight): the running MEDIUM keeps its slot
    // and the LOW event is never made current again.
    c.finish_task(Priority::LOW, low);
    EXPECT_EQ(c.current(), medium);
    EXPECT_EQ(c.queued(Priority::LOW), 0u);
    c.finish_task(Priority::MEDIUM, medium);
    EXPECT_EQ(c.current(), nullptr);
    EXPECT_FALSE(running(low));

    // A queued MEDIUM that fails before its first wait leaves the queue.
    auto m1 = c.add_task(Priority::MEDIUM);
    auto m2 = c.add_task(Priority::MEDIUM);
    c.finish_task(Priority::MEDIUM, m2);
    c.finish_task(Priority::MEDIUM, m1);
    EXPECT_EQ(c.current(), nullptr);
    EXPECT_EQ(c.queued(Priority::MEDIUM), 0u);
    EXPECT_FALSE(running(m2));
}

TEST(PriorityController, MetersAreIndependentAndEventsReleaseWaiters) {
    PriorityController a, b;
    auto lowB = b.add_task(Priority::LOW);
    a.add_task(Priority::HIGH);
    EXPECT_TRUE(running(lowB));
    auto lowA = a.add_task(Priority::LOW);
    auto waiter = std::async(std::launch::async, [&] { lowA->wait(); });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    a.finish_task(Priority::HIGH);
    EXPECT_EQ(waiter.wait_for(2s), std::future_status::ready);
}

struct GateSetting {
    std::mutex mutex;
    Json value = Json::object();
    Json read() {
        std::lock_guard lock(mutex);
        return value;
    }
    void set(Json v) {
        std::lock_guard lock(mutex);
        value = std::move(v);
    }
};

TEST(AfdConfigController, HoldsWhileOffOrExcludedAndStops) {
    GateSetting setting;
    setting.set(Json{{"enabled", false}, {"filters", {{"devices", Json::array({"111"})}}}});
    AfdConfigController gate([&] { return setting.read(); }, 3600.0, 50ms);
    EXPECT_FALSE(gate.is_enabled());

    std::atomic<bool> stop{false};
    auto held = std::async(std::launch::async, [&] { return gate.wait_if_disabled("222", &stop); });
    EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);
    setting.set(Json{{"enabled", 1}, {"filters", {{"devices", Json::array({"111"})}}}});
    gate.pollOnce();
    EXPECT_TRUE(gate.is_enabled());
    ASSERT_EQ(held.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(held.get());

    // The listed meter stays held while on, and its caller leaves on a stop.
    auto excluded = std::async(std::launch::async, [&] { return gate.wait_if_disabled("111", &stop); });
    EXPECT_EQ(excluded.wait_for(200ms), std::future_status::timeout);
    stop = true;
    ASSERT_EQ(excluded.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(excluded.get());

    // Taken off the list: released at the next look.
    stop = false;
    auto released = std::async(std::launch::async, [&] { return gate.wait_if_disabled("111", &stop); });
    EXPECT_EQ(released.wait_for(100ms), std::future_status::timeout);
    setting.set(Json{{"enabled", true}, {"filters", {{"devices", Json::array()}}}});
    ASSERT_EQ(released.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(released.get());

    setting.set(Json{{"enabled", "x"}, {"filters", 5}});
    EXPECT_THROW(gate.wait_if_disabled("111"), std::invalid_argument);
}

TEST(AfdConfigController, ReloadFlagsFollowFilterChangesOnly) {
    GateSetting setting;
    setting.set(Json{{"enabled", true}, {"filters", {{"fileTypes", Json::array({"kxl", "wav"})}}}});
    AfdConfigController gate([&] { return setting.read(); }, 3600.0, 50ms);
    auto flag = std::make_shared<TaskEvent>();
    auto other = std::make_shared<TaskEvent>();
    gate.registerReloadFlag(flag);
    gate.registerReloadFlag(other);

    setting.set(Json{{"enabled", false}, {"path", "/x"}, {"filters", {{"fileTypes", Json::array({"kxl", "wav"})}}}});
    gate.pollOnce();
    EXPECT_FALSE(flag->is_set());
    EXPECT_FALSE(gate.is_enabled());

    setting.set(Json{{"enabled", false}, {"filters", {{"fileTypes", Json::array({"wav", "kxl"})}}}});
    gate.pollOnce();
    EXPECT_TRUE(flag->is_set());
    EXPECT_TRUE(other->is_set());

    flag->clear();
    other->clear();
    gate.unregisterReloadFlag(other);
    setting.set(Json{{"enabled", false}, {"filters", {{"devices", Json::array({"1"})}}}});
    gate.pollOnce();
    EXPECT_TRUE(flag->is_set());
    EXPECT_FALSE(other->is_set());

    // A section that cannot be read changes nothing.
    flag->clear();
    setting.set(Json("broken"));
    gate.pollOnce();
    EXPECT_FALSE(flag->is_set());
}

// A settings writer may store the same filters with their keys in another order (a client's
// JSON, a merge); only a change of keys or values makes the passes reload.
TEST(AfdConfigController, FiltersInAnotherKeyOrderAreNoChange) {
    GateSetting setting;
    const Json types = Json::array({"kxl", "wav"});
    setting.set(Json{{"enabled", true},
                     {"filters", {{"fileTypes", types}, {"startDate", "2024-1-1 0:0:0"}, {"devices", {{"x", 1}}}}}});
    AfdConfigController gate([&] { return setting.read(); }, 3600.0, 50ms);
    auto flag = std::make_shared<TaskEvent>();
    gate.registerReloadFlag(flag);

    setting.set(Json{{"enabled", true},
                     {"filters", {{"devices", {{"x", 1}}}, {"startDate", "2024-1-1 0:0:0"}, {"fileTypes", types}}}});
    gate.pollOnce();
    EXPECT_FALSE(flag->is_set());

    setting.set(Json{{"enabled", true},
                     {"filters", {{"devices", {{"x", 2}}}, {"startDate", "2024-1-1 0:0:0"}, {"fileTypes", types}}}});
    gate.pollOnce();
    EXPECT_TRUE(flag->is_set());
}

}  // namespace
}  // namespace tavrix
