// The built service with misbehaving meters and a damaged data folder: peers that stall during
// identification, a meter that goes silent with its socket open, an exit right after a poll,
// unusable settings and history files, leftovers of killed writes.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/WholeServiceHelpers.h"
#include "foundation/JsonText.h"
#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "support/SimulatedMeter.h"

namespace fs = std::filesystem;

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::ServiceProcess;
using test::SimulatedFault;
using test::SimulatedMeter;
using test::SimulatedMeterSettings;

double secondsNowForExit() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class MeterFaults : public e2e::DialInService {
protected:
    // The serials whose latest poll has results.
    std::map<std::string, Json> polled() {
        std::map<std::string, Json> out;
        Json answer = ask(Json{{"Request", "getResults"}});
        for (const auto& entry : answer.value("Response", Json::array()))
            if (entry.contains("results") && !entry["results"].empty()) out[entry.value("serial", "?")] = entry;
        return out;
    }
};

TEST_F(MeterFaults, StallingPeersDoNotLockOutAMeter) {
    service->start();
    // Four peers answer the type query, then nothing: they hold every slot of their address.
    std::vector<SimulatedMeter*> stalling;
    for (int i = 0; i < 4; ++i) {
        SimulatedMeter& peer = meter("9100" + std::to_string(i));
        SimulatedFault silent(SimulatedFault::Kind::Silent, "");
        silent.skip = 1;
        peer.addFault(silent);
        dial(peer);
        stalling.push_back(&peer);
    }
    for (auto* peer : stalling) ASSERT_TRUE(peer->waitForCommand("#1,U?;", 30s));

    // A real meter from the same address: closed at once while the peers are within their
    // grace, it dials again and takes the place of one of them once that one has stalled a
    // few seconds; a peer that were never let go would keep the meter out for good.
    SimulatedMeter& real = meter("12345");
    real.setRedial(1s);
    const auto dialled = std::chrono::steady_clock::now();
    dial(real);
    ASSERT_TRUE(eventually([&] { return polled().count("12345") == 1; }, 90s, 250ms)) << service->log();
    // A loaded machine adds a few seconds to the redial, the identification and the first poll.
    EXPECT_LT(std::chrono::steady_clock::now() - dialled, 20s);

    // The others are let go at their identification deadline. They time out within a second:
    // one line, the others counted in the next such line; it is written after the links close.
    for (auto* peer : stalling) EXPECT_TRUE(peer->waitDisconnected(40s));
    EXPECT_TRUE(eventually(
        [&] { return e2e::occurrences(service->log(), "TCP device identification timed out: ('127.0.0.1', ") >= 1; }, 10s,
        100ms)) << service->log();
    const std::string log = service->log();
    EXPECT_GE(e2e::occurrences(log, "TCP device identification stalled, its place given to a newcomer: ('127.0.0.1', "),
              1u) << log;
    EXPECT_GE(e2e::occurrences(log, "closed: too many identifications running"), 1u);
}

TEST_F(MeterFaults, ASilentMeterIsLetGoAndPolledAgainWhenItComesBack) {
    service->start();
    SimulatedMeter& m = meter("23456");
    m.setRedial(2s);
    dial(m);
    ASSERT_TRUE(eventually([&] { return polled().count("23456") == 1; }, 20s, 100ms)) << service->log();

    // Silent with its socket open: the service closes the link about 30 s later.
    const auto silentFrom = std::chrono::steady_clock::now();
    m.addFault(SimulatedFault(SimulatedFault::Kind::Silent, ""));
    ASSERT_TRUE(m.waitDisconnected(50s));
    m.clearFaults();
    const auto silentFor = std::chrono::steady_clock::now() - silentFrom;
    EXPECT_GE(silentFor, 28s);
    EXPECT_LE(silentFor, 45s);
    EXPECT_NE(service->log().find("TCP 23456 677 answered nothing for 30 s, link closed"), std::string::npos);

    // It dials in again and is polled: its latest values are fresh ones.
    ASSERT_TRUE(m.waitConnected(10s, 2));
    m.clearCommands();
    ASSERT_TRUE(m.waitForCommand("#1;", 15s, 2)) << service->log();
    auto results = polled();
    ASSERT_EQ(results.count("23456"), 1u);
    EXPECT_EQ(results["23456"].value("status", ""), "ok");

    // The silent seconds are unknown seconds in the history.
    Json history = ask(Json{{"Request", "getResultsHistory"}, {"Params", {{"period", 120}, {"results", {"LAeq"}}}}});
    int unknown = 0, known = 0;
    for (const auto& entry : history.value("Response", Json::array())) {
        if (entry.value("serial", "") != "23456") continue;
        for (const auto& v : entry["results"][0]["values"]) (v.is_null() ? unknown : known)++;
    }
    EXPECT_GE(unknown, 20) << toJsonText(history);
    EXPECT_GE(known, 1) << toJsonText(history);
}

TEST_F(MeterFaults, AnExitRightAfterAPollKeepsThatSecond) {
    service->start();
    SimulatedMeter& m = meter("34567");
    dial(m);
    ASSERT_TRUE(eventually([&] { return polled().count("34567") == 1; }, 20s, 100ms)) << service->log();
    m.clearCommands();
    ASSERT_TRUE(m.waitForCommand("#1;", 10s, 2));
    std::this_thread::sleep_for(1s);
    const double stoppedAt = secondsNowForExit();
    EXPECT_EQ(service->stop(), 0);
    m.stop();

    service->start();
    Json history;
    const Json request{{"Request", "getResultsHistory"}, {"Params", {{"period", 60}, {"results", {"LAeq"}}}}};
    ASSERT_TRUE(eventually(
        [&] {
            history = ask(request);
            for (const auto& entry : history.value("Response", Json::array()))
                if (entry.value("serial", "") == "34567") return true;
            return false;
        },
        40s, 250ms))
        << toJsonText(history);
    for (const auto& entry : history["Response"]) {
        if (entry.value("serial", "") != "34567") continue;
        // The newest stored second is the last poll's, within about a second of the exit.
        const auto newest = entry["timestamp"].get<long long>();
        EXPECT_GE(newest, static_cast<long long>((stoppedAt - 2.5) * 1000)) << toJsonText(entry);
        EXPECT_LE(newest, static_cast<long long>((stoppedAt + 1.0) * 1000)) << toJsonText(entry);
        // That second holds the meter's values (the window runs on to now with unknown seconds).
        const Json& values = entry["results"][0]["values"];
        EXPECT_TRUE(std::any_of(values.begin(), values.end(), [](const Json& v) { return v.is_number(); }))
            << toJsonText(entry);
    }
}

TEST_F(MeterFaults, ADamagedDataFolderStillStarts) {
    const fs::path folder = service->folder();
    // A port written as text, kept as it is.
    Json config = parseJson(test::readFile(folder / "config.json"));
    config["app"]["tcpPort"] = "8000";
    const std::string configText = toJsonFileText(config);
    test::writeFile(folder / "config.json", configText);
    // A history file of another table layout, with its journal companions.
    {
        SQLite::Database db((folder / "buffer.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("PRAGMA journal_mode=WAL");
        db.exec("CREATE TABLE buffer (id INTEGER PRIMARY KEY, payload TEXT)");
        db.exec("INSERT INTO buffer (payload) VALUES ('kept for a look')");
    }
    // Temporary files of writes that a killed process left.
    fs::create_directories(folder / "logs");
    const std::vector<fs::path> leftovers = {folder / ".config.json.tmp.99999.0",
                                             folder / ".websocketConfig.json.tmp.99999.3",
                                             folder / "logs" / ".debug.log.1.gz.tmp.99999.1"};
    for (const auto& file : leftovers) test::writeFile(file, "{\"torn");

    service->start();
    const std::string log = service->log();
    EXPECT_NE(log.find("Setting tcpPort has an unusable value"), std::string::npos) << log;
    EXPECT_NE(log.find("Buffer table has another layout (id INTEGER, payload TEXT)"), std::string::npos);
    EXPECT_NE(log.find("Moved the unusable history file aside as "), std::string::npos);
    EXPECT_EQ(test::readFile(folder / "config.json"), configText);
    ASSERT_TRUE(fs::exists(folder / "buffer.db.bad"));
    {
        SQLite::Database bad((folder / "buffer.db.bad").string(), SQLite::OPEN_READONLY);
        EXPECT_EQ(bad.execAndGet("SELECT payload FROM buffer").getString(), "kept for a look");
    }
    for (const auto& file : leftovers) {
        EXPECT_FALSE(fs::exists(file)) << file;
        EXPECT_NE(log.find("Removed the temporary file of an unfinished write: " + file.string()), std::string::npos);
    }
    // The request port is on the built-in port, and the service answers there.
    auto raw = test::rawExchange(8000, test::postRequest(toJsonText(Json{{"Request", "getVersion"}})));
    EXPECT_NE(raw.bytes.find("\"Response\""), std::string::npos) << raw.bytes;
}

TEST_F(MeterFaults, AReasonToStopAtStartIsLogged) {
    fs::remove(service->folder() / "assets" / "subtypeMap.json");
    auto run = service->runAgain();
    EXPECT_NE(run.status, 0);
    EXPECT_NE(service->log().find("Start-up failed: "), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tavrix
