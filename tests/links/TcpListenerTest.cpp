// The TCP dial-in listener on loopback: hand-over of new links, peers that stay silent or make
// the handler fail, restart and stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "links/Disconnected.h"
#include "links/TCPMonitor.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/RawTcpPeer.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::RawTcpPeer;

using test::eventually;

TCPMonitor::Options loopbackOptions(std::function<int()> port = [] { return 0; }) {
    TCPMonitor::Options o;
    o.bindAddress = "127.0.0.1";
    o.portSetting = std::move(port);
    o.settle = 20ms;
    return o;
}

int listeningPort(const TCPMonitor& monitor) {
    EXPECT_TRUE(eventually([&] { return monitor.boundPort().has_value(); }));
    return monitor.boundPort().value_or(0);
}

// A whole line of the log file; a message that begins with a line break puts its text on a
// line of its own.
bool hasLine(const LogCapture& log, const std::string& line) {
    auto lines = log.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Links handed over, kept like the device manager keeps its meters' links.
struct Received {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::shared_ptr<TCPConnection>> links;

    TCPMonitor::Handler handler() {
        return [this](std::shared_ptr<TCPConnection> link) {
            std::lock_guard lock(mutex);
            links.push_back(std::move(link));
            cv.notify_all();
        };
    }
    std::shared_ptr<TCPConnection> waitFor(std::size_t n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, limit, [&] { return links.size() >= n; })) return nullptr;
        return links[n - 1];
    }
};

// Hand-overs that are held in the handler until the test lets them go: every one, or only the
// first (the one that holds the only slot).
struct HeldHandOvers {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Received received;
    std::atomic<int> calls{0};

    TCPMonitor::Handler handler(bool firstOnly) {
        return [this, firstOnly](std::shared_ptr<TCPConnection> link) {
            if (calls++ == 0 || !firstOnly) released.wait();
            received.handler()(link);
        };
    }
};

TEST(TcpListener, StopWithoutStartDoesNothing) {
    TCPMonitor monitor(nullptr, loopbackOptions());
    monitor.stop();
    monitor.stop();
    EXPECT_FALSE(monitor.port().has_value());
    EXPECT_FALSE(monitor.boundPort().has_value());
}

TEST(TcpListener, HandsEachConnectionOverAsALink) {
    Received received;
    TCPMonitor monitor(received.handler(), loopbackOptions());
    LogCapture log;
    monitor.restart();
    EXPECT_EQ(monitor.port(), 0);
    RawTcpPeer peer = RawTcpPeer::connectTo(listeningPort(monitor));
    peer.send("#1,Nstale;");  // before the drain: never seen in an answer
    auto link = received.waitFor(1);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->con_type(), connectionEnum::TCP);
    std::thread meter([&] {
        if (peer.receiveUntil("#1,U?;", 2000) == "#1,U?;") peer.send("#1,U677;");
    });
    EXPECT_EQ(link->read_singleStr("#1,U?;", true, 2000), "#1,U677;");
    meter.join();
    EXPECT_TRUE(log.contains("INFO", "starting tcp connections"));
    EXPECT_TRUE(hasLine(log, "New connection from ('127.0.0.1', " + std::to_string(peer.localPort()) + ")"));

    // A reconnecting meter gets a new socket, a new link and a new call.
    RawTcpPeer again = RawTcpPeer::connectTo(listeningPort(monitor));
    EXPECT_TRUE(received.waitFor(2));

    monitor.stop();
    EXPECT_TRUE(log.contains("INFO", "stopping tcp connections"));
    EXPECT_TRUE(peer.seesClose(2000));
    EXPECT_TRUE(again.seesClose(2000));
    EXPECT_THROW(link->read_single("#1,N?;"), Disconnected);
}

TEST(TcpListener, WithoutAHandlerConnectionsAreKeptUntilStop) {
    TCPMonitor monitor(nullptr, loopbackOptions());
    monitor.restart();
    RawTcpPeer peer = RawTcpPeer::connectTo(listeningPort(monitor));
    EXPECT_TRUE(eventually([&] { return monitor.connectionCount() == 1; }));
    EXPECT_FALSE(peer.seesClose(100));
    monitor.stop();
    EXPECT_TRUE(peer.seesClose(2000));
}

TEST(TcpListener, ASilentPeerDoesNotHoldUpTheNext) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Received received;
    std::atomic<int> calls{0};
    auto opts = loopbackOptions();
    TCPMonitor monitor(
        [&](std::shared_ptr<TCPConnection> link) {
            if (calls++ == 0) {
                // The first meter's identification hangs on a silent peer.
                try {
                    link->read_single("#1,U?;", true, 3000);
                } catch (...) {
                }
                released.wait();
            }
            received.handler()(link);
        },
        opts);
    monitor.restart();
    int port = listeningPort(monitor);
    RawTcpPeer silent = RawTcpPeer::connectTo(port);
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
    RawTcpPeer second = RawTcpPeer::connectTo(port);
    auto link = received.waitFor(1);
    EXPECT_TRUE(link);
    EXPECT_EQ(calls.load(), 2);
    release.set_value();
    monitor.stop();
}

TEST(TcpListener, AFailingHandOverIsLoggedAndAcceptingGoesOn) {
    Received received;
    std::atomic<int> calls{0};
    TCPMonitor monitor(
        [&](std::shared_ptr<TCPConnection> link) {
            if (calls++ == 0) throw std::runtime_error("identification failed");
            received.handler()(link);
        },
        loopbackOptions());
    LogCapture log;
    monitor.restart();
    int port = listeningPort(monitor);
    RawTcpPeer first = RawTcpPeer::connectTo(port);
    EXPECT_TRUE(first.seesClose(3000));  // its socket is closed and dropped
    EXPECT_TRUE(log.contains("ERROR", "TCP monitoring identification failed"));
    RawTcpPeer second = RawTcpPeer::connectTo(port);
    EXPECT_TRUE(received.waitFor(1));

    // A peer that resets during the drain: logged, and the listener still accepts.
    RawTcpPeer third = RawTcpPeer::connectTo(port);
    third.send("x");
    third.reset();
    RawTcpPeer fourth = RawTcpPeer::connectTo(port);
    EXPECT_TRUE(received.waitFor(2));
    monitor.stop();
}

TEST(TcpListener, AnIdentificationPastItsDeadlineIsClosedAndFreesItsSlot) {
    Received received;
    std::atomic<int> calls{0};
    std::atomic<bool> sawDisconnected{false};
    auto opts = loopbackOptions();
    opts.maxHandovers = 1;
    opts.identifyLimit = 400ms;
    TCPMonitor monitor(
        [&](std::shared_ptr<TCPConnection> link) {
            if (calls++ == 0) {
                // Asks again and again, as the serial query does, and the peer never answers.
                for (;;) {
                    try {
                        link->read_single("#1,N?;", true, 100);
                    } catch (const Disconnected&) {
                        sawDisconnected = true;
                        throw;
                    } catch (...) {
                    }
                }
            }
            received.handler()(link);
        },
        opts);
    LogCapture log;
    monitor.restart();
    int port = listeningPort(monitor);
    RawTcpPeer silent = RawTcpPeer::connectTo(port);
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.seesClose(5000));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 200ms);
    EXPECT_TRUE(eventually([&] { return sawDisconnected.load(); }));
    EXPECT_TRUE(eventually([&] {
        return log.contains("WARNING", "TCP device identification timed out: ('127.0.0.1', " +
                                           std::to_string(silent.localPort()) + ")");
    }));
    // The only slot is free again: the next meter is identified.
    RawTcpPeer next = RawTcpPeer::connectTo(port);
    EXPECT_TRUE(received.waitFor(1));
    monitor.stop();
}

TEST(TcpListener, ConnectionsBeyondTheSlotsWaitAndBeyondTheQueueOrTheAddressLimitOneIsClosed) {
    HeldHandOvers held;
    auto& received = held.received;
    auto& calls = held.calls;
    auto opts = loopbackOptions();
    opts.maxHandovers = 1;
    opts.stallGrace = 600s;  // the held hand-over is never taken over here
    opts.maxWaiting = 2;
    opts.maxHandoversPerAddress = 1;
    // Which of those that may go at a full queue: the newcomer, or the first waiting one.
    std::atomic<bool> dropWaiting{false};
    opts.pick = [&](std::size_t n) { return dropWaiting ? std::size_t{0} : n - 1; };
    TCPMonitor monitor(held.handler(false), opts);
    LogCapture log;
    monitor.restart();
    int port = listeningPort(monitor);
    auto closedAtOnce = [&](RawTcpPeer& peer, const char* from) {
        EXPECT_TRUE(peer.seesClose(3000)) << from;
        // Refusals are logged at most once a second, the others counted in the next line.
        EXPECT_TRUE(eventually([&] {
            return log.contains("WARNING", std::string("TCP connection from ('") + from + "', " +
                                               std::to_string(peer.localPort()) +
                                               ") closed: too many identifications running") ||
                   log.contains("WARNING", ") closed: too many identifications running");
        })) << from;
    };
    RawTcpPeer a1 = RawTcpPeer::connectFrom("127.0.0.2", port);
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
    // A second link from the same address while its first is being identified.
    RawTcpPeer a2 = RawTcpPeer::connectFrom("127.0.0.2", port);
    closedAtOnce(a2, "127.0.0.2");
    // The only slot taken: the next two wait; the queue full, the one after is closed when
    // the pick falls on it.
    RawTcpPeer c = RawTcpPeer::connectFrom("127.0.0.4", port);
    RawTcpPeer d = RawTcpPeer::connectFrom("127.0.0.5", port);
    EXPECT_TRUE(eventually([&] { return monitor.connectionCount() == 3; }));
    RawTcpPeer e = RawTcpPeer::connectFrom("127.0.0.6", port);
    closedAtOnce(e, "127.0.0.6");
    // A waiting link counts for its address too.
    RawTcpPeer c2 = RawTcpPeer::connectFrom("127.0.0.4", port);
    closedAtOnce(c2, "127.0.0.4");
    EXPECT_FALSE(c.seesClose(100));
    EXPECT_FALSE(d.seesClose(100));
    // When the pick falls on a waiting one, that one is closed and the newcomer waits instead.
    dropWaiting = true;
    RawTcpPeer f = RawTcpPeer::connectFrom("127.0.0.7", port);
    closedAtOnce(c, "127.0.0.4");
    EXPECT_FALSE(d.seesClose(100));
    EXPECT_FALSE(f.seesClose(100));
    EXPECT_EQ(calls.load(), 1);

    // The waiting ones are handed over without dialling again, the one seen last first (none
    // of them has been started before).
    held.release.set_value();
    auto peerPortOf = [](const std::shared_ptr<TCPConnection>& link) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getpeername(link->con()->fd(), reinterpret_cast<sockaddr*>(&a), &len);
        return static_cast<int>(ntohs(a.sin_port));
    };
    auto first = received.waitFor(1);
    auto second = received.waitFor(2);
    auto third = received.waitFor(3);
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(peerPortOf(first), a1.localPort());
    EXPECT_EQ(peerPortOf(second), f.localPort());
    EXPECT_EQ(peerPortOf(third), d.localPort());
    // Identified meters hold no slot: a refused one gets in when it dials again. A slot is
    // given back just after its hand-over returns, so a meter dialling in that moment may be
    // refused and dials again, as meters do.
    std::vector<RawTcpPeer> redials;
    auto dialUntilTaken = [&](const char* from, std::size_t n) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            redials.push_back(RawTcpPeer::connectFrom(from, port));
            if (received.waitFor(n, 200ms)) return true;
        }
        return false;
    };
    EXPECT_TRUE(dialUntilTaken("127.0.0.2", 4));
    EXPECT_TRUE(dialUntilTaken("127.0.0.6", 5));
    monitor.stop();
}

TEST(TcpListener, OneBlockHoldsItsShareOfThePlacesAndANewcomerFromAnotherBlockStillGetsOne) {
    HeldHandOvers held;
    auto opts = loopbackOptions();
    opts.maxHandovers = 1;
    opts.maxWaiting = 4;
    opts.maxHandoversPerBlock = 2;
    opts.stallGrace = 600s;  // the held hand-over is never taken over here
    // Beyond its block's share, the newcomer is the one to go unless told otherwise.
    std::atomic<bool> dropWaiting{false};
    opts.pick = [&](std::size_t n) { return dropWaiting ? std::size_t{0} : n - 1; };
    TCPMonitor monitor(held.handler(false), opts);
    LogCapture log;
    monitor.restart();
    const int port = listeningPort(monitor);
    RawTcpPeer running = RawTcpPeer::connectFrom("127.0.9.1", port);
    ASSERT_TRUE(eventually([&] { return held.calls.load() == 1; }));
    RawTcpPeer waiting = RawTcpPeer::connectFrom("127.0.9.2", port);
    ASSERT_TRUE(eventually([&] { return monitor.connectionCount() == 2; }));
    // The block holds its two: a third address of it is closed, though the queue has room.
    RawTcpPeer third = RawTcpPeer::connectFrom("127.0.9.3", port);
    EXPECT_TRUE(third.seesClose(3000));
    // Another block's newcomers wait.
    RawTcpPeer other = RawTcpPeer::connectFrom("127.0.10.1", port);
    RawTcpPeer other2 = RawTcpPeer::connectFrom("127.0.10.2", port);
    EXPECT_TRUE(eventually([&] { return monitor.connectionCount() == 4; }));
    // A newcomer of the full block may take the waiting place of one of its own, never one
    // of the other block's.
    dropWaiting = true;
    RawTcpPeer fourth = RawTcpPeer::connectFrom("127.0.9.4", port);
    EXPECT_TRUE(waiting.seesClose(3000));
    EXPECT_FALSE(other.seesClose(100));
    EXPECT_FALSE(other2.seesClose(0));
    EXPECT_FALSE(fourth.seesClose(0));
    EXPECT_FALSE(running.seesClose(0));
    EXPECT_TRUE(eventually([&] { return log.contains("WARNING", ") closed: too many identifications running"); }));
    held.release.set_value();
    EXPECT_TRUE(held.received.waitFor(4));
    monitor.stop();
}

TEST(TcpListener, AWaitingConnectionIsDrainedWhileItWaitsAndNeedsNoPausesOnceASlotIsFree) {
    HeldHandOvers held;
    auto& received = held.received;
    auto& calls = held.calls;
    auto opts = loopbackOptions();
    opts.maxHandovers = 1;
    opts.stallGrace = 600s;  // the held hand-over is never taken over here
    opts.settle = 1500ms;
    TCPMonitor monitor(held.handler(true), opts);
    monitor.restart();
    int port = listeningPort(monitor);
    RawTcpPeer first = RawTcpPeer::connectTo(port);
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }, 10s));

    // Bytes sent before the drain (one pause after the accept) are discarded, bytes sent after
    // it stay, as for a connection that got its slot at once.
    const auto dialled = std::chrono::steady_clock::now();
    RawTcpPeer waiting = RawTcpPeer::connectTo(port);
    waiting.send("stale;");
    std::this_thread::sleep_until(dialled + 3s);
    waiting.send("fresh;");
    // Both pauses are over: once the slot is free, the hand-over starts without a pause.
    std::this_thread::sleep_until(dialled + 4s);
    const auto freed = std::chrono::steady_clock::now();
    held.release.set_value();
    auto link = received.waitFor(2, 10s);
    ASSERT_TRUE(link);
    EXPECT_LT(std::chrono::steady_clock::now() - freed, 1500ms);
    EXPECT_EQ(link->read(1000), "fresh;");
    monitor.stop();
}

TEST(TcpListener, AConnectionThatWaitsItsWholeIdentificationTimeIsClosed) {
    std::atomic<int> calls{0};
    auto opts = loopbackOptions();
    opts.maxHandovers = 1;
    opts.identifyLimit = 2s;
    TCPMonitor monitor(
        [&](std::shared_ptr<TCPConnection> link) {
            ++calls;
            // A peer that never answers holds the slot until its deadline.
            for (;;) {
                try {
                    link->read_single("#1,N?;", true, 100);
                } catch (const Disconnected&) {
                    throw;
                } catch (...) {
                }
            }
        },
        opts);
    LogCapture log;
    monitor.restart();
    int port = listeningPort(monitor);
    RawTcpPeer a = RawTcpPeer::connectFrom("127.0.0.2", port);
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
    RawTcpPeer b = RawTcpPeer::connectFrom("127.0.0.3", port);
    RawTcpPeer c = RawTcpPeer::connectFrom("127.0.0.4", port);
    // a times out and c, seen last, gets the slot; c times out too, by when b has waited
    // longer than the identification time: b is closed without its turn.
    EXPECT_TRUE(b.seesClose(15000));
    EXPECT_TRUE(eventually([&] {
        return log.contains("WARNING", "TCP connection from ('127.0.0.3', " + std::to_string(b.localPort()) +
                                           ") closed: too many identifications running");
    }));
    EXPECT_TRUE(eventually([&] { return calls.load() == 2; }));
    EXPECT_TRUE(c.seesClose(15000));
    EXPECT_EQ(calls.load(), 2);
    monitor.stop();
}

// With every slot held by peers that only stall, a newcomer from yet another address takes
// the place of the one that has stalled longest (once it has stalled a while), at once: no
// number of stalling addresses keeps a real meter out until their identification time is up.
TEST(TcpListener, AtTheCapANewcomerTakesThePlaceOfTheLongestStalledPeer) {
    std::atomic<int> calls{0};
    Received received;
    auto opts = loopbackOptions();
    opts.maxHandovers = 2;
    opts.maxWaiting = 8;
    opts.identifyLimit = 30s;
    opts.stallGrace = 300ms;
    TCPMonitor monitor(
        [&](std::shared_ptr<TCPConnection> link) {
            if (++calls > 3) return received.handler()(link);
            for (;;) {
                try {
                    link->read_single("#1,U?;", true, 100);
                } catch (const Disconnected&) {
                    throw;
                } catch (...) {
                }
            }
        },
        opts);
    LogCapture log;
    monitor.restart();
    const int port = listeningPort(monitor);
    RawTcpPeer oldest = RawTcpPeer::connectFrom("127.0.0.2", port);
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
    RawTcpPeer younger = RawTcpPeer::connectFrom("127.0.0.3", port);
    ASSERT_TRUE(eventually([&] { return calls.load() == 2; }));
    // A newcomer while both are within their grace waits for a slot.
    RawTcpPeer early = RawTcpPeer::connectFrom("127.0.0.4", port);
    EXPECT_FALSE(received.waitFor(1, 100ms));
    // Once the oldest has stalled past its grace, the waiting one takes its place.
    ASSERT_TRUE(eventually([&] { return calls.load() == 3; }, 3s));
    EXPECT_TRUE(oldest.seesClose(2000));
    EXPECT_FALSE(younger.seesClose(0));
    EXPECT_TRUE(eventually([&] {
        return log.contains("WARNING", "TCP device identification stalled, its place given to a newcomer: ('127.0.0.2', " +
                                           std::to_string(oldest.localPort()) + ")");
    }));
    // A newcomer with every slot taken takes the place of the longest stalled at once.
    std::this_thread::sleep_for(opts.stallGrace);
    const auto dialled = std::chrono::steady_clock::now();
    RawTcpPeer newcomer = RawTcpPeer::connectFrom("127.0.0.5", port);
    ASSERT_TRUE(received.waitFor(1, 3s));
    EXPECT_LT(std::chrono::steady_clock::now() - dialled, 2s);
    EXPECT_TRUE(younger.seesClose(2000));
    EXPECT_FALSE(early.seesClose(0));
    monitor.stop();
}

TEST(TcpListener, AnAddressWhoseIdentificationTimedOutGetsOneSlotAtATimeUntilAMeterFromItIsIdentified) {
    std::atomic<bool> stall{true};
    std::atomic<int> calls{0}, stalling{0};
    Received received;
    auto opts = loopbackOptions();
    opts.maxHandovers = 8;
    opts.maxHandoversPerAddress = 4;
    opts.identifyLimit = 3s;
    opts.stallMemory = 600s;
    TCPMonitor monitor(
        [&](std::shared_ptr<TCPConnection> link) {
            ++calls;
            if (!stall) return received.handler()(link);
            ++stalling;
            for (;;) {
                try {
                    link->read_single("#1,N?;", true, 100);
                } catch (const Disconnected&) {
                    --stalling;
                    throw;
                } catch (...) {
                }
            }
        },
        opts);
    LogCapture log;
    monitor.restart();
    const int port = listeningPort(monitor);
    auto dialFrom = [&](const char* source, int n) {
        std::vector<RawTcpPeer> peers;
        for (int i = 0; i < n; ++i) peers.push_back(RawTcpPeer::connectFrom(source, port));
        return peers;
    };

    // Until something timed out, an address has all its slots.
    auto stalled = dialFrom("127.0.0.2", 4);
    ASSERT_TRUE(eventually([&] { return calls.load() == 4; }));
    ASSERT_TRUE(eventually([&] { return stalling.load() == 0; }, 20s));

    // Then one at a time from that address; the others are closed at once.
    auto one = dialFrom("127.0.0.2", 1);
    ASSERT_TRUE(eventually([&] { return calls.load() == 5; }));
    auto second = dialFrom("127.0.0.2", 1);
    EXPECT_TRUE(second[0].seesClose(2000));
    EXPECT_EQ(calls.load(), 5);
    // Another address keeps its four.
    auto other = dialFrom("127.0.0.3", 4);
    EXPECT_TRUE(eventually([&] { return calls.load() == 9; }));
    ASSERT_TRUE(eventually([&] { return stalling.load() == 0; }, 20s));

    // A meter from the limited address is identified: the address has its slots again.
    stall = false;
    auto meter = dialFrom("127.0.0.2", 1);
    ASSERT_TRUE(received.waitFor(1));
    stall = true;
    // The record is cleared when the meter's hand-over returns, a moment after the meter was
    // received: a connection closed before that is made again. Three held at once from the
    // address show it has its slots back.
    std::vector<RawTcpPeer> after;
    EXPECT_TRUE(eventually([&] {
        std::erase_if(after, [](RawTcpPeer& p) { return p.seesClose(0); });
        while (after.size() < 3) after.push_back(RawTcpPeer::connectFrom("127.0.0.2", port));
        return stalling.load() == 3;
    }, 20s, 100ms));
    monitor.stop();
}

TEST(TcpListener, LinksThatEndReleaseTheirSockets) {
    // A handler that lets the link go, as the device manager does when identification fails.
    std::atomic<int> calls{0};
    TCPMonitor monitor([&](std::shared_ptr<TCPConnection>) { ++calls; }, loopbackOptions());
    monitor.restart();
    int port = listeningPort(monitor);
    RawTcpPeer peer = RawTcpPeer::connectTo(port);
    EXPECT_TRUE(peer.seesClose(3000));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(eventually([&] { return monitor.connectionCount() == 0; }));
    monitor.stop();
}

TEST(TcpListener, RestartClosesOldConnectionsAndReadsThePortAgain) {
    std::atomic<int> portReads{0};
    TCPMonitor monitor(nullptr, loopbackOptions([&] {
                           ++portReads;
                           return 0;
                       }));
    monitor.restart();
    RawTcpPeer peer = RawTcpPeer::connectTo(listeningPort(monitor));
    ASSERT_TRUE(eventually([&] { return monitor.connectionCount() == 1; }));
    LogCapture log;
    monitor.restart();
    EXPECT_TRUE(peer.seesClose(2000));
    EXPECT_EQ(portReads.load(), 2);
    RawTcpPeer next = RawTcpPeer::connectTo(listeningPort(monitor));
    EXPECT_TRUE(eventually([&] { return monitor.connectionCount() == 1; }));

    // A stop line, then a start line (lines of other test processes may come in between).
    auto messages = log.messages("INFO");
    auto stopping = std::find(messages.begin(), messages.end(), "stopping tcp connections");
    EXPECT_NE(stopping, messages.end());
    EXPECT_NE(std::find(stopping, messages.end(), "starting tcp connections"), messages.end());
    monitor.stop();
}

TEST(TcpListener, APortInUseIsLoggedAndTheNextRestartBindsAgain) {
    int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
    int taken = ntohs(a.sin_port);

    TCPMonitor monitor(nullptr, loopbackOptions([&] { return taken; }));
    LogCapture log;
    monitor.restart();  // returns normally
    EXPECT_TRUE(eventually([&] { return log.contains("ERROR", "TCP monitoring"); }));
    EXPECT_FALSE(monitor.boundPort().has_value());

    ::close(blocker);
    monitor.restart();
    EXPECT_EQ(listeningPort(monitor), taken);
    RawTcpPeer peer = RawTcpPeer::connectTo(taken);
    EXPECT_TRUE(eventually([&] { return monitor.connectionCount() == 1; }));
    monitor.stop();
}

}  // namespace
}  // namespace tavrix
