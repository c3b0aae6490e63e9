/*
 * These tests check how the current time is chosen from NTP answers, the host clock and meter
 * clocks. NtpPeers starts local SNTP responders with prepared replies and builds an NtpTimeCache
 * that queries them but reads its wall and monotonic time from FakeClocks. CurrentTime objects
 * then work on that shared cache, and the tests compare the returned time and the number of
 * requests the responders saw. Cache ageing takes no real waiting because the test moves the
 * clocks, while answer timeouts and reply delays do pass in real time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/CurrentTime.h"
#include "foundation/NtpClient.h"
#include "foundation/NtpTimeCache.h"
#include "support/SntpResponder.h"

using tavrix::CurrentTime;
using tavrix::NtpServer;
using tavrix::NtpTimeCache;
using tavrix::test::SntpResponder;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

namespace {

const Clock::time_point T0 = Clock::time_point(std::chrono::seconds(1893456000));  // 2030-01-01

// Wall and monotonic clocks that move only when the test moves them.
struct FakeClocks {
    // The host clock starts an hour behind T0, so an NTP answer of T0 wins unless a test moves the
    // wall clock past it. The fields are atomic because several threads may read them through the
    // cache.
    std::atomic<Clock::rep> wall{(T0 - 1h).time_since_epoch().count()};
    std::atomic<std::chrono::steady_clock::rep> mono{1000};
    // Moves both clocks by the same span, as real time would. Each clock has its own tick length,
    // hence the two casts.
    void advance(std::chrono::nanoseconds d) {
        mono += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
        wall += std::chrono::duration_cast<Clock::duration>(d).count();
    }
    // Changes the wall clock alone, like somebody setting the host's time; the monotonic clock
    // doesn't notice.
    void setWall(Clock::time_point t) { wall = t.time_since_epoch().count(); }
};

// The cache's callbacks hold a pointer to this object. The atomics inside clocks make it neither
// copyable nor movable, so the pointer stays valid. The cache is declared last and so destroyed
// first, while the clocks and responders its callbacks use still exist.
struct NtpPeers {
    FakeClocks clocks;
    std::vector<std::unique_ptr<SntpResponder>> responders;
    std::unique_ptr<NtpTimeCache> cache;

    // The outer list has one entry for each server, and the inner list holds what that server
    // sends back. An empty inner list makes a server that receives requests but stays silent.
    explicit NtpPeers(std::vector<std::vector<SntpResponder::Reply>> replies, std::chrono::milliseconds timeout = 300ms) {
        for (auto& r : replies) responders.push_back(std::make_unique<SntpResponder>(std::move(r)));
        NtpTimeCache::Sources s;
        s.servers = [this] {
            std::vector<NtpServer> servers;
            for (auto& r : responders) servers.push_back(NtpServer{"127.0.0.1", r->port()});
            return servers;
        };
        s.answerTimeout = timeout;
        s.wall = [this] { return Clock::time_point(Clock::duration(clocks.wall.load())); };
        s.mono = [this] {
            return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(clocks.mono.load()));
        };
        cache = std::make_unique<NtpTimeCache>(std::move(s));
    }
    // Adds up the requests over the servers, so one query of two servers counts as 2.
    int requests() const {
        int n = 0;
        for (auto& r : responders) n += r->requests();
        return n;
    }
};

// Builds a valid answer for t and lets the caller spoil or alter single fields, so a test shows
// only what differs from a good packet.
SntpResponder::Reply reply(Clock::time_point t, std::function<void(SntpResponder::Reply&)> change = {}) {
    auto r = SntpResponder::answer(t);
    if (change) change(r);
    return r;
}

}  // namespace

// Converts there and back and expects the exact microsecond. NTP counts 32-bit seconds from 1900,
// so the last value, 2200000000 + 2208988800 = 4408988800, wraps to 114021504 and must be placed
// in the era after 2036.
TEST(NtpClient, TimestampConversion) {
    for (auto t : {T0, T0 + 123456us, Clock::time_point(std::chrono::seconds(1700000000)) + 999999us,
                   Clock::time_point(std::chrono::seconds(2200000000LL))}) {  // beyond 2036
        EXPECT_EQ(tavrix::NtpClient::fromNtpTimestamp(SntpResponder::toNtpTimestamp(t)), t);
    }
}

// An answer serves for less than an hour of monotonic time: at 3599 s it is still used, at 3600 s
// the servers are asked again.
TEST(CurrentTime, CachesTheAnswerAndAdvancesItByTheMonotonicClock) {
    NtpPeers s({{SntpResponder::answer(T0)}});
    CurrentTime clock(*s.cache);
    EXPECT_EQ(clock.get_ntp_time(), T0);
    EXPECT_EQ(s.requests(), 1);

    s.clocks.advance(10min);
    EXPECT_EQ(clock.get_ntp_time(), T0 + 10min);
    EXPECT_EQ(clock.getCurrentTime(), T0 + 10min);  // host clock an hour behind
    EXPECT_EQ(s.requests(), 1) << "a fresh cache needs no query";

    // Another clock object shares the cache.
    CurrentTime other(*s.cache);
    EXPECT_EQ(other.get_ntp_time(), T0 + 10min);

    // Ten minutes have already passed, so this brings the age of the answer to exactly 3599 s.
    s.clocks.advance(3599s - 10min);
    EXPECT_EQ(clock.get_ntp_time(), T0 + 3599s);
    EXPECT_EQ(s.requests(), 1);
    s.clocks.advance(1s);  // exactly an hour: stale
    s.responders[0]->setReplies({SntpResponder::answer(T0 + 2h)});
    EXPECT_EQ(clock.get_ntp_time(), T0 + 2h);
    EXPECT_EQ(s.requests(), 2);
}

TEST(CurrentTime, TheLatestOfNtpAndHostClock) {
    NtpPeers s({{SntpResponder::answer(T0)}});
    CurrentTime clock(*s.cache);
    s.clocks.setWall(T0 - 5min);
    EXPECT_EQ(clock.getCurrentTime(), T0);
    // NTP time moves on to T0 + 4min while the host clock reaches only T0 - 1min, so NTP wins.
    s.clocks.advance(4min);
    EXPECT_EQ(clock.getCurrentTime(), T0 + 4min);
    s.clocks.setWall(T0 + 20min);
    EXPECT_EQ(clock.getCurrentTime(), T0 + 20min);
    // The host clock set back: the NTP time still advances and the cache stays fresh.
    s.clocks.setWall(T0 - 24h);
    s.clocks.advance(1min);
    EXPECT_EQ(clock.getCurrentTime(), T0 + 5min);
    EXPECT_EQ(s.requests(), 1);
}

// A failed query is not remembered: two calls to two silent servers make 4 requests, and the third
// call adds 2 more.
TEST(CurrentTime, NoAnswerMeansTheHostClockAndANewTryNextTime) {
    NtpPeers s(std::vector<std::vector<SntpResponder::Reply>>(2));
    CurrentTime clock(*s.cache);
    s.clocks.setWall(T0);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(clock.get_ntp_time(), std::nullopt);
    EXPECT_EQ(clock.getCurrentTime(), T0);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 1500ms) << "the servers are asked at the same time";
    EXPECT_EQ(s.requests(), 4);

    s.responders[1]->setReplies({SntpResponder::answer(T0 + 1h)});
    EXPECT_EQ(clock.getCurrentTime(), T0 + 1h);
    EXPECT_EQ(s.requests(), 6);
}

// Each server sends one answer with a single fault, and none may be accepted. The late one comes
// after 600 ms against a timeout of 300 ms, and the short one is a byte under the 48-byte NTP
// header.
TEST(CurrentTime, OnlyValidAnswersToOurRequestCount) {
    struct Case {
        const char* what;
        std::function<void(SntpResponder::Reply&)> change;
    };
    const Case cases[] = {
        {"client mode", [](auto& r) { r.mode = 3; }},
        {"broadcast mode", [](auto& r) { r.mode = 5; }},
        {"stratum 0 (kiss of death)", [](auto& r) { r.stratum = 0; }},
        {"stratum 16", [](auto& r) { r.stratum = 16; }},
        {"unsynchronised", [](auto& r) { r.leap = 3; }},
        {"zero transmit time", [](auto& r) { r.zeroTransmit = true; }},
        {"forged originate", [](auto& r) { r.wrongOriginate = true; }},
        {"short packet", [](auto& r) { r.length = 47; }},
        {"too late", [](auto& r) { r.delay = 600ms; }},
    };
    std::vector<std::vector<SntpResponder::Reply>> replies;
    // Each faulty answer carries its own hour, T0 + (i + 1) h, so a wrongly accepted one can be
    // traced to its case: T0 + 4h would be cases[3], "stratum 16". The message below is evaluated
    // only on failure, when got has a value.
    for (std::size_t i = 0; i < std::size(cases); ++i) replies.push_back({reply(T0 + std::chrono::hours(i + 1), cases[i].change)});
    NtpPeers s(replies);
    CurrentTime clock(*s.cache);
    auto got = clock.get_ntp_time();
    ASSERT_FALSE(got.has_value()) << "accepted: "
                                  << cases[std::chrono::duration_cast<std::chrono::hours>(*got - T0).count() - 1].what;

    // Valid answers with each kind of fault: stratum 1 and 15 and leap warnings 1 and 2 count.
    NtpPeers ok({{reply(T0, [](auto& r) { r.stratum = 1; })},
              {reply(T0 + 1s, [](auto& r) { r.stratum = 15; r.leap = 2; })},
              {reply(T0 + 2s, [](auto& r) { r.leap = 1; r.version = 4; })}});
    CurrentTime okClock(*ok.cache);
    EXPECT_EQ(okClock.get_ntp_time(), T0 + 2s);
}

// One server sends a forged packet first and the real one 50 ms later. The client must go on
// listening after it rejects a packet; the forged time, T0 + 5h, would win if it counted.
TEST(CurrentTime, AForgedAnswerDoesNotHideTheRealOne) {
    NtpPeers s({{reply(T0 + 5h, [](auto& r) { r.wrongOriginate = true; }), reply(T0, [](auto& r) { r.delay = 50ms; })},
             {}});
    CurrentTime clock(*s.cache);
    EXPECT_EQ(clock.get_ntp_time(), T0);
}

// Silent servers and one with an invalid mode don't spoil the single good answer. Among several
// good ones the latest time wins, whatever the server order.
TEST(CurrentTime, OneServerOfFourDecidesAndTheLatestWins) {
    NtpPeers one({{}, {reply(T0, [](auto& r) { r.mode = 3; })}, {SntpResponder::answer(T0 + 7s)}, {}});
    EXPECT_EQ(CurrentTime(*one.cache).get_ntp_time(), T0 + 7s);

    NtpPeers many({{SntpResponder::answer(T0 + 1s)}, {SntpResponder::answer(T0 + 3s)}, {SntpResponder::answer(T0 + 2s)}});
    EXPECT_EQ(CurrentTime(*many.cache).get_ntp_time(), T0 + 3s);
}

// The reader is static and so shared by every CurrentTime in the process. An empty list of meter
// times changes nothing; otherwise the latest one competes with the NTP and host times, but only
// when the caller passes true.
TEST(CurrentTime, MeterClocksJoinOnRequest) {
    NtpPeers s({{SntpResponder::answer(T0)}});
    CurrentTime clock(*s.cache);
    EXPECT_EQ(clock.getCurrentTime(true), T0) << "no reader set yet";
    CurrentTime::setDeviceClockReader([] { return std::vector<Clock::time_point>{}; });
    EXPECT_EQ(clock.getCurrentTime(true), T0);
    CurrentTime::setDeviceClockReader([] { return std::vector<Clock::time_point>{T0 - 1min, T0 + 2min}; });
    EXPECT_EQ(clock.getCurrentTime(true), T0 + 2min);
    EXPECT_EQ(clock.getCurrentTime(false), T0);
    // Removes the reader so that it doesn't affect tests that run later in this process.
    CurrentTime::setDeviceClockReader({});
}

// Four threads, each with its own CurrentTime, make 200 calls on one cache, which is empty at
// first. The fake clocks stand still, so an answer time combined with a monotonic stamp that
// doesn't belong to it could fall outside the accepted hour.
TEST(CurrentTime, ConcurrentCallersSeeMatchingCacheFields) {
    NtpPeers s({{SntpResponder::answer(T0)}});
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            CurrentTime clock(*s.cache);
            for (int i = 0; i < 50; ++i) {
                auto now = clock.get_ntp_time();
                // Failures are counted in an atomic and checked once after the threads have been
                // joined.
                if (!now || *now < T0 || *now > T0 + 1h) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}
