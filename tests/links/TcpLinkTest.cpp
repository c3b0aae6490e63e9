// The TCP link over loopback with a raw peer that splits answers, closes half-way, resets or
// stays silent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <atomic>

#include "links/Disconnected.h"
#include "links/LinkErrors.h"
#include "links/TCPConnection.h"
#include "support/Eventually.h"
#include "support/RawTcpPeer.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::RawTcpPeer;

constexpr auto kSettle = 20ms;

struct Tcp {
    Tcp() : Tcp(RawTcpPeer::pair()) {}
    explicit Tcp(std::pair<int, RawTcpPeer> p)
        : socket(std::make_shared<TcpSocket>(p.first)), peer(std::move(p.second)) {}
    std::shared_ptr<TcpSocket> socket;
    RawTcpPeer peer;
};

// Bytes waiting on the link's socket, not yet read.
int unread(const Tcp& tcp) {
    int n = 0;
    return ::ioctl(tcp.socket->fd(), FIONREAD, &n) == 0 ? n : -1;
}

// The peer sends `bytes`; returns once they wait on the link's socket.
void sendAndAwait(Tcp& tcp, const std::string& bytes) {
    const int before = unread(tcp);
    tcp.peer.send(bytes);
    EXPECT_TRUE(test::eventually([&] { return unread(tcp) >= before + static_cast<int>(bytes.size()); }, 5s, 1ms))
        << "the peer's " << bytes.size() << " bytes did not arrive";
}

// Returns once the link's socket has seen the peer's end (a close of its writing side or a reset).
void awaitPeerEnd(const Tcp& tcp) {
    EXPECT_TRUE(test::eventually(
        [&] {
            pollfd p{tcp.socket->fd(), POLLRDHUP, 0};
            return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        },
        5s, 1ms))
        << "the link's socket never saw the peer's end";
}

// The lock is free: another transaction can start at once.
void expectLockFree(TCPConnection& link) {
    std::thread t([&] {
        link.begin_transaction();
        link.end_transaction();
    });
    t.join();
}

TEST(TcpLink, IsATcpLinkThatDrainsStaleInput) {
    Tcp tcp;
    tcp.peer.send("#1,Nstale;");
    TCPConnection link(tcp.socket, kSettle);
    EXPECT_EQ(link.con_type(), connectionEnum::TCP);
    EXPECT_EQ(link.bufferSize(), 64);
    EXPECT_EQ(link.defaultTimeout(), 4000);
    tcp.peer.send("#1,N12345;");
    EXPECT_EQ(link.read_singleStr("#1,N?;", true, 1000), "#1,N12345;");
    EXPECT_EQ(tcp.peer.receive(1000), "#1,N?;");
    tcp.peer.send("#1,Nstale;");
    link.clear_queue();
    tcp.peer.send("#1,N7;");
    EXPECT_EQ(link.read_single("#1,N?;", true, 1000), "#1,N7;");
}

TEST(TcpLink, AnswersEndWithTheirSemicolon) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // sent one after another, 100 ms apart
        bool closeAfter;
        std::string expected;  // empty: "no readsingle data"
    } cases[] = {
        {"Split", {"#1,N12", "345;"}, false, "#1,N12345;"},
        {"SplitAfterLongPause", {"#1,N12", "", "", "", "345;"}, false, "#1,N12345;"},
        {"TwoAnswersTogether", {"#1,N1;#1,N2;"}, false, "#1,N1;#1,N2;"},
        {"SemicolonInside", {"#1,N;12", "3;"}, false, "#1,N;123;"},
        {"LongAnswer", {std::string(200, 'x') + ";"}, false, std::string(200, 'x') + ";"},
        {"PartThenClose", {"#1,N12"}, true, "#1,N12"},
        {"CloseWithoutAnswer", {}, true, ""},
    };
    for (const auto& c : cases) {
        Tcp tcp;
        TCPConnection link(tcp.socket, kSettle);
        std::thread meter([&] {
            tcp.peer.receiveUntil(";", 2000);
            for (const auto& piece : c.pieces) {
                if (!piece.empty()) tcp.peer.send(piece);
                std::this_thread::sleep_for(100ms);
            }
            if (c.closeAfter) tcp.peer.shutdownWrite();
        });
        if (c.expected.empty()) {
            try {
                link.read_single("#1,N?;", true, 1000);
                ADD_FAILURE() << c.name;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "no readsingle data") << c.name;
            }
        } else {
            EXPECT_EQ(link.read_single("#1,N?;", true, 1000), c.expected) << c.name;
        }
        meter.join();
        expectLockFree(link);
    }
}

TEST(TcpLink, BytesBehindTheAnswersEndStayForTheNextRead) {
    Tcp tcp;
    TCPConnection link(tcp.socket, kSettle);
    sendAndAwait(tcp, "#1,N1;");
    EXPECT_EQ(link.read_single("#1,N?;", true, 1000), "#1,N1;");
    // Bytes that come after the answer's end, before the next command, wait on the socket
    // when the next exchange starts: they are its answer, not stale input to drop.
    sendAndAwait(tcp, "#1,N2;");
    EXPECT_EQ(link.read_single("#1,N?;", true, 1000), "#1,N2;");
    // And so do bytes the link has already taken from the socket but not handed on.
    sendAndAwait(tcp, std::string(100, 'x'));
    link.begin_transaction();
    EXPECT_EQ(link.read(1000), std::string(64, 'x'));
    link.end_transaction();
    EXPECT_EQ(unread(tcp), 0);
    sendAndAwait(tcp, ";");
    EXPECT_EQ(link.read_single("#1,N?;", true, 1000), std::string(36, 'x') + ";");
}

TEST(TcpLink, ASilentMeterTimesOutAndFreesTheLock) {
    Tcp tcp;
    TCPConnection link(tcp.socket, kSettle);
    tcp.peer.send("#1,N");  // part of an answer, then nothing
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(link.read_single("#1,N?;", true, 300), TimeoutError);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    expectLockFree(link);
}

TEST(TcpLink, ReadWaitsAtMostItsTimeout) {
    Tcp tcp;
    TCPConnection link(tcp.socket, kSettle);
    EXPECT_THROW(link.read(100), TimeoutError);
    try {
        link.read(0);  // does not wait at all
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_TRUE(e.code().value() == EAGAIN || e.code().value() == EWOULDBLOCK);
    }
    sendAndAwait(tcp, std::string(100, 'a'));
    EXPECT_EQ(link.read(500).size(), 64u);  // at most a chunk
    EXPECT_EQ(link.read(500).size(), 36u);
    tcp.peer.shutdownWrite();
    EXPECT_EQ(link.read(500), "");  // the peer closed its side: empty, no error
}

// A read waits its own time whatever the read before it waited: a long wait is set on the
// socket for the receive itself, a short one is a poll, and neither is left over for the next.
TEST(TcpLink, EachReadWaitsItsOwnTime) {
    Tcp tcp;
    TCPConnection link(tcp.socket, kSettle);
    for (int wait : {400, 120, 20, 300, 150, 20}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(link.read(wait), TimeoutError) << "wait " << wait;
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(wait)) << "wait " << wait;
        EXPECT_LT(took, std::chrono::milliseconds(wait) + 100ms) << "wait " << wait;
    }
    // An answer that comes during a long wait ends it at once.
    std::thread answer([&] {
        std::this_thread::sleep_for(50ms);
        tcp.peer.send("#1,N123;");
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link.read(3000), "#1,N123;");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    answer.join();
}

// Chunks hold what has come by the time of the read, however the link gathers it: a chunk
// begun from bytes received earlier takes the bytes that came since; a clear_queue drops
// them all; a reset after the bytes is met once they are read.
TEST(TcpLink, ChunksHoldWhatHasComeByTheRead) {
    {
        Tcp tcp;
        TCPConnection link(tcp.socket, kSettle);
        sendAndAwait(tcp, std::string(100, 'a'));
        EXPECT_EQ(link.read(500), std::string(64, 'a'));
        sendAndAwait(tcp, std::string(50, 'b'));
        EXPECT_EQ(link.read(500), std::string(36, 'a') + std::string(28, 'b'));
        EXPECT_EQ(link.read(500), std::string(22, 'b'));
        EXPECT_THROW(link.read(50), TimeoutError);
        sendAndAwait(tcp, std::string(100, 'c'));
        EXPECT_EQ(link.read(500).size(), 64u);
        link.clear_queue();
        tcp.peer.send("#1,N7;");
        EXPECT_EQ(link.read(500), "#1,N7;");
    }
    {
        Tcp tcp;
        TCPConnection link(tcp.socket, kSettle);
        sendAndAwait(tcp, std::string(100, 'a'));
        EXPECT_EQ(link.read(500).size(), 64u);
        tcp.peer.reset();
        awaitPeerEnd(tcp);
        EXPECT_EQ(link.read(500), std::string(36, 'a'));
        EXPECT_FALSE(link.peerGone());
        try {
            link.read(500);
            FAIL() << "the reset is not raised";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), ECONNRESET);
        }
        EXPECT_TRUE(link.peerGone());
    }
}

TEST(TcpLink, WritesTextAndBytesUnchangedWithoutATransaction) {
    Tcp tcp;
    TCPConnection link(tcp.socket, kSettle);
    link.write("#1,N?;", 4000);
    link.write(LinkData::ofBytes(std::string("\x00\xff;", 3)), 4000);
    EXPECT_EQ(tcp.peer.receiveUntil(std::string("\x00\xff;", 3), 1000), std::string("#1,N?;\x00\xff;", 9));
}

TEST(TcpLink, AResetPeerIsALostMeterWhenSending) {
    Tcp tcp;
    TCPConnection link(tcp.socket, kSettle);
    tcp.peer.reset();
    awaitPeerEnd(tcp);
    EXPECT_THROW(link.write("#1,N?;", 4000), Disconnected);
    EXPECT_THROW(link.write("#1,N?;", 4000), Disconnected);
}

TEST(TcpLink, AResetSeenWhileReadingIsASocketError) {
    Tcp tcp;
    TCPConnection link(tcp.socket, kSettle);
    tcp.peer.reset();
    awaitPeerEnd(tcp);
    try {
        link.read(500);
        FAIL();
    } catch (const Disconnected&) {
        FAIL() << "reading tells no lost meter";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ECONNRESET);
    }
}

// Reads keep their answers (empty at the end of the stream, the socket error of a reset), and
// the link remembers that its meter has gone, for a transfer cut short to tell.
TEST(TcpLink, RemembersThatThePeerHasGone) {
    struct Case {
        const char* what;
        void (*end)(RawTcpPeer&);
    };
    const Case cases[] = {
        {"closed", [](RawTcpPeer& p) { p.close(); }},
        {"closed its writing side", [](RawTcpPeer& p) { p.shutdownWrite(); }},
        {"reset", [](RawTcpPeer& p) { p.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tcp tcp;
        TCPConnection link(tcp.socket, kSettle);
        EXPECT_THROW(link.read(50), TimeoutError);
        EXPECT_FALSE(link.peerGone());
        tcp.peer.send("#1,N12345;");
        EXPECT_EQ(link.read_single("#1,N?;", true, 1000), "#1,N12345;");
        EXPECT_FALSE(link.peerGone());
        c.end(tcp.peer);
        awaitPeerEnd(tcp);
        try {
            EXPECT_EQ(link.read(500), "");
        } catch (const Disconnected&) {
            FAIL() << "reading tells no lost meter";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), ECONNRESET);
        }
        EXPECT_TRUE(link.peerGone());
    }
    // Closed on this side counts too.
    Tcp tcp;
    TCPConnection link(tcp.socket, kSettle);
    tcp.socket->close();
    EXPECT_TRUE(link.peerGone());
}

TEST(TcpLink, ADrainThatMeetsAResetRaisesItAfterRestoringTheSocket) {
    Tcp tcp;
    TCPConnection link(tcp.socket, kSettle);
    tcp.peer.reset();
    awaitPeerEnd(tcp);
    EXPECT_THROW(link.clear_queue(), std::system_error);
}

TEST(TcpLink, ClosedOnThisSideEveryCallIsDisconnected) {
    Tcp tcp;
    auto link = std::make_shared<TCPConnection>(tcp.socket, kSettle);
    int fd = tcp.socket->fd();
    tcp.socket->close();
    EXPECT_THROW(link->read_single("#1,N?;"), Disconnected);
    expectLockFree(*link);
    EXPECT_THROW(link->read(100), Disconnected);
    EXPECT_THROW(link->write("#1;", 100), Disconnected);
    EXPECT_TRUE(tcp.peer.seesClose(1000));
    // The descriptor stays the link's until its last owner lets go, so its number is never
    // handed to another socket while the link may still use it.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    tcp.socket.reset();
    link.reset();
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// Sends `piece` again and again until told to stop, the link's end goes away or 64 MiB are out.
class EndlessSender {
public:
    EndlessSender(RawTcpPeer& peer, std::string head, std::string piece)
        : thread_([this, &peer, head = std::move(head), piece = std::move(piece)] {
              try {
                  peer.send(head);
                  for (std::size_t sent = 0; !stop_ && sent < (64u << 20); sent += piece.size()) peer.send(piece);
              } catch (...) {
                  // The link's end was closed: the peer's sends fail, as a real peer's would.
              }
          }) {}
    ~EndlessSender() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A peer that answers a line without ever ending it costs a bounded answer, not all it sends.
TEST(TcpLink, AnAnswerWithoutEndFailsAtItsSizeBound) {
    Tcp tcp;
    TCPConnection link(tcp.socket, kSettle);
    auto start = std::chrono::steady_clock::now();
    {
        EndlessSender sender(tcp.peer, "#2,1,", std::string(4096, '7'));
        try {
            link.read_single("#2,1;", true, 1000);
            ADD_FAILURE() << "an endless answer was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("answer longer than"), std::string::npos) << e.what();
        }
        // The rest of the stream is not read as the next answers: the dial-in link is dropped.
        EXPECT_TRUE(link.peerGone());
        EXPECT_THROW(link.read_single("#3,A?;", true, 200), Disconnected);
        tcp.socket->close();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    expectLockFree(link);
}

// One byte now and then keeps every read short, but the answer as a whole has its time.
TEST(TcpLink, AnAnswerTrickledTooSlowlyFailsAtItsTotalTime) {
    Tcp tcp;
    TCPConnection link(tcp.socket, kSettle);
    std::atomic<bool> stop{false};
    std::thread meter([&] {
        tcp.peer.receiveUntil(";", 2000);
        tcp.peer.send("#2,");
        for (int i = 0; i < 40 && !stop; ++i) {
            std::this_thread::sleep_for(100ms);
            tcp.peer.send("1");
        }
        tcp.peer.send(";");
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(link.read_single("#2,1;", true, 300), TimeoutError);
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    meter.join();
    EXPECT_LT(took, 300ms + ConnectionInterface::lineAnswerGrace + 500ms);
    expectLockFree(link);
    // An answer whose bytes come in time is taken whole, however it is split.
    std::thread quick([&] {
        tcp.peer.receiveUntil(";", 2000);
        for (const char* piece : {"#2,", "1,", "2;"}) {
            tcp.peer.send(piece);
            std::this_thread::sleep_for(50ms);
        }
    });
    link.clear_queue();
    EXPECT_EQ(link.read_single("#2,1;", true, 300), "#2,1,2;");
    quick.join();
}

// A long answer waiting in the socket is handed out chunk by chunk at a cost per byte, not
// per byte times what is still waiting: a meter faster than the link's reader.
TEST(TcpLink, ReadingALongBacklogCostsLinearTime) {
    Tcp tcp;
    constexpr int backlog = 4 << 20;
    if (::setsockopt(tcp.socket->fd(), SOL_SOCKET, SO_RCVBUFFORCE, &backlog, sizeof backlog) != 0)
        GTEST_SKIP() << "a receive buffer of 4 MiB needs CAP_NET_ADMIN";
    auto link = TCPConnection::undrained(tcp.socket, 0ms);
    constexpr std::size_t total = 8u << 20;
    // The head and the first bytes come on their own, as a meter sends them; one chunk is read.
    constexpr std::size_t first = 100;
    tcp.peer.send(std::string(first, 'h'));
    auto waiting = [&] {
        int n = 0;
        ::ioctl(tcp.socket->fd(), FIONREAD, &n);
        return n;
    };
    for (auto until = std::chrono::steady_clock::now() + 2s;
         waiting() < static_cast<int>(first) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    std::size_t received = link->read(2000).size();
    std::thread meter([&] {
        const std::string piece(64 << 10, 'd');
        try {
            for (std::size_t sent = first; sent < total; sent += piece.size())
                tcp.peer.send(std::string_view(piece).substr(0, std::min(piece.size(), total - sent)));
        } catch (...) {
        }
    });
    // The backlog builds up before the next read, as behind a busy reader.
    for (auto until = std::chrono::steady_clock::now() + 2s;
         waiting() < backlog / 2 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    const double cpu0 = threadCpuSeconds();
    while (received < total && threadCpuSeconds() - cpu0 < 3.0) {
        const std::string chunk = link->read(2000);
        if (chunk.empty()) break;
        received += chunk.size();
    }
    const double cpu = threadCpuSeconds() - cpu0;
    tcp.socket->close();
    meter.join();
    EXPECT_EQ(received, total);
    EXPECT_LT(cpu, 3.0);
}

TEST(TcpLink, ACloseFromAnotherThreadEndsAWaitingExchange) {
    Tcp tcp;
    TCPConnection link(tcp.socket, kSettle);
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        tcp.socket->close();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(link.read_single("#1,N?;", true, 3000), Disconnected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    stopper.join();
}

}  // namespace
}  // namespace tavrix
