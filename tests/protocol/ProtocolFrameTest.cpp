// The helper's frame: the failure guard and its log lines, transactions on every path, the
// serial question at construction, the log switch and the transfer-speed line.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "links/LoggingConnection.h"
#include "support/ProtocolTestLink.h"
#include "support/LogCapture.h"

namespace tavrix::test {
namespace {

using namespace std::chrono_literals;
using R = ProtocolTestLink;

// Picks the log lines that carry the method name in single quotes and keeps their order, each with
// its level in front. The quotes stop one name from matching inside a longer one and leave out
// messages that mention a method unquoted.
std::vector<std::string> linesAbout(const LogCapture& log, const std::string& method) {
    std::vector<std::string> out;
    for (const auto& e : log.entries())
        if (e.message.find("'" + method + "'") != std::string::npos) out.push_back(e.level + " " + e.message);
    return out;
}

class ProtocolFrameTest : public ProtocolTest {};

// Walks through the guard's whole cycle for one method: the first failure is an ERROR, later ones
// drop to DEBUG with a running count, the fifth is replaced by a WARNING, and a success after such
// a run is reported and resets the count.
TEST_F(ProtocolFrameTest, RepeatedFailuresQuietenAndARecoveryIsReported) {
    auto helper = makeHelper();
    LogCapture log;
    for (int i = 0; i < 6; ++i) {
        link->reply(R::error("meter mute"));
        EXPECT_EQ(helper->getFirmware(), std::nullopt);
    }
    link->answer("#1,W2.01;");
    EXPECT_EQ(helper->getFirmware(), "2.01");
    // This failure comes after the recovery and must be a full ERROR again, not "(repeated 7x)".
    link->reply(R::error("meter mute"));
    EXPECT_EQ(helper->getFirmware(), std::nullopt);

    const std::string f = "Exception in method 'getFirmware': meter mute";
    EXPECT_EQ(linesAbout(log, "getFirmware"),
              (std::vector<std::string>{
                  "ERROR " + f,
                  "DEBUG " + f + " (repeated 2x)",
                  "DEBUG " + f + " (repeated 3x)",
                  "DEBUG " + f + " (repeated 4x)",
                  "WARNING Method 'getFirmware' failed 5 times, suppressing further errors to DEBUG",
                  "DEBUG " + f + " (repeated 6x)",
                  "WARNING Method 'getFirmware' recovered after 6 consecutive failures",
                  "ERROR " + f,
              }));
}

// One failure is too few for a recovery message. The second ERROR has no "(repeated 2x)", which
// proves that the success in between did reset the count.
TEST_F(ProtocolFrameTest, ASingleFailureRecoversSilently) {
    auto helper = makeHelper();
    LogCapture log;
    link->reply(R::error("meter mute")).answer("#1,M3;").reply(R::error("meter mute"));
    EXPECT_EQ(helper->getSpectrumType(), std::nullopt);
    EXPECT_EQ(helper->getSpectrumType(), "3");
    EXPECT_EQ(helper->getSpectrumType(), std::nullopt);
    const std::string f = "ERROR Exception in method 'getSpectrumType': meter mute";
    EXPECT_EQ(linesAbout(log, "getSpectrumType"), (std::vector<std::string>{f, f}));
}

// Loss of the meter is neither a failure nor a success to the guard. With two failures before it
// and one after, the last line reads 3x: counting the loss would make it 4x, and a reset would
// bring back an ERROR.
TEST_F(ProtocolFrameTest, DisconnectedPassesUnloggedAndLeavesTheCount) {
    auto helper = makeHelper();
    LogCapture log;
    link->reply(R::error("meter mute")).reply(R::error("meter mute")).reply(R::lost()).reply(R::error("meter mute"));
    helper->getIntegrationPeriod();
    helper->getIntegrationPeriod();
    EXPECT_THROW(helper->getIntegrationPeriod(), Disconnected);
    helper->getIntegrationPeriod();
    const std::string f = "Exception in method 'getIntegrationPeriod': meter mute";
    EXPECT_EQ(linesAbout(log, "getIntegrationPeriod"),
              (std::vector<std::string>{"ERROR " + f, "DEBUG " + f + " (repeated 2x)",
                                        "DEBUG " + f + " (repeated 3x)"}));
}

// The failure count belongs to one method of one helper. If helpers shared it, "mute c" would be
// the second getBattery failure and appear as DEBUG.
TEST_F(ProtocolFrameTest, OperationsAndHelpersAreCountedApart) {
    auto helper = makeHelper();
    auto otherLink = std::make_shared<ProtocolTestLink>();
    // Answers the serial question that the constructor below asks.
    otherLink->answer("#1,N999;");
    connectionHelper other(otherLink, nullptr, clock.timing());
    LogCapture log;
    link->reply(R::error("mute a")).reply(R::error("mute b"));
    otherLink->reply(R::error("mute c"));
    helper->getBattery();
    helper->getFreeMemory();
    other.getBattery();
    EXPECT_TRUE(log.contains("ERROR", "Exception in method 'getBattery': mute a"));
    EXPECT_TRUE(log.contains("ERROR", "Exception in method 'getFreeMemory': mute b"));
    EXPECT_TRUE(log.contains("ERROR", "Exception in method 'getBattery': mute c"));
}

// The guard's count must survive parallel use of one helper. No reply is scripted, so each of the
// 4 x 10 calls fails.
TEST_F(ProtocolFrameTest, ConcurrentFailuresAreAllCounted) {
    auto helper = makeHelper();
    LogCapture log;
    constexpr int threads = 4, perThread = 10;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) EXPECT_EQ(helper->getDeviceName(), std::nullopt);
        });
    // Joined before the answer is scripted, otherwise one of the threads could take it and the
    // recovery would come too early.
    for (auto& t : pool) t.join();
    link->answer("#7,UN,Lab;");
    EXPECT_EQ(helper->getDeviceName(), "Lab");
    auto lines = linesAbout(log, "getDeviceName");
    // Just one thread may see itself as the first failure; two ERROR lines would mean that the
    // count was read and raised in separate steps.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("ERROR", 0) == 0; }), 1);
    // An update lost between threads would show here as a number below 40.
    EXPECT_EQ(lines.back(), "WARNING Method 'getDeviceName' recovered after 40 consecutive failures");
}

// Runs each operation that holds the link over several steps through three breaks: an ordinary
// error, a lost meter, and a transaction that cannot begin. A transaction left open after any of
// them would block later users of the link.
TEST_F(ProtocolFrameTest, EveryTransactionEndsOnEveryPath) {
    auto helper = makeHelper();
    struct Case {
        const char* what;
        std::function<bool()> call;  // true when the operation gave a value
    };
    // Each call is reduced to "gave a value". _writeSetup needs value_or(false), as has_value()
    // would also count a returned false as success.
    const std::vector<Case> operations = {
        {"set_measurement_active", [&] { return helper->set_measurement_active(); }},
        {"_read_spectrumBytes", [&] { return helper->_read_spectrumBytes().has_value(); }},
        {"loadSetup", [&] { return helper->loadSetup().has_value(); }},
        {"_writeSetup", [&] { return helper->_writeSetup("abc", "#9,2,3,").value_or(false); }},
        {"_download_part", [&] { return helper->_download_part("#D,r,0,5,0,64;").has_value(); }},
        {"_readFolderData", [&] { return helper->_readFolderData("#D,r,0,5,0,64;").has_value(); }},
        {"read_fat_size", [&] { return helper->read_fat_size(96).has_value(); }},
    };
    for (const auto& op : operations) {
        SCOPED_TRACE(op.what);
        // An ordinary error ends in the guard, so the call returns without a value.
        link->failNextWrite(R::error("write broke"));
        EXPECT_FALSE(op.call());
        EXPECT_FALSE(link->held());

        link->failNextWrite(R::lost());
        // The loss travels out as an exception, so here the transaction has to be ended while the
        // stack unwinds.
        EXPECT_THROW(op.call(), Disconnected);
        EXPECT_FALSE(link->held());

        // A lock that cannot be taken: nothing is sent and nothing is ended.
        link->forget();
        // Compared afterwards: ending a transaction that never began would upset the pairing of
        // begins and ends.
        const int ends = link->ends();
        link->failBegin = true;
        EXPECT_FALSE(op.call());
        link->failBegin = false;
        EXPECT_EQ(link->ends(), ends);
        EXPECT_TRUE(link->commands().empty());
    }
}

// Both writes have gone out when the end fails, yet the result is false. The failure at the end
// passes through the same guard and is logged under the operation's name, so false does not prove
// that the meter was left unswitched.
TEST_F(ProtocolFrameTest, AFailingEndOfTransactionReplacesTheResult) {
    auto helper = makeHelper();
    LogCapture log;
    link->failEnd = true;
    EXPECT_FALSE(helper->set_measurement_active(true));
    link->failEnd = false;
    EXPECT_EQ(link->commands(), (std::vector<std::string>{"#1,S1;", "#1,S1;"}));
    EXPECT_TRUE(log.contains("ERROR", "Exception in method 'set_measurement_active': end failed"));
}

// A usable first answer ends the asking, so one question is sent. The helper keeps the very switch
// and link it was given, not copies: the comparisons are between pointers.
TEST_F(ProtocolFrameTest, ConstructionAsksTheSerialOnce) {
    link->answer("#1,N4711;");
    connectionHelper helper(link, logSwitch, clock.timing());
    EXPECT_EQ(helper.serial(), "4711");
    EXPECT_EQ(link->commands(), std::vector<std::string>{"#1,N?;"});
    EXPECT_EQ(helper.logCondition(), logSwitch);
    EXPECT_EQ(helper.connectionInterface(), link);
}

// A silent meter does not stop construction. The guard logs the timeout under get_serial, and the
// helper exists without a serial, which other operations must allow for.
TEST_F(ProtocolFrameTest, AFailedSerialQuestionLeavesNoSerial) {
    LogCapture log;
    connectionHelper helper(link, logSwitch, clock.timing());  // nothing answers
    EXPECT_EQ(helper.serial(), std::nullopt);
    EXPECT_TRUE(log.contains("ERROR", "Exception in method 'get_serial': read timeout"));
}

// Unlike a timeout, a lost meter leaves no helper behind: the exception leaves the constructor.
TEST_F(ProtocolFrameTest, ALostMeterEndsConstruction) {
    link->reply(R::lost());
    EXPECT_THROW(connectionHelper(link, logSwitch, clock.timing()), Disconnected);
}

// Helpers built with a null switch get one common default, so turning it off through one of them
// quiets the others too. A helper with its own switch is unaffected.
TEST_F(ProtocolFrameTest, HelpersWithoutASwitchShareOne) {
    link->answer("#1,N1;").answer("#1,N2;");
    connectionHelper a(link, nullptr, clock.timing());
    connectionHelper b(link, nullptr, clock.timing());
    EXPECT_EQ(a.logCondition(), b.logCondition());
    EXPECT_EQ(a.logCondition(), connectionHelper::defaultLogEnabler());
    EXPECT_NE(a.logCondition(), logSwitch);
    // No link proxy listens to it: proxies made without a switch share one of their own.
    EXPECT_NE(a.logCondition(), LoggingConnection::sharedCondition());
}

// Repeated calls set the state and do not toggle it: after two disable() calls the switch is still
// off.
TEST(ProtocolLogEnablerTest, StartsOnAndSwitches) {
    LogEnabler e;
    EXPECT_TRUE(e);
    e.disable();
    e.disable();
    EXPECT_FALSE(e);
    e.enable();
    e.enable();
    EXPECT_TRUE(e);
}

// Speed is bytes / 1024 / seconds: 1536 bytes are 1.5 KB, and in 0.5 s that makes 3.00 KB/s. When
// no time has passed the line shows 0.00 instead of dividing by zero.
TEST_F(ProtocolFrameTest, TransferSpeedIsLoggedInsideTheTransaction) {
    auto helper = makeHelper();
    struct Case {
        std::chrono::milliseconds took;
        std::string line;
    };
    for (const auto& c : {Case{500ms, "_download_part downloaded 1536 bytes in 0.50 s (3.00 KB/s)"},
                          Case{0ms, "_download_part downloaded 1536 bytes in 0.00 s (0.00 KB/s)"}}) {
        LogCapture log;
        bool heldWhileTimed = false;
        // The fake clock is moved forward during the read, so the measured time is exactly the
        // case's value and the test itself does not wait.
        link->onRead = [&, took = c.took] {
            heldWhileTimed = link->held();
            *clock.now += took;
        };
        // The last number of the header announces the payload length, and just as many bytes
        // follow it.
        link->answer("#D,r,0,5,0,1536;" + std::string(1536, 'x'));
        EXPECT_EQ(helper->_download_part("#D,r,0,5,0,1536;")->size(), 1536u);
        EXPECT_TRUE(heldWhileTimed);
        EXPECT_TRUE(log.contains("INFO", c.line)) << ::testing::PrintToString(log.messages());
        // The hook refers to variables of this loop pass and must be removed before they go out of
        // scope.
        link->onRead = nullptr;
    }
}

// A header announcing 0 bytes counts as a failure, not as an empty download. It is raised before
// the speed is logged, so the guard's ERROR is the trace it leaves.
TEST_F(ProtocolFrameTest, AFailedTransferWritesNoSpeedLine) {
    auto helper = makeHelper();
    LogCapture log;
    link->answer("#D,r,0,5,0,0;");
    EXPECT_EQ(helper->_download_part("#D,r,0,5,0,0;"), std::nullopt);
    EXPECT_FALSE(log.contains("INFO", "_download_part downloaded"));
    EXPECT_TRUE(log.contains("ERROR", "Exception in method '_download_part': No data to download, 0 bytes incoming"));
}

}  // namespace
}  // namespace tavrix::test
