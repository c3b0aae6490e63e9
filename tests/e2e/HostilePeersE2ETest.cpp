// The built service with hostile peers on its dial-in listener and hostile texts from callers:
// answers without end, a second link under a serial that is connected already, serials and
// request names that would forge log lines; a setup announced far beyond any setup and a poll
// answered without end. Memory stays flat, other meters keep answering,
// the attacking link is let go, and no log holds a line that the service did not write.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/WholeServiceHelpers.h"
#include "foundation/JsonText.h"
#include "support/Eventually.h"
#include "support/RawTcpPeer.h"
#include "support/ServiceProcess.h"
#include "support/SimulatedMeter.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::RawTcpPeer;
using test::ServiceProcess;
using test::SimulatedFault;
using test::SimulatedMeter;
using test::SimulatedMeterSettings;

// A field of /proc/<pid>/status in kB ("VmRSS", "Threads"); -1 when absent.
long hostileStatusField(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

// Every line of the service's logs (debug, warning, error).
std::vector<std::string> hostileLogLines(const ServiceProcess& service) {
    std::vector<std::string> lines;
    for (const char* name : {"debug.log", "warning.log", "error.log"}) {
        std::istringstream in(e2e::readFile(service.folder() / "logs" / name));
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
    }
    return lines;
}

class HostilePeers : public e2e::DialInService {
protected:
    // The "getResults" entries of `serial`.
    int resultEntries(const std::string& serial) {
        int n = 0;
        for (const auto& entry : ask(Json{{"Request", "getResults"}}).value("Response", Json::array()))
            n += entry.value("serial", "") == serial && entry.contains("results") && !entry["results"].empty();
        return n;
    }
    // Dials `m` in; true once the service polls it.
    bool dialledAndPolled(SimulatedMeter& m, const std::string& serial) {
        dial(m);
        return eventually([&] { return resultEntries(serial) == 1; }, 30s, 200ms);
    }
    // A polled meter that stands for the other meters of the board.
    SimulatedMeter& bystander() {
        SimulatedMeter& m = meter("40001");
        EXPECT_TRUE(dialledAndPolled(m, "40001")) << service->log();
        return m;
    }
};

// A peer that answers the first identification query with "#1,U" and then bytes that never
// hold ";": the service reads a bounded answer, lets the peer go, and keeps serving the others.
TEST_F(HostilePeers, AnAnswerWithoutEndCostsBoundedMemoryAndDropsThePeer) {
    service->start();
    bystander();
    const long rssBefore = hostileStatusField(service->pid(), "VmRSS");
    const long threadsBefore = hostileStatusField(service->pid(), "Threads");

    RawTcpPeer peer = RawTcpPeer::connectTo(dialInPort);
    ASSERT_NE(peer.receiveUntil("#1,U?;", 15000).find("#1,U?;"), std::string::npos);
    std::atomic<bool> stop{false};
    std::atomic<bool> dropped{false};
    std::thread flood([&] {
        const std::string piece(64 << 10, 'u');
        try {
            peer.send("#1,U");
            for (std::size_t sent = 0; !stop && sent < (512u << 20); sent += piece.size()) peer.send(piece);
        } catch (...) {
            dropped = true;  // the service closed the link
        }
    });
    long rssMax = rssBefore;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!dropped && std::chrono::steady_clock::now() < until) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(resultEntries("40001"), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
        rssMax = std::max(rssMax, hostileStatusField(service->pid(), "VmRSS"));
        std::this_thread::sleep_for(200ms);
    }
    stop = true;
    flood.join();
    EXPECT_TRUE(dropped) << "the peer was never let go";
    EXPECT_LT(rssMax - rssBefore, 32 * 1024) << "kB";
    EXPECT_TRUE(eventually([&] { return hostileStatusField(service->pid(), "Threads") <= threadsBefore; }, 10s, 100ms));
}

// A meter that announces a setup of 2,147,483,647 bytes: the setup is refused before it is
// asked for, so "getSetup", the meter's status and the log bundle (which holds every meter's
// setup) answer at once, and nothing of the announced size is waited for or kept.
TEST_F(HostilePeers, ASetupAnnouncedAtTwoGigabytesIsRefusedPromptly) {
    service->start();
    const int webPort = e2e::webInterfacePort(*service);
    ASSERT_NE(webPort, 0) << service->standardOutput();
    bystander();
    SimulatedMeter& liar = meter("40003");
    liar.addFault(SimulatedFault(SimulatedFault::Kind::Replace, "#4,4,?;", "#4,4,2147483647;"));
    ASSERT_TRUE(dialledAndPolled(liar, "40003")) << service->log();
    const std::string bundleRequest = "GET /download-logs HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(webPort) + "\r\n\r\n";
    // Measured after a first round: the requests' own threads and buffers are made once.
    long rssBefore = 0, threadsBefore = 0;

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        if (round == 1) {
            rssBefore = hostileStatusField(service->pid(), "VmRSS");
            threadsBefore = hostileStatusField(service->pid(), "Threads");
        }
        auto asked = std::chrono::steady_clock::now();
        Json setup = ask(Json{{"Request", "getSetup"}, {"Params", {{"device", "40003"}}}}, 10s);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
        EXPECT_EQ(setup.value("Status", ""), "error") << toJsonText(setup);

        asked = std::chrono::steady_clock::now();
        Json status = ask(Json{{"Request", "getStatus"}, {"Params", {{"devices", Json::array({"40003"})}}}}, 10s);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
        ASSERT_EQ(status.value("Response", Json::array()).size(), 1u) << toJsonText(status);
        EXPECT_EQ(status["Response"][0].value("serial", ""), "40003");

        asked = std::chrono::steady_clock::now();
        const auto bundle = test::rawExchange(webPort, bundleRequest, "", 10s);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
        EXPECT_EQ(bundle.bytes.rfind("HTTP/1.", 0), 0u) << bundle.bytes.substr(0, 200);
        EXPECT_NE(bundle.bytes.find(" 200 "), std::string::npos) << bundle.bytes.substr(0, 200);
        // The honest meter's setup is in it, the liar's is not.
        EXPECT_NE(bundle.bytes.find("677_40001_setup.kxt"), std::string::npos);
        EXPECT_EQ(bundle.bytes.find("677_40003_setup.kxt"), std::string::npos);
    }
    EXPECT_EQ(liar.commandCount("#4,4,0,"), 0u) << "the announced setup was asked for";
    EXPECT_TRUE(liar.connected());
    EXPECT_EQ(resultEntries("40001"), 1);
    EXPECT_LT(hostileStatusField(service->pid(), "VmRSS") - rssBefore, 32 * 1024) << "kB";
    EXPECT_TRUE(eventually([&] { return hostileStatusField(service->pid(), "Threads") <= threadsBefore; }, 10s, 100ms));
}

// An identified meter that answers a poll with "#2,1," and then bytes without ";": the exchange
// reads at most an answer's bound of it and fails, the link is dropped, so memory stays flat,
// the service reads nowhere near all of it, and the other meters' status answers throughout;
// its session ends and the threads come back.
TEST_F(HostilePeers, APollAnsweredWithoutEndCostsBoundedMemory) {
    service->start();
    bystander();
    SimulatedMeter& flooder = meter("40004");
    ASSERT_TRUE(dialledAndPolled(flooder, "40004")) << service->log();
    const long rssBefore = hostileStatusField(service->pid(), "VmRSS");
    const long threadsBefore = hostileStatusField(service->pid(), "Threads");

    // 64 MiB in 64 KiB pieces, sent as fast as the service reads: to the service it has no end.
    SimulatedFault flood(SimulatedFault::Kind::Replace, "#2,", "#2,1," + std::string(64u << 20, '7'));
    flood.times = 1;
    SimulatedFault pieces(SimulatedFault::Kind::Split, "#2,");
    pieces.pieceSize = 64 << 10;
    pieces.times = 1;
    flooder.addFault(flood);
    flooder.addFault(pieces);

    long rssMax = rssBefore;
    const auto until = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < until) {
        const auto asked = std::chrono::steady_clock::now();
        Json status = ask(Json{{"Request", "getStatus"}, {"Params", {{"devices", Json::array({"40001"})}}}}, 10s);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
        EXPECT_EQ(status.value("Response", Json::array()).size(), 1u) << toJsonText(status);
        rssMax = std::max(rssMax, hostileStatusField(service->pid(), "VmRSS"));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(service->log().find("answer longer than 16384 bytes"), std::string::npos) << e2e::logTail(*service);
    EXPECT_LT(flooder.bytesSent(), 32u << 20) << "the service read far beyond an answer's bound";
    EXPECT_LT(rssMax - rssBefore, 32 * 1024) << "kB";
    EXPECT_TRUE(flooder.waitDisconnected(5s)) << "the flooding link was never dropped";

    flooder.stop();
    EXPECT_TRUE(eventually([&] { return hostileStatusField(service->pid(), "Threads") <= threadsBefore; }, 10s, 100ms));
    const auto asked = std::chrono::steady_clock::now();
    Json all = ask(Json{{"Request", "getStatus"}}, 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_EQ(all.value("Status", ""), "ok") << toJsonText(all);
}

// A meter that trickles its answers, a byte every 2 s, holds only its own link: the status of
// the other meters answers within 2 s, and the status of all of them within its deadline with
// the others' real entries.
TEST_F(HostilePeers, AMeterTricklingItsAnswersHoldsUpNoOtherMetersStatus) {
    service->start();
    bystander();
    SimulatedMeter& slow = meter("40002");
    ASSERT_TRUE(dialledAndPolled(slow, "40002")) << service->log();
    SimulatedFault trickle(SimulatedFault::Kind::Split, "");
    trickle.pieceSize = 1;
    trickle.delay = 2s;
    slow.addFault(trickle);

    for (int round = 0; round < 3; ++round) {
        auto asked = std::chrono::steady_clock::now();
        Json own = ask(Json{{"Request", "getStatus"}, {"Params", {{"devices", Json::array({"40001"})}}}}, 10s);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "round " << round;
        ASSERT_EQ(own.value("Response", Json::array()).size(), 1u) << toJsonText(own);
        EXPECT_TRUE(own["Response"][0]["battery"].is_number()) << toJsonText(own);

        asked = std::chrono::steady_clock::now();
        Json all = ask(Json{{"Request", "getStatus"}}, 10s);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 4500ms) << "round " << round;
        EXPECT_EQ(all.value("Status", ""), "ok") << toJsonText(all);
        bool bystanderSeen = false;
        for (const auto& entry : all.value("Response", Json::array()))
            if (entry.value("serial", "") == "40001") {
                bystanderSeen = true;
                EXPECT_EQ(entry, own["Response"][0]) << "the bystander's real status";
            }
        EXPECT_TRUE(bystanderSeen) << toJsonText(all);
    }
    slow.clearFaults();
}

// A meter that dials in again under its serial while its old connection is still open (half
// open: it no longer answers there) is served at once; the serial has one session and the old
// link is closed.
TEST_F(HostilePeers, AMeterRediallingUnderItsSerialReplacesItsHalfOpenLink) {
    service->start();
    SimulatedMeter& first = meter("33333");
    dial(first);
    ASSERT_TRUE(eventually([&] { return resultEntries("33333") == 1; }, 30s, 200ms)) << service->log();
    first.addFault(SimulatedFault(SimulatedFault::Kind::Silent, ""));

    SimulatedMeter& again = meter("33333");
    const auto dialled = std::chrono::steady_clock::now();
    dial(again);
    ASSERT_TRUE(again.waitForCommand("#1;", 15s)) << service->log();
    EXPECT_LT(std::chrono::steady_clock::now() - dialled, 10s);
    EXPECT_TRUE(first.waitDisconnected(5s));
    // One entry, fed by the new link only, from its first poll on.
    EXPECT_TRUE(eventually([&] { return resultEntries("33333") == 1; }, 5s, 100ms));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(resultEntries("33333"), 1);
        std::this_thread::sleep_for(300ms);
    }
    first.clearCommands();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(first.commandCount("#1;"), 0u);
    const std::string line = "Meter 33333 connected again: its earlier link is closed";
    EXPECT_TRUE(eventually([&] { return e2e::occurrences(service->log(), line) >= 1; }, 5s, 100ms)) << service->log();
    EXPECT_EQ(e2e::occurrences(service->log(), line), 1u);
}

// Peers from 64 addresses that connect and stall hold every identification place and fill the
// queue; a real meter dialling in among them is polled within about 10 s all the same.
TEST_F(HostilePeers, ARealMeterAmongStallingPeersFromManyAddressesIsPolledSoon) {
    service->start();
    std::vector<RawTcpPeer> stalling;
    for (int i = 1; i <= 64; ++i) stalling.push_back(RawTcpPeer::connectFrom("127.0.2." + std::to_string(i), dialInPort));
    SimulatedMeter& real = meter("44444");
    real.setSourceAddress("127.0.3.1");
    real.setRedial(1s);
    const auto dialled = std::chrono::steady_clock::now();
    dial(real);
    ASSERT_TRUE(eventually([&] { return resultEntries("44444") == 1; }, 30s, 200ms)) << service->log();
    EXPECT_LT(std::chrono::steady_clock::now() - dialled, 10s);
    EXPECT_GE(e2e::occurrences(service->log(), "TCP device identification stalled, its place given to a newcomer"), 1u);
}

// A serial holding a line break and a request name holding a forged log line, from a caller
// without a token: neither reaches a log as a line of its own, and the serial is not taken.
TEST_F(HostilePeers, OutsideTextsForgeNoLogLine) {
    service->start();
    const std::string forgedStamp = "2001-02-03 04:05:06,789";
    const std::string forged = "x\n" + forgedStamp + " - ERROR - forged";
    ask(Json{{"Request", forged}});

    SimulatedMeter& m = meter("55\n" + forgedStamp + " - ERROR - forged serial");
    dial(m);
    ASSERT_TRUE(m.waitForCommand("#1,N?;", 15s, 3)) << service->log();
    Json status = ask(Json{{"Request", "getStatus"}});
    EXPECT_EQ(toJsonText(status).find("forged serial"), std::string::npos) << toJsonText(status);

    for (const auto& line : hostileLogLines(*service)) EXPECT_NE(line.rfind(forgedStamp, 0), 0u) << line;
    EXPECT_NE(service->log().find("get_serial: refused serial"), std::string::npos);
}

}  // namespace
}  // namespace tavrix
