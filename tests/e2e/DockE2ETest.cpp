// Docking stations on the built service: a simulated station with simulated meters in its
// places dials into the TCP listener; its meters are polled through the station's link.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/WholeServiceHelpers.h"
#include "foundation/JsonText.h"
#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "support/SimulatedDock.h"

namespace tavrix {
namespace dock_e2e {

using namespace std::chrono_literals;
using test::eventually;
using test::ServiceProcess;
using test::SimulatedDock;
using test::SimulatedDockModel;
using test::SimulatedMeterSettings;

const auto frozen = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

SimulatedMeterSettings meter(const std::string& serial) {
    SimulatedMeterSettings s;
    s.type = "677";
    s.serial = serial;
    return s;
}

// The warning and error lines of a log.
std::string problems(const std::string& log) {
    std::string out;
    std::size_t start = 0;
    while (start < log.size()) {
        auto end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        if (line.find("WARNING") != std::string::npos || line.find("ERROR") != std::string::npos) out += line + "\n";
        start = end + 1;
    }
    return out.substr(0, 8000);
}

class DockService : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceProcess::Options options;
        dialInPort = test::freeTcpPort();
        options.settings = e2e::dialInSettings(dialInPort);
        // The station is asked for its meters every 4 s unless the installation says otherwise.
        options.environment = {{"TAVRIX_DOCK_PERIOD", "1"}};
        service = std::make_unique<ServiceProcess>(TAVRIX_EXECUTABLE, options);
        service->start();
        station = std::make_unique<SimulatedDock>(test::SimulatedDockSettings{}, [] { return frozen; });
        station->withModel([](SimulatedDockModel& m) {
            m.dock(meter("111"));
            m.dock(meter("222"));
            return 0;
        });
    }
    void TearDown() override {
        station.reset();
        if (service) {
            EXPECT_EQ(service->stop(), 0);
        }
    }

    Json ask(const Json& request) {
        return e2e::askRequestPort(service->tcpPort(), request, 30s);
    }
    std::map<std::string, Json> entries(const std::string& request) {
        std::map<std::string, Json> out;
        Json answer = ask(Json{{"Request", request}});
        for (const auto& e : answer.value("Response", Json::array())) out[e.value("serial", "?")] = e;
        return out;
    }
    bool polled(const std::vector<std::string>& serials) {
        auto results = entries("getResults");
        return std::all_of(serials.begin(), serials.end(),
                           [&](const std::string& s) { return results.count(s) && !results[s]["results"].empty(); });
    }
    std::size_t meterCommands(const std::string& serial, const std::string& prefix) {
        return station->withModel([&](SimulatedDockModel& m) {
            const auto& c = m.meterCommands[serial];
            return static_cast<std::size_t>(std::count_if(c.begin(), c.end(), [&](const std::string& x) {
                return x.rfind(prefix, 0) == 0;
            }));
        });
    }

    std::unique_ptr<ServiceProcess> service;
    std::unique_ptr<SimulatedDock> station;
    int dialInPort = 0;
};

TEST_F(DockService, DockedMetersComeAndGoWithTheStation) {
    station->dialTcp("127.0.0.1", static_cast<std::uint16_t>(dialInPort));
    ASSERT_TRUE(eventually([&] { return polled({"111", "222"}); }, 60s, 200ms)) << service->log().substr(0, 6000);

    auto status = entries("getStatus");
    EXPECT_EQ(status.size(), 2u) << "the station itself is no meter";
    EXPECT_FALSE(status.count("61400"));
    EXPECT_EQ(status["111"]["connection type"], Json::array({"USB"}));
    EXPECT_EQ(status["222"]["status"], "ok");

    // One list poll per period (1 s here) or a little more: three more take two to a few seconds.
    const auto lists = station->commandCount("#@0,7,UL;");
    const auto polled111 = meterCommands("111", "#2,");
    const auto from = std::chrono::steady_clock::now();
    ASSERT_TRUE(station->waitForCommand("#@0,7,UL;", 30s, lists + 3)) << problems(service->log());
    const auto took = std::chrono::steady_clock::now() - from;
    EXPECT_GE(took, 1800ms);
    EXPECT_LT(took, 8s);
    // The sessions poll through the tunnel.
    EXPECT_TRUE(eventually([&] { return meterCommands("111", "#2,") >= polled111 + 2; }, 10s, 50ms));

    // The history knows the docked meters under their own serials.
    Json history;
    ASSERT_TRUE(eventually(
        [&] {
            history = ask(Json{{"Request", "getResultsHistory"}, {"Params", {{"period", 3}, {"results", {"LAeq"}}}}});
            std::size_t n = 0;
            for (const auto& e : history.value("Response", Json::array()))
                n += e["serial"] == "111" || e["serial"] == "222";
            return n == 2;
        },
        30s, 200ms))
        << toJsonText(history);

    // Taken out: gone within a poll; put back: polled again.
    station->withModel([](SimulatedDockModel& m) {
        m.undock("111");
        return 0;
    });
    ASSERT_TRUE(eventually(
        [&] {
            auto s = entries("getStatus");
            return !s.count("111") && s.count("222");
        },
        10s, 200ms))
        << problems(service->log());
    station->withModel([](SimulatedDockModel& m) {
        m.dock(meter("111"));
        return 0;
    });
    ASSERT_TRUE(eventually([&] { return entries("getStatus").count("111") == 1; }, 30s, 200ms));

    // Repeated and malformed lists start nothing twice and remove nothing.
    const auto starts = meterCommands("222", "#1,S1;");
    station->withModel([](SimulatedDockModel& m) {
        m.rawList = "#7,UL,222,111,222,0;";
        return 0;
    });
    const auto polls = station->commandCount("#@0,7,UL;");
    ASSERT_TRUE(station->waitForCommand("#@0,7,UL;", 60s, polls + 2));
    station->withModel([](SimulatedDockModel& m) {
        m.rawList = "#7,UL,111,22 2;";
        return 0;
    });
    ASSERT_TRUE(station->waitForCommand("#@0,7,UL;", 60s, polls + 4));
    EXPECT_EQ(entries("getStatus").size(), 2u);
    EXPECT_EQ(meterCommands("222", "#1,S1;"), starts);
    EXPECT_NE(service->log().find("dock list malformed: b'#7,UL,111,22 2;'"), std::string::npos);
    station->withModel([](SimulatedDockModel& m) {
        m.rawList.reset();
        return 0;
    });

    // The station hangs up: every docked session ends, once.
    station->stop();
    ASSERT_TRUE(eventually([&] { return entries("getStatus").empty(); }, 30s, 200ms));
    // The sessions of a serial that have ended, by the log.
    auto ends = [](const std::string& log, const std::string& serial) {
        std::size_t ended = 0;
        const std::string tag = "serial: " + serial + " ";
        for (std::size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) {
            const auto end = log.find('\n', at);
            ended += log.substr(at, end - at).find("Device object is beeing destroyed") != std::string::npos;
        }
        return ended;
    };
    // Counted once the station's own check has ended and both sessions have gone (111's second
    // one: it was taken out once above): nothing is left then that could end one again.
    ASSERT_TRUE(eventually(
        [&] {
            const std::string log = service->log();
            return e2e::occurrences(log, "periodic dock check stopped") >= 1 && ends(log, "222") >= 1 &&
                   ends(log, "111") >= 2;
        },
        30s, 100ms))
        << problems(service->log());
    const std::string log = service->log();
    EXPECT_EQ(ends(log, "222"), 1u) << problems(log);
    EXPECT_EQ(e2e::occurrences(log, "Dock disconnected"), 1u);
    EXPECT_EQ(e2e::occurrences(log, "periodic dock check stopped"), 1u);
}

}  // namespace dock_e2e
}  // namespace tavrix
