// Meters that lie or break on the built service: a meter that turns into another connected
// meter, a meter whose status values cannot be read, a folder table filled to its last entry,
// a meter that trickles its listing. Each harms only itself.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/WholeServiceHelpers.h"
#include "foundation/JsonText.h"
#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "support/SimulatedMeter.h"

namespace tavrix {
// Named: this file is compiled in one unit with the other whole-service tests.
namespace lyingMetersE2e {

using namespace std::chrono_literals;
using e2e::at;
using test::eventually;
using test::SimulatedFault;
using test::SimulatedMeter;
using test::SimulatedMeterModel;

// The flood's size: 20,000 connections (about a minute here: the listener of this build takes
// some 300 a second), or TAVRIX_FLOOD_CONNECTIONS.
int floodTotal() {
    const char* given = std::getenv("TAVRIX_FLOOD_CONNECTIONS");
    return given ? std::atoi(given) : 20000;
}

class LyingMeters : public e2e::DialInService {
protected:
    // Whether the latest poll of the meter has results.
    bool polled(const std::string& serial) {
        Json answer = ask(Json{{"Request", "getResults"}});
        for (const auto& entry : answer.value("Response", Json::array()))
            if (entry.value("serial", "") == serial && entry.contains("results") && !entry["results"].empty())
                return true;
        return false;
    }
    // The names of the files "getFileList" lists for the meter.
    std::vector<std::string> listed(const Json& answer, const std::string& serial) {
        std::vector<std::string> out;
        for (const auto& entry : answer.value("Response", Json::array()))
            if (entry.value("serial", "") == serial)
                for (const auto& f : entry.value("files", Json::array())) out.push_back(f.value("name", ""));
        return out;
    }
    Json fileList(const Json& devices, std::chrono::milliseconds timeout = 60s) {
        return ask(Json{{"Request", "getFileList"}, {"Params", {{"devices", devices}}}}, timeout);
    }
    bool holds(SimulatedMeter& m, const std::string& path) {
        return m.withModel([&](SimulatedMeterModel& model) { return model.disk().addressOf(path).has_value(); });
    }
};

TEST_F(LyingMeters, AMeterThatTurnsIntoAnotherEndsItsOwnSessionOnly) {
    service->start();
    // Both meters' folders and files get the same addresses: a tree filed under the wrong
    // serial would point a deletion at the other meter's file.
    SimulatedMeter& real = meter("1111");
    SimulatedMeter& liar = meter("6666");
    real.withModel([](SimulatedMeterModel& m) {
        m.disk().addFolder("/DATA", at(2024, 5, 1, 10));
        return m.disk().addFile("/DATA/L0000.KXL", "real meter's recording", at(2024, 5, 1, 11));
    });
    liar.withModel([](SimulatedMeterModel& m) {
        m.disk().addFolder("/EVIL", at(2024, 5, 1, 10));
        return m.disk().addFile("/EVIL/L0000.KXL", "bait", at(2024, 5, 1, 11));
    });
    dial(real);
    dial(liar);
    ASSERT_TRUE(eventually([&] { return polled("1111") && polled("6666"); }, 30s, 200ms)) << e2e::logTail(*service);
    // The meter records while it measures: its listing holds that recording as well.
    const std::vector<std::string> realFiles = listed(fileList(Json::array({"1111"})), "1111");
    ASSERT_TRUE(std::count(realFiles.begin(), realFiles.end(), "/DATA/L0000.KXL")) << e2e::logTail(*service);

    // From now on the liar answers the serial question with the other meter's serial.
    liar.addFault(SimulatedFault(SimulatedFault::Kind::Replace, "#1,N?;", "#1,N1111;"));
    Json answer = fileList(Json::array({"6666"}));
    EXPECT_TRUE(listed(answer, "6666").empty()) << toJsonText(answer);
    ASSERT_TRUE(liar.waitDisconnected(15s)) << e2e::logTail(*service);
    ASSERT_TRUE(eventually([&] { return !polled("6666"); }, 15s, 200ms));

    // The real meter's listing is its own, and a deletion of a path it does not hold reaches
    // it not at all.
    real.clearCommands();
    answer = ask(Json{{"Request", "deleteFiles"}, {"Params", {{"device", "1111"}, {"paths", {"/EVIL/L0000.KXL"}}}}});
    EXPECT_EQ(answer["Status"], "error") << toJsonText(answer);
    EXPECT_EQ(real.commandCount("#D,e"), 0u);
    for (const auto& c : real.commands()) EXPECT_NE(c.rfind("#D,d,0,", 0), 0u) << c;
    EXPECT_TRUE(holds(real, "/DATA/L0000.KXL"));
    const std::vector<std::string> after = listed(fileList(Json::array()), "1111");
    EXPECT_TRUE(std::count(after.begin(), after.end(), "/DATA/L0000.KXL"));
    EXPECT_FALSE(std::count(after.begin(), after.end(), "/EVIL/L0000.KXL"));
    EXPECT_TRUE(polled("1111"));

    const std::string log = service->log();
    EXPECT_EQ(e2e::occurrences(log, "gave the serial b'1111' after it was identified as b'6666'"), 1u) << log;
    // Its own file is deleted as before.
    answer = ask(Json{{"Request", "deleteFiles"}, {"Params", {{"device", "1111"}, {"paths", {"/DATA/L0000.KXL"}}}}});
    EXPECT_EQ(answer["Status"], "ok") << toJsonText(answer);
    EXPECT_FALSE(holds(real, "/DATA/L0000.KXL"));
}

TEST_F(LyingMeters, AnUnreadableStatusValueIsNullForThatMeterOnly) {
    service->start();
    struct Case {
        std::string serial;
        std::string period;
    };
    const std::vector<Case> cases{{"3001", "1s"}, {"3002", "xm"}, {"3003", std::string("1\0", 2)}, {"3004", "99999999999999999999h"}};
    for (const auto& c : cases) {
        test::SimulatedMeterSettings s;
        s.serial = c.serial;
        s.integrationPeriod = c.period;
        meters.push_back(std::make_unique<SimulatedMeter>(s));
        dial(*meters.back());
    }
    ASSERT_TRUE(eventually([&] { return polled("3001") && polled("3002") && polled("3003") && polled("3004"); }, 30s,
                           200ms))
        << e2e::logTail(*service);

    // Several callers at once, several times: every answer is "ok" with every meter in it.
    for (int round = 0; round < 5; ++round) {
        std::vector<std::future<Json>> callers;
        for (int i = 0; i < 4; ++i)
            callers.push_back(std::async(std::launch::async, [&] { return ask(Json{{"Request", "getStatus"}}); }));
        for (auto& caller : callers) {
            Json answer = caller.get();
            ASSERT_EQ(answer["Status"], "ok") << toJsonText(answer);
            std::vector<std::string> serials;
            for (const auto& entry : answer["Response"]) {
                serials.push_back(entry.value("serial", ""));
                const bool readable = entry.value("serial", "") == "3001";
                EXPECT_EQ(entry["intPeriod"], readable ? Json(1) : Json(nullptr)) << toJsonText(entry);
                EXPECT_EQ(entry["status"], "ok");
                EXPECT_EQ(entry["battery"], 87);
            }
            std::sort(serials.begin(), serials.end());
            EXPECT_EQ(serials, (std::vector<std::string>{"3001", "3002", "3003", "3004"}));
        }
    }
    const std::string log = service->log();
    for (const char* serial : {"3002", "3003", "3004"})
        EXPECT_EQ(e2e::occurrences(log, std::string("Meter b'") + serial + "' gave an unreadable integration period"), 1u)
            << serial << "\n" << e2e::logTail(*service);
}

TEST_F(LyingMeters, AFolderTableFilledToItsEndIsListedWhole) {
    service->start();
    SimulatedMeter& m = meter("4001");
    // 126 files with "." and ".." fill the folder's 4096-byte table; no end marker follows.
    std::vector<std::string> expected;
    m.withModel([&](SimulatedMeterModel& model) {
        model.disk().addFolder("/FULL", at(2024, 5, 1, 10));
        for (int i = 0; i < 126; ++i) {
            const std::string path = "/FULL/L" + std::to_string(1000 + i) + ".KXL";
            model.disk().addFile(path, "x", at(2024, 5, 1, 11));
            expected.push_back(path);
        }
        model.disk().endTableAtLastEntry("/FULL");
        model.disk().addFile("/AFTER.TXT", "y", at(2024, 5, 1, 12));
        return 0;
    });
    expected.push_back("/AFTER.TXT");
    dial(m);
    ASSERT_TRUE(eventually([&] { return polled("4001"); }, 30s, 200ms)) << e2e::logTail(*service);
    Json answer = fileList(Json::array({"4001"}));
    EXPECT_EQ(answer["Status"], "ok") << toJsonText(answer);
    // The recording the meter makes while it measures is listed too.
    std::vector<std::string> files = listed(answer, "4001");
    for (const auto& entry : answer.value("Response", Json::array()))
        for (const auto& recording : entry.value("recording", Json::array()))
            files.erase(std::remove(files.begin(), files.end(), recording.get<std::string>()), files.end());
    EXPECT_EQ(files, expected);
    EXPECT_EQ(service->log().find("Folder read failed"), std::string::npos);
}

TEST_F(LyingMeters, AMeterTricklingItsListingHoldsUpNoOtherMeter) {
    service->start();
    for (const char* serial : {"5001", "5002", "5003"}) {
        SimulatedMeter& m = meter(serial);
        m.withModel([&](SimulatedMeterModel& model) {
            return model.disk().addFile(std::string("/M") + serial + ".KXL", "x", at(2024, 5, 1, 11));
        });
        dial(m);
    }
    SimulatedMeter& slow = *meters[1];
    // Each identified and handed over in full: a hand-over still under way when the link is
    // held would be cut at the identification's deadline.
    for (std::size_t i = 0; i < meters.size(); ++i) {
        std::string why;
        ASSERT_TRUE(e2e::sessionRegistered(*meters[i], *service, "500" + std::to_string(i + 1), why)) << why;
    }
    auto without = [](std::vector<std::string> names, const Json& answer) {
        for (const auto& entry : answer.value("Response", Json::array()))
            for (const auto& recording : entry.value("recording", Json::array()))
                names.erase(std::remove(names.begin(), names.end(), recording.get<std::string>()), names.end());
        return names;
    };
    // One complete listing of every meter before the slow one starts to trickle.
    Json answer = fileList(Json::array());
    ASSERT_EQ(without(listed(answer, "5002"), answer), (std::vector<std::string>{"/M5002.KXL"})) << toJsonText(answer);
    const std::vector<std::string> lastComplete = listed(answer, "5002");

    // From now on its listing comes a byte every 8 s: 9 h for a 4 KiB folder.
    slow.withModel([&](SimulatedMeterModel& model) { return model.disk().addFile("/NEW.KXL", "n", at(2024, 5, 1, 12)); });
    SimulatedFault trickle(SimulatedFault::Kind::Split, "#D,r");
    trickle.pieceSize = 1;
    trickle.delay = 8s;
    slow.addFault(trickle);
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        answer = fileList(Json::array(), 30s);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, 11s) << round;
        EXPECT_EQ(answer["Status"], "ok") << toJsonText(answer) << e2e::logTail(*service);
        EXPECT_EQ(without(listed(answer, "5001"), answer), (std::vector<std::string>{"/M5001.KXL"}));
        EXPECT_EQ(without(listed(answer, "5003"), answer), (std::vector<std::string>{"/M5003.KXL"}));
        // The slow one: its last complete listing, marked.
        EXPECT_EQ(listed(answer, "5002"), lastComplete) << toJsonText(answer);
        for (const auto& entry : answer["Response"])
            EXPECT_EQ(entry.value("stale", false), entry.value("serial", "") == "5002") << toJsonText(entry);
    }
    // Its own listing answers within the deadline too.
    const auto start = std::chrono::steady_clock::now();
    answer = fileList(Json::array({"5002"}), 30s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 11s);
    ASSERT_EQ(answer["Response"].size(), 1u) << toJsonText(answer);
    EXPECT_EQ(answer["Response"][0]["stale"], true);
}

TEST_F(LyingMeters, TricklingSetupsHoldTheLogBundleNoLongerThanItsDeadline) {
    service->start();
    const int webPort = e2e::webInterfacePort(*service);
    ASSERT_NE(webPort, 0) << service->standardOutput();
    // Three meters send their 64 KiB setups 4 KiB every two seconds (about 32 s a setup, far
    // past the bundle's deadline however busy the machine); a fourth answers at once.
    for (const char* serial : {"6001", "6002", "6003", "6004"}) {
        test::SimulatedMeterSettings s;
        s.serial = serial;
        s.setupLength = 65000;
        meters.push_back(std::make_unique<SimulatedMeter>(s));
        if (std::string(serial) != "6004") {
            SimulatedFault trickle(SimulatedFault::Kind::Split, "#4,4,0,");
            trickle.pieceSize = 4096;
            trickle.delay = 2s;
            meters.back()->addFault(trickle);
        }
        dial(*meters.back());
    }
    for (std::size_t i = 0; i < meters.size(); ++i) {
        std::string why;
        ASSERT_TRUE(e2e::sessionRegistered(*meters[i], *service, "600" + std::to_string(i + 1), why)) << why;
    }
    const std::string bundleRequest = "GET /download-logs HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(webPort) + "\r\n\r\n";
    const auto bundle = [&] {
        const auto asked = std::chrono::steady_clock::now();
        const auto reply = test::rawExchange(webPort, bundleRequest, "", 120s);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s + 5s);
        EXPECT_NE(reply.bytes.find(" 200 "), std::string::npos) << reply.bytes.substr(0, 200);
        return reply.bytes;
    };
    // The first bundle: the prompt meter's setup, none of the slow ones (nothing known yet).
    std::string zip = bundle();
    EXPECT_NE(zip.find("677_6004_setup.kxt"), std::string::npos);
    for (const char* serial : {"6001", "6002", "6003"}) EXPECT_EQ(zip.find(std::string("677_") + serial), std::string::npos);
    // Their reads went on: once read, the next bundle has the setups they sent, marked earlier.
    ASSERT_TRUE(eventually([&] { return e2e::occurrences(service->log(), "downloadSetup: loadSetup returned") >= 4; },
                           60s, 200ms))
        << e2e::logTail(*service);
    zip = bundle();
    for (const char* serial : {"6001", "6002", "6003"})
        EXPECT_NE(zip.find(std::string("677_") + serial + "_earlier_setup.kxt"), std::string::npos) << serial;
    EXPECT_NE(zip.find("677_6004_setup.kxt"), std::string::npos);
}

// Connections opened and closed at once, from `threads` threads, `total` in all; raw sockets
// with an RST close (no TIME_WAIT left behind) from loopback addresses 127.1.x.y.
void floodDialIn(int port, int total, int threads) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([=] {
            for (int i = t; i < total; i += threads) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0) continue;
                sockaddr_in from{};
                from.sin_family = AF_INET;
                from.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | static_cast<unsigned>(1 + i % 60000));
                ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(static_cast<std::uint16_t>(port));
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
                    linger reset{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                }
                ::close(fd);
            }
        });
    for (auto& w : workers) w.join();
}

TEST_F(LyingMeters, AConnectionFloodKeepsTheLogOfBefore) {
    service->start();
    SimulatedMeter& m = meter("7001");
    dial(m);
    ASSERT_TRUE(eventually([&] { return polled("7001"); }, 30s, 200ms)) << e2e::logTail(*service);
    const auto logs = service->folder() / "logs";
    // What the meter's own polling writes a second, before the flood.
    const auto quietFrom = std::filesystem::file_size(logs / "debug.log");
    const auto quietStarted = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    const double quietRate =
        static_cast<double>(std::filesystem::file_size(logs / "debug.log") - quietFrom) /
        std::chrono::duration<double>(std::chrono::steady_clock::now() - quietStarted).count();
    const std::string before = e2e::readFile(logs / "debug.log");
    ASSERT_NE(before.find("Device 7001 initialized"), std::string::npos);
    const int total = floodTotal();
    const auto started = std::chrono::steady_clock::now();
    floodDialIn(dialInPort, total, 8);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The meter is still polled, and the log of before the flood is where it was.
    EXPECT_TRUE(eventually([&] { return polled("7001"); }, 30s, 200ms));
    const std::string after = e2e::readFile(logs / "debug.log");
    EXPECT_EQ(after.compare(0, before.size(), before), 0) << "debug.log was rotated";
    EXPECT_FALSE(std::filesystem::exists(logs / "debug.log.1"));
    std::uintmax_t warnings = std::filesystem::file_size(logs / "warning.log");
    // One line a second of each kind over the flood's seconds, beside the meter's own lines.
    EXPECT_LT(after.size() - before.size(), static_cast<std::size_t>(seconds * (4 * 300 + 1.5 * quietRate) + 200000))
        << total << " connections in " << seconds << " s; the meter alone writes " << quietRate << " bytes a second";
    EXPECT_LT(warnings, static_cast<std::uintmax_t>(seconds * 4 * 300 + 100000));
    if (std::getenv("TAVRIX_FLOOD_SHOW")) std::cout << after.substr(after.size() - 4000) << "\n";
    std::cout << "flood: " << total << " connections in " << seconds << " s; debug.log grew "
              << after.size() - before.size() << " bytes (the meter alone " << quietRate
              << " bytes a second), warning.log " << warnings << " bytes\n";
}

}  // namespace lyingMetersE2e
}  // namespace tavrix
