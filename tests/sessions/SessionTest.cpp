// The meter session: identification, start, cloud switch, equality, end, setups and status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "links/Disconnected.h"
#include "protocol/KX677ConnectionHelper.h"
#include "sessions/Device.h"
#include "support/SessionTestPeers.h"
#include "support/LogCapture.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::ModelLink;
using test::SessionRig;
using test::SimulatedMeterSettings;

// Runs a meter session through its life over a simulated link: construction asks for the serial,
// startLoop begins measuring and polling, and disconnected ends it. A test builds a SessionRig, a
// ModelLink and a session on both, then checks the commands the link received, the sleeps the
// rig's clock recorded, the log and the store. answerWith replaces an answer until clearAnswers,
// and onCommand lets a test act at a chosen command. Tests here that start the loop hold the rig's
// clock first, so that the poll thread stays in its sleep while the test thread asserts.
std::shared_ptr<ModelLink> meter(const std::string& type = "677", const std::string& serial = "12345") {
    SimulatedMeterSettings s;
    s.type = type;
    s.serial = serial;
    return std::make_shared<ModelLink>(s);
}

TEST(Session, ConstructionIdentifiesTheMeterAndTellsTheStore) {
    SessionRig rig;
    LogCapture log;
    auto link = meter("677", "40123");
    auto d = rig.session(link, "677", "2");

    EXPECT_EQ(d->serial(), "40123");
    EXPECT_EQ(d->type(), "677");
    EXPECT_EQ(d->subtype(), "2");
    EXPECT_EQ(d->info().serial, "40123");
    EXPECT_EQ(d->info().name, "KX 677 Dual Channel");
    EXPECT_NE(std::dynamic_pointer_cast<KX677ConnectionHelper>(d->connection()), nullptr);
    // The session's link carries its serial and type and its own log switch, which the helper
    // shares.
    EXPECT_EQ(d->connectionInterface()->logSerial(), "40123");
    EXPECT_EQ(d->connectionInterface()->logType(), "677");
    EXPECT_EQ(d->connectionInterface()->condition(), d->connection()->logCondition());
    EXPECT_NE(d->connectionInterface()->condition(), LoggingConnection::sharedCondition());

    // The store knows the meter from construction on, before any measurement: the entry carries
    // the identified serial and is not marked disconnected.
    auto marker = rig.latest("40123");
    ASSERT_NE(marker, nullptr);
    EXPECT_FALSE(marker->disconnected);
    EXPECT_EQ(marker->context.deviceInfo.serial, "40123");
    EXPECT_TRUE(log.contains("INFO", "Device 40123 initialized"));
    // Identified but idle: nothing measures, nothing polls, no cloud link.
    EXPECT_FALSE(link->measuring());
    EXPECT_FALSE(d->loopStarted());
    EXPECT_EQ(d->kelvoraConnection(), nullptr);
    // A session does not enter itself in the registry; tests that need it there call add_device.
    EXPECT_EQ(rig.registry.size(), 0u);
}

TEST(Session, SerialIsAskedAgainAfterASecondUntilTheMeterGivesIt) {
    SessionRig rig;
    auto link = meter("677", "777");
    link->answerWith("#1,N?;", std::nullopt);  // no answer: the question fails
    int asked = 0;
    link->onCommand = [&](const std::string& command) {
        // Question 1 is the plain helper's. Questions 2 and 3 are the session's and fail, which
        // makes the two sleeps expected below. At question 4 the override is dropped before the
        // answer is given, so the meter tells its serial.
        if (command == "#1,N?;" && ++asked == 4) link->clearAnswers();
    };
    auto d = rig.session(link, "677");
    EXPECT_EQ(d->serial(), "777");
    // The plain helper asks once when it is built; each of the session's questions that got
    // no serial is followed by a wait of one second, never a tight loop.
    EXPECT_EQ(rig.time.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 1s}));
}

TEST(Session, HelpersWaitWithTheSessionsHelperTiming) {
    // A meter that refuses its serial makes the helper wait a second before it asks again: a
    // session given its helpers' timing waits by it and never by the wall clock.
    SessionRig rig;
    auto link = meter("677", "778");
    // The meter sends the question back as its answer, which counts as a refusal and not as
    // silence: here the helper itself repeats the question, where after no answer it leaves that
    // to the session.
    link->answerWith("#1,N?;", "#1,N?;");
    int asked = 0;
    link->onCommand = [&](const std::string& command) {
        if (command == "#1,N?;" && ++asked == 3) link->clearAnswers();
    };
    std::vector<std::chrono::milliseconds> helperSleeps;
    auto clock = std::chrono::steady_clock::time_point{};
    auto environment = rig.environment();
    // The first function replaces the helper's sleep and records it, the second replaces its
    // clock. The clock moves on by a second at each reading, so a deadline measured with it passes
    // without real waiting.
    environment.helperTiming = {[&](std::chrono::milliseconds d) { helperSleeps.push_back(d); },
                                [&] { return clock += 1s; }};
    const auto started = std::chrono::steady_clock::now();
    // Built directly instead of through rig.session, because the environment was changed; keep
    // then hands the session to the rig.
    auto d = std::make_shared<Device>(link, "677", "1", false, environment);
    rig.keep(d);
    EXPECT_EQ(d->serial(), "778");
    EXPECT_EQ(helperSleeps, (std::vector<std::chrono::milliseconds>{1s, 1s}));
    // Two real waits of a second would take at least 2 s, so ending within 1 s shows that the
    // replaced sleep was used.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    // The per-model helper waits by it too.
    helperSleeps.clear();
    // clearAnswers removed the refusal during construction, so it has to be set again and the
    // count restarted. onCommand is still in place and ends the refusal at the third question,
    // which gives two waits as before.
    link->answerWith("#1,N?;", "#1,N?;");
    asked = 0;
    EXPECT_EQ(d->connection()->get_serial(), "778");
    EXPECT_EQ(helperSleeps, (std::vector<std::chrono::milliseconds>{1s, 1s}));
}

TEST(Session, MeterLostDuringIdentificationEndsConstruction) {
    struct Case {
        bool silent;  // the meter gives no serial until it is pulled
        int pullAt;   // the serial question at which it is pulled out
        const char* what;
    };
    // With a meter that answers, question 1 is the plain helper's, 2 the session's and 3 the
    // per-model helper's. With a silent one the session is still repeating its own question at 3,
    // so the same number hits a different step.
    const std::vector<Case> cases{
        {false, 1, "the plain helper's question"},
        {true, 3, "a repeated question of the session"},
        {false, 3, "the per-model helper's question"},
    };
    for (const auto& c : cases) {
        SessionRig rig;
        auto link = meter("677", "555");
        if (c.silent) link->answerWith("#1,N?;", std::nullopt);
        int asked = 0;
        link->onCommand = [&](const std::string& command) {
            if (command == "#1,N?;" && ++asked == c.pullAt) link->pullOut();
        };
        EXPECT_THROW(rig.session(link, "677"), Disconnected) << c.what;
        // The count stops at the question where the link was pulled: a lost meter ends the asking
        // at once, unlike a missing answer, which is retried.
        EXPECT_EQ(asked, c.pullAt) << c.what;
    }
}

TEST(Session, StartsOnceMeasuringPollingAndLinkingToTheCloud) {
    SessionRig rig;
    // Held before startLoop, so that the poll thread stops in its first sleep and the counts below
    // stay still.
    rig.time.hold(true);
    rig.cloudOn = true;
    LogCapture log;
    auto link = meter("677", "1001");
    auto d = rig.session(link, "677");
    d->startLoop();
    // Taken between the two calls, since the first may send the command more than once; the check
    // is that the second call adds nothing.
    const std::size_t switchedOn = link->count("#1,S1;");
    d->startLoop();

    EXPECT_TRUE(d->loopStarted());
    EXPECT_GT(switchedOn, 0u);
    EXPECT_EQ(link->count("#1,S1;"), switchedOn);
    EXPECT_TRUE(link->measuring());
    ASSERT_EQ(rig.clouds().size(), 1u);
    EXPECT_EQ(rig.clouds()[0]->serial, "1001");
    EXPECT_EQ(rig.clouds()[0]->type, "677");
    // One poll thread: it waits in its first sleep, and no second cycle runs meanwhile.
    ASSERT_TRUE(test::eventually([&] { return rig.time.sleeps().size() == 1; }));
    // Gives a second poll thread, if one had been started, real time to show itself by another
    // sleep or another "#1;".
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rig.time.sleeps().size(), 1u);
    EXPECT_EQ(link->count("#1;"), 1u);
    int starting = 0;
    for (const auto& m : log.messages("INFO")) starting += m == "Starting loop for device 1001";
    // The line is logged at both calls, also at the one that starts nothing, so it does not count
    // running loops.
    EXPECT_EQ(starting, 2);
}

TEST(Session, CloudLinkFollowsTheSettingTheFlagAndTheModel) {
    struct Case {
        std::string type;
        bool setting;
        bool flag;
        bool linked;
        bool refusalLine;
    };
    // A link needs the setting and the flag together and a model that is not refused. The refusal
    // line belongs to the model alone: 677 with the setting or the flag off stays unlinked without
    // it, while 621, 683, 637 and 684 log it although both are on.
    const std::vector<Case> cases{
        {"677", true, true, true, false},   {"677", false, true, false, false}, {"677", true, false, false, false},
        {"621", true, true, false, true},   {"683", true, true, false, true},   {"637", true, true, false, true},
        {"684", true, true, false, true},   {"679", true, true, true, false},
    };
    for (const auto& c : cases) {
        SessionRig rig;
        rig.time.hold(true);
        rig.cloudOn = c.setting;
        LogCapture log;
        auto link = meter(c.type, "2002");
        auto d = rig.session(link, c.type, "1", c.flag);
        d->startLoop();
        EXPECT_EQ(d->kelvoraConnection() != nullptr, c.linked) << c.type;
        EXPECT_EQ(log.contains("ERROR", "types ['621', '683', '637', '684'] can not connect to kelvora with tavrix"),
                  c.refusalLine)
            << c.type;
        // Refused or not, the meter measures and is polled.
        EXPECT_TRUE(link->measuring()) << c.type;
    }
}

TEST(Session, CloudSwitchOpensOneLinkAndClosesIt) {
    SessionRig rig;
    rig.time.hold(true);
    auto d = rig.session(meter(), "677");
    d->startLoop();  // setting off: no link
    EXPECT_EQ(d->kelvoraConnection(), nullptr);
    d->disconnectKelvora();  // nothing to close

    // rig.cloudOn is not changed in this test, so the link comes from the call itself and not from
    // the setting. The second call finds the open link and adds none.
    d->connectKelvora();  // a later cloud-on event
    d->connectKelvora();
    ASSERT_EQ(rig.clouds().size(), 1u);
    auto link = rig.clouds()[0];
    EXPECT_EQ(d->kelvoraConnection(), link);

    d->disconnectKelvora();
    EXPECT_EQ(link->closes, 1);
    EXPECT_EQ(d->kelvoraConnection(), nullptr);
    d->connectKelvora();  // linked again: a new link
    // rig.clouds() counts links ever opened, the closed one included, so 2 means one new link.
    EXPECT_EQ(rig.clouds().size(), 2u);
}

TEST(Session, EqualityWithSessionsTextsAndNumbers) {
    SessionRig rig;
    auto a = rig.session(meter("677", "12345"), "677");
    auto b = rig.session(meter("679", "12345"), "679");
    auto leadingZero = rig.session(meter("677", "012345"), "677");
    auto letters = rig.session(meter("677", "A1"), "677");
    auto blanks = rig.session(meter("677", " +42 "), "677");

    // Two sessions are compared by the text of their serials and not by type: 677 and 679 with
    // 12345 are equal, while 12345 and 012345 are not.
    EXPECT_TRUE(*a == *b);
    EXPECT_FALSE(*a == *leadingZero);
    struct Case {
        const Device* session;
        Json item;
        bool equal;
    };
    // A text has to fit the serial exactly, so " 12345" fails. A whole number is compared with the
    // serial read as a number: 012345 equals 12345, and " +42 " equals 42 despite its sign and
    // blanks. 12345.0, null and a list are unequal and do not throw.
    const std::vector<Case> cases{
        {a.get(), "12345", true},       {a.get(), 12345, true},          {a.get(), "012345", false},
        {a.get(), " 12345", false},     {a.get(), 12345.0, false},       {a.get(), nullptr, false},
        {a.get(), Json::array({12345}), false}, {a.get(), 54321, false}, {leadingZero.get(), 12345, true},
        {leadingZero.get(), "12345", false},    {letters.get(), "A1", true}, {blanks.get(), 42, true},
        {a.get(), Json(12345u), true},  {a.get(), -12345, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.session->matches(c.item), c.equal) << c.session->serial() << " " << c.item.dump();
    // A serial that cannot be read as a number makes the comparison with a number throw instead of
    // giving false; comparing A1 with a text works, as in the table.
    EXPECT_THROW(letters->matches(5), std::invalid_argument);
    EXPECT_EQ(a->text(), "type: 677 serial: 12345");
}

TEST(Session, EndsOnceMarkingTheMeterDisconnected) {
    SessionRig rig;
    rig.time.hold(true);
    rig.cloudOn = true;
    auto link = meter("677", "3003");
    auto d = rig.session(link, "677");
    rig.registry.add_device(d);
    d->startLoop();
    // Stops the test here if no link was opened, because element 0 is read further down.
    ASSERT_EQ(rig.clouds().size(), 1u);

    LogCapture log;
    d->disconnected();
    // The second call must change nothing: one close of the cloud link and one warning are
    // expected below.
    d->disconnected();
    EXPECT_FALSE(d->isConnected);
    EXPECT_TRUE(d->destroyEvent());
    EXPECT_EQ(rig.registry.size(), 0u);
    EXPECT_EQ(rig.clouds()[0]->closes, 1);
    auto latest = rig.latest("3003");
    ASSERT_NE(latest, nullptr);
    EXPECT_TRUE(latest->disconnected);
    int warnings = 0;
    for (const auto& m : log.messages("WARNING")) warnings += m == "type: 677 serial: 3003  Device object is beeing destroyed";
    EXPECT_EQ(warnings, 1);

    // The poll thread ends after the pass it is in.
    rig.time.hold(false);
    EXPECT_TRUE(d->waitLoopStopped(5s));
    EXPECT_TRUE(log.contains("INFO", "Device 3003 loop stopped"));
}

TEST(Session, EndingFromTwoThreadsAtOnceRunsOnce) {
    SessionRig rig;
    auto d = rig.session(meter("677", "3004"), "677");
    rig.registry.add_device(d);
    LogCapture log;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { d->disconnected(); });
    for (auto& t : threads) t.join();
    int warnings = 0;
    // The warning is logged once for each end that really runs, so its count shows how many of the
    // eight calls got through.
    for (const auto& m : log.messages("WARNING")) warnings += m.find("serial: 3004  Device object") != std::string::npos;
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(rig.registry.size(), 0u);
}

std::string setupWithCode(unsigned code, std::size_t size = 2050) {
    std::string bytes(size, '\0');
    // The type code lies at offset 64 with its low byte first: 677 is 0x02A5, so byte 64 is 0xA5
    // and byte 65 is 0x02.
    bytes[64] = static_cast<char>(code & 0xFF);
    bytes[65] = static_cast<char>(code >> 8);
    return bytes;
}

TEST(Session, SetupCompatibilityByTypeCode) {
    SessionRig rig;
    auto kx677 = rig.session(meter("677", "1"), "677");
    auto kx679 = rig.session(meter("679", "2"), "679");
    struct Case {
        const Device* session;
        unsigned code;
        bool compatible;
    };
    // The code has to equal the meter's type, with one exception: a 679 also takes 6797, which a
    // 677 refuses.
    const std::vector<Case> cases{
        {kx677.get(), 677, true}, {kx677.get(), 679, false}, {kx679.get(), 679, true},
        {kx679.get(), 677, false}, {kx679.get(), 6797, true}, {kx677.get(), 6797, false},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so that a warning from an earlier case cannot satisfy or
        // spoil this one.
        LogCapture log;
        EXPECT_EQ(c.session->checkSetupCompatibility(setupWithCode(c.code)), c.compatible)
            << c.session->type() << " " << c.code;
        // The warning names the code found in the file, not the type of the meter.
        EXPECT_EQ(log.contains("WARNING", "The setup file is not compatible with the device " + std::to_string(c.code)),
                  !c.compatible);
    }
    LogCapture log;
    EXPECT_THROW(kx677->checkSetupCompatibility(setupWithCode(677, 65)), std::out_of_range);
    EXPECT_TRUE(log.messages("WARNING").empty());
}

TEST(Session, IncompatibleSetupSendsNothing) {
    SessionRig rig;
    auto link = meter("677", "10");
    auto d = rig.session(link, "677");
    // Drops the commands recorded while the session was built, so that an empty list below speaks
    // for writeSetup alone.
    link->forget();
    EXPECT_EQ(d->writeSetup(setupWithCode(679), true), false);
    EXPECT_TRUE(link->commands().empty());
    // Ten bytes do not reach the type code, so reading it throws before the measurement is stopped
    // or the wait begins.
    EXPECT_THROW(d->writeSetup(std::string(10, '\0'), true), std::out_of_range);
    EXPECT_TRUE(link->commands().empty());
    EXPECT_TRUE(rig.time.sleeps().empty());
}

TEST(Session, SetupIsWrittenAfterStoppingTheMeasurementAndTwoSeconds) {
    SessionRig rig;
    SimulatedMeterSettings s;
    s.type = "673";
    s.serial = "11";
    s.measuring = true;
    auto link = std::make_shared<ModelLink>(s);
    auto d = rig.session(link, "673");
    link->forget();
    std::chrono::nanoseconds slept{};
    link->onCommand = [&](const std::string&) {
        // Keeps the sleep seen at the first command that follows one. Zero means not yet taken, so
        // later sleeps cannot overwrite it.
        if (slept == std::chrono::nanoseconds{} && !rig.time.sleeps().empty()) slept = rig.time.sleeps().back();
    };
    d->writeSetup(setupWithCode(673), true);
    auto commands = link->commands();
    // The stop and at least one upload command: without a command after the wait, slept would
    // still be zero.
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0], "#1,S0;");
    EXPECT_FALSE(link->measuring());
    // The wait lies between the stop and the upload.
    EXPECT_EQ(slept, 2s);
    EXPECT_FALSE(link->measuring());  // measuring is not switched on again
}

TEST(Session, StatusReportsTheMetersFacts) {
    SessionRig rig;
    SimulatedMeterSettings s;
    s.serial = "9001";
    s.firmware = "2.01";
    s.deviceName = "NORTH";
    s.memorySize = 8000;
    s.battery = 77;
    s.measuring = true;
    s.spectrumType = "3";
    s.integrationPeriod = "10m";
    auto link = std::make_shared<ModelLink>(s, connectionEnum::TCP);
    // Set against the size of 8000, 1000 free is 12.5 percent, which the status gives as 12.
    link->answerWith("#7,NF;", "#7,NF,1000;");
    auto d = rig.session(link, "677");
    Json status = d->get_device_status();
    const Json expected = Json::parse(R"({"serial": "9001", "type": "KX 677", "deviceName": "NORTH",
        "firmware": "2.01", "battery": 77, "memorySize": 3.9, "memoryFree": 12,
        "measurementStatus": "start", "measurementType": "1/3 Octave", "intPeriod": 600,
        "kelvora": false, "connection type": ["TCP"], "status": "ok"})");
    // Comparing the texts also pins how a number is written, such as 600 and not 600.0.
    EXPECT_EQ(status.dump(), Json(expected).dump());

    // Facts given once are not asked again; the cloud link shows its state.
    link->forget();
    rig.cloudOn = true;
    d->connectKelvora();
    rig.clouds()[0]->connected = true;
    status = d->get_device_status();
    EXPECT_EQ(link->count("#7,NS;"), 0u);
    EXPECT_EQ(link->count("#1,W?;"), 0u);
    EXPECT_EQ(link->count("#7,UN;"), 0u);
    EXPECT_EQ(link->count("#7,NF;"), 1u);
    EXPECT_EQ(status["kelvora"], true);
}

TEST(Session, StatusValuesTable) {
    struct Case {
        long long memorySize;
        std::string period;
        std::string spectrumType;
        Json reportedSize;
        Json period_s;
        std::string typeName;
    };
    // The size is divided by 2048 and given to one decimal: 8000 / 2048 is 3.906, so 3.9, and
    // 7811072 gives 3814.0. The period becomes seconds, 15m being 15 * 60 = 900, and a plain 0
    // needs no unit. A spectrum type without a name, such as 7, gives "unknown type" and no
    // failure.
    const std::vector<Case> cases{
        {7811072, "5s", "2", 3814.0, 5, "1/1 Octave"}, {8000, "1h", "7", 3.9, 3600, "unknown type"},
        {8000, "0", "102", 3.9, 0, "1/1 Octave & Dosimeter"}, {1024, "15m", "6", 0.5, 900, "FFT"},
    };
    for (const auto& c : cases) {
        SessionRig rig;
        SimulatedMeterSettings s;
        s.memorySize = c.memorySize;
        s.integrationPeriod = c.period;
        s.spectrumType = c.spectrumType;
        auto d = rig.session(std::make_shared<ModelLink>(s), "677");
        Json status = d->get_device_status();
        EXPECT_EQ(status["memorySize"], c.reportedSize) << c.memorySize;
        EXPECT_EQ(status["intPeriod"], c.period_s) << c.period;
        EXPECT_EQ(status["measurementType"], c.typeName) << c.spectrumType;
        EXPECT_EQ(status["measurementStatus"], "stopped");
        EXPECT_EQ(status["connection type"], Json::array({"Undefined"}));
    }
}

TEST(Session, UnreadMemorySizeIsAskedAgainAtTheNextStatus) {
    SessionRig rig;
    auto link = meter("677", "31");
    link->answerWith("#7,NS;", std::nullopt);
    auto d = rig.session(link, "677");
    Json status = d->get_device_status();
    EXPECT_TRUE(status["memorySize"].is_null());
    // Free memory is a share of the size, so without a size it is null too.
    EXPECT_TRUE(status["memoryFree"].is_null());
    EXPECT_EQ(link->count("#7,NF;"), 0u);  // free memory is not asked without the size
    link->clearAnswers();
    status = d->get_device_status();
    // Counted over both statuses, one question in each: a failed read is not kept as the meter's
    // answer.
    EXPECT_EQ(link->count("#7,NS;"), 2u);
    EXPECT_FALSE(status["memorySize"].is_null());
}

TEST(Session, StatusHasNullForUnreadableAnswersAndFailsOnALostMeter) {
    struct Case {
        std::string prefix;
        std::string answer;
        const char* key;
    };
    // The periods fail in different ways: 5x has an unknown unit, m has no number, and the empty
    // one has neither. In the last two the number itself is readable, but 307445734561825861 * 60
    // is 2^64 + 44, so the overflow has to be noticed or a believable 44 would be reported.
    const std::vector<Case> cases{
        {"#1,D?;", "#1,D5x;", "intPeriod"}, {"#1,D?;", "#1,Dm;", "intPeriod"}, {"#1,D?;", "#1,D;", "intPeriod"},
        {"#1,M?;", "#1,Mthree;", "measurementType"},
        // Periods whose seconds would wrap round to 44 s and 3584 s.
        {"#1,D?;", "#1,D307445734561825861m;", "intPeriod"}, {"#1,D?;", "#1,D5124095576030432h;", "intPeriod"},
    };
    for (const auto& c : cases) {
        SessionRig rig;
        auto link = meter("677", "41");
        link->answerWith(c.prefix, c.answer);
        auto d = rig.session(link, "677");
        const Json status = d->get_device_status();
        EXPECT_EQ(status[c.key], nullptr) << c.answer;
        // One unreadable value costs its own field and leaves the status as a whole "ok".
        EXPECT_EQ(status["status"], "ok") << c.answer;
    }
    SessionRig rig;
    auto link = meter("677", "42");
    auto d = rig.session(link, "677");
    // Pulled after construction, so the exception comes from the status. A lost meter is thrown to
    // the caller and not reported as a row of nulls.
    link->pullOut();
    EXPECT_THROW(d->get_device_status(), Disconnected);
}

}  // namespace
}  // namespace tavrix
