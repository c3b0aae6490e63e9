// The TCP link over loopback with a raw peer that splits answers, closes half-way, resets or
// stays silent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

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
    std::thread late([&] {
        std::this_thread::sleep_for(100ms);
        tcp.peer.send("#1,N2;");
    });
    EXPECT_EQ(link.read_single("#1,N?;", true, 1000), "#1,N1;");
    late.join();
    EXPECT_EQ(link.read_single("#1,N?;", true, 1000), "#1,N2;");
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
