// The poll loop: its one-second schedule on the monotonic clock, empty seconds after an
// overrun, the back-off after failed cycles and the end on a lost meter.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <atomic>
#include <string>
#include <vector>

#include "Measurement/Measurement.h"
#include "sessions/Device.h"
#include "support/SessionTestPeers.h"
#include "support/LogCapture.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using test::LogCapture;
using test::ModelLink;
using test::SessionRig;
using test::SimulatedMeterSettings;

std::shared_ptr<ModelLink> pollingMeter(const std::string& type, const std::string& serial, bool measuring = true) {
    SimulatedMeterSettings s;
    s.type = type;
    s.serial = serial;
    s.measuring = measuring;
    return std::make_shared<ModelLink>(s);
}

// Starts the session and waits until its poll thread has ended.
void runUntilStopped(SessionRig& rig, const std::shared_ptr<Device>& d) {
    rig.registry.add_device(d);
    d->startLoop();
    ASSERT_TRUE(d->waitLoopStopped(10s)) << "the poll loop did not end";
}

TEST(SessionPollLoop, OverrunSecondsBecomeEmptySecondsAndShiftTheNextCycle) {
    struct Case {
        nanoseconds cycle;          // how long the cycle takes
        nanoseconds sleep;          // the sleep after it
        int emptySeconds;           // empty seconds put into the history after it
        nanoseconds nextStartAfter; // from this cycle's start to the next one's
    };
    const std::vector<Case> cases{
        {300ms, 700ms, 0, 1s},  {1200ms, 800ms, 1, 2s}, {3500ms, 500ms, 3, 4s},
        {2s, 0s, 1, 2s},        {0s, 1s, 0, 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(std::chrono::duration<double>(c.cycle).count()) + " s cycle");
        SessionRig rig;
        auto link = pollingMeter("677", "501");
        auto d = rig.session(link, "677");
        std::vector<std::chrono::steady_clock::time_point> starts;
        link->onCommand = [&](const std::string& command) {
            if (command.rfind("#3", 0) == 0) starts.push_back(rig.time.now());
            if (command == "#1;") rig.time.advance(c.cycle);
        };
        // Two cycles; the meter is gone at the third.
        rig.time.onSleep = [&](std::size_t n) {
            if (n == 2) link->pullOut();
        };
        runUntilStopped(rig, d);

        const auto sleeps = rig.time.sleeps();
        ASSERT_EQ(sleeps.size(), 2u);
        EXPECT_EQ(sleeps[0], c.sleep);
        ASSERT_EQ(starts.size(), 2u);
        EXPECT_EQ(starts[1] - starts[0], c.nextStartAfter);
        // Two measurements, and the empty seconds of both cycles.
        const std::pair<int, int> expected{2 + 2 * c.emptySeconds, 2};
        EXPECT_TRUE(test::eventually([&] { return rig.slots("501") == expected; }))
            << rig.slots("501").first << " slots, " << rig.slots("501").second << " with data";
    }
}

// A sleep that wakes late shortens the next one: the cycles stay on their seconds, and a
// wake-up more than a second late leaves empty seconds for the ones it missed.
TEST(SessionPollLoop, LateWakeUpsDoNotShiftTheLaterSeconds) {
    SessionRig rig;
    auto link = pollingMeter("677", "502");
    auto d = rig.session(link, "677");
    std::vector<std::chrono::steady_clock::time_point> starts;
    link->onCommand = [&](const std::string& command) {
        if (command.rfind("#3", 0) == 0) starts.push_back(rig.time.now());
    };
    rig.time.onSleep = [&](std::size_t n) {
        rig.time.advance(n == 3 ? 1500ms : 300ms);
        if (n == 5) link->pullOut();
    };
    runUntilStopped(rig, d);

    EXPECT_EQ(rig.time.sleeps(), (std::vector<nanoseconds>{1s, 700ms, 700ms, 500ms, 700ms}));
    ASSERT_EQ(starts.size(), 5u);
    EXPECT_EQ(starts[1] - starts[0], 1300ms);
    EXPECT_EQ(starts[2] - starts[0], 2300ms);
    EXPECT_EQ(starts[3] - starts[0], 4500ms);  // 1.5 s late: its second and the next are gone
    EXPECT_EQ(starts[4] - starts[0], 5300ms);
    // Five measurements and the one empty second of the wake-up 1.5 s late.
    const std::pair<int, int> expected{6, 5};
    EXPECT_TRUE(test::eventually([&] { return rig.slots("502") == expected; }))
        << rig.slots("502").first << " slots, " << rig.slots("502").second << " with data";
}

TEST(SessionPollLoop, StoresOneMeasurementPerCycleWithTheMetersValues) {
    SessionRig rig;
    auto link = pollingMeter("677", "502");
    auto d = rig.session(link, "677");
    rig.time.onSleep = [&](std::size_t n) {
        if (n == 1) link->pullOut();
    };
    runUntilStopped(rig, d);
    ASSERT_TRUE(test::eventually([&] { return rig.slots("502").second == 1; }));
    auto window = rig.store().get_buffer_window("502");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->header["serial"], "502");
    EXPECT_EQ(window->header["status"], "ok");
    EXPECT_EQ(window->header["measurement"], "start");  // measuring since the start
    EXPECT_FALSE(window->result_cols.empty());
    EXPECT_FALSE(window->spectrum_cols.empty());
}

TEST(SessionPollLoop, MissingSetupAnswerSkipsTheCycleWithoutBackOff) {
    SessionRig rig;
    auto link = pollingMeter("677", "503");
    auto d = rig.session(link, "677");
    link->answerWith("#1;", std::nullopt);
    rig.time.onSleep = [&](std::size_t n) {
        if (n == 3) link->pullOut();
    };
    LogCapture log;
    runUntilStopped(rig, d);
    EXPECT_EQ(rig.time.sleeps(), (std::vector<nanoseconds>{1s, 1s, 1s}));
    int skipped = 0;
    for (const auto& line : log.messages("DEBUG")) skipped += line == "Device 503: getGeneralValues returned None, skipping cycle";
    EXPECT_EQ(skipped, 3);
    EXPECT_EQ(rig.slots("503"), (std::pair<int, int>{0, 0}));
    EXPECT_FALSE(log.contains("ERROR", "Error device loop"));
}

TEST(SessionPollLoop, FailedCyclesBackOffUpToThirtySeconds) {
    SessionRig rig;
    auto link = pollingMeter("677", "504");
    auto d = rig.session(link, "677");
    const std::string noStatus = "#1,M3,Q1;";
    link->answerWith("#1;", noStatus);
    // Seven failed cycles, one normal one, one failed one, then the meter is gone.
    rig.time.onSleep = [&](std::size_t n) {
        if (n == 7) link->clearAnswers();
        if (n == 8) link->answerWith("#1;", noStatus);
        if (n == 9) link->pullOut();
    };
    LogCapture log;
    runUntilStopped(rig, d);
    EXPECT_EQ(rig.time.sleeps(), (std::vector<nanoseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 1s, 1s}));

    std::vector<std::string> retries;
    int errors = 0;
    for (const auto& e : log.entries()) {
        if (e.message.rfind("Error device loop type: 677 serial: 504", 0) != 0) continue;
        if (e.level == "ERROR") {
            ++errors;
            EXPECT_EQ(e.message.find("(retry in"), std::string::npos);
        } else if (e.level == "DEBUG") {
            auto at = e.message.find("(retry in ");
            ASSERT_NE(at, std::string::npos) << e.message;
            retries.push_back(e.message.substr(at + 10, e.message.find('s', at + 10) - at - 10));
        }
    }
    // The first failure, and the first after a normal cycle, at error level.
    EXPECT_EQ(errors, 2);
    EXPECT_EQ(retries, (std::vector<std::string>{"2.0", "4.0", "8.0", "16.0", "30.0", "30.0"}));
    // Only the normal cycle stored something; failed cycles put no empty seconds.
    EXPECT_TRUE(test::eventually([&] { return rig.slots("504") == std::pair<int, int>{1, 1}; }));
}

TEST(SessionPollLoop, LostMeterEndsTheSessionOnce) {
    SessionRig rig;
    auto link = pollingMeter("677", "505");
    auto d = rig.session(link, "677");
    int cycles = 0;
    link->onCommand = [&](const std::string& command) {
        if (command != "#1;" || ++cycles != 2) return;
        // Gone in the middle of the second cycle, once the store has taken the first one's
        // measurement (a real second lies between the two).
        test::eventually([&] {
            auto latest = rig.latest("505");
            return latest && !latest->values.empty();
        });
        link->pullOut();
    };
    LogCapture log;
    runUntilStopped(rig, d);

    EXPECT_FALSE(d->isConnected);
    EXPECT_EQ(rig.registry.size(), 0u);
    auto latest = rig.latest("505");
    ASSERT_NE(latest, nullptr);
    EXPECT_TRUE(test::eventually([&] { return rig.slots("505").second == 1; }));
    EXPECT_TRUE(rig.latest("505")->disconnected);
    const auto messages = log.messages();
    auto at = [&](const std::string& text) {
        return std::find(messages.begin(), messages.end(), text) - messages.begin();
    };
    const auto lost = at("device loop disconnected");
    const auto ended = at("type: 677 serial: 505  Device object is beeing destroyed");
    const auto stopped = at("Device 505 loop stopped");
    ASSERT_LT(stopped, static_cast<long>(messages.size()));
    EXPECT_LT(lost, ended);
    EXPECT_LT(ended, stopped);
}

TEST(SessionPollLoop, ADialInMeterSilentForThirtySecondsEndsItsSession) {
    SessionRig rig;
    SimulatedMeterSettings settings;
    settings.type = "677";
    settings.serial = "506";
    settings.measuring = true;
    auto link = std::make_shared<ModelLink>(settings, connectionEnum::TCP);
    auto d = rig.session(link, "677");
    std::optional<std::chrono::steady_clock::time_point> silentFrom;
    rig.time.onSleep = [&](std::size_t sleeps) {
        if (sleeps != 3) return;
        // The meter keeps its socket open and stops answering anything.
        silentFrom = rig.time.now();
        link->answerWith("", std::nullopt);
    };
    LogCapture log;
    runUntilStopped(rig, d);

    ASSERT_TRUE(silentFrom);
    const auto silentFor = rig.time.now() - *silentFrom;
    EXPECT_GE(silentFor, 29s);
    EXPECT_LE(silentFor, 40s);
    EXPECT_EQ(rig.registry.size(), 0u);
    ASSERT_TRUE(rig.latest("506"));
    EXPECT_TRUE(rig.latest("506")->disconnected) << "a silent meter must not keep answering its last values";
    EXPECT_TRUE(log.contains("WARNING", "TCP 506 677 answered nothing for 30 s, link closed"));
    EXPECT_TRUE(log.contains("ERROR", "device loop disconnected"));
}

TEST(SessionPollLoop, ASilentMeterOnASerialLinkKeepsItsSession) {
    SessionRig rig;
    SimulatedMeterSettings settings;
    settings.type = "677";
    settings.serial = "507";
    settings.measuring = true;
    auto link = std::make_shared<ModelLink>(settings, connectionEnum::UNDEFINED);
    auto d = rig.session(link, "677");
    std::atomic<bool> silentLongEnough{false};
    std::optional<std::chrono::steady_clock::time_point> silentFrom;
    rig.time.onSleep = [&](std::size_t) {
        if (!silentFrom) {
            silentFrom = rig.time.now();
            link->answerWith("", std::nullopt);
        } else if (rig.time.now() - *silentFrom > 60s) {
            silentLongEnough = true;
        }
    };
    rig.registry.add_device(d);
    d->startLoop();
    ASSERT_TRUE(test::eventually([&] { return silentLongEnough.load(); }));
    EXPECT_FALSE(d->destroyEvent());
    EXPECT_EQ(rig.registry.size(), 1u);
}

TEST(SessionPollLoop, VibrationModeDecidesTheQueryAndTheKind) {
    struct Case {
        std::string type;
        std::optional<bool> vibrationMode;  // the meter's mode; none: the mode question is not answered
        MeasurementType kind;
    };
    const std::vector<Case> cases{
        {"683", true, MeasurementType::VIBRATION},
        {"677", true, MeasurementType::VIBRATION},
        {"677", false, MeasurementType::SOUND},
        {"677", std::nullopt, MeasurementType::SOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + (c.vibrationMode ? (*c.vibrationMode ? " vibration" : " sound") : " unanswered"));
        SessionRig rig;
        SimulatedMeterSettings s;
        s.type = c.type;
        s.serial = "506";
        s.measuring = true;
        s.vibrationMode = c.vibrationMode.value_or(false);
        auto link = std::make_shared<ModelLink>(s);
        if (!c.vibrationMode) link->answerWith("#1,Z?;", std::nullopt);
        auto d = rig.session(link, c.type);
        std::vector<std::string> queries;
        link->onCommand = [&](const std::string& command) {
            if (command.rfind("#2,", 0) == 0 && command.rfind("#2,a,", 0) != 0) queries.push_back(command);
        };
        rig.time.onSleep = [&](std::size_t n) {
            if (n == 1) link->pullOut();
        };
        runUntilStopped(rig, d);
        ASSERT_TRUE(test::eventually([&] { return rig.slots("506").second == 1; }));
        auto window = rig.store().get_buffer_window("506");
        EXPECT_EQ(window->context_type, c.kind);
        ASSERT_EQ(queries.size(), 1u);
        // The sound query asks the main results first; the vibration query does not.
        EXPECT_EQ(queries[0].rfind("#2,M?,", 0) == 0, c.kind == MeasurementType::SOUND) << queries[0];
    }
}

TEST(SessionPollLoop, EndDuringABackOffLetsTheSleepFinishWithoutAnotherCycle) {
    SessionRig rig;
    auto link = pollingMeter("677", "508");
    auto d = rig.session(link, "677");
    link->answerWith("#1;", "#1,M3;");  // every cycle fails
    rig.time.hold(true);
    rig.registry.add_device(d);
    d->startLoop();
    ASSERT_TRUE(test::eventually([&] { return rig.time.sleeps().size() == 1; }));
    d->disconnected();
    EXPECT_FALSE(d->waitLoopStopped(100ms));  // still in its back-off
    rig.time.hold(false);
    ASSERT_TRUE(d->waitLoopStopped(5s));
    EXPECT_EQ(link->count("#1;"), 1u);
    EXPECT_EQ(rig.time.sleeps().size(), 1u);
}

TEST(SessionPollLoop, CycleEndingAfterTheSessionEndedQueuesNothing) {
    SessionRig rig;
    auto link = pollingMeter("677", "509");
    auto d = rig.session(link, "677");
    // The meter is unplugged (and handled on another thread) while a cycle is running.
    link->onCommand = [&](const std::string& command) {
        if (command == "#1;") std::thread([&] { d->disconnected(); }).join();
    };
    runUntilStopped(rig, d);
    ASSERT_NE(rig.latest("509"), nullptr);
    // A measurement wrongly queued by the ending cycle would replace the marker once taken.
    ASSERT_TRUE(rig.queueTaken()) << "the store did not take its queue";
    EXPECT_TRUE(rig.latest("509")->disconnected);
    EXPECT_EQ(rig.slots("509").second, 0);
}

}  // namespace
}  // namespace tavrix
