/*
 * Drives the periodic channel tasks of ChannelBroker on a manual clock and checks when their
 * rounds run and what they hand to the sender. The fixture runs a ChannelLoop on its own thread; a
 * test first ties the trusted clock to the loop's clock with startClocks(), then calls
 * configure(), then moves time with advanceClock(). Rounds run the interpreter's actions on the
 * loop, and RecordingSender keeps what arrives with its loop time. State of the loop is read
 * through onLoop(), while the sender's records have a mutex because the test thread reads them
 * too.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "UserInterface/channels/ChannelBroker.h"
#include "UserInterface/channels/sendToChannelInterface.h"
#include "WebSocketTestFixture.h"

namespace tavrix::test {
namespace {

using namespace std::chrono_literals;

// Records what each round hands on, with the loop's time of the hand-over.
class RecordingSender : public sendToChannelInterface {
public:
    // The message is recorded before `done` reports success or failure, so a failed send still
    // counts in count(). `done` runs with the mutex held: it must not call snapshot() on this
    // thread, as std::mutex is not recursive.
    void send(ChannelMessage message, std::string channel, std::stop_token, Done done) override {
        std::lock_guard lock(mutex);
        sent.push_back({message.data, channel, seconds()});
        done(fail ? std::make_exception_ptr(std::runtime_error("sender broke")) : nullptr);
    }
    bool isEmpty(const std::string&) override { return empty; }

    static double seconds() {
        return std::chrono::duration<double>(ChannelClock::now().time_since_epoch()).count();
    }
    struct Sent {
        std::string data, channel;
        double at;
    };
    // Returns a copy, so the test can look through it while the loop goes on appending.
    std::vector<Sent> snapshot() {
        std::lock_guard lock(mutex);
        return sent;
    }
    std::size_t count() { return snapshot().size(); }

    std::mutex mutex;
    std::vector<Sent> sent;
    // Both switches are set by the test thread and read during rounds on the loop thread, hence
    // atomic.
    std::atomic<bool> empty{false};
    std::atomic<bool> fail{false};
};

// A broker on a loop of its own; the trusted clock starts at `trustedStart` and moves with
// the loop's clock.
class ChannelSchedule : public ::testing::Test {
protected:
    void SetUp() override {
        // The manual clock has to be on before the loop thread starts, and the broker needs its
        // loop before a channel is configured.
        ChannelClock::setTestMode(true);
        config().edit([](Json& tree) { tree["app"]["echo"] = false; });
        broker.asyncloop = &loop;
        thread = std::thread([this] { loop.run(); });
    }
    void TearDown() override {
        // The loop is stopped and its thread joined first; only then can the tasks be dropped from
        // this thread without a round running beside it. The time source is process-wide and is
        // reset for the next test.
        loop.stopQuietly();
        thread.join();
        broker.channelThreads.clear();
        setTrustedTimeSource(nullptr);
    }

    // Starts the clocks: trusted time `trustedStart` now; returns the loop time of "now".
    double startClocks(double trustedStart) {
        double t0 = RecordingSender::seconds();
        // Trusted time moves by as much as the loop's clock. With a start of 1003.4, advancing the
        // loop by 6.6 s makes the trusted time 1010.0.
        setTrustedTimeSource([=] { return trustedStart + (RecordingSender::seconds() - t0); });
        return t0;
    }

    // Configures the channel and waits until each new task has read the clocks for its first
    // round (the tasks begin on the loop after the configuration).
    void configure(const Json& cfg, const std::string& channel = "main") {
        // The wait below compares a count of log lines with the entries of this configuration.
        // Lines of an earlier configure() in the same test would satisfy it too soon, so counting
        // starts from a new mark.
        log.mark();
        onLoop(loop, [&] {
            broker.parseChannelConfig(cfg, channel);
            return 0;
        });
        auto expected = static_cast<long>(cfg["Requests"].size());
        // An entry reports itself either by its "syncSleep" line or by its startSync error, so the
        // two counts together reach the number of entries. With no entries the condition holds at
        // once. A failed ASSERT leaves this helper, not the calling test.
        ASSERT_TRUE(eventually([&] {
            auto infos = log.messages("INFO");
            auto started = std::count_if(infos.begin(), infos.end(), [](const std::string& m) {
                return m.find("syncSleep") != std::string::npos;
            });
            auto errors = log.messages("ERROR");
            auto ended = std::count_if(errors.begin(), errors.end(), [](const std::string& m) {
                return m.starts_with("error getting startSync");
            });
            return started + ended >= expected;
        }));
    }
    void advanceClock(std::chrono::milliseconds d) { advanceClockSeen(loop, d); }
    std::size_t taskCount(const std::string& channel) {
        // Read on the loop, which owns the map. at() throws for a channel that was never
        // configured, while a cleared channel still has an entry of size 0.
        return onLoop(loop, [&] { return broker.channelThreads.at(channel).size(); });
    }

    InterpretInterface::ActionList actions() {
        InterpretInterface::ActionList list;
        list.push_back(std::make_shared<LambdaAction>("getVersion", EtokenRequireLevel::NeverRequire,
                                                      [this](Request& r, auto&) {
                                                          ++runs;
                                                          r.add_to_Response({{"Response", {{"n", runs.load()}}}});
                                                      }));
        list.push_back(std::make_shared<LambdaAction>("slowOnce", EtokenRequireLevel::requireOnAccessPoint,
                                                      [this](Request&, auto&) {
                                                          // Only the loop thread writes the times, so they
                                                          // need no lock; tests fetch them through onLoop().
                                                          runTimes.push_back(RecordingSender::seconds());
                                                          // The first round takes 2.5 s.
                                                          if (runTimes.size() == 1) ChannelClock::advance(2500ms);
                                                      }));
        return list;
    }

    // Declaration order matters from here: the interpreter is built with the tokens, and the
    // broker with the interpreter and the sender, so each has to come after what it refers to and
    // is destroyed before it.
    TokenManager tokens{[] { return 0.0; }};
    InterpretInterface interpreter{[this] { return actions(); }, tokens};
    RecordingSender sender;
    ChannelBroker broker{interpreter, &sender};
    ChannelLoop loop;
    std::thread thread;
    std::atomic<int> runs{0};
    std::vector<double> runTimes;  // touched on the loop only
    LogCapture log;
};

TEST(ChannelEntry, PeriodAndAlignmentAreReadAsIntegers) {
    struct Case {
        Json entry;
        std::optional<double> period;  // none: the value is refused
    };
    // "Interval" is in milliseconds and the period in seconds. A missing value gives 1 s, 50 is
    // raised to the floor of 0.1 s, 2500.9 is cut to 2500 and so gives 2.5 s, and digits in a
    // string count as a number. Other text, null or an entry that is no object is refused.
    for (const auto& c : std::vector<Case>{{Json::object(), 1.0},
                                           {{{"Interval", 50}}, 0.1},
                                           {{{"Interval", 2500.9}}, 2.5},
                                           {{{"Interval", "250"}}, 0.25},
                                           {{{"Interval", "abc"}}, std::nullopt},
                                           {{{"Interval", nullptr}}, std::nullopt},
                                           {Json::array(), std::nullopt}}) {
        SCOPED_TRACE(toJsonText(c.entry));
        if (c.period)
            EXPECT_DOUBLE_EQ(ChannelBroker::entryPeriod(c.entry), *c.period);
        else
            EXPECT_THROW(ChannelBroker::entryPeriod(c.entry), std::invalid_argument);
    }
    EXPECT_EQ(ChannelBroker::entryStartSync(Json::object()), 1);
    EXPECT_EQ(ChannelBroker::entryStartSync({{"startSync", 10.7}}), 10);
    EXPECT_THROW(ChannelBroker::entryStartSync({{"startSync", "x"}}), std::invalid_argument);
}

// The first round waits for the next whole multiple of "startSync" on the trusted clock, then
// rounds follow every period on the loop's clock.
TEST_F(ChannelSchedule, FirstRoundIsAlignedToTheTrustedClock) {
    struct Case {
        double trustedStart;
        int startSync;
        double firstAfter;
    };
    // From 1003.4 with a step of 10 the next multiple is 1010, so the first round is due after 6.6
    // s. 1010.0 is itself a multiple, so that round is due at once.
    for (const auto& c : std::vector<Case>{{1000.3, 1, 0.7}, {1003.4, 10, 6.6}, {1010.0, 10, 0.0}}) {
        SCOPED_TRACE(c.trustedStart);
        sender.sent.clear();
        double t0 = startClocks(c.trustedStart);
        configure({{"Requests", {{{"Request", "getVersion"}, {"startSync", c.startSync}}}}});
        auto due = std::chrono::duration_cast<ChannelClock::duration>(std::chrono::duration<double>(c.firstAfter));
        if (c.firstAfter > 0) {
            // Stopping 10 ms short of the due time shows that the round does not come early; the
            // next 10 ms bring it.
            advanceClock(std::chrono::duration_cast<std::chrono::milliseconds>(due) - 10ms);
            EXPECT_EQ(sender.count(), 0u);
            advanceClock(10ms);
        }
        ASSERT_TRUE(eventually([&] { return sender.count() == 1; }));
        // No "Interval" is given, so the period is 1 s: nothing more after 990 ms, the second
        // round after the full second.
        advanceClock(990ms);
        EXPECT_EQ(sender.count(), 1u);
        advanceClock(10ms);
        ASSERT_TRUE(eventually([&] { return sender.count() == 2; }));
        auto sent = sender.snapshot();
        EXPECT_NEAR(sent[0].at - t0, c.firstAfter, 1e-6);
        EXPECT_NEAR(sent[1].at - t0, c.firstAfter + 1.0, 1e-6);
        EXPECT_EQ(sent[0].channel, "main");
        // The task of this case has to end before the next pass empties the records and restarts
        // the trusted clock.
        broker.clear_channel_threads("main");
    }
}

TEST_F(ChannelSchedule, RoundsThatFellBehindFollowAtOnceAndTheScheduleHolds) {
    double t0 = startClocks(5000.0);
    configure({{"Requests", {{{"Request", "slowOnce"}, {"Interval", 1000}}}}});
    // The rounds are due at 0, 1, 2, 3 and 4 s. The first moves the clock to 2.5 s, so those due
    // at 1 and 2 s both run at 2.5 s without the test advancing anything. The following ones come
    // at 3.0 and 4.0 s: the delay does not shift the schedule.
    ASSERT_TRUE(eventually([&] { return onLoop(loop, [&] { return runTimes.size(); }) == 3; }));
    advanceClock(500ms);
    ASSERT_TRUE(eventually([&] { return onLoop(loop, [&] { return runTimes.size(); }) == 4; }));
    advanceClock(1000ms);
    ASSERT_TRUE(eventually([&] { return onLoop(loop, [&] { return runTimes.size(); }) == 5; }));
    auto times = onLoop(loop, [&] { return runTimes; });
    std::vector<double> expected = {0.0, 2.5, 2.5, 3.0, 4.0};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(times[i] - t0, expected[i], 1e-6) << i;
}

TEST_F(ChannelSchedule, ChannelWithoutReceiversRunsNothingUntilOneSubscribes) {
    double t0 = startClocks(100.0);
    sender.empty = true;
    configure({{"Requests", {{{"Request", "getVersion"}, {"Interval", 500}}}}});
    // The rounds due at 0, 0.5 and 1.0 s find no receiver and leave the action alone. They are not
    // made up for later: after the sender has one, just the round due at 1.5 s runs.
    advanceClock(1200ms);
    EXPECT_EQ(runs, 0);
    sender.empty = false;
    advanceClock(300ms);  // the round due at 1.5 s
    ASSERT_TRUE(eventually([&] { return sender.count() == 1; }));
    EXPECT_NEAR(sender.snapshot()[0].at - t0, 1.5, 1e-6);
    EXPECT_EQ(runs, 1);
}

TEST_F(ChannelSchedule, FailedSendIsLoggedAndTheNextRoundComesOnTime) {
    double t0 = startClocks(100.0);
    sender.fail = true;
    configure({{"Requests", {{{"Request", "getVersion"}}}}});
    ASSERT_TRUE(eventually([&] { return sender.count() == 1; }));
    // The error line is awaited before the clock moves, so the failure has been handled by the
    // time the second round falls due.
    EXPECT_TRUE(eventually([&] { return log.contains("ERROR", "Error periodic channel loop sender broke"); }));
    advanceClock(1000ms);
    ASSERT_TRUE(eventually([&] { return sender.count() == 2; }));
    EXPECT_NEAR(sender.snapshot()[1].at - t0, 1.0, 1e-6);
}

TEST_F(ChannelSchedule, UnusableStartSyncEndsTheTaskBeforeItsFirstRound) {
    startClocks(100.0);
    // The entries fail differently. A startSync of 0 cannot divide the time and "soon" is no
    // number, so both tasks end with a failure. An unusable Interval is logged too, but its task
    // runs its first round and stays alive.
    configure({{"Requests",
                {{{"Request", "getVersion"}, {"startSync", 0}},
                 {{"Request", "getVersion"}, {"startSync", "soon"}},
                 {{"Request", "getVersion"}, {"Interval", "abc"}}}}});
    ASSERT_TRUE(eventually([&] { return sender.count() == 1; }));  // only the third entry runs
    auto failures = onLoop(loop, [&] {
        std::vector<std::string> f;
        // failure() is asked only of a finished task; one that still waits is noted as "running".
        for (auto& t : broker.channelThreads.at("main")) f.push_back(t->finished() ? t->failure() : "running");
        return f;
    });
    EXPECT_EQ(failures[0], "float division by zero");
    EXPECT_NE(failures[1].find("invalid literal"), std::string::npos);
    EXPECT_EQ(failures[2], "running");
    EXPECT_TRUE(log.contains("ERROR", "error getting startSync"));
    EXPECT_TRUE(log.contains("ERROR", "error getting interval"));
}

// Periods far past the clock's range (as a request or websocketConfig.json may hold them) wait
// long; they neither run rounds back to back nor start at once.
TEST_F(ChannelSchedule, HugePeriodsWaitInsteadOfRunningAtOnce) {
    // The start is a whole second, so entries with the default startSync run their first round at
    // once. "rare" and "rarer" therefore show one send each, and "late", whose alignment is itself
    // huge, shows none.
    startClocks(1000.0);
    configure({{"Requests", {{{"Request", "getVersion"}, {"Interval", 10000000000000LL}}}}}, "rare");
    configure({{"Requests", {{{"Request", "getVersion"}, {"Interval", "99999999999999999999999"}}}}}, "rarer");
    configure({{"Requests", {{{"Request", "getVersion"}, {"startSync", 10000000000000LL}}}}}, "late");
    configure({{"Requests", {{{"Request", "getVersion"}}}}});
    auto sentTo = [&](const std::string& channel) {
        auto sent = sender.snapshot();
        return std::count_if(sent.begin(), sent.end(), [&](const auto& s) { return s.channel == channel; });
    };
    advanceClock(1000ms);
    advanceClock(1000ms);
    // "main" runs at 0, 1 and 2 s. It proves that the loop went through this time, so the low
    // counts of the other channels mean waiting and not a stalled loop.
    ASSERT_TRUE(eventually([&] { return sentTo("main") == 3; }));
    EXPECT_EQ(sentTo("rare"), 1);
    EXPECT_EQ(sentTo("rarer"), 1);
    EXPECT_EQ(sentTo("late"), 0);
}

TEST_F(ChannelSchedule, ReconfiguringAndClearingReplaceTheTasks) {
    // Starting half a second before a whole one keeps the first rounds 0.5 s away, so the tasks
    // below are replaced before any has run.
    startClocks(100.5);
    broker.clear_channel_threads("never");
    // Clearing an unknown channel must not create an entry for it.
    EXPECT_FALSE(onLoop(loop, [&] { return broker.channelThreads.contains("never"); }));

    configure({{"Requests", {{{"Request", "getVersion"}}, {{"Request", "getVersion"}}}}});
    EXPECT_EQ(taskCount("main"), 2u);
    // A copy of the handles keeps the old tasks reachable after the new configuration has taken
    // their place, so their cancelled state can still be read.
    auto old = onLoop(loop, [&] { return broker.channelThreads.at("main"); });
    configure({{"Requests", {{{"Request", "getVersion"}}}}});
    EXPECT_EQ(taskCount("main"), 1u);
    EXPECT_TRUE(old[0]->cancelled() && old[1]->cancelled());
    advanceClock(500ms);
    advanceClock(1000ms);
    EXPECT_EQ(sender.count(), 2u);  // one task, two rounds; the cancelled ones never ran

    broker.clear_channel_threads("main");
    EXPECT_EQ(taskCount("main"), 0u);
    configure({{"Requests", Json::array()}}, "empty");
    EXPECT_EQ(taskCount("empty"), 0u);
}

}  // namespace
}  // namespace tavrix::test
