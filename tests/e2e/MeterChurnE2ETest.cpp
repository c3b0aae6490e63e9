// The built service under meter churn: many short dial-in sessions with new serials, the same
// at a small descriptor limit, a table full of idle clients, and peers that only stall and dial
// again at once. Each simulated meter dials from a loopback address of its own choosing.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e/WholeServiceHelpers.h"
#include "foundation/JsonText.h"
#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "support/SimulatedMeter.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::ServiceProcess;
using test::SimulatedFault;
using test::SimulatedMeter;
using test::SimulatedMeterSettings;

// The address sanitizer keeps freed memory in quarantine: resident memory says nothing there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool memoryComparable = false;
#else
constexpr bool memoryComparable = true;
#endif

struct Footprint {
    long threads = 0;
    long descriptors = 0;
    long residentKiB = 0;
    long anonymousKiB = 0;  // of the resident memory: the heap and stacks, not mapped files
};

long statusField(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

long openDescriptors(pid_t pid) {
    long n = 0;
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.') ++n;
        ::closedir(dir);
    }
    return n;
}

Footprint footprint(pid_t pid) {
    return {statusField(pid, "Threads"), openDescriptors(pid), statusField(pid, "VmRSS"), statusField(pid, "RssAnon")};
}

std::string text(const Footprint& f) {
    return std::to_string(f.threads) + " threads, " + std::to_string(f.descriptors) + " descriptors, " +
           std::to_string(f.residentKiB) + " KiB resident (" + std::to_string(f.anonymousKiB) + " KiB anonymous)";
}

// The sessions a run makes: the full numbers by hand through TAVRIX_E2E_CHURN_SESSIONS.
int sessionsOr(int fallback) {
    const char* given = std::getenv("TAVRIX_E2E_CHURN_SESSIONS");
    return given ? std::max(1, std::atoi(given)) : fallback;
}

class MeterChurn : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceProcess::Options options;
        dialInPort = test::freeTcpPort();
        options.settings = e2e::dialInSettings(dialInPort);
        options.settings["kelvora"] = false;
        service = std::make_unique<ServiceProcess>(TAVRIX_EXECUTABLE, options);
    }
    void TearDown() override {
        meters.clear();
        if (service) service->stop();
    }

    std::unique_ptr<SimulatedMeter> meter(const std::string& serial, const std::string& from) {
        SimulatedMeterSettings s;
        s.type = "677";
        s.serial = serial;
        auto m = std::make_unique<SimulatedMeter>(s);
        m->setSourceAddress(from);
        return m;
    }

    Json ask(const Json& request, std::chrono::milliseconds timeout = 30s) {
        return e2e::answerOrNone(service->tcpPort(), request, timeout);
    }
    bool answers() { return ask(Json{{"Request", "getVersion"}}, 10s).value("Status", "") == "ok"; }
    bool polled(const std::string& serial) {
        for (const auto& entry : ask(Json{{"Request", "getResults"}}).value("Response", Json::array()))
            if (entry.value("serial", "") == serial && entry.contains("results") && !entry["results"].empty())
                return true;
        return false;
    }

    // Short sessions with new serials, `atOnce` at a time: each meter dials in, is polled a few
    // times and hangs up. `between` runs after every round.
    void churn(int sessions, int atOnce, const std::function<void()>& between = [] {}) {
        for (int first = 0; first < sessions; first += atOnce) {
            // Serials never seen before, from 127.0.1.1 on: one loopback host each.
            sessionRound(std::min(atOnce, sessions - first), [&](int i) {
                return std::pair(std::to_string(500000 + first + i), "127.0.1." + std::to_string(1 + (first + i) % 200));
            });
            if (HasFatalFailure()) return;
            between();
        }
    }
    // Whole sessions at once: `count` meters, `serialAndAddress` of each (0 to count - 1), dial
    // in, are polled a few times and hang up.
    void sessionRound(int count, const std::function<std::pair<std::string, std::string>(int)>& serialAndAddress) {
        std::vector<std::unique_ptr<SimulatedMeter>> round;
        for (int i = 0; i < count; ++i) {
            const auto [serial, from] = serialAndAddress(i);
            round.push_back(meter(serial, from));
            round.back()->dialTcp("127.0.0.1", static_cast<std::uint16_t>(dialInPort));
        }
        for (auto& m : round) ASSERT_TRUE(m->waitForCommand("#1;", 60s, 3)) << e2e::logTail(*service);
    }

    // Waits until threads, descriptors and resident memory are back within 10 % of `before` (at
    // least one thread and eight descriptors of slack for small figures: a few stay open once,
    // not per session). A meter that left keeps the seconds it sent for the hour, packed, and
    // its last values: about 4 KB of heap and as much again in the allocator's partly used
    // pages, beside the 0.8 MB its whole hour takes. `serials` new ones may add up to 16 KiB
    // each: a departed meter that kept its columns unpacked (40 KiB) fails at 300 sessions.
    void expectBackTo(const Footprint& before, int serials, std::chrono::seconds limit = 60s) {
        const long memoryBound = before.residentKiB + before.residentKiB / 10 + 16L * serials;
        Footprint now;
        const bool back = eventually(
            [&] {
                now = footprint(service->pid());
                return now.threads <= before.threads + std::max(1L, before.threads / 10) &&
                       now.descriptors <= before.descriptors + std::max(8L, before.descriptors / 10) &&
                       (!memoryComparable || now.residentKiB <= memoryBound);
            },
            limit, 500ms);
        EXPECT_TRUE(back) << "before: " << text(before) << "; after: " << text(now);
        std::cout << "[ footprint ] before: " << text(before) << "; after: " << text(now) << std::endl;
    }

    // One round of whole sessions as wide as the churn's, so that what the service makes once is
    // not counted as left behind: for the first meter, and for the first eight at once (each of
    // the allocator's per-core arenas that their threads take keeps its first pages).
    void warmUp() {
        sessionRound(8, [](int i) { return std::pair(std::to_string(499990 + i), "127.0.0." + std::to_string(2 + i)); });
        if (HasFatalFailure()) return;
        ASSERT_TRUE(eventually([&] { return e2e::occurrences(service->log(), "Auto downloader stopped for device: 49999") ==
                                            8u; }, 30s, 200ms));
    }
    // The footprint once it has stood still for a few seconds.
    Footprint settled() {
        Footprint last = footprint(service->pid());
        for (int still = 0; still < 3;) {
            std::this_thread::sleep_for(1s);
            const Footprint now = footprint(service->pid());
            still = now.threads == last.threads && now.descriptors == last.descriptors ? still + 1 : 0;
            last = now;
        }
        return last;
    }

    std::unique_ptr<ServiceProcess> service;
    int dialInPort = 0;
    std::vector<std::unique_ptr<SimulatedMeter>> meters;
};

TEST_F(MeterChurn, ShortSessionsWithNewSerialsLeaveNothingBehind) {
    service->start();
    warmUp();
    const Footprint before = settled();
    const int sessions = sessionsOr(32);
    churn(sessions, 8);
    expectBackTo(before, sessions);
    // The same serials once more: each meter's history comes back to it and goes again.
    churn(sessions, 8);
    expectBackTo(before, sessions);
    // Every session that the download took ended whole: its threads and entry with it.
    const std::string log = service->log();
    EXPECT_GE(e2e::occurrences(log, "Auto downloader stopped for device: 5"), 1u);
    EXPECT_EQ(e2e::occurrences(log, "Auto downloader stopped for device: 5"),
              e2e::occurrences(log, "Auto downloader initialized for device: 5"));
    // No registration gave up on the download database while the service's own writes went on.
    EXPECT_EQ(e2e::occurrences(log, "database is locked"), 0u);
}

TEST_F(MeterChurn, AtASmallDescriptorLimitTheServiceServesThroughoutAndAfterwards) {
    service->start();
    // Low enough that one descriptor left behind per session fills the table during the run.
    const Footprint start = footprint(service->pid());
    const rlim_t limit = static_cast<rlim_t>(std::getenv("TAVRIX_E2E_CHURN_SESSIONS") ? 256 : start.descriptors + 60);
    rlimit small{limit, limit};
    ASSERT_EQ(::prlimit(service->pid(), RLIMIT_NOFILE, &small, nullptr), 0);

    churn(sessionsOr(96), 8, [&] { ASSERT_TRUE(answers()) << e2e::logTail(*service); });

    auto real = meter("12345", "127.0.0.3");
    real->setRedial(1s);
    real->dialTcp("127.0.0.1", static_cast<std::uint16_t>(dialInPort));
    EXPECT_TRUE(eventually([&] { return polled("12345"); }, 40s, 250ms)) << e2e::logTail(*service);
    EXPECT_EQ(e2e::occurrences(service->log(), "[Errno 24]"), 0u);
    EXPECT_EQ(e2e::occurrences(service->log(), "database is locked"), 0u);
    std::cout << "[ footprint ] at the start: " << text(start) << "; after: " << text(footprint(service->pid()))
              << std::endl;
}

TEST_F(MeterChurn, AFullDescriptorTableIsLoggedRarelyAndServingResumes) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer build also checks every virtual call's object (vptr), and that check tests
    // whether memory is readable through a pipe it opens: with no descriptor free it fails, and
    // the service stops at a sound object ("invalid vptr", "memory cannot be printed"). So a
    // full table cannot be run under it; the plain build checks it.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    service->start();
    ASSERT_TRUE(answers());
    // Room for a few more descriptors only; idle clients on the request port take them.
    const Footprint start = footprint(service->pid());
    const rlim_t limit = static_cast<rlim_t>(start.descriptors + 40);
    rlimit small{limit, limit};
    ASSERT_EQ(::prlimit(service->pid(), RLIMIT_NOFILE, &small, nullptr), 0);
    std::vector<std::unique_ptr<test::RawConnection>> idle;
    for (int i = 0; i < 60; ++i)
        idle.push_back(std::make_unique<test::RawConnection>(service->tcpPort(), "127.0.2." + std::to_string(1 + i)));
    ASSERT_TRUE(eventually([&] { return footprint(service->pid()).descriptors >= static_cast<long>(limit) - 1; }, 60s));

    // Meters dial in and are let go while the table is full; the listener does not spin.
    std::vector<std::unique_ptr<SimulatedMeter>> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(meter(std::to_string(600000 + i), "127.0.3." + std::to_string(1 + i)));
        waiting.back()->setRedial(500ms);
        waiting.back()->dialTcp("127.0.0.1", static_cast<std::uint16_t>(dialInPort));
    }
    ASSERT_TRUE(eventually([&] { return service->log().find("TCP monitoring [Errno 24]") != std::string::npos; }, 20s,
                           200ms))
        << e2e::logTail(*service);
    std::this_thread::sleep_for(5s);  // a stretch of failures: the log must stay short
    EXPECT_LE(e2e::occurrences(service->log(), "TCP monitoring [Errno 24]"), 1u) << e2e::logTail(*service);

    // The idle clients go: the request port answers and the meters are identified and polled.
    idle.clear();
    EXPECT_TRUE(eventually([&] { return answers(); }, 30s, 250ms)) << e2e::logTail(*service);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(eventually([&] { return polled(std::to_string(600000 + i)); }, 40s, 250ms)) << i;
}

TEST_F(MeterChurn, PeersThatOnlyStallCannotKeepAMeterOut) {
    service->start();
    // Four peers from each of eight addresses answer the type query, then nothing, and dial
    // again as soon as they are dropped: together they take every identification slot.
    std::vector<std::unique_ptr<SimulatedMeter>> stalling;
    for (int host = 0; host < 8; ++host)
        for (int i = 0; i < 4; ++i) {
            auto peer = meter("91" + std::to_string(host) + std::to_string(i), "127.0.4." + std::to_string(1 + host));
            SimulatedFault silent(SimulatedFault::Kind::Silent, "");
            silent.skip = 1;
            peer->addFault(silent);
            peer->setRedial(10ms);
            peer->dialTcp("127.0.0.1", static_cast<std::uint16_t>(dialInPort));
            stalling.push_back(std::move(peer));
        }
    for (auto& peer : stalling) ASSERT_TRUE(peer->waitForCommand("#1,U?;", 20s));

    // A real meter from a ninth address, dialling again every second while it is refused.
    auto real = meter("12345", "127.0.5.1");
    real->setRedial(1s);
    const auto dialled = std::chrono::steady_clock::now();
    real->dialTcp("127.0.0.1", static_cast<std::uint16_t>(dialInPort));
    ASSERT_TRUE(eventually([&] { return polled("12345"); }, 60s, 250ms)) << e2e::logTail(*service);
    EXPECT_LT(std::chrono::steady_clock::now() - dialled, 40s);
    // Each stalling peer is let go: at its deadline, or earlier when a newcomer takes its place
    // (it dials again at once). The lines saying so are written at most once a second.
    EXPECT_TRUE(eventually([&] {
        return std::all_of(stalling.begin(), stalling.end(), [](const auto& p) { return p->connectionCount() >= 2; });
    }, 45s, 500ms));
    const std::string log = service->log();
    EXPECT_GE(e2e::countedLines(log, "TCP device identification timed out: ('127.0.4.") +
                  e2e::countedLines(log, "TCP device identification stalled, its place given to a newcomer: ('127.0.4."),
              1u);
}

}  // namespace
}  // namespace tavrix
