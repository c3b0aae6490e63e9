// Identity, status and live queries: the command sent, the meter's answer, the value taken.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "protocol/KX677ConnectionHelper.h"
#include "protocol/KX683ConnectionHelper.h"
#include "support/ProtocolTestLink.h"
#include "support/LogCapture.h"

namespace tavrix::test {
namespace {

using namespace std::chrono_literals;
using R = ProtocolTestLink;

// The shown() overloads turn results of different types into text, so that one table can hold all
// queries. Text is quoted, which keeps an empty string ('') apart from a missing value (None).
std::string shown(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "None"; }
std::string shown(const std::optional<long long>& v) { return v ? std::to_string(*v) : "None"; }
// An empty list prints as [] and a missing one as None; the difference matters for the recorded
// files below.
std::string shown(const std::optional<std::vector<std::string>>& v) {
    if (!v) return "None";
    std::string out = "[";
    // The separator goes before each element but the first, so two fields print as ['0', '7'].
    for (std::size_t i = 0; i < v->size(); ++i) out += (i ? ", '" : "'") + (*v)[i] + "'";
    return out + "]";
}
std::string shown(const std::optional<CurrentFileData>& v) {
    return v ? "(" + v->name + ", " + v->size + ", " + v->address + ", " + v->folderOffset + ")" : "None";
}
std::string shown(const std::optional<std::chrono::local_seconds>& v) {
    if (!v) return "None";
    using namespace std::chrono;
    // Splits the time into whole days for the date and the remainder, less than 24 hours, for the
    // time of day.
    const auto days = floor<std::chrono::days>(*v);
    const year_month_day d{days};
    const hh_mm_ss t{*v - days};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02ld", int(d.year()), unsigned(d.month()),
                  unsigned(d.day()), long(t.hours().count()), long(t.minutes().count()), long(t.seconds().count()));
    return buf;
}

class ProtocolQueryTest : public ProtocolTest {};

// Checks for each simple query the exact command, the value taken from the answer, and that a
// single exchange is enough.
TEST_F(ProtocolQueryTest, OneExchangeQueries) {
    auto h = makeHelper();
    struct Case {
        const char* command;
        std::string answer;
        // Wraps the call and its shown() together, which hides the differing return types from the
        // table.
        std::function<std::string()> call;
        std::string expected;
    };
    // Some rows set rules that are easy to break. A "?" is kept as text for the firmware but
    // becomes 0 for the status and no value for a number. "5x" is rejected whole, not read as 5.
    // For the disk the last field is dropped, so a shorter answer leaves "7;". The time comes as
    // hour, minute, second, day, month, year: 30 February and hour 24 give no value, while an
    // extra field is ignored. In "ab\x01" "c" the literal is split so that c is not read as a
    // further hex digit.
    const std::vector<Case> cases = {
        {"#1,W?;", "#1,W1.07.3;", [&] { return shown(h->getFirmware()); }, "'1.07.3'"},
        {"#1,W?;", "#1,W?;", [&] { return shown(h->getFirmware()); }, "'?'"},
        {"#1,D?;", "#1,D1s;", [&] { return shown(h->getIntegrationPeriod()); }, "'1s'"},
        {"#1,M?;", "#1,M3;", [&] { return shown(h->getSpectrumType()); }, "'3'"},
        {"#1,S?;", "#1,S?;", [&] { return shown(h->get_status()); }, "'0'"},
        {"#1,S?;", "#1,S1;", [&] { return shown(h->get_status()); }, "'1'"},
        {"#7,NS;", "#7,NS,1048576;", [&] { return shown(h->getMemorySize()); }, "1048576"},
        {"#7,NS;", "#7,NS,?;", [&] { return shown(h->getMemorySize()); }, "None"},
        {"#7,NF;", "#7,NF,5x;", [&] { return shown(h->getFreeMemory()); }, "None"},
        {"#7,NF;", "#7,NF,2048;", [&] { return shown(h->getFreeMemory()); }, "2048"},
        {"#7,BS;", "#7,BS,87,1;", [&] { return shown(h->getBattery()); }, "87"},
        {"#7,UN;", "#7,UN,Lab meter;", [&] { return shown(h->getDeviceName()); }, "'Lab meter'"},
        {"#7,UN;", "#7,UN,;", [&] { return shown(h->getDeviceName()); }, "''"},
        {"#7,UN;", "#7,UN,ab#c;", [&] { return shown(h->getDeviceName()); }, "None"},
        {"#7,UN;", std::string("#7,UN,ab\x01" "c;"), [&] { return shown(h->getDeviceName()); }, "None"},
        {"#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,G?;", "#2,M1,R2;", [&] { return shown(h->getValues()); }, "'#2,M1,R2;'"},
        {"#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;", "#2,a,M1;", [&] { return shown(h->getAveragedValues()); }, "'#2,a,M1;'"},
        {"#1;", "#1,A1,B2;", [&] { return shown(h->getGeneralValues()); }, "'#1,A1,B2;'"},
        {"#D,d,?;", "#D,d,0,7,1;", [&] { return shown(h->getWorkingDisk()); }, "['0', '7']"},
        {"#D,d,?;", "#D,d,0,7;", [&] { return shown(h->getWorkingDisk()); }, "['0', '7;']"},
        {"#D,d,?;", "#D,!;", [&] { return shown(h->getWorkingDisk()); }, "[]"},
        {"#D,d,?;", "#D,d,?;", [&] { return shown(h->getWorkingDisk()); }, "['?;']"},
        {"#D,s,?;", "#D,s,1,3,0;", [&] { return shown(h->getSetupDisk()); }, "['1', '3']"},
        {"#7,RT;", "#7,RT,13,05,09,28,02,2024;", [&] { return shown(h->getDeviceTime()); }, "2024-02-28 13:05:09"},
        {"#7,RT;", "#7,RT,13,05,09,28,02,2024,1;", [&] { return shown(h->getDeviceTime()); }, "2024-02-28 13:05:09"},
        {"#7,RT;", "#7,RT,13,05,09,30,02,2024;", [&] { return shown(h->getDeviceTime()); }, "None"},
        {"#7,RT;", "#7,RT,24,00,00,01,01,2024;", [&] { return shown(h->getDeviceTime()); }, "None"},
        {"#7,RT;", "#7,RT,13,05;", [&] { return shown(h->getDeviceTime()); }, "None"},
        {"#7,LB;", "#7,LB,REC0001;", [&] { return shown(h->read_current_KXLName()); }, "'REC0001.KXL'"},
        {"#7,LB;", "#7,LB;", [&] { return shown(h->read_current_KXLName()); }, "None"},
        {"#7,LB;", "#7,LB,?;", [&] { return shown(h->read_current_KXLName()); }, "'?.KXL'"},
        {"#7,LW;", "#7,LW,A0012;", [&] { return shown(h->read_current_WavName()); }, "'A0012.WAV'"},
        {"#7,LW;", "#7,LW;", [&] { return shown(h->read_current_WavName()); }, "None"},
        {"#D,W;", "#D,W,A0012.WAV,65536,1234,0,2080;", [&] { return shown(h->read_current_file_data(true)); },
         "(A0012.WAV, 65536, 1234, 2080)"},
        {"#D,L;", "#D,L,R1.KXL,10,20,0,64;", [&] { return shown(h->read_current_file_data()); }, "(R1.KXL, 10, 20, 64)"},
        {"#D,W;", "#D,W,?;", [&] { return shown(h->read_current_file_data(true)); }, "None"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " answered " + c.answer);
        link->forget();
        link->answer(c.answer);
        EXPECT_EQ(c.call(), c.expected);
        // One command also means that an answer without a value is not asked for again.
        EXPECT_EQ(link->commands(), std::vector<std::string>{c.command});
        EXPECT_EQ(link->reads().at(0).timeout, 5000);
    }
}

// The files being recorded, from the measurement state and the names the meter gives; what
// the answers do not tell gives no value (a deletion then keeps every file).
TEST_F(ProtocolQueryTest, TheRecordedFilesComeFromTheMeasurementState) {
    // The state is asked first, and file names are asked for just when it is 1. In any other case
    // one question must be enough.
    auto h = makeHelper();
    struct Case {
        std::vector<std::string> answers;
        std::string expected;
        std::vector<std::string> commands;
    };
    const std::vector<std::string> all{"#1,S?;", "#7,LB;", "#7,LW;"};
    // A missing or refused name leaves that file out of the list. A foreign answer such as
    // "#7,XX;" voids the whole result, even though L0002 was already known: a partial list would
    // look complete and leave a file being recorded unprotected.
    const std::vector<Case> cases = {
        {{"#1,S0;"}, "[]", {"#1,S?;"}},
        {{"#1,S?;"}, "[]", {"#1,S?;"}},
        {{"#1,S1;", "#7,LB,L0002;", "#7,LW;"}, "['/L0002.KXL']", all},
        {{"#1,S1;", "#7,LB,L0002;", "#7,LW,L0002;"}, "['/L0002.KXL', '/L0002.WAV']", all},
        // A meter that records no sound refuses the question.
        {{"#1,S1;", "#7,LB;", "#7,LW,?;"}, "[]", all},
        {{"#1,S1;", "#7,LB,L0002;", "#7,XX;"}, "None", all},
        {{"#1,W1.07;"}, "None", {"#1,S?;"}},
    };
    for (const auto& c : cases) {
        // Cases are named by their last answer, as that is where most of them differ.
        SCOPED_TRACE(c.answers.back());
        link->forget();
        for (const std::string& a : c.answers) link->answer(a);
        EXPECT_EQ(shown(h->recordingPaths()), c.expected);
        EXPECT_EQ(link->commands(), c.commands);
    }
}

// A garbled name is reported by the method itself and not through the guard, whose lines would be
// an ERROR with the method name in quotes.
TEST_F(ProtocolQueryTest, AGarbledDeviceNameIsAWarningNotAFailure) {
    auto h = makeHelper();
    LogCapture log;
    link->answer(std::string("#7,UN,ab\x01" "c;"));
    EXPECT_EQ(h->getDeviceName(), std::nullopt);
    // The doubled backslash matches an escape written out in the log: the control byte appears
    // there as the four characters \x01.
    EXPECT_TRUE(log.contains("WARNING", "getDeviceName: garbled response detected: b'#7,UN,ab\\x01c;'"));
    EXPECT_FALSE(log.contains("ERROR", "'getDeviceName'"));
}

// A late answer of another question is never taken for the value asked.
TEST_F(ProtocolQueryTest, AnotherQuestionsAnswerGivesNoValue) {
    auto h = makeHelper();
    struct Case {
        std::string answer;
        std::function<bool()> gaveValue;
    };
    // Several of these would pass a loose check: "#7,NS,1024;" holds a good number but answers the
    // memory size, not the free memory, and "#7,UNX;" starts like a device name but has no comma
    // after UN.
    const std::vector<Case> cases = {
        {"#1,S1;", [&] { return h->getFirmware().has_value(); }},
        {"#1,W1.07;", [&] { return h->get_status().has_value(); }},
        {"#1,WX;", [&] { return h->getSpectrumType().has_value(); }},
        {"#7,NS,1024;", [&] { return h->getFreeMemory().has_value(); }},
        {"#7,UNX;", [&] { return h->getDeviceName().has_value(); }},
        {"#7,BS,87;", [&] { return h->getDeviceTime().has_value(); }},
        {"#7,LW,A1;", [&] { return h->read_current_KXLName().has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        link->forget();
        link->answer(c.answer);
        EXPECT_FALSE(c.gaveValue());
        // After a mismatch the input is cleared once, so that the remains of a late answer cannot
        // shift the following exchanges by one.
        EXPECT_EQ(link->clears(), 1);
    }
}

// Here the group number differs too, #7 instead of #1, and the value 1 must not pass for a
// firmware version.
TEST_F(ProtocolQueryTest, AnAnswerOfAnotherGroupFails) {
    auto h = makeHelper();
    link->answer("#7,NS,1;");
    EXPECT_EQ(h->getFirmware(), std::nullopt);
}

// The constructor repeats its question until a serial is usable. A "?" or a control character
// leads to another question, a foreign answer also clears the input, and an empty serial is
// accepted as it stands.
TEST_F(ProtocolQueryTest, SerialIsAskedUntilUsable) {
    struct Case {
        std::vector<std::string> answers;
        std::optional<std::string> serial;
        int questions;
        int clears;
    };
    // In the fourth case the answers are "?", a foreign one, "?" and then 8: four questions, one
    // clear, and three pauses between them.
    for (const auto& c : {Case{{"#1,N?;", "#1,N777;"}, "777", 2, 0},
                          Case{{"#1,S1;", "#1,N777;"}, "777", 2, 1},
                          Case{{"#1,N;"}, "", 1, 0},
                          Case{{"#1,N?;", "#1,W2;", "#1,N?;", "#1,N8;"}, "8", 4, 1},
                          // A serial with a control character is no serial.
                          Case{{"#1,N12\n34;", "#1,N5\r;", "#1,N\x7f;", "#1,N\t9;", "#1,N777;"}, "777", 5, 0}}) {
        SCOPED_TRACE(::testing::PrintToString(c.answers));
        // The questions are asked during construction, so each case needs its own link and clock,
        // both ready before the helper is built.
        auto freshLink = std::make_shared<ProtocolTestLink>();
        for (const auto& a : c.answers) freshLink->answer(a);
        FakeTiming fresh;
        connectionHelper helper(freshLink, nullptr, fresh.timing());
        EXPECT_EQ(helper.serial(), c.serial);
        EXPECT_EQ(freshLink->commands(), std::vector<std::string>(c.questions, "#1,N?;"));
        EXPECT_EQ(freshLink->clears(), c.clears);
        // Pauses lie between questions, one fewer than there are questions; none follows the
        // usable answer.
        EXPECT_EQ(*fresh.sleeps, std::vector<std::chrono::milliseconds>(c.questions - 1, 1000ms));
    }
}

// get_serial() goes to the meter on each call, while serial() keeps the value from construction:
// after 222 is read it still says 111.
TEST_F(ProtocolQueryTest, GetSerialAsksAgainEachTime) {
    auto h = makeHelper("111");
    link->answer("#1,N222;");
    EXPECT_EQ(h->get_serial(), "222");
    EXPECT_EQ(h->serial(), "111");
    // Silence gives an empty string here, whereas serial() has no value after a failed
    // construction.
    EXPECT_EQ(h->get_serial(), "");  // silent meter: logged by the guard, no serial text
}

// Switching sends the same command twice and reads no answer, so true means that both writes
// succeeded, not that the meter confirmed.
TEST_F(ProtocolQueryTest, MeasurementIsSwitchedWithTwoWritesInOneTransaction) {
    // Replaced before makeHelper, so that the helper is built on a link whose timeout is 1000.
    link = std::make_shared<ProtocolTestLink>(1000);
    auto h = makeHelper();
    for (bool on : {true, false}) {
        link->forget();
        const int begins = link->begins();
        EXPECT_TRUE(h->set_measurement_active(on));
        const std::string command = on ? "#1,S1;" : "#1,S0;";
        EXPECT_EQ(link->commands(), (std::vector<std::string>{command, command}));
        EXPECT_TRUE(link->reads().empty());
        EXPECT_EQ(link->begins(), begins + 1);
        // The operation uses the link's own timeout and not the 5000 of the queries.
        for (const auto& e : link->events()) EXPECT_EQ(e.timeout, 1000);
    }
    link->forget();
    link->failNextWrite(R::error("broken"));
    EXPECT_FALSE(h->set_measurement_active(false));
    // The first write failed, so the second was not tried either.
    EXPECT_TRUE(link->commands().empty());
}

// The result is a plain bool: a refusal, a timeout and an unfit name all read as false. An empty
// name is allowed and sent as "#7,LS,;", while separators, # and control characters stop the
// command from being built.
TEST_F(ProtocolQueryTest, ApplySetupReportsWhetherTheMeterAccepted) {
    auto h = makeHelper();
    struct Case {
        std::string name;
        std::optional<R::Reply> reply;  // none: nothing may be sent
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"SETTINGS", R::bytes("#7,LS;"), true},
        {"SETTINGS", R::bytes("#7,LS,?;"), false},
        {"SETTINGS", R::timeout(), false},
        {"", R::bytes("#7,LS;"), true},
        {"A;#D,e", std::nullopt, false},
        {"A,B", std::nullopt, false},
        {"#D", std::nullopt, false},
        {"A\nB", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link->forget();
        if (c.reply) link->reply(*c.reply);
        EXPECT_EQ(h->applySetup(c.name), c.accepted);
        if (c.reply) {
            EXPECT_EQ(link->commands(), std::vector<std::string>{"#7,LS," + c.name + ";"});
            // Loading a setup is given 20 seconds, four times as long as an ordinary query.
            EXPECT_EQ(link->reads().at(0).timeout, 20000);
        } else {
            EXPECT_TRUE(link->commands().empty());
        }
    }
    link->forget();
    link->answer("#7,LS;");
    // Without an argument the name SETTINGS is used.
    EXPECT_TRUE(h->applySetup());
    EXPECT_EQ(link->commands(), std::vector<std::string>{"#7,LS,SETTINGS;"});
}

// The refusal leaves a log line, since the returned false alone does not tell it from a refusal by
// the meter.
TEST_F(ProtocolQueryTest, RefusedSetupNameIsLogged) {
    auto h = makeHelper();
    LogCapture log;
    EXPECT_FALSE(h->applySetup("X;#D,e"));
    EXPECT_TRUE(log.contains("ERROR", "applySetup: refused setup name b'X;#D,e'"));
}

// Whether the question is asked depends on the model: the base helper sends nothing, KX683 asks
// straight away, and KX677 first asks for its mode.
TEST_F(ProtocolQueryTest, VibrationsAreAskedOnlyInVibrationMode) {
    auto base = makeHelper();
    EXPECT_EQ(base->readVibrations(), std::nullopt);
    EXPECT_TRUE(link->commands().empty());

    auto vib = makeHelper<KX683ConnectionHelper>();
    link->answer("#2,R1,P2,M3,Q4,O5;");
    EXPECT_EQ(vib->readVibrations(), "#2,R1,P2,M3,Q4,O5;");
    EXPECT_EQ(link->commands(), std::vector<std::string>{"#2,R,P,M,Q,O,?;"});

    auto k677 = makeHelper<KX677ConnectionHelper>();
    // "#1,Z0;" stands for vibration mode, so the values are asked for next; "#1,Z1;" below ends
    // the call after the mode question.
    link->answer("#1,Z0;").answer("#2,R1;");
    EXPECT_EQ(k677->readVibrations(), "#2,R1;");
    EXPECT_EQ(link->commands(), (std::vector<std::string>{"#1,Z?;", "#2,R,P,M,Q,O,?;"}));
    link->forget();
    link->answer("#1,Z1;");
    EXPECT_EQ(k677->readVibrations(), std::nullopt);
    // If the mode stays unknown, the values are not asked for either, which is why two calls leave
    // two mode questions and nothing else.
    link->reply(R::timeout());
    EXPECT_EQ(k677->readVibrations(), std::nullopt);
    EXPECT_EQ(link->commands(), (std::vector<std::string>{"#1,Z?;", "#1,Z?;"}));
}

// The base class gives fixed answers that a model may replace. They are real values, false, an
// empty list and 0.0, not missing ones, so callers can use them on any model.
TEST_F(ProtocolQueryTest, BaseModelAnswersWithoutAsking) {
    auto h = makeHelper();
    EXPECT_EQ(h->isInVibrationsMode(), false);
    EXPECT_EQ(h->get_rolling_times(), std::vector<int>{});
    EXPECT_EQ(h->isSpectrumFFT(), false);
    EXPECT_EQ(h->getFFTSeparation(), 0.0);
    EXPECT_TRUE(link->commands().empty());
}

}  // namespace
}  // namespace tavrix::test
