// The chunked downloader against the simulated meter over a real serial link.
#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "files/AfdConfigController.h"
#include "files/DownloadStepCalculator.h"
#include "files/Downloader.h"
#include "files/FolderParser.h"
#include "links/Disconnected.h"
#include "links/LoggingConnection.h"
#include "links/SerialConnection.h"
#include "links/TCPConnection.h"
#include "links/TcpSocket.h"
#include "protocol/connectionHelper.h"
#include "support/Eventually.h"
#include "support/SimulatedMeter.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::SimulatedDisk;
using test::SimulatedMeter;
using test::SimulatedMeterModel;

std::string pattern(std::size_t n, int seed) {
    std::string s(n, '\0');
    // The term i * 31 alone would repeat after 256 bytes; i / 251 breaks that period, so a piece
    // taken from the wrong position shows up. With seed 1, byte 0 is 1 but byte 256 is 2. The seed
    // tells two files apart.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed + i / 251) & 0xFF);
    return s;
}

std::string joinedPieces(const Downloader::Container& pieces) {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
}

// The simulator's clock, moved by the test.
struct TestClock {
    // Atomic because the tests advance it from the pause callback, which can run on a follow's own
    // thread while the test thread reads it through now().
    std::atomic<long long> seconds{1'700'000'000};
    SimulatedMeterModel::Clock fn() {
        return [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds.load())); };
    }
};

// Each test gets a fresh simulated meter on a pseudo-terminal, with its files in place and its
// root listing already read. Tests that need a TCP link build their own meter beside this one.
class DownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The listing cache is shared by the whole process. Without clearing it, a test could look
        // up a path in the listing of an earlier test's meter and read from a stale address.
        FolderParser::clearCache();
        test::SimulatedMeterSettings settings;
        settings.padOddFileReads = true;  // as the meters do
        meter = std::make_unique<SimulatedMeter>(settings, clock.fn());
        link = std::make_shared<SerialConnection>(meter->servePty());
        helper = std::make_shared<connectionHelper>(link);
        meter->withModel([&](SimulatedMeterModel& m) {
            m.disk().addFile("/A.KXL", fileA, now());
            m.disk().addFolder("/SUB", now());
            m.disk().addFile("/SUB/B.WAV", fileB, now());
            m.disk().addFile("/EMPTY", "", now());
            return 0;
        });
        // Downloads by path look the file up in the cached listing, so the root has to be parsed
        // first. A serial number without a listing, such as 99999 in a later test, ends in
        // out_of_range.
        FolderParser(SimulatedDisk::measurementRoot, *helper).parseFolder();
    }
    void TearDown() override { FolderParser::clearCache(); }
    std::chrono::system_clock::time_point now() {
        return std::chrono::system_clock::time_point(std::chrono::seconds(clock.seconds.load()));
    }
    // Keeps just the commands that begin with the file read prefix, in the order the meter
    // received them, so that tests can count reads and check their arguments.
    std::vector<std::string> reads() {
        std::vector<std::string> out;
        for (const auto& c : meter->commands())
            if (c.rfind("#D,r,", 0) == 0) out.push_back(c);
        return out;
    }

    // Declared before the meter because the meter's clock function points into this object.
    // Members are destroyed in reverse order, so the meter goes first.
    TestClock clock;
    const std::string fileA = pattern(10000, 1);
    const std::string fileB = pattern(3001, 2);
    std::unique_ptr<SimulatedMeter> meter;
    std::shared_ptr<SerialConnection> link;
    std::shared_ptr<connectionHelper> helper;
};

TEST_F(DownloaderTest, ByPathFromAnyOffsetHandsOnTheFileBytesOnce) {
    // The empty callback replaces the wait between reads, so the transfer runs without delay. The
    // step of 4096 is the most that one read may ask for.
    Downloader downloader(std::make_shared<DownloadStep>(4096), nullptr, [](auto) {});
    // The odd offsets make the meter pad its answers, and that extra byte must not reach the
    // caller. Offset 10000 equals the file size, so nothing is left to stream and the finish
    // callback gets an empty text.
    for (long long offset : {0LL, 1LL, 4097LL, 9999LL, 10000LL}) {
        meter->clearCommands();
        std::vector<std::size_t> chunkSizes;
        std::string streamed, finished;
        auto container = std::make_shared<Downloader::Container>();
        downloader.downloadByPath(
            "/A.KXL", "12345", *helper, offset, [&](const std::string& all) { finished = all; }, container,
            [&](const std::string& chunk) {
                streamed += chunk;
                chunkSizes.push_back(chunk.size());
            });
        EXPECT_EQ(streamed, fileA.substr(static_cast<std::size_t>(offset))) << offset;
        EXPECT_EQ(finished, streamed) << offset;
        EXPECT_EQ(container->size(), chunkSizes.size());
        for (std::size_t s : chunkSizes) EXPECT_LE(s, 4096u);
    }
    std::string b;
    downloader.downloadByPath("/SUB/B.WAV", "12345", *helper, 3, {}, nullptr, [&](const std::string& c) { b += c; });
    EXPECT_EQ(b, fileB.substr(3));
    // Reads ask exactly the step and then the rest.
    meter->clearCommands();
    downloader.downloadByPath("/A.KXL", "12345", *helper, 0);
    const auto commands = reads();
    // For 10000 bytes the reads start at 0, 4096 and 8192, and the last one asks for 10000 - 8192
    // = 1808 bytes.
    ASSERT_EQ(commands.size(), 3u);
    const auto address = meter->withModel([](SimulatedMeterModel& m) { return *m.disk().addressOf("/A.KXL"); });
    EXPECT_EQ(commands[0], "#D,r,0," + std::to_string(address) + ",0,4096;");
    EXPECT_EQ(commands[2], "#D,r,0," + std::to_string(address) + ",8192,1808;");
}

TEST_F(DownloaderTest, PathsThatNameNoFile) {
    Downloader downloader(nullptr, nullptr, [](auto) {});
    try {
        downloader.downloadByPath("/SUB/", "12345", *helper);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "File /SUB/ not found on device 12345");
    }
    // A name that is missing from a listed folder gives false, and so does a folder's own name or
    // one in the wrong case. A folder without a listing throws instead, as the next check shows.
    EXPECT_FALSE(downloader.startDownloadByPath("/SUB", "12345", helper));
    EXPECT_FALSE(downloader.startDownloadByPath("/a.kxl", "12345", helper));
    EXPECT_THROW(downloader.startDownloadByPath("/NOSUCH/X.TXT", "12345", helper), std::out_of_range);
    EXPECT_THROW(downloader.downloadByPath("/A.KXL", "99999", *helper), std::out_of_range);
    // An empty file reads nothing and still finishes.
    bool finished = false;
    downloader.downloadByPath("/EMPTY", "12345", *helper, 0, [&](const std::string& all) { finished = all.empty(); });
    EXPECT_TRUE(finished);
}

TEST_F(DownloaderTest, StartedTransferEndsOnLostLinkThroughItsFailureCallback) {
    // The real 20 ms pause spaces the reads out, so the link is lost in the middle of a transfer
    // that runs in the background.
    Downloader downloader(std::make_shared<DownloadStep>(1024), nullptr, [](auto) { std::this_thread::sleep_for(20ms); });
    std::promise<std::string> failed;
    std::atomic<bool> finished{false};
    std::atomic<std::size_t> received{0};
    // The limit counts answer bytes, heads included. 3000 is far below the 10000 bytes of the
    // file, so the transfer cannot complete.
    meter->closeAfterBytes(3000);
    ASSERT_TRUE(downloader.startDownloadByPath(
        "/A.KXL", "12345", helper, 0, [&](const std::string&) { finished = true; }, nullptr,
        [&](const std::string& c) { received += c.size(); }, Priority::HIGH,
        [&](const std::string& text) { failed.set_value(text); }));
    auto result = failed.get_future();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    // The failure callback may run before the transfer's thread has ended. Joining makes sure that
    // the slot has been given back before it is checked, and that nothing still uses the captured
    // locals.
    downloader.joinTransfers();
    EXPECT_FALSE(finished);
    EXPECT_LT(received.load(), fileA.size());
    // The HIGH slot was freed.
    EXPECT_EQ(downloader.controllerFor("12345").highActive(), 0);
}

// The gateway's end of a connection that `meter` dials into on loopback.
std::shared_ptr<TcpSocket> dialledIn(SimulatedMeter& meter) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is left at 0, so the kernel picks a free one at bind; getsockname reads it back for
    // the meter to dial.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no loopback listener");
    // Dialling has to come after listen, otherwise the connection would be refused. It then waits
    // in the backlog until it is accepted.
    meter.dialTcp("127.0.0.1", ntohs(address.sin_port));
    pollfd p{listener, POLLIN, 0};
    // Polling first limits the wait to five seconds, where a bare accept would hang if the meter
    // never dialled. A timeout gives -1, which is reported after the listener is closed.
    const int fd = ::poll(&p, 1, 5000) == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(listener);
    if (fd < 0) throw std::runtime_error("the meter did not dial in");
    return std::make_shared<TcpSocket>(fd);
}

// A meter that hangs up in the middle of a file, at any point of a piece's answer, is a lost
// meter: the bytes before the cut are handed on and the transfer ends with Disconnected, so
// its copy can be resumed. A refused read stays an ordinary failure.
TEST_F(DownloaderTest, AHangUpInsideAPieceIsALostMeter) {
    struct Case {
        const char* what;
        std::size_t cutAfter;  // answer bytes of the transfer before the meter hangs up
    };
    const auto address = meter->withModel([](SimulatedMeterModel& m) { return *m.disk().addressOf("/A.KXL"); });
    // An answer starts with a head that repeats the read command, followed by the data. The length
    // of the head therefore tells where in an answer a cut falls: head1 + 4096 + 5 is five bytes
    // into the second answer.
    const std::size_t head1 = ("#D,r,0," + std::to_string(address) + ",0,4096;").size();
    const std::size_t head2 = ("#D,r,0," + std::to_string(address) + ",4096,4096;").size();
    const Case cuts[] = {
        {"inside the first head", 5},
        {"inside the first piece", head1 + 2000},
        {"right after the first piece", head1 + 4096},
        {"inside the second head", head1 + 4096 + 5},
        {"inside the second piece", head1 + 4096 + head2 + 1000},
    };
    Downloader downloader(std::make_shared<DownloadStep>(4096), nullptr, [](auto) {});
    for (const Case& c : cuts) {
        // Both ways of losing a TCP peer are covered, an orderly close and a reset, since the
        // socket reports them differently: the first as end of stream, the second as an error.
        for (const bool reset : {false, true}) {
            SCOPED_TRACE(std::string(reset ? "reset " : "close ") + c.what);
            test::SimulatedMeterSettings settings;
            settings.padOddFileReads = true;
            SimulatedMeter tcpMeter(settings, clock.fn());
            tcpMeter.withModel([&](SimulatedMeterModel& m) {
                m.disk().addFile("/A.KXL", fileA, now());
                return 0;
            });
            auto link = std::make_shared<LoggingConnection>(std::make_shared<TCPConnection>(dialledIn(tcpMeter), 10ms));
            auto tcpHelper = std::make_shared<connectionHelper>(link);
            FolderParser(SimulatedDisk::measurementRoot, *tcpHelper).parseFolder();
            // The cut is set up only after the folder has been listed, so the byte count starts
            // with the transfer's own answers.
            if (reset) tcpMeter.resetAfterBytes(c.cutAfter);
            else tcpMeter.closeAfterBytes(c.cutAfter);
            std::string streamed;
            EXPECT_THROW(downloader.downloadByPath("/A.KXL", "12345", *tcpHelper, 0, {}, nullptr,
                                                   [&](const std::string& chunk) { streamed += chunk; }),
                         Disconnected);
            EXPECT_LT(streamed.size(), fileA.size());
            // Whatever was handed on must be an exact beginning of the file. An empty text passes
            // too, as when the cut falls inside the first head.
            EXPECT_TRUE(fileA.compare(0, streamed.size(), streamed) == 0);
            EXPECT_TRUE(link->peerGone());
        }
    }

    SimulatedMeter tcpMeter(test::SimulatedMeterSettings{}, clock.fn());
    tcpMeter.withModel([&](SimulatedMeterModel& m) {
        m.disk().addFile("/A.KXL", fileA, now());
        return 0;
    });
    auto tcpHelper = std::make_shared<connectionHelper>(
        std::make_shared<LoggingConnection>(std::make_shared<TCPConnection>(dialledIn(tcpMeter), 10ms)));
    FolderParser(SimulatedDisk::measurementRoot, *tcpHelper).parseFolder();
    // Added after the listing, so that just the transfer's read meets the refusal while the link
    // itself stays up.
    tcpMeter.addFault(test::SimulatedFault(test::SimulatedFault::Kind::Refuse, "#D,r,0,"));
    // Handlers are tried in order, so Disconnected has to stand before runtime_error. The other
    // way round, a Disconnected derived from runtime_error would be taken for the ordinary failure
    // expected here.
    try {
        downloader.downloadByPath("/A.KXL", "12345", *tcpHelper, 0);
        FAIL() << "a refused read passed";
    } catch (const Disconnected&) {
        FAIL() << "a refused read is no lost meter";
    } catch (const std::runtime_error&) {
    }
    FolderParser::clearCache();
}

// The listing gives each file's size and every read asks at most what is left of it: a piece
// announced longer than asked is no part of the file. Nothing of it is handed on, the transfer
// fails saying so, and what the meter sent beyond is read off so the link serves the next read.
TEST_F(DownloaderTest, APieceAnnouncedBeyondTheLengthAskedFailsTheTransfer) {
    struct Case {
        const char* what;
        long long position;  // of the piece that is announced too long
        long long announced;
        std::size_t sent;  // bytes the meter sends after the head
    };
    // The positions are multiples of the 4096 step, where a read really starts. The last case
    // announces 2^40 bytes but sends 300, so it also shows that the transfer does not wait for all
    // the bytes announced.
    const Case cases[] = {
        {"far beyond, first piece", 0, 1 << 20, 128 << 10},
        {"the whole file in the first piece", 0, 10000, 10000},
        {"one byte beyond, second piece", 4096, 4097, 4097},
        {"beyond, but the bytes never come", 8192, 1LL << 40, 300},
    };
    const auto address = meter->withModel([](SimulatedMeterModel& m) { return *m.disk().addressOf("/A.KXL"); });
    Downloader downloader(std::make_shared<DownloadStep>(4096), nullptr, [](auto) {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string read = "#D,r,0," + std::to_string(address) + "," + std::to_string(c.position) + ",";
        // The replacement answer keeps the address and position of the real one and changes only
        // the length and the data. Seed 7 makes its bytes differ from those of the file, so any
        // that leaked through would be noticed.
        test::SimulatedFault fault(test::SimulatedFault::Kind::Replace, read,
                                   read + std::to_string(c.announced) + ";" + pattern(c.sent, 7));
        // The fault applies to a single read, so the download that follows on the same link gets
        // normal answers.
        fault.times = 1;
        meter->addFault(fault);
        std::string streamed;
        bool finished = false;
        auto container = std::make_shared<Downloader::Container>();
        const auto started = std::chrono::steady_clock::now();
        try {
            downloader.downloadByPath("/A.KXL", "12345", *helper, 0, [&](const std::string&) { finished = true; },
                                      container, [&](const std::string& chunk) { streamed += chunk; });
            ADD_FAILURE() << "the transfer passed";
        } catch (const Disconnected&) {
            ADD_FAILURE() << "an overlong piece is no lost meter";
        } catch (const std::runtime_error& e) {
            // The length asked is the step or the rest of the file, whichever is smaller: 4096 at
            // positions 0 and 4096, but 1808 at 8192.
            const std::string asked = std::to_string(std::min<long long>(4096, 10000 - c.position));
            EXPECT_NE(std::string(e.what()).find("announced " + std::to_string(c.announced) + " bytes, more than the " +
                                                 asked + " asked"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_FALSE(finished);
        // Only the pieces before the overlong one, and those are the file's own bytes.
        EXPECT_TRUE(streamed == fileA.substr(0, static_cast<std::size_t>(c.position)));
        EXPECT_TRUE(joinedPieces(*container) == streamed);
        meter->clearFaults();
        std::string b;
        // Reading another file over the same link shows that no leftover bytes remain. If some
        // did, they would be taken for the head of this answer.
        downloader.downloadByPath("/SUB/B.WAV", "12345", *helper, 0, {}, nullptr, [&](const std::string& chunk) { b += chunk; });
        EXPECT_TRUE(b == fileB);
    }
}

TEST_F(DownloaderTest, LowTransferWaitsAtTheGate) {
    std::mutex m;
    Json setting = Json{{"enabled", false}};
    AfdConfigController gate(
        [&] {
            // The setting is read under the lock because the test changes it while the gate and
            // the waiting transfer are in use.
            std::lock_guard lock(m);
            return setting;
        },
        3600.0, 50ms);
    // The downloader gets a pointer to the gate, so the gate is declared first and destroyed last.
    Downloader downloader(std::make_shared<DownloadStep>(4096), &gate, [](auto) {});
    meter->clearCommands();
    auto transfer = std::async(std::launch::async, [&] { downloader.downloadByPath("/A.KXL", "12345", *helper, 0, {}, nullptr, {}, Priority::LOW); });
    // A timeout is the expected result: with the setting disabled, the LOW transfer must still be
    // waiting, and no read may have reached the meter.
    EXPECT_EQ(transfer.wait_for(300ms), std::future_status::timeout);
    EXPECT_TRUE(reads().empty());
    {
        std::lock_guard lock(m);
        setting = Json{{"enabled", true}};
    }
    // Makes the gate fetch the changed setting now, so the test need not wait for the gate to look
    // by itself.
    gate.pollOnce();
    ASSERT_EQ(transfer.wait_for(20s), std::future_status::ready);
    transfer.get();
    EXPECT_EQ(reads().size(), 3u);
}

// A follow of the recorded file on its own thread, collecting what it hands on.
struct Follow {
    // The future is the last member, so it is destroyed first, and a future from std::async waits
    // for its thread. The callback therefore never touches dead members, but a Follow cannot go
    // out of scope until its download has ended.
    Follow(Downloader& downloader, connectionHelper& helper)
        : result(std::async(std::launch::async, [this, &downloader, &helper] {
              return downloader.downloadCurrent(helper, false, [this](const std::string& chunk) {
                  std::lock_guard lock(m);
                  got += chunk;
                  ++chunks;
              });
          })) {}
    std::string bytes() {
        std::lock_guard lock(m);
        return got;
    }
    std::mutex m;
    std::string got;
    std::atomic<int> chunks{0};
    std::future<long long> result;  // last: started once the rest is there
};

// The meter pads every read from an odd position: whatever the growth per second, the follow
// must drop that byte and hand on exactly the final file.
TEST_F(DownloaderTest, RecordedFileIsFollowedUntilTheMeasurementStops) {
    for (const std::size_t perSecond : {700u, 701u, 1u, 999u}) {
        SCOPED_TRACE(perSecond);
        // Each pause moves the meter's clock by one second, so the file grows only as the follow
        // proceeds and the test does not depend on real time.
        Downloader downloader(std::make_shared<DownloadStep>(1000), nullptr, [&](auto) { clock.seconds += 1; });
        meter->withModel([&](SimulatedMeterModel& m) {
            m.settings().recordBytesPerSecond = perSecond;
            // An odd starting size puts the first continuation at an odd position. Growth of 700
            // keeps the positions odd (63, 763, 1463), while 701 alternates between odd and even
            // (63, 764, 1465).
            m.settings().recordInitialBytes = 63;
            m.setMeasuring(true);
            return 0;
        });
        Follow follow(downloader, *helper);
        // Let it follow a few seconds of growth, then stop (also when it did not: the follow
        // ends only with the measurement).
        const bool followed = test::eventually([&] { return follow.chunks >= 4; }, 30s);
        // The address is fetched while the file is still being recorded, because the final content
        // is looked up by it later.
        const auto recorded = meter->withModel([](SimulatedMeterModel& m) {
            const auto address = *m.recordingFile(false);
            m.setMeasuring(false);
            return address;
        });
        ASSERT_TRUE(followed) << "no four chunks of the growing file within 30 s";
        ASSERT_EQ(follow.result.wait_for(30s), std::future_status::ready);
        const long long handedOn = follow.result.get();
        const std::string final =
            meter->withModel([&](SimulatedMeterModel& m) { return *m.disk().fileData(recorded); });
        EXPECT_GT(final.size(), 64u);
        const std::string got = follow.bytes();
        EXPECT_EQ(got.size(), final.size());
        EXPECT_TRUE(got == final);
        // The value returned by downloadCurrent is the number of bytes handed on, without the
        // padding.
        EXPECT_EQ(handedOn, static_cast<long long>(final.size()));
    }
}

TEST_F(DownloaderTest, AFollowNoLongerWantedEndsFailed) {
    Downloader downloader(std::make_shared<DownloadStep>(1000), nullptr, [&](auto) { clock.seconds += 1; });
    meter->withModel([](SimulatedMeterModel& m) {
        m.settings().recordBytesPerSecond = 0;  // the file does not grow: no chunk would come
        m.setMeasuring(true);
        return 0;
    });
    std::atomic<bool> wanted{true};
    std::atomic<int> polls{0};
    auto follow = std::async(std::launch::async, [&] {
        // The last callback is asked repeatedly whether the follow is still wanted. Since the file
        // does not grow, its answer is the only thing that can end this follow.
        return downloader.downloadCurrent(*helper, false, {}, [&] {
            ++polls;
            return wanted.load();
        });
    });
    const bool polled = test::eventually([&] { return polls >= 2; }, 30s);
    // Cleared before the assertion. If the assertion returned early with the flag still set, the
    // future's destructor would wait for a follow that does not end.
    wanted = false;
    ASSERT_TRUE(polled) << "the follow did not ask twice within 30 s whether it is still wanted";
    ASSERT_EQ(follow.wait_for(30s), std::future_status::ready);
    EXPECT_THROW(follow.get(), std::runtime_error);
}

TEST_F(DownloaderTest, RecordedFileEndsWhenTheMeterMovesToAnotherFile) {
    Downloader downloader(std::make_shared<DownloadStep>(100000), nullptr, [&](auto) { clock.seconds += 1; });
    meter->withModel([](SimulatedMeterModel& m) {
        m.setMeasuring(true);
        return 0;
    });
    Follow follow(downloader, *helper);
    const bool followed = test::eventually([&] { return follow.chunks >= 2; }, 30s);
    // Stopping and restarting in one call gives the meter a new recorded file at once. The old
    // file's bytes are copied after the stop, so they are its final content.
    const std::string first = meter->withModel([](SimulatedMeterModel& m) {
        const auto address = *m.recordingFile(false);
        m.setMeasuring(false);
        m.setMeasuring(true);
        return *m.disk().fileData(address);
    });
    ASSERT_TRUE(followed) << "no two chunks of the growing file within 30 s";
    ASSERT_EQ(follow.result.wait_for(30s), std::future_status::ready);
    // A change of file ends the follow normally, with the size of the first file. Nothing of the
    // second file may have been handed on.
    EXPECT_EQ(follow.result.get(), static_cast<long long>(first.size()));
    EXPECT_EQ(follow.bytes(), first);
}

// A follow started far behind the recording reads at the pace of a download by path until it
// is within one step of the size the meter reports; from there it waits a second per step.
TEST_F(DownloaderTest, AFollowFarBehindCatchesUpWithoutTheOneSecondPause) {
    std::mutex m;
    std::vector<std::chrono::milliseconds> pauses;
    Downloader downloader(std::make_shared<DownloadStep>(1000), nullptr, [&](std::chrono::milliseconds d) {
        {
            std::lock_guard lock(m);
            pauses.push_back(d);
        }
        // Only the one-second pauses move the meter's clock. During the quick catch-up the file
        // therefore stays at 20000 bytes, which makes the number of reads before the first long
        // pause predictable.
        if (d >= 1s) clock.seconds += 1;
    });
    meter->withModel([](SimulatedMeterModel& m) {
        m.settings().recordBytesPerSecond = 100;
        m.settings().recordInitialBytes = 20000;
        m.setMeasuring(true);
        return 0;
    });
    Follow follow(downloader, *helper);
    auto secondPauses = [&] {
        std::lock_guard lock(m);
        return std::count(pauses.begin(), pauses.end(), std::chrono::milliseconds(1s));
    };
    // Three long pauses show that the follow has caught up and settled into the slow pace. The
    // deadline keeps the loop from running forever, and recording is stopped afterwards either
    // way, so that the follow can end.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (secondPauses() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    const auto recorded = meter->withModel([](SimulatedMeterModel& m) {
        const auto address = *m.recordingFile(false);
        m.setMeasuring(false);
        return address;
    });
    ASSERT_EQ(follow.result.wait_for(30s), std::future_status::ready);
    follow.result.get();
    EXPECT_TRUE(follow.bytes() == meter->withModel([&](SimulatedMeterModel& m) { return *m.disk().fileData(recorded); }));
    std::lock_guard lock(m);
    const auto firstSecond = std::find(pauses.begin(), pauses.end(), std::chrono::milliseconds(1s));
    // Without a one-second pause the position below would be that of the end, and the count would
    // pass without proving that the pace ever changed.
    ASSERT_NE(firstSecond, pauses.end());
    // 20000 bytes behind at 1000 a step: 18 reads before it is within one step of the end.
    EXPECT_GE(firstSecond - pauses.begin(), 18);
    for (auto p = pauses.begin(); p != firstSecond; ++p) EXPECT_LE(*p, 100ms);
}

TEST_F(DownloaderTest, NothingRecordedFails) {
    Downloader downloader(nullptr, nullptr, [](auto) {});
    // Files exist on the disk but no measurement was started, so there is no recorded file to
    // follow and the call throws instead of returning 0.
    EXPECT_THROW(downloader.downloadCurrent(*helper), std::runtime_error);
}

}  // namespace
}  // namespace tavrix
