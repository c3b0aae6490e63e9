// The serial link over a pseudo-terminal: framing by ";", the read time-out, the transaction
// checks, and waiting without spinning.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ReadInTransaction.h"
#include "links/Disconnected.h"
#include "links/LinkErrors.h"
#include "links/SerialConnection.h"
#include "support/LogCapture.h"
#include "support/RawPty.h"
#include "support/ThreadCpuTime.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RawPty;
using test::threadCpuTime;

TEST(SerialLink, ConstructionEmptiesThePort) {
    RawPty pty;
    pty.send("#1,Nstale;");
    // Gives the stale bytes time to reach the port. Without the pause they could arrive after the
    // constructor has emptied it and be taken for the answer below.
    std::this_thread::sleep_for(50ms);
    SerialConnection link(pty.path());
    EXPECT_EQ(link.con_type(), connectionEnum::UNDEFINED);
    EXPECT_EQ(link.bufferSize(), 64);
    EXPECT_EQ(link.defaultTimeout(), 4000);
    // The answer is sent before the command, so this also shows that read_single does not drop
    // input already waiting when it starts.
    pty.send("#1,N5;");
    EXPECT_EQ(link.read_single("#1,N?;", true, 1000), "#1,N5;");
    EXPECT_EQ(pty.receive(1000), "#1,N?;");
}

TEST(SerialLink, AnAnswerEndsWithItsSemicolon) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // sent 150 ms apart
        std::string answer;
        std::string left;  // what the next read finds
    } cases[] = {
        {"InTwoPieces", {"#1,N12", "345;"}, "#1,N12345;", ""},
        {"LaterBytesWait", {"#1,N1;", "#1,N2;"}, "#1,N1;", "#1,N2;"},
    };
    for (const auto& c : cases) {
        RawPty pty;
        SerialConnection link(pty.path());
        std::thread meter([&] {
            // Waits for the command's ";" so that no piece is sent before the exchange has begun.
            pty.receiveUntil(";", 2000);
            for (const auto& piece : c.pieces) {
                pty.send(piece);
                std::this_thread::sleep_for(150ms);
            }
        });
        EXPECT_EQ(link.read_singleStr("#1,N?;", true, 1000), c.answer) << c.name;
        // After the join every piece has been sent, so the read below looks for bytes that are
        // already on their way.
        meter.join();
        if (!c.left.empty()) {
            EXPECT_EQ(test::readInTransaction(link, 500), c.left) << c.name;
        }
    }
}

TEST(SerialLink, SilenceIsAReadTimeoutAndFreesTheLock) {
    RawPty pty;
    SerialConnection link(pty.path());
    auto start = Clock::now();
    try {
        link.read_single("#1,N?;", true, 300);
        FAIL();
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "read serial timeout");
    }
    // The bound lies 30 ms above the 300 ms time-out: the exchange takes longer than its wait for
    // bytes alone.
    EXPECT_GE(Clock::now() - start, 330ms);
    // A lock left held by the failed exchange would keep this thread waiting, and the test would
    // hang at the join.
    std::thread other([&] {
        link.begin_transaction();
        link.end_transaction();
    });
    other.join();
}

TEST(SerialLink, ReadZeroTimesOutRightAfterThePause) {
    RawPty pty;
    SerialConnection link(pty.path());
    // Bytes are sent before the read, yet a time-out of 0 still ends in TimeoutError: zero does
    // not mean "take what is there".
    pty.send("waiting;");
    auto start = Clock::now();
    EXPECT_THROW(test::readInTransaction(link, 0), TimeoutError);
    EXPECT_LT(Clock::now() - start, 200ms);
}

TEST(SerialLink, AllWaitingBytesComeInOneRead) {
    RawPty pty;
    SerialConnection link(pty.path());
    std::string data(200, 'z');
    pty.send(data);
    // Lets all 200 bytes gather first. They come back in one string although bufferSize() is 64,
    // so that size does not cap a serial read.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(test::readInTransaction(link, 500), data);
}

TEST(SerialLink, WaitingForBytesDoesNotSpin) {
    RawPty pty;
    SerialConnection link(pty.path());
    // Compares processor time, not elapsed time: the read waits 400 ms, and a loop that kept
    // asking for bytes would use up most of that, far over the 100 ms allowed.
    auto cpu = threadCpuTime();
    EXPECT_THROW(test::readInTransaction(link, 400), TimeoutError);
    EXPECT_LT(threadCpuTime() - cpu, 100ms);
}

TEST(SerialLink, RefusesOutsideATransactionButNotForAnotherThread) {
    RawPty pty;
    SerialConnection link(pty.path());
    test::LogCapture log;
    try {
        link.write("#1,N?;", 4000);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "write without begin_transaction");
    }
    // Handlers are tried from top to bottom, so TimeoutError has to stand before the general
    // runtime_error to be told apart from the refusal.
    try {
        link.read(1000);
        FAIL();
    } catch (const TimeoutError&) {
        FAIL() << "read before the check";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "read without begin_transaction");
    }
    EXPECT_TRUE(log.contains("ERROR", "write without begin_transaction"));
    EXPECT_TRUE(log.contains("ERROR", "read without begin_transaction"));
    // The refused write must not have put a single byte on the port.
    EXPECT_EQ(pty.receive(100), "");

    // The thread that begins the transaction has ended before the writes. They pass all the same,
    // because the check asks whether a transaction is open and not which thread opened it.
    std::thread holder([&] { link.begin_transaction(); });
    holder.join();
    link.write("#1,N?;", 4000);
    link.write(LinkData::ofBytes(std::string("\x00\xfe", 2)), 4000);
    link.end_transaction();
    // The length 8 is 6 bytes of text and 2 raw ones; without it the string would stop at the zero
    // byte.
    EXPECT_EQ(pty.receiveUntil(std::string("\x00\xfe", 2), 1000), std::string("#1,N?;\x00\xfe", 8));
}

TEST(SerialLink, AVanishedPortIsAPortErrorNotALostMeter) {
    RawPty pty;
    SerialConnection link(pty.path());
    pty.hangUp();
    auto start = Clock::now();
    try {
        test::readInTransaction(link, 3000);
        FAIL();
    } catch (const Disconnected&) {
        FAIL() << "the serial link never tells a lost meter";
    } catch (const TimeoutError&) {
        FAIL() << "a port error, not silence";
    } catch (const std::runtime_error&) {
    }
    // Well under the 3000 ms time-out, so the error comes from the port's end and not from waiting
    // it out.
    EXPECT_LT(Clock::now() - start, 1s);
}

TEST(SerialLink, APortThatCannotBeOpenedFailsTheConstruction) {
    try {
        SerialConnection link("/dev/does-not-exist-tavrix");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/dev/does-not-exist-tavrix"), std::string::npos);
    }
}

}  // namespace
}  // namespace tavrix
