// The logging proxy: the exact lines of writes, reads and exchanges, the throttling of repeated
// failures, the log switch, and that everything else is the wrapped link's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "links/Disconnected.h"
#include "links/LinkErrors.h"
#include "links/LoggingConnection.h"
#include "support/FakeLink.h"
#include "support/LogCapture.h"

namespace tavrix {
namespace {

using test::FakeLink;
using test::LogCapture;

// Messages of `level` since the mark that contain `marker` (other tests may log at the same time).
std::vector<std::string> linesWith(const LogCapture& log, const std::string& level, const std::string& marker) {
    // The lines keep the order in which they were logged, which the tests rely on when they index
    // them. Most tests use a serial of their own in the marker to keep their lines apart from
    // others.
    std::vector<std::string> out;
    for (const auto& e : log.entries())
        if (e.level == level && e.message.find(marker) != std::string::npos) out.push_back(e.message);
    return out;
}

// The kind is part of the prefix except for USB, where the line starts with the serial. Without a
// serial and type given, both read "unknown".
TEST(LoggingLink, PrefixNamesKindSerialAndType) {
    struct Case {
        connectionEnum kind;
        const char* serial;
        const char* type;
        bool defaults;
        const char* expected;
    } cases[] = {
        {connectionEnum::TCP, "71001", "677", false, "TCP 71001 677 write: '#1,N?;'"},
        {connectionEnum::UNDEFINED, "71002", "677", false, "Undefined 71002 677 write: '#1,N?;'"},
        {connectionEnum::USB, "71003", "677", false, "71003 677 write: '#1,N?;'"},
        {connectionEnum::USB, nullptr, nullptr, true, "unknown unknown write: '#1,N?;'"},
    };
    for (const auto& c : cases) {
        auto inner = std::make_shared<FakeLink>(64, c.kind);
        LogCapture log;
        auto proxy = c.defaults ? std::make_shared<LoggingConnection>(inner)
                                : std::make_shared<LoggingConnection>(inner, c.serial, c.type);
        proxy->write("#1,N?;", 4000);
        auto lines = log.messages("INFO");
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.expected), lines.end()) << c.expected;
    }
}

// Only the serial and type are replaced. The kind still comes from the wrapped link, so the new
// prefix starts with TCP again.
TEST(LoggingLink, UpdateLoggingInfoChangesTheNextLines) {
    auto inner = std::make_shared<FakeLink>(64, connectionEnum::TCP);
    LoggingConnection proxy(inner);
    LogCapture log;
    proxy.update_logging_info("71010", "679");
    proxy.write("#1,U?;", 4000);
    EXPECT_TRUE(log.contains("INFO", "Updated logging info - Serial: 71010, Type: 679"));
    EXPECT_EQ(linesWith(log, "INFO", "TCP 71010 679 write: '#1,U?;'").size(), 1u);
    EXPECT_EQ(proxy.logPrefix(), "TCP 71010 679");
}

// A read shows up to 500 bytes and gives only the length from 501 on. The text is quoted like a
// Python bytes literal: a chunk with a single quote in it switches to double quotes, and the tab
// and the byte 0xff are escaped. The fake link hands out a served chunk whole, even when it is
// longer than its buffer of 64.
TEST(LoggingLink, ReadShowsChunksUpToTheLimitAndLengthsBeyond) {
    auto inner = std::make_shared<FakeLink>(64, connectionEnum::TCP);
    inner->serve(std::string(501, 'a')).serve(std::string(500, 'b')).serve("x\t'\xff");
    LoggingConnection proxy(inner, "71020", "677");
    LogCapture log;
    EXPECT_EQ(proxy.read(1000).size(), 501u);
    EXPECT_EQ(proxy.read(1000).size(), 500u);
    proxy.read(1000);
    auto lines = linesWith(log, "INFO", "TCP 71020 677 read: ");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "TCP 71020 677 read: 501bytes");
    EXPECT_EQ(lines[1], "TCP 71020 677 read: b'" + std::string(500, 'b') + "'");
    EXPECT_EQ(lines[2], "TCP 71020 677 read: b\"x\\t'\\xff\"");
}

// The limit is strict here, unlike for a plain read: 499 bytes are shown, while 500 appear only as
// a number without a unit. The buffer of 1000 makes each answer a short chunk, so one read ends
// it.
TEST(LoggingLink, ReadSingleShowsAnswersShorterThanTheLimit) {
    auto inner = std::make_shared<FakeLink>(1000, connectionEnum::USB);
    std::string shorter = "#1," + std::string(495, 'c') + ";";  // 499 bytes
    std::string exact = "#1," + std::string(496, 'c') + ";";    // 500 bytes
    inner->serve(shorter).serve(exact);
    LoggingConnection proxy(inner, "71030", "677");
    LogCapture log;
    proxy.read_single("#1,N?;");
    proxy.read_single("#1,N?;");
    auto lines = linesWith(log, "INFO", "71030 677 read_single: ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "71030 677 read_single: #1,N?; -> bytearray(b'" + shorter + "')");
    EXPECT_EQ(lines[1], "71030 677 read_single: #1,N?; -> 500");
    // The exchange ran in the wrapped link with the proxy's own default time-out.
    EXPECT_EQ(inner->readTimeouts.front(), 10000);
}

// Writes have no length limit: the setup command has 5 + 1995 = 2000 characters and is logged in
// full. Text and bytes are quoted differently: in text the letter ä stays as it is, while the
// no-break space and the control character 0x7f are escaped; bytes get the b prefix.
TEST(LoggingLink, WriteLogsTheWholeCommandInItsForm) {
    auto inner = std::make_shared<FakeLink>(64, connectionEnum::TCP);
    LoggingConnection proxy(inner, "71040", "677");
    LogCapture log;
    std::string setup = "#4,4," + std::string(1995, 's');
    proxy.write(setup, 4000);
    proxy.write(LinkData::ofBytes(std::string("\x01\x02;\n", 4)), 4000);
    proxy.write("#1,'\xc3\xa4\xc2\xa0\x7f;", 4000);
    auto lines = linesWith(log, "INFO", "TCP 71040 677 write: ");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "TCP 71040 677 write: '" + setup + "'");
    EXPECT_EQ(lines[1], "TCP 71040 677 write: b'\\x01\\x02;\\n'");
    EXPECT_EQ(lines[2], "TCP 71040 677 write: \"#1,'\xc3\xa4\\xa0\\x7f;\"");
    // The proxy hands the data on in the form it got, so bytes do not turn into text on their way
    // to the wrapped link.
    EXPECT_TRUE(inner->writes[1].isBytes);
}

// The switch covers the INFO lines of writes, reads and exchanges. The ERROR line of a failed read
// and the WARNING of a cleared queue are written regardless.
TEST(LoggingLink, SwitchOffSilencesTrafficButNotFailures) {
    auto inner = std::make_shared<FakeLink>(64, connectionEnum::TCP);
    auto sw = std::make_shared<LogEnabler>();
    sw->disable();
    inner->serve("#1,N1;").serve("#1,N2;").fail(std::make_exception_ptr(std::runtime_error("boom")));
    LoggingConnection proxy(inner, "71050", "677", sw);
    LogCapture log;
    proxy.write("#1,N?;", 4000);
    proxy.read(1000);
    proxy.read_single("#1,N?;");
    EXPECT_THROW(proxy.read(1000), std::runtime_error);
    proxy.clear_queue();
    EXPECT_TRUE(linesWith(log, "INFO", "TCP 71050 677").empty());
    EXPECT_EQ(linesWith(log, "ERROR", "TCP 71050 677 read: boom").size(), 1u);
    EXPECT_TRUE(log.contains("WARNING", "clearing queue"));
    EXPECT_EQ(inner->clears, 1);

    // The test and the proxy share the switch, so turning it on takes effect with the very next
    // call, without a new proxy.
    sw->enable();
    proxy.write("#1,N?;", 4000);
    EXPECT_EQ(linesWith(log, "INFO", "TCP 71050 677 write:").size(), 1u);
}

// The first failure is an ERROR line, and the same one again only a DEBUG line with its count. An
// answer in between starts the count afresh.
TEST(LoggingLink, RepeatedFailuresLogOneErrorThenCountedDebugLines) {
    auto inner = std::make_shared<FakeLink>(64, connectionEnum::TCP);
    for (int i = 0; i < 3; ++i) inner->fail(std::make_exception_ptr(std::runtime_error("silent")));
    inner->serve("#1,N1;");
    inner->fail(std::make_exception_ptr(std::runtime_error("silent")));
    LoggingConnection proxy(inner, "71060", "677");
    LogCapture log;
    for (int i = 0; i < 3; ++i) EXPECT_THROW(proxy.read_single("#1,N?;"), std::runtime_error);
    proxy.read_single("#1,N?;");
    EXPECT_THROW(proxy.read_single("#1,N?;"), std::runtime_error);

    const std::string text = "TCP 71060 677 read_single: #1,N?; -> silent";
    // Calls 1 and 5 give the two ERROR lines, calls 2 and 3 the DEBUG lines with 2x and 3x. Call 4
    // succeeded, which is why call 5 is an error again and not "repeated 4x".
    EXPECT_EQ(linesWith(log, "ERROR", "TCP 71060 677"), (std::vector<std::string>{text, text}));
    EXPECT_EQ(linesWith(log, "DEBUG", "TCP 71060 677"),
              (std::vector<std::string>{text + " (repeated 2x)", text + " (repeated 3x)"}));
}

// The proxy logs and rethrows the same type, so code above it can still tell a lost link from
// other failures.
TEST(LoggingLink, DisconnectedIsLoggedOnceAndPassesUnchanged) {
    auto inner = std::make_shared<FakeLink>(64, connectionEnum::TCP);
    inner->fail(std::make_exception_ptr(Disconnected()));
    LoggingConnection proxy(inner, "71070", "677");
    LogCapture log;
    EXPECT_THROW(proxy.read(1000), Disconnected);
    EXPECT_EQ(linesWith(log, "ERROR", "TCP 71070 677 read:").size(), 1u);
}

// A link that counts the times it is closed.
class ClosableLink : public FakeLink {
public:
    ClosableLink() : FakeLink(64, connectionEnum::TCP) {}
    // Closing only counts and leaves served chunks readable. A use that fails after it must
    // therefore have been refused by the proxy itself.
    void close() override { ++closes; }
    int closes = 0;
};

// The clock is the test's own, so the 30 s pass without waiting. Silence is measured from the last
// bytes received, not from the start of the link, and is acted on when a read fails.
TEST(LoggingLink, ASilentLinkEndsOnlyAfterTheLimitWithoutAnAnswer) {
    auto inner = std::make_shared<ClosableLink>();
    LoggingConnection proxy(inner, "71070", "677");
    auto now = std::chrono::steady_clock::time_point{};
    proxy.endWhenSilent(std::chrono::seconds(30), [&] { return now; });
    const auto timeout = std::make_exception_ptr(TimeoutError("timed out"));
    LogCapture log;

    // A long transfer: every read brings bytes, so 40 s of it are no silence.
    for (int i = 0; i < 40; ++i) inner->serve("x");
    for (int i = 0; i < 40; ++i) {
        // The clock ends at 40 s, with bytes heard at each second, so the silence starts to count
        // from 40 s.
        now += std::chrono::seconds(1);
        EXPECT_EQ(proxy.read(1000), "x");
    }
    // Failures within 30 s of the last bytes pass as they are.
    now += std::chrono::seconds(29);
    // At 69 s the silence is 29 s, one short of the limit, and the time-out reaches the caller as
    // it is.
    inner->fail(timeout);
    EXPECT_THROW(proxy.read(1000), TimeoutError);
    EXPECT_EQ(proxy.read(1000), "");  // nothing came
    EXPECT_FALSE(proxy.silenced());
    // A whole answer counts as heard too.
    inner->serve("#1,N71070;");
    EXPECT_EQ(proxy.read_single("#1,N?;"), "#1,N71070;");
    now += std::chrono::seconds(29);
    // The answer at 69 s was the last thing heard, and it is now 98 s. If this empty read counted
    // as heard, the failure one second later would not end the link.
    EXPECT_EQ(proxy.read(1000), "");
    EXPECT_FALSE(proxy.silenced());
    EXPECT_EQ(inner->closes, 0);

    // 30 s without a byte: the next failure ends the link.
    now += std::chrono::seconds(1);
    // At 99 s the silence is exactly 30 s, so the limit itself already counts. The caller gets
    // `Disconnected` in place of the time-out.
    inner->fail(timeout);
    EXPECT_THROW(proxy.read(1000), Disconnected);
    EXPECT_TRUE(proxy.silenced());
    EXPECT_EQ(inner->closes, 1);
    EXPECT_EQ(linesWith(log, "WARNING", "TCP 71070 677 answered nothing for 30 s, link closed").size(), 1u);
    // Every later use fails at once, without waiting on the link.
    const auto writes = inner->writes.size();
    // Bytes are waiting, but an ended link no longer fetches them. Nothing is written either, and
    // the link is not closed a second time.
    inner->serve("late");
    EXPECT_THROW(proxy.read(1000), Disconnected);
    EXPECT_THROW(proxy.write(LinkData("#1;"), 1000), Disconnected);
    EXPECT_THROW(proxy.read_single("#1;"), Disconnected);
    EXPECT_EQ(inner->writes.size(), writes);
    EXPECT_EQ(inner->closes, 1);
}

// The command decides what is compared: N with the held serial, U with the held type, anything
// else with nothing. An answer that still has the question mark names no meter and passes. The
// comparison is exact, so a trailing space after the right serial already counts as another meter.
TEST(LoggingLink, AnAnswerNamingAnotherMeterEndsTheLinkOnce) {
    struct Case {
        const char* command;
        const char* answer;
        bool ends;
    } cases[] = {
        {"#1,N?;", "#1,N71080;", false},  // its own serial
        {"#1,N?;", "#1,N?;", false},      // cannot tell yet
        {"#1,U?;", "#1,U677;", false},
        {"#1,M?;", "#1,M3;", false},      // no identity question
        {"#1,N?;", "#1,N1111;", true},
        {"#1,N?;", "#1,N71080 ;", true},
        {"#1,N?;", "#1,N\x01;", true},
        {"#1,U?;", "#1,U683;", true},
    };
    for (const auto& c : cases) {
        auto inner = std::make_shared<ClosableLink>();
        LoggingConnection proxy(inner, "71080", "677");
        // Before it is held, any answer passes: the meter is being identified.
        inner->serve(c.answer);
        EXPECT_EQ(proxy.read_single(c.command), c.answer);
        // The identity has to be held only after the first exchange, since until then any answer
        // passes, even those that end the link below.
        proxy.holdIdentity("71080", "677");
        LogCapture log;
        inner->serve(c.answer);
        if (!c.ends) {
            EXPECT_EQ(proxy.read_single(c.command), c.answer) << c.answer;
            EXPECT_FALSE(proxy.identityBroken());
            EXPECT_EQ(inner->closes, 0);
            continue;
        }
        EXPECT_THROW(proxy.read_single(c.command), Disconnected) << c.answer;
        EXPECT_TRUE(proxy.identityBroken());
        // `peerGone` covers this end of the link, and `identityBroken` gives the reason for it.
        EXPECT_TRUE(proxy.peerGone());
        EXPECT_EQ(inner->closes, 1);
        // Ended for good: later uses fail at once, and the line is written once.
        const auto writes = inner->writes.size();
        // The offending exchange did write its command, so the count is taken after it. From here
        // on it must stay the same, although another answer is ready.
        inner->serve(c.answer);
        EXPECT_THROW(proxy.read_single(c.command), Disconnected);
        EXPECT_THROW(proxy.write(LinkData("#1;"), 1000), Disconnected);
        EXPECT_EQ(inner->writes.size(), writes);
        const auto lines = linesWith(log, "WARNING", "TCP 71080 677 gave the ");
        ASSERT_EQ(lines.size(), 1u) << c.answer;
        EXPECT_NE(lines[0].find("after it was identified as b'"), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find('\x01'), std::string::npos) << "the peer's text is escaped";
    }
}

// Each byte arrives within the 9000 ms of its own read, so only a limit over the whole exchange
// can stop a peer that sends this slowly.
TEST(LoggingLink, OneExchangeEndsAtItsLimitHoweverItsBytesTrickle) {
    auto inner = std::make_shared<ClosableLink>();
    LoggingConnection proxy(inner, "71090", "677");
    auto now = std::chrono::steady_clock::time_point{};
    proxy.limitExchanges(std::chrono::seconds(90), [&] { return now; });

    // A byte every 8 s: each read is in time, the exchange is not.
    proxy.begin_transaction();
    int bytes = 0;
    for (;;) {
        inner->serve("x");
        try {
            proxy.read(9000);
        } catch (const TimeoutError&) {
            break;
        }
        ++bytes;
        now += std::chrono::seconds(8);
        // Keeps the test from looping forever should the limit not take effect.
        ASSERT_LT(bytes, 1000) << "the exchange never ended";
    }
    // Reads at 0, 8, ... 88 s make 12. The one at 88 s may wait only the 2 s left of the 90, and
    // the one at 96 s fails before it reaches the wrapped link, so 2000 remains the last time-out
    // recorded and its byte stays queued.
    EXPECT_EQ(bytes, 12);  // 0 s ... 88 s
    // The last read in time waited only for what was left of the 90 s.
    EXPECT_EQ(inner->readTimeouts[inner->readTimeouts.size() - 1], 2000);
    proxy.end_transaction();
    EXPECT_FALSE(proxy.peerGone()) << "the link itself goes on";

    // The next exchange has its own 90 s; reads outside an exchange are not limited.
    proxy.begin_transaction();
    // Beginning a transaction starts a new limit, so the full 9000 is passed on again.
    EXPECT_EQ(proxy.read(9000), "x");  // the byte the late read left
    EXPECT_EQ(inner->readTimeouts.back(), 9000);
    proxy.end_transaction();
    // An hour passes with no transaction open, and the read still goes through.
    now += std::chrono::hours(1);
    inner->serve("z");
    EXPECT_EQ(proxy.read(9000), "z");
}

// The rule applies only once `endWhenSilent` has been called. Until then empty reads are simply
// handed back, however many come in a row.
TEST(LoggingLink, WithoutTheSilenceRuleFailuresNeverEndTheLink) {
    auto inner = std::make_shared<ClosableLink>();
    LoggingConnection proxy(inner, "71070", "677");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(proxy.read(1000), "");
    EXPECT_FALSE(proxy.silenced());
    EXPECT_EQ(inner->closes, 0);
}

// The check runs in the proxy, but both clears reach the wrapped link, each with its own WARNING.
// The exchange is logged before its answer is checked, so the wrong answer can still be found in
// the log.
TEST(LoggingLink, FailedCheckClearsTwiceThroughTheProxy) {
    auto inner = std::make_shared<FakeLink>(64, connectionEnum::TCP);
    inner->serve("#7,NS,1;");
    LoggingConnection proxy(inner, "71080", "677");
    LogCapture log;
    EXPECT_THROW(proxy.read_singleStr("#1,N?;"), ChainedError);
    EXPECT_EQ(inner->clears, 2);
    EXPECT_EQ(linesWith(log, "WARNING", "clearing queue").size(), 2u);
    EXPECT_EQ(linesWith(log, "INFO", "TCP 71080 677 read_single: #1,N?; -> bytearray(b'#7,NS,1;')").size(), 1u);
}

TEST(LoggingLink, FieldsComeFromTheWrappedLink) {
    struct Dev : UsbDevice {
        Dev() : UsbDevice(9, 2) {}
    };
    auto device = std::make_shared<Dev>();
    auto inner = std::make_shared<FakeLink>(2048, connectionEnum::USB, device);
    LoggingConnection proxy(inner);
    EXPECT_EQ(proxy.bufferSize(), 2048);
    // This is the wrapped link's value. It is not the 10000 that the proxy's `read_single` uses
    // when called without a time-out.
    EXPECT_EQ(proxy.defaultTimeout(), 1000);
    EXPECT_EQ(proxy.con_type(), connectionEnum::USB);
    EXPECT_EQ(proxy.dev(), device);
    EXPECT_EQ(proxy.connectionInterface(), inner);

    auto tcp = std::make_shared<FakeLink>(64, connectionEnum::TCP);
    // A link made without a device gives a null pointer.
    EXPECT_EQ(LoggingConnection(tcp).dev(), nullptr);
}

// Each proxy logs the one exchange under its own serial and type. The outer one asks the middle
// one for its kind, which asks the link, so both lines start with TCP.
TEST(LoggingLink, NestedProxiesBothLogWithTheInnermostKind) {
    auto inner = std::make_shared<FakeLink>(64, connectionEnum::TCP);
    inner->serve("#1,N5;");
    auto middle = std::make_shared<LoggingConnection>(inner, "serial", "unknown");
    LoggingConnection outer(middle, "71090", "677");
    LogCapture log;
    outer.read_single("#1,N?;");
    EXPECT_EQ(linesWith(log, "INFO", "TCP serial unknown read_single: #1,N?; -> bytearray(b'#1,N5;')").size(), 1u);
    EXPECT_EQ(linesWith(log, "INFO", "TCP 71090 677 read_single: #1,N?; -> bytearray(b'#1,N5;')").size(), 1u);
    EXPECT_EQ(outer.con_type(), connectionEnum::TCP);
}

}  // namespace
}  // namespace tavrix
