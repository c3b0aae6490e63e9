#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "HistoryFixtures.h"
#include "Measurement/HistoryCodec.h"
#include "Measurement/LastValueContainer.h"
#include "foundation/FinishProgramManager.h"
#include "support/LogCapture.h"
#include "support/TestFolder.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tavrix {
namespace {

using test::LogCapture;
using test::MeasurementPtr;
using test::soundMeasurement;
using test::TestClock;
using test::TestFolder;

constexpr double T0 = 1'000'000.0;

class LastValueStore : public ::testing::Test {
protected:
    void start(const std::function<void(LastValueContainer::Options&)>& tweak = {}) {
        auto options = test::storeOptions(folder.path(), local, trusted);
        if (tweak) tweak(options);
        store = std::make_unique<LastValueContainer>(options);
    }
    void TearDown() override {
        local.release();
        trusted.release();
        store.reset();
    }
    fs::path dbFile() const { return folder / "buffer.db"; }
    // Every row written so far, after a flush.
    std::vector<test::FileRow> rows() {
        store->flushPendingRows();
        return test::fileRows(dbFile());
    }

    TestFolder folder;
    TestClock local{T0};
    TestClock trusted{T0};
    std::unique_ptr<LastValueContainer> store;
};

MeasurementPtr laeq(const std::string& serial, double level) { return soundMeasurement(serial, {{"LAeq", level}}); }

TEST_F(LastValueStore, LatestValueOfASerial) {
    start();
    EXPECT_THROW((*store)["nobody"], std::out_of_range);
    EXPECT_THROW(store->get("nobody"), std::out_of_range);

    test::PollData markerPoll;
    markerPoll.serial = "12";
    auto marker = std::make_shared<const Measurement>(test::buildMeasurement(markerPoll));
    const auto atStart = store->latestChanges();
    store->set("12", marker);
    EXPECT_EQ((*store)["12"], marker);
    EXPECT_EQ(store->get(12), marker);
    // Each change of a latest value counts: what answers keep from them knows when to go.
    EXPECT_EQ(store->latestChanges(), atStart + 1);

    std::vector<MeasurementPtr> polled;
    for (int i = 0; i < 5; ++i) polled.push_back(laeq("12", 40.0 + i));
    for (const auto& m : polled) store->Queue.put(m);
    ASSERT_TRUE(test::eventually([&] { return (*store)["12"] == polled.back(); }));
    EXPECT_EQ(store->latestChanges(), atStart + 6);
    // Each one went to the history before it became the latest value.
    auto w = store->get_buffer_window("12", 3600);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->result_data.at("LAeq").size(), 5u);
    EXPECT_EQ(w->result_data.at("LAeq").back(), 44.0);
}

// Many meters polling at once: every measurement reaches the history and the latest values,
// each meter's in the order its session handed them over, none lost or taken twice.
TEST_F(LastValueStore, EveryMeasurementOfManyMetersPollingAtOnceArrivesInOrder) {
    start();
    constexpr int meters = 24;
    constexpr int seconds = 150;
    std::vector<std::vector<MeasurementPtr>> polls(meters);
    for (int meter = 0; meter < meters; ++meter)
        for (int i = 0; i < seconds; ++i) polls[meter].push_back(laeq("m" + std::to_string(meter), 30.0 + i * 0.5));
    std::atomic<bool> go{false};
    std::vector<std::thread> sessions;
    for (int meter = 0; meter < meters; ++meter)
        sessions.emplace_back([&, meter] {
            while (!go.load()) std::this_thread::yield();
            for (const auto& m : polls[meter]) store->Queue.put(m);
        });
    go = true;
    for (auto& t : sessions) t.join();
    EXPECT_EQ(store->Queue.lastSequence(), static_cast<std::uint64_t>(meters * seconds));
    for (int meter = 0; meter < meters; ++meter) {
        const std::string serial = "m" + std::to_string(meter);
        EXPECT_EQ((*store)[serial], polls[meter].back()) << serial;
        auto w = store->get_buffer_window(serial, 3600);
        ASSERT_TRUE(w) << serial;
        const auto& levels = w->result_data.at("LAeq");
        ASSERT_EQ(levels.size(), static_cast<std::size_t>(seconds)) << serial;
        for (int i = 0; i < seconds; ++i) EXPECT_EQ(levels[i], 30.0 + i * 0.5) << serial << " second " << i;
    }
    // And each of them is a row of the file.
    EXPECT_EQ(rows().size(), static_cast<std::size_t>(meters * seconds));
}

TEST_F(LastValueStore, APollDrainedAfterTheDisconnectMarkerKeepsTheMarker) {
    start();
    auto polled = laeq("12", 41.0);
    local.hold();  // the hand-over stops inside its history step for the poll
    std::thread poller([&] { store->Queue.put(polled); });
    ASSERT_TRUE(test::eventually([&] { return local.waiting() == 1; }));

    Measurement::Args markerArgs;
    markerArgs.deviceInfo = DeviceInfo("12", "677");
    markerArgs.disconnected = true;
    auto marker = std::make_shared<const Measurement>(Measurement(std::move(markerArgs)));
    // The session stores its marker while the poll is still being handed over.
    std::thread session([&] { store->set("12", marker); });
    local.release();
    poller.join();
    session.join();
    // The drain is first in, first out: once a later poll of another meter is the latest
    // value, the held poll has been dealt with.
    auto other = laeq("13", 50.0);
    store->Queue.put(other);
    ASSERT_TRUE(test::eventually([&] {
        try {
            return (*store)["13"] == other;
        } catch (const std::out_of_range&) {
            return false;
        }
    }));
    EXPECT_EQ((*store)["12"], marker);

    // The meter comes back: its next poll is the latest value again.
    auto back = laeq("12", 42.0);
    store->Queue.put(back);
    ASSERT_TRUE(test::eventually([&] { return (*store)["12"] == back; }));
}

TEST_F(LastValueStore, InputLoopGoesOnAfterABadItem) {
    start();
    LogCapture log;
    store->Queue.put(nullptr);
    auto m = laeq("after", 50.0);
    store->Queue.put(m);
    ASSERT_TRUE(test::eventually([&] {
        try {
            return (*store)["after"] == m;
        } catch (const std::out_of_range&) {
            return false;
        }
    }));
    EXPECT_TRUE(log.contains("ERROR", "queued item is no measurement"));
}

TEST_F(LastValueStore, SecondWithoutTimeTakesTheLocalClock) {
    start();
    local.set(T0 + 0.25);
    store->putBuffer(laeq("T", 45.0), "T");
    store->putBuffer(nullptr, "T", T0 - 7.5);
    auto w = store->get_buffer_window("T", 3600);
    ASSERT_GE(w->count, 2);
    EXPECT_TRUE(test::sameSamples(Samples(w->timestamps.begin(), w->timestamps.begin() + 2), Samples{T0 + 0.25, T0 - 7.5}));
}

// A meter that comes back gets one empty second for each whole second it was away.
TEST_F(LastValueStore, GapFillingWhenAMeterComesBack) {
    struct Case {
        double away;       // seconds between its newest second and its return
        int slots;         // gap seconds added
        double firstSlot;  // offset of the first gap second from the newest second
    };
    const std::vector<Case> cases = {
        {10.7, 10, 1.0}, {0.5, 0, 0.0}, {-5.0, 0, 0.0}, {3600.5, 3600, 1.0}, {7200.4, 3600, 3601.0},
    };
    start();
    int n = 0;
    for (const auto& c : cases) {
        const std::string serial = "gap-" + std::to_string(++n);
        const double back = T0 + c.away;
        trusted.set(T0);
        local.set(T0);
        store->putBuffer(laeq(serial, 40.0), serial, T0);
        ASSERT_TRUE(store->get_buffer_window(serial, 1));
        store->disconnected(serial);
        store->disconnected(serial);  // twice is once
        trusted.set(back);
        local.set(back);
        store->putBuffer(laeq(serial, 41.0), serial, back);
        ASSERT_TRUE(store->get_buffer_window(serial, 1));

        std::vector<double> gaps;
        int real = 0;
        for (const auto& r : rows()) {
            if (r.serial != serial) continue;
            if (r.isNull)
                gaps.push_back(r.timestamp);
            else
                ++real;
        }
        ASSERT_EQ(gaps.size(), static_cast<std::size_t>(c.slots)) << serial;
        for (int i = 0; i < c.slots; ++i) ASSERT_EQ(gaps[i], T0 + c.firstSlot + i) << serial << " slot " << i;
        EXPECT_GE(real, 1) << serial;

        auto w = store->get_buffer_window(serial, 3600);
        EXPECT_EQ(w->timestamps.back(), back) << serial;
        EXPECT_EQ(w->result_data.at("LAeq").back(), 41.0) << serial;
    }
}

TEST_F(LastValueStore, GapFillingLogsAndSkipsNewSerials) {
    start();
    LogCapture log;
    store->putBuffer(laeq("new-1", 40.0), "new-1", T0);
    ASSERT_TRUE(store->get_buffer_window("new-1", 1));
    EXPECT_TRUE(log.contains("INFO", "lvc add device new-1"));
    EXPECT_FALSE(log.contains("INFO", "in buffer for  new-1 "));
    EXPECT_EQ(rows().size(), 1u);

    store->disconnected("new-1");
    trusted.set(T0 + 10.7);
    store->putBuffer(laeq("new-1", 41.0), "new-1", T0 + 10.7);
    store->get_buffer_window("new-1", 1);
    auto messages = log.messages("INFO");
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "missing  10  in buffer for  new-1 , dbg vals n: 1000010.7  lts: 1000000.0"),
              messages.end());
}

// A history request over every meter lists the meters first: one whose first seconds are still
// queued for the writer must be among them, as its seconds are in the windows read next.
TEST_F(LastValueStore, TheKnownSerialsIncludeAMeterWhoseFirstSecondsAreStillQueued) {
    start();
    store->putBuffer(laeq("old", 40.0), "old", T0);
    store->get_buffer_window("old", 1);
    trusted.hold();  // the writer stops in the clean-up of the new meter's first second
    store->putBuffer(laeq("new", 41.0), "new", T0);
    // The clean-up thread may wait on the clock as well.
    ASSERT_TRUE(test::eventually([&] { return trusted.waiting() > 0; }));
    auto listed = std::async(std::launch::async, [&] { return store->known_serials(); });
    // It waits for the writer, as a window read does.
    EXPECT_EQ(listed.wait_for(100ms), std::future_status::timeout);
    trusted.release();
    EXPECT_EQ(listed.get(), (std::vector<std::string>{"old", "new"}));
}

TEST_F(LastValueStore, MissedSecondAsFirstItemFillsTheGapFirst) {
    start();
    store->putBuffer(laeq("N", 40.0), "N", T0);
    store->get_buffer_window("N", 1);
    store->disconnected("N");
    trusted.set(T0 + 5.5);
    store->putBuffer(nullptr, "N", T0 + 5.5);
    auto w = store->get_buffer_window("N", 3600);
    EXPECT_TRUE(test::sameSamples(w->timestamps, Samples{T0, T0 + 1, T0 + 2, T0 + 3, T0 + 4, T0 + 5, T0 + 5.5}));
    EXPECT_EQ(w->last_real_ts, T0);
}

TEST_F(LastValueStore, NoGapWithoutDisconnect) {
    start();
    store->putBuffer(laeq("S", 40.0), "S", T0);
    trusted.set(T0 + 30);
    store->putBuffer(laeq("S", 41.0), "S", T0 + 30);
    EXPECT_EQ(store->get_buffer_window("S", 3600)->count, 2);
    store->disconnected("never-seen");
}

TEST_F(LastValueStore, WindowWaitsForTheItemsQueuedBeforeIt) {
    start();
    trusted.hold();  // the writer stops in the clean-up of the new meter's first second
    store->putBuffer(laeq("W", 40.0), "W", T0);
    ASSERT_TRUE(test::eventually([&] { return trusted.waiting() > 0; }));
    auto releaser = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(300ms);
        trusted.release();
    });
    auto started = std::chrono::steady_clock::now();
    auto w = store->get_buffer_window("W", 10);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->result_data.at("LAeq").front(), 40.0);
}

TEST_F(LastValueStore, WindowWaitHasALimit) {
    start([](auto& o) { o.windowWaitLimit = 200ms; });
    trusted.hold();
    store->putBuffer(laeq("W", 40.0), "W", T0);
    auto started = std::chrono::steady_clock::now();
    auto w = store->get_buffer_window("W", 10);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_FALSE(w);  // the writer had not reached it
    trusted.release();
    EXPECT_TRUE(store->get_buffer_window("W", 10));
}

TEST_F(LastValueStore, WindowsOfUnknownSerialsAndNegativeCounts) {
    start();
    EXPECT_FALSE(store->get_buffer_window("nobody", 3600));
    auto m = laeq("S", 40.0);
    store->putBuffer(m, "S", T0);
    auto w = store->get_buffer_window("S", -3);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->is_empty());
    EXPECT_EQ(w->header, m->header());
}

TEST_F(LastValueStore, KnownSerialsInOrderOfTheirFirstSecond) {
    start();
    store->putBuffer(nullptr, "b", T0);
    store->putBuffer(laeq("a", 1.0), "a", T0);
    store->putBuffer(laeq("b", 1.0), "b", T0);
    store->set("latest-only", laeq("latest-only", 1.0));
    store->get_buffer_window("a", 1);
    EXPECT_EQ(store->known_serials(), (std::vector<std::string>{"b", "a"}));
}

// What the history requests read of a serial, numbers as their bits.
std::vector<std::string> historyAnswers(LastValueContainer& store, const std::string& serial) {
    std::vector<std::string> out;
    auto bits = [](double v) { return std::isnan(v) ? std::string("-") : std::to_string(std::bit_cast<std::uint64_t>(v)); };
    for (int count : {1, 3, 300, 3600}) {
        auto w = store.get_buffer_window(serial, count);
        if (!w) {
            out.push_back("none");
            continue;
        }
        std::string text = std::to_string(w->count) + w->header.dump() + w->device_type;
        for (const auto& t : w->timestamps) text += "," + (t ? bits(*t) : "-");
        for (const auto& [name, samples] : w->result_data)
            for (const auto& v : samples) text += name + (v ? bits(*v) : "-");
        out.push_back(text);
        auto columns = store.get_buffer_columns(serial, count, ColumnWindow::Group::results);
        std::vector<double> samples;
        text = std::to_string(columns->count);
        for (std::size_t i = 0; i < columns->cols.size(); ++i) {
            columns->read(i, samples);
            for (double v : samples) text += columns->cols[i] + bits(v);
        }
        out.push_back(text);
    }
    return out;
}

TEST_F(LastValueStore, AMeterThatLeftKeepsItsHourOfHistoryAndLosesItAfterTheHour) {
    start([](auto& o) { o.cleanupInterval = 20ms; });
    for (int i = 0; i < 5; ++i) {
        store->putBuffer(laeq("gone", 40.0 + i / 10.0), "gone", T0 + i);
        store->putBuffer(laeq("here", 50.0), "here", T0 + i);
    }
    const auto before = historyAnswers(*store, "gone");
    store->set("gone", laeq("gone", 99.0));
    const auto latest = (*store)["gone"];
    store->disconnected("gone");
    // The store's sweeps, each run whole: the writer meets the local clock in each.
    auto sweeps = [&](int n) {
        for (int i = 0; i < n; ++i) {
            local.hold();
            ASSERT_TRUE(test::eventually([&] { return local.waiting() > 0; }));
            local.release();
        }
    };
    sweeps(2);
    EXPECT_EQ(historyAnswers(*store, "gone"), before);
    EXPECT_EQ((*store)["gone"], latest);

    // Within the hour: every answer as before; "here" is still connected and keeps its own.
    local.set(T0 + 4 + 3599);
    sweeps(2);
    EXPECT_EQ(store->known_serials(), (std::vector<std::string>{"gone", "here"}));
    local.set(T0);
    EXPECT_EQ(historyAnswers(*store, "gone"), before);

    // Its newest second older than the hour: its history goes, the latest result stays.
    local.set(T0 + 4 + 3600);
    ASSERT_TRUE(test::eventually([&] { return store->known_serials() == std::vector<std::string>{"here"}; }));
    EXPECT_EQ(store->get_buffer_window("gone", 3600), nullptr);
    EXPECT_EQ((*store)["gone"], latest);
    EXPECT_TRUE(store->get_buffer_window("here", 1));
}

TEST_F(LastValueStore, AMeterBackWithinTheHourFindsEverySecondItHad) {
    start([](auto& o) { o.cleanupInterval = 20ms; });
    for (int i = 0; i < 3; ++i) store->putBuffer(laeq("back", 40.0 + i), "back", T0 + i);
    store->disconnected("back");
    store->get_buffer_window("back", 1);
    trusted.set(T0 + 10.5);
    local.set(T0 + 10.5);
    store->putBuffer(laeq("back", 45.0), "back", T0 + 10.5);
    auto w = store->get_buffer_window("back", 3600);
    Samples times, levels;
    for (int i = 0; i < 11; ++i) {
        times.push_back(T0 + i);
        levels.push_back(i < 3 ? std::optional<double>(40.0 + i) : std::nullopt);
    }
    times.push_back(T0 + 10.5);
    levels.push_back(45.0);
    EXPECT_TRUE(test::sameSamples(w->timestamps, times)) << ::testing::PrintToString(w->timestamps);
    EXPECT_TRUE(test::sameSamples(w->result_data.at("LAeq"), levels));
    // The buffer took the full hour again: the next hour of seconds is kept whole.
    for (int i = 11; i < 3611; ++i) store->putBuffer(nullptr, "back", T0 + i);
    w = store->get_buffer_window("back", 3600);
    EXPECT_EQ(w->timestamps.front(), T0 + 11);
    EXPECT_EQ(w->count, 3600);
}

// What a meter session stores when its meter goes: the "disconnected" mark, then the upkeep.
MeasurementPtr disconnectedMark(const std::string& serial) {
    Measurement::Args args;
    args.deviceInfo = DeviceInfo(serial, "677");
    args.disconnected = true;
    return std::make_shared<const Measurement>(Measurement(std::move(args)));
}

TEST_F(LastValueStore, AMeterGoneForTheHourTakesItsDisconnectedMarkAlong) {
    start([](auto& o) { o.cleanupInterval = 20ms; });
    auto leave = [&](const std::string& serial) {
        store->set(serial, disconnectedMark(serial));
        store->disconnected(serial);
    };
    // One polled, one that left before its first poll, one that comes back within the hour.
    store->putBuffer(laeq("gone", 40.0), "gone", T0);
    leave("gone");
    leave("brief");
    leave("back");
    auto returned = laeq("back", 42.0);
    store->Queue.put(returned);
    ASSERT_TRUE(test::eventually([&] { return (*store)["back"] == returned; }));
    // The writer has taken the departures, at T0, before the clock moves on.
    store->get_buffer_window("back", 1);
    const auto goneMark = (*store)["gone"];

    // Within the hour every mark stays, sweep after sweep (each run whole: the writer meets the
    // local clock in each).
    local.set(T0 + 3599);
    for (int i = 0; i < 3; ++i) {
        local.hold();
        ASSERT_TRUE(test::eventually([&] { return local.waiting() > 0; }));
        local.release();
    }
    EXPECT_EQ((*store)["gone"], goneMark);
    EXPECT_TRUE((*store)["brief"]->disconnected);

    // An hour after leaving, what the two that stayed away left is gone; the one back keeps its value.
    const auto changesWithMarks = store->latestChanges();
    local.set(T0 + 3600);
    EXPECT_TRUE(test::eventually([&] {
        try {
            (*store)["gone"];
            return false;
        } catch (const std::out_of_range&) {
        }
        try {
            (*store)["brief"];
            return false;
        } catch (const std::out_of_range&) {
            return true;
        }
    }));
    EXPECT_EQ(store->get_buffer_window("gone", 3600), nullptr);
    EXPECT_EQ((*store)["back"], returned);
    EXPECT_EQ(store->latestChanges(), changesWithMarks + 2) << "a mark taken out is a change";
}

// The anonymous resident memory of this process, in KiB (unused where the sanitizer brings its
// own allocator).
[[maybe_unused]] long residentAnonymousKiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
    return -1;
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
TEST_F(LastValueStore, TheRegularSweepGivesBackWhatABusyStretchLeftFree) {
    start([](auto& o) { o.cleanupInterval = 200ms; });
    // 32 MiB in pieces of 16 KiB, each pinned between small blocks that stay, as a burst of
    // copies and answers leaves them: freed, they are free pages inside the heap that the
    // allocator keeps resident, not a top it would give back by itself.
    constexpr int pieces = 2048;
    std::vector<std::unique_ptr<char[]>> burst, pins;
    burst.reserve(pieces);
    pins.reserve(pieces);
    for (int i = 0; i < pieces; ++i) {
        burst.push_back(std::make_unique<char[]>(16 * 1024));
        pins.push_back(std::make_unique<char[]>(64));
    }
    burst.clear();
    const long held = residentAnonymousKiB();
    long now = held;
    EXPECT_TRUE(test::eventually(
        [&] {
            now = residentAnonymousKiB();
            return now < held - 16 * 1024;
        },
        10s, 100ms))
        << held << " KiB after the burst, " << now << " KiB later";
}
#endif

TEST_F(LastValueStore, WriterGoesOnAfterAFailure) {
    start();
    store->putBuffer(laeq("F", 40.0), "F", T0);
    store->get_buffer_window("F", 1);
    store->disconnected("F");
    LogCapture log;
    trusted.failWith("clock broke");
    store->putBuffer(laeq("F", 41.0), "F", T0 + 10);
    store->get_buffer_window("F", 1);
    EXPECT_TRUE(log.contains("ERROR", "Error cleaning buffer db: clock broke"));
    EXPECT_TRUE(log.contains("ERROR", "Error writing buffer data: clock broke"));
    trusted.failWith("");
    trusted.set(T0 + 20);
    store->putBuffer(laeq("F", 42.0), "F", T0 + 20);
    auto w = store->get_buffer_window("F", 3600);
    // The failed second is lost; the next one still fills the gap.
    EXPECT_EQ(w->count, 1 + 20 + 1);
    EXPECT_EQ(w->result_data.at("LAeq").front(), 40.0);
    EXPECT_EQ(w->result_data.at("LAeq").back(), 42.0);
}

TEST_F(LastValueStore, FileLoopsRunOnTheirOwnAndSurviveFailures) {
    start([](auto& o) {
        o.flushInterval = 20ms;
        o.cleanupInterval = 20ms;
    });
    store->putBuffer(laeq("fresh", 40.0), "fresh", T0);
    ASSERT_TRUE(test::eventually([&] { return test::fileRows(dbFile()).size() == 1; }));

    LogCapture log;
    trusted.failWith("clock broke");
    ASSERT_TRUE(test::eventually([&] { return log.contains("ERROR", "Error cleaning buffer db: clock broke"); }));
    trusted.failWith("");
    {
        SQLite::Database other(dbFile(), SQLite::OPEN_READWRITE);
        // The store's loops write every 20 ms: wait for them as the store itself does.
        other.setBusyTimeout(10000);
        other.exec("INSERT INTO buffer VALUES ('old', 990000.0, x'f6')");
    }
    ASSERT_TRUE(test::eventually([&] {
        auto r = test::fileRows(dbFile());
        return r.size() == 1 && r[0].serial == "fresh";
    }));
}

TEST_F(LastValueStore, TheExitFlushWritesEveryQueuedItemEvenBeforeTheReplay) {
    // The start-up replay still waits: nothing queued has reached the history writer yet.
    start([](LastValueContainer::Options& o) { o.replayDelay = 1h; });
    for (int i = 0; i < 3; ++i) {
        local.set(T0 + i);
        store->Queue.put(laeq("A", 40.0 + i));
    }
    store->putBuffer(nullptr, "B", T0 + 5);
    store->flushPendingRows();
    auto written = test::fileRows(dbFile());
    ASSERT_EQ(written.size(), 4u);
    std::vector<std::string> serials;
    for (const auto& r : written) serials.push_back(r.serial);
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{"A", "A", "A", "B"}));
}

TEST_F(LastValueStore, AStuckWriterHoldsTheExitFlushOnlyUpToItsLimit) {
    start([](LastValueContainer::Options& o) { o.exitFlushLimit = 300ms; });
    store->putBuffer(nullptr, "A", T0);
    store->get_buffer_window("A", 1);
    local.hold();  // the hand-over stops inside its history step, on the poller's thread
    std::thread poller([&] { store->Queue.put(laeq("A", 41.0)); });
    ASSERT_TRUE(test::eventually([&] { return local.waiting() == 1; }));
    LogCapture log;
    const auto begin = std::chrono::steady_clock::now();
    store->flushPendingRows();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_TRUE(log.contains("ERROR", "History items still queued at the exit flush were not written"));
    // What was written before the stuck item is in the file.
    EXPECT_EQ(test::fileRows(dbFile()).size(), 1u);
    local.release();
    poller.join();
}

TEST_F(LastValueStore, DamagedFileWithCompanionsStartsEmpty) {
    test::writeFile(dbFile(), std::string(2048, '#'));
    for (const char* suffix : {"-wal", "-shm", "-journal"}) test::writeFile(dbFile().string() + suffix, "stray");
    LogCapture log;
    start();
    EXPECT_TRUE(log.contains("ERROR", "Database error at " + dbFile().string() +
                                          ": file is not a database \u2014 moving it aside and recreating"));
    EXPECT_TRUE(log.contains("INFO", "reset buffer db"));
    EXPECT_FALSE(fs::exists(dbFile().string() + "-journal"));
    EXPECT_TRUE(store->known_serials().empty());
    store->putBuffer(laeq("S", 40.0), "S", T0);
    store->get_buffer_window("S", 1);
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(LastValueStore, ConstructionFailsWhenTheFileCannotBeMade) {
    LastValueContainer::Options o = test::storeOptions(folder / "missing" / "deeper", local, trusted);
    EXPECT_ANY_THROW(LastValueContainer store(o));
}

// ---- restart: a child process writes the history and ends without an orderly exit ----

constexpr double RESTART_T = 2'000'000.0;

int runChild(const std::string& filter, const fs::path& folder) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("TAVRIX_HISTORY_CHILD_FOLDER", folder.c_str(), 1);
        std::string arg = "--gtest_filter=" + filter;
        execl("/proc/self/exe", "/proc/self/exe", arg.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs only as the child of HistoryRestart.ReplaysTheLastHour.
TEST(HistoryRestartChild, WritesAndDies) {
    const char* folder = std::getenv("TAVRIX_HISTORY_CHILD_FOLDER");
    if (!folder) GTEST_SKIP() << "runs as a child process only";
    TestClock local(RESTART_T), trusted(RESTART_T);
    auto* store = new LastValueContainer(test::storeOptions(folder, local, trusted));
    for (int i = 10; i >= 1; --i) store->putBuffer(laeq("R1", 50.0 - i), "R1", RESTART_T - i);
    store->putBuffer(nullptr, "R2", RESTART_T - 5);
    store->get_buffer_window("R1", 1);
    store->flushPendingRows();
    // Queued but never flushed: lost with the process.
    store->putBuffer(laeq("R1", 99.0), "R1", RESTART_T - 0.5);
    store->get_buffer_window("R1", 1);
    std::_Exit(0);
}

TEST(HistoryRestart, ReplaysTheLastHour) {
    TestFolder folder;
    ASSERT_EQ(runChild("HistoryRestartChild.WritesAndDies", folder.path()), 0);
    const fs::path file = folder / "buffer.db";
    {
        SQLite::Database db(file, SQLite::OPEN_READWRITE);
        const std::string none = HistoryCodec::encodeNone();
        SQLite::Statement q(db, "INSERT INTO buffer (serial, timestamp, value) VALUES (?, ?, ?)");
        auto insert = [&](const std::string& serial, double ts, const std::string& value) {
            q.reset();
            q.bind(1, serial);
            q.bind(2, ts);
            q.bind(3, value.data(), static_cast<int>(value.size()));
            q.exec();
        };
        insert("OLD", RESTART_T + 20 - 3601, none);  // older than an hour
        insert("R1", RESTART_T - 3, "\x80\x04 not ours");
        insert("BAD", RESTART_T - 2, "garbage");
    }

    TestClock local(RESTART_T + 20), trusted(RESTART_T + 20);
    auto options = test::storeOptions(folder.path(), local, trusted);
    options.replayDelay = 300ms;
    LogCapture log;
    LastValueContainer store(options);

    // Asked during the start-up phase: answered after the replay.
    auto w = store.get_buffer_window("R1", 3600);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->count, 10 + 21);  // ten seconds, then the trailing gap up to now
    EXPECT_EQ(w->timestamps.front(), RESTART_T - 10);
    EXPECT_EQ(w->timestamps[9], RESTART_T - 1);
    EXPECT_EQ(w->result_data.at("LAeq")[9], 49.0);
    EXPECT_EQ(w->last_real_ts, RESTART_T - 1);
    EXPECT_EQ(store.known_serials(), (std::vector<std::string>{"R1", "R2"}));
    EXPECT_TRUE(test::eventually([&] { return log.contains("INFO", "objets loaded into buffer db"); }));
    EXPECT_TRUE(log.contains("ERROR", "Failed to unpickle startup buffer entry for R1: "));
    EXPECT_TRUE(log.contains("ERROR", "Failed to unpickle startup buffer entry for BAD: "));

    // The first second after the restart fills the time since the newest stored one.
    store.putBuffer(laeq("R1", 60.0), "R1", RESTART_T + 20);
    store.putBuffer(laeq("NEW", 60.0), "NEW", RESTART_T + 20);
    w = store.get_buffer_window("R1", 3600);
    EXPECT_EQ(w->count, 10 + 21 + 1);
    EXPECT_EQ(w->timestamps[10], RESTART_T);
    EXPECT_EQ(w->timestamps[30], RESTART_T + 20);
    EXPECT_EQ(w->result_data.at("LAeq").back(), 60.0);
    EXPECT_EQ(store.known_serials(), (std::vector<std::string>{"R1", "R2", "NEW"}));

    SQLite::Database db(file, SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM buffer WHERE serial = 'OLD'").getInt(), 0);
}

// ---- the store of the service, in a child process of its own ----

std::atomic<int> instanceClockCalls{0};
std::atomic<int> instanceTrustedCalls{0};

// Runs only as the child of HistoryServiceStore.OneStoreForEveryCallerAndFlushedOnExit.
TEST(HistoryServiceStoreChild, Checks) {
    const char* folderText = std::getenv("TAVRIX_HISTORY_CHILD_FOLDER");
    if (!folderText) GTEST_SKIP() << "runs as a child process only";
    const fs::path folder = folderText;
    LastValueContainer::Options o;
    o.dataFolder = folder;
    o.localClock = [] {
        ++instanceClockCalls;
        return T0;
    };
    o.trustedClock = [] {
        ++instanceTrustedCalls;
        return T0;
    };
    o.replayDelay = 0ms;
    o.flushInterval = 1h;
    o.cleanupInterval = 1h;

    std::vector<std::future<LastValueContainer*>> callers;
    for (int i = 0; i < 8; ++i)
        callers.push_back(std::async(std::launch::async, [&] { return &LastValueContainer::instance(o); }));
    std::vector<LastValueContainer*> got;
    for (auto& c : callers) got.push_back(c.get());
    for (auto* s : got) EXPECT_EQ(s, got.front());
    EXPECT_EQ(instanceClockCalls, 1);  // one initialisation: one start-up cut-off
    EXPECT_EQ(&LastValueContainer::instance(), got.front());

    auto& store = LastValueContainer::instance();
    // After the clean-up thread's first pass, only the exit path writes the file.
    EXPECT_TRUE(test::eventually([] { return instanceTrustedCalls >= 2; }));
    store.putBuffer(laeq("exit", 40.0), "exit", T0);
    store.get_buffer_window("exit", 1);
    EXPECT_TRUE(test::fileRows(folder / "buffer.db").empty());
    finishProgramManager().request_exit();
    EXPECT_EQ(test::fileRows(folder / "buffer.db").size(), 1u);
    // The store's threads never end: leave without running static destructors.
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(HistoryServiceStore, OneStoreForEveryCallerAndFlushedOnExit) {
    TestFolder folder;
    EXPECT_EQ(runChild("HistoryServiceStoreChild.Checks", folder.path()), 0);
}

}  // namespace
}  // namespace tavrix
