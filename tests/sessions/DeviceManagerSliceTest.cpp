// From a meter on the wire to stored results: the device manager with its real TCP dial-in
// listener and a real serial link over a pseudo-terminal, the simulated meter at the other
// end, and a measurement store in a temporary folder. Sessions poll on the real clock.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "Measurement/LastValueContainer.h"
#include "Measurement/Measurement.h"
#include "sessions/DeviceCommunication.h"
#include "support/MeterSliceRig.h"
#include "support/SessionTestPeers.h"
#include "support/FakeUsbBackend.h"
#include "support/LogCapture.h"
#include "support/SimulatedMeter.h"
#include "support/TestFolder.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::MeterSlice;
using test::SimulatedMeterSettings;

TEST_F(MeterSlice, DialledInMeterIsIdentifiedPolledAndStoredEverySecond) {
    LogCapture log;
    start();
    SimulatedMeterSettings s;
    s.type = "677";
    s.serial = "52001";
    auto& sim = meter(s);
    dial(sim);
    auto d = waitForSession("52001");
    ASSERT_NE(d, nullptr);

    EXPECT_GE(sim.commandCount("#1,U?;"), 1u);
    EXPECT_GE(sim.commandCount("#7,US;"), 1u);
    EXPECT_TRUE(log.contains("INFO", "helper_class: KX677ConnectionHelper"));
    ASSERT_TRUE(sim.waitForCommand("#1,S1;", 5s));
    EXPECT_TRUE(sim.withModel([](test::SimulatedMeterModel& m) { return m.measuring(); }));
    EXPECT_EQ(d->connectionInterface()->con_type(), connectionEnum::TCP);

    ASSERT_TRUE(test::eventually([&] { return measuredSeconds("52001") >= 3; }, 10s));
    // One measurement a second: the stored seconds lie about a second apart.
    auto window = store.get_buffer_window("52001");
    std::vector<double> times;
    for (int i = 0; i < window->count; ++i)
        if (const auto& t = window->timestamps[static_cast<std::size_t>(i)]) times.push_back(*t);
    ASSERT_GE(times.size(), 3u);
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GT(times[i] - times[i - 1], 0.5);
        EXPECT_LT(times[i] - times[i - 1], 1.6);
    }

    // The latest measurement carries the simulator's live values.
    auto latest = store.get("52001");
    ASSERT_NE(latest, nullptr);
    EXPECT_FALSE(latest->disconnected);
    EXPECT_EQ(latest->construct_header()["measurement"], "start");
    std::set<std::string> expected;
    sim.withModel([&](test::SimulatedMeterModel& m) {
        for (char letter = 'A'; letter <= 'z'; ++letter) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.1f", m.liveValue(letter, 1, false));
            expected.insert(buf);
        }
        return 0;
    });
    ASSERT_TRUE(latest->values.count(1));
    int numbers = 0;
    for (const auto& v : latest->values.at(1)) {
        if (!v->value.is_number()) continue;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f", v->value.get<double>());
        EXPECT_TRUE(expected.count(buf)) << v->name << " = " << buf;
        ++numbers;
    }
    EXPECT_GE(numbers, 5);

    store.flushPendingRows();
    SQLite::Database db((folder.path() / "buffer.db").string());
    SQLite::Statement rows(db, "SELECT COUNT(*) FROM buffer WHERE serial = ?");
    rows.bind(1, "52001");
    ASSERT_TRUE(rows.executeStep());
    EXPECT_GE(rows.getColumn(0).getInt(), 3);
}

TEST_F(MeterSlice, MeterThatHangsUpEndsItsSessionOnce) {
    start();
    SimulatedMeterSettings s;
    s.serial = "52002";
    auto& sim = meter(s);
    dial(sim);
    auto d = waitForSession("52002");
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(test::eventually([&] { return measuredSeconds("52002") >= 1; }, 10s));

    LogCapture log;
    sim.closeConnection();
    ASSERT_TRUE(d->waitLoopStopped(15s));
    EXPECT_FALSE(d->isConnected);
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_TRUE(manager->kxDevices().empty());
    EXPECT_TRUE(store.get("52002")->disconnected);
    EXPECT_TRUE(log.contains("ERROR", "device loop disconnected"));
    EXPECT_TRUE(log.contains("INFO", "Device 52002 loop stopped"));
    int ends = 0;
    for (const auto& m : log.messages("WARNING")) ends += m == "type: 677 serial: 52002  Device object is beeing destroyed";
    EXPECT_EQ(ends, 1);
}

TEST_F(MeterSlice, MeterOnASerialPortGetsASessionUntilThePortGoes) {
    start(false);
    SimulatedMeterSettings s;
    s.type = "679";
    s.subtype = "2";  // a serial meter is taken as subtype "1" whatever it is
    s.serial = "52003";
    auto& sim = meter(s);
    const std::string path = sim.servePty();
    {
        std::lock_guard g(portsMutex);
        ports.push_back(SerialPortInfo{path, 0x0F3A, 0x0001});
    }
    auto d = waitForSession("52003");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->type(), "679");
    EXPECT_EQ(d->subtype(), "1");
    EXPECT_EQ(sim.commandCount("#7,US;"), 0u);
    // Recorded under its port once registered and started.
    EXPECT_TRUE(test::eventually([&] { return manager->serialDevices().count(path) == 1; }));
    ASSERT_TRUE(test::eventually([&] { return measuredSeconds("52003") >= 1; }, 10s));

    {
        std::lock_guard g(portsMutex);
        ports.clear();
    }
    ASSERT_TRUE(test::eventually([&] { return manager->serialDevices().empty(); }, 5s));
    EXPECT_FALSE(d->isConnected);
    EXPECT_TRUE(manager->kxDevices().empty());
    EXPECT_TRUE(d->waitLoopStopped(5s));
    EXPECT_TRUE(store.get("52003")->disconnected);
}

TEST_F(MeterSlice, MeterThatCannotBeIdentifiedIsLetGoAndMayDialAgain) {
    start();
    SimulatedMeterSettings s;
    s.serial = "52005";
    auto& sim = meter(s);
    // An answer that belongs to no question fails the exchange, and a failed exchange is
    // tried again at once.
    test::SimulatedFault foreign(test::SimulatedFault::Kind::Replace, "#1,U?;", "#9;");
    foreign.times = 10;
    sim.addFault(foreign);
    sim.setRedial(100ms);
    dial(sim);
    // Ten failed type questions, the connection closed, a new dial-in identified.
    auto d = waitForSession("52005");
    ASSERT_NE(d, nullptr) << "after " << sim.connectionCount() << " connections";
    EXPECT_GE(sim.connectionCount(), 2);
}

}  // namespace
}  // namespace tavrix
