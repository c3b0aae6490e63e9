// The cloud link's message handling that needs no meter: splitting, the command checks, the
// reply framing and the local answers.
#include "network/KelvoraHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/Mqtt.h"

namespace tavrix {
namespace {

using namespace std::string_literals;

// The prefix ends before the first command and loses its semicolon. A line end stays with the
// command it follows, so joining the commands gives back the bytes as received.
TEST(KelvoraHandler, SplitsThePrefixAndTheCommands) {
    auto [prefix, commands] = KelvoraHandler::split("QAB;#7,NS;\n#7,UN;");
    EXPECT_EQ(prefix, "QAB");
    EXPECT_EQ(commands, (std::vector<std::string>{"#7,NS;\n", "#7,UN;"}));
    EXPECT_EQ(KelvoraHandler::split("#1,S1;").first, "");
    EXPECT_EQ(KelvoraHandler::split(";#1,S1;").first, "");
    EXPECT_THROW(KelvoraHandler::split("no command"), CloudProtocolError);
}

// One trailing "\n" or "\r\n" is accepted, but a line end inside the command, a second command or
// bytes after the semicolon are refused.
TEST(KelvoraHandler, PassesOnlyOneCompleteCommand) {
    for (const std::string ok : {"#7,NS;", "#7,NS;\n", "#7,NS;\r\n", "#4,4,?;", "#4,4,0,512;", "#9,6,0;",
                                 "#9,6,16777216;", "#D,r,0,5,0,512;"}) {
        SCOPED_TRACE(ok);
        EXPECT_NO_THROW(KelvoraHandler::checkCommand(ok));
    }
    // Numbers must be plain decimal digits, so "0x10", "1e3" and a minus sign fail. The "#9,6"
    // value may be at most 16777216, and one more is refused.
    for (const std::string bad : {"#7,NS", "#7,NS;#1,S1;", "#7,NS;;", "#7,NS;x", "#7,N\x01S;", "#7,N\x7fS;",
                                  "#4,4,0x10,5;", "#4,4,1;", "#4,4,-1,5;", "#9,6,-1;", "#9,6,16777217;", "#9,6,1e3;",
                                  "7,NS;", "#7,\nNS;"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(KelvoraHandler::checkCommand(bad), CloudProtocolError);
    }
}

// The prefix's first character is dropped and at most two more are kept, so "QABCD" gives "AB". A
// reply ending in a semicolon is text and gets ">"; another gets "<" and its length as four bytes,
// lowest first: 2 becomes 02 00 00 00.
TEST(KelvoraHandler, FramesTheFirstReply) {
    struct Case {
        std::string prefix, reply, framed;
    };
    // The s suffix matters where a string holds zero bytes: a plain literal would end at the first
    // of them.
    const std::vector<Case> cases{
        {"QAB", "#7,NS,5;", ">AB#7,NS,5;"},
        {"Q", "#7,NS,5;", ">#7,NS,5;"},
        {"QA", "#7,NS,5;", ">A#7,NS,5;"},
        {"QABCD", "#7,NS,5;", ">AB#7,NS,5;"},
        {"QAB", "\x01\x02"s, "<AB\x02\0\0\0\x01\x02"s},
        {"QAB", "bin\x3b", ">ABbin;"},  // the last byte alone decides
        {"", "\x01\x02"s, "\x01\x02"s},
    };
    for (const auto& c : cases) EXPECT_EQ(KelvoraHandler::checkStarting(c.prefix, c.reply), c.framed) << c.prefix;
    // An empty reply has no last byte to choose the frame by, so it is an error.
    EXPECT_THROW(KelvoraHandler::checkStarting("QAB", ""), std::invalid_argument);
}

TEST(KelvoraHandler, AnswersTheListedQueriesLocallyAndOnlyAtTheCommandsStart) {
    KelvoraHandler sn(nullptr, "12345", "677", CloudIdentity{"", "linux", "2.1.0", "0123456789abcdefghijklmno"});
    // Differs from the handler above in the third argument alone, which moves the local answer
    // from the SN query to the KX one.
    KelvoraHandler kx(nullptr, "12345", "679", CloudIdentity{"", "linux", "2.1.0", "0123456789abcdefghijklmno"});
    KelvoraHandler unit(nullptr, "12345", "677", CloudIdentity{"U77", "linux", "2.1.0", ""});
    // Passed in as the meter's reply; a case that expects it back shows that nothing was answered
    // locally.
    const std::string meter = "#7,XX,?;";
    struct Case {
        KelvoraHandler* handler;
        std::string request, answer;
    };
    const std::vector<Case> cases{
        {&sn, "#7,GP;", "#7,GP,-1,0,0,0,0,0,0,0,0,0,0,-,0,0,0,0,-,0,0,0;"},
        {&sn, "#7,MD,abc;", "#7,MD,678AF499969450C785673A266A25122D;"},
        {&sn, "#7,MD,a,b;", meter},  // a challenge with a comma gets the meter's answer
        {&sn, "#7,SN,0;", "#7,SN,tavrix_linux,0,2.1.0,0;"},
        {&sn, "#7,SN,A;", "#7,SN,A,,;"},
        {&sn, "#7,SN,A,1;", "#7,SN,A;"},
        {&sn, "#7,SN,F;", "#7,SN,OK;"},
        {&kx, "#7,KX,0;", "#7,KX,tavrix_linux,0,2.1.0,0;"},
        {&kx, "#7,SN,0;", meter},
        {&unit, "#7,SN,0;", "#7,SN,642,U77,2.1.0,0;"},
        {&unit, "#7,MD,abc;", meter},  // no key installed: the meter's own answer
        {&sn, "#9,6,5;#7,MD,abc;", meter},  // inside a payload: never a local answer
        {&sn, "#1,N?;", meter},
    };
    for (const auto& c : cases) EXPECT_EQ(c.handler->checkResp(c.request, meter), c.answer) << c.request;
    // A meter that answers GP with values keeps its answer; the local line does not override it.
    EXPECT_EQ(sn.checkResp("#7,GP;", "#7,GP,1,2;"), "#7,GP,1,2;");
    EXPECT_THROW(sn.checkResp("#7,GP;", ";"), std::runtime_error);
}

TEST(MqttTimestamp, TruncatesToMillisecondsInLocalTime) {
    // The stamp is in local time, so the zone is fixed first and tzset makes the C library take it
    // up; otherwise the expected hour would depend on the machine.
    setenv("TZ", "UTC", 1);
    tzset();
    using namespace std::chrono;
    // 999600 microseconds are 999.6 ms: rounding would carry into 12:00:01.000, truncating gives
    // .999.
    const auto t = system_clock::time_point(seconds(1'700'049'600)) + microseconds(999'600);
    EXPECT_EQ(mqttTimestamp(t), "2023-11-15T12:00:00.999");
    EXPECT_EQ(mqttTimestamp(system_clock::time_point(seconds(1'700'049'600))), "2023-11-15T12:00:00.000");
}

}  // namespace
}  // namespace tavrix
