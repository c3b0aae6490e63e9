// The bound on a link's waits, for a peer that answers at once: a read that would wait out its
// time-out fails as a timed-out read within the bound, bytes that are there still come whole,
// the pauses go, and a link without a bound waits as long as asked.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "ReadInTransaction.h"
#include "links/LinkErrors.h"
#include "links/SerialConnection.h"
#include "links/TCPConnection.h"
#include "support/RawPty.h"
#include "support/RawTcpPeer.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr ConnectionInterface::WaitBound kBound{10ms, 0ms};

// A link with its meter's end: what the meter sends, on a socket or a terminal.
struct BoundedLinkPeer {
    std::shared_ptr<ConnectionInterface> link;
    std::function<void(const std::string&)> send;
};

struct TcpPeer {
    explicit TcpPeer(std::pair<int, test::RawTcpPeer> p) : peer(std::move(p.second)) {
        link = TCPConnection::undrained(std::make_shared<TcpSocket>(p.first), 0ms);
    }
    test::RawTcpPeer peer;
    std::shared_ptr<ConnectionInterface> link;
};

// Runs `body` on a dial-in link and on a serial link, each with a meter's end to send from.
void onEachLink(const std::function<void(const char*, BoundedLinkPeer)>& body) {
    {
        TcpPeer tcp(test::RawTcpPeer::pair());
        body("tcp", {tcp.link, [&](const std::string& bytes) { tcp.peer.send(bytes); }});
    }
    {
        test::RawPty pty;
        auto link = std::make_shared<SerialConnection>(pty.path());
        body("serial", {link, [&](const std::string& bytes) { pty.send(bytes); }});
    }
}

TEST(LinkWaitBound, ASilentPeerTimesOutWithinTheBound) {
    onEachLink([](const char* kind, BoundedLinkPeer p) {
        p.link->boundWaits(kBound);
        auto start = Clock::now();
        EXPECT_THROW(test::readInTransaction(*p.link, 5000), TimeoutError) << kind;
        EXPECT_GE(Clock::now() - start, kBound.read) << kind;
        EXPECT_LT(Clock::now() - start, 1s) << kind;

        // Part of an answer, then nothing: the exchange fails as one that timed out.
        p.send("#1,N");
        start = Clock::now();
        EXPECT_THROW(p.link->read_single("#1,N?;", true, 5000), TimeoutError) << kind;
        EXPECT_LT(Clock::now() - start, 1s) << kind;
    });
}

TEST(LinkWaitBound, AnAnswerThereComesWhole) {
    onEachLink([](const char* kind, BoundedLinkPeer p) {
        p.link->boundWaits(kBound);
        // Longer than a chunk of the dial-in link, so it takes several reads.
        const std::string answer = "#1,N" + std::string(150, '5') + ";";
        p.send(answer);
        EXPECT_EQ(p.link->read_single("#1,N?;", true, 5000), answer) << kind;
    });
}

TEST(LinkWaitBound, WithoutABoundEveryWaitLastsAsAsked) {
    onEachLink([](const char* kind, BoundedLinkPeer p) {
        auto start = Clock::now();
        EXPECT_THROW(test::readInTransaction(*p.link, 300), TimeoutError) << kind;
        EXPECT_GE(Clock::now() - start, 300ms) << kind;

        // Each transaction keeps its pause: the next one begins after it.
        start = Clock::now();
        for (int i = 0; i < 26; ++i) {
            p.link->begin_transaction();
            p.link->end_transaction();
        }
        EXPECT_GE(Clock::now() - start, 25 * LinkLock::transactionPause) << kind;
    });
}

TEST(LinkWaitBound, BoundedPausesGo) {
    onEachLink([](const char* kind, BoundedLinkPeer p) {
        p.link->boundWaits(kBound);
        // With their pauses, fifty transactions would take 200 ms, and fifty serial reads 1.5 s
        // more.
        const auto start = Clock::now();
        for (int i = 0; i < 50; ++i) {
            p.send("x");
            EXPECT_EQ(test::readInTransaction(*p.link, 1000), "x") << kind;
        }
        EXPECT_LT(Clock::now() - start, 50 * LinkLock::transactionPause / 2) << kind;
    });
}

// A bound of nothing still lets a read look: it times out, as opposed to a read asked not to
// wait at all, which a dial-in link fails with the socket's "would block".
TEST(LinkWaitBound, AReadIsGivenAMillisecondAtLeast) {
    TcpPeer tcp(test::RawTcpPeer::pair());
    tcp.link->boundWaits({0ms, 0ms});
    EXPECT_THROW(tcp.link->read(100), TimeoutError);
    try {
        tcp.link->read(0);
        FAIL() << "a read that may not wait gave something";
    } catch (const std::system_error& e) {
        EXPECT_TRUE(e.code().value() == EAGAIN || e.code().value() == EWOULDBLOCK);
    }
}

}  // namespace
}  // namespace tavrix
