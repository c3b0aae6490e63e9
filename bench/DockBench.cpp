// A docking station with 2, 4 and 8 meters in its places dials into the device manager's TCP
// listener, and its meters are polled through the station's link for a minute. Figures: missed
// seconds per meter, the station's list-cycle time, the time from dial-in to each meter's first
// stored measurement, and the service's CPU time per meter-second.
//
// The station is a separate process of the simulated_dock program (built with the tests), so
// its work is not counted here. Run by hand on a Release build:
//   TAVRIX_SIMULATED_DOCK=<build>/tests/support/simulated_dock <build>/bench/DockBench
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Measurement/DeviceInfo.h"
#include "Measurement/LastValueContainer.h"
#include "Measurement/Measurement.h"
#include "foundation/Paths.h"
#include "sessions/DeviceCommunication.h"
#include "stations/StationMakers.h"

#include "MeterRig.h"

namespace fs = std::filesystem;
using namespace tavrix;
using namespace tavrix::bench;
using namespace std::chrono_literals;

namespace {

constexpr auto kPolled = 60s;

pid_t spawnStation(const fs::path& program, int port, const std::vector<std::string>& serials) {
    std::vector<std::string> args{program.string(), "--tcp", "127.0.0.1:" + std::to_string(port), "--places",
                                  std::to_string(serials.size())};
    for (const auto& s : serials) {
        args.push_back("--meter");
        args.push_back("677:" + s);
    }
    return spawnProgram(std::move(args));
}

// Times (s since the epoch, local clock of the log) of the log lines that start a list cycle's
// removal check: one per cycle.
std::vector<double> cycleTimes(const fs::path& log, double from, double to) {
    std::vector<double> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 24 || line.substr(23) != " - INFO - dock checking for remove") continue;
        std::tm tm{};
        if (!strptime(line.substr(0, 19).c_str(), "%Y-%m-%d %H:%M:%S", &tm)) continue;
        tm.tm_isdst = -1;
        const double t = static_cast<double>(std::mktime(&tm)) + std::stod(line.substr(20, 3)) / 1000.0;
        if (t >= from && t < to) out.push_back(t);
    }
    return out;
}

bool hasResults(const LastValueContainer::MeasurementPtr& m) { return m && !m->disconnected && !m->values.empty(); }

void DockedMetersPolledForAMinute(benchmark::State& state) {
    const int meters = static_cast<int>(state.range(0));
    const fs::path simulator = supportProgram("TAVRIX_SIMULATED_DOCK", "simulated_dock");
    if (!fs::exists(simulator)) {
        state.SkipWithError(("simulated_dock not found at " + simulator.string()).c_str());
        return;
    }
    static const fs::path folder = [] {
        char pattern[] = "/tmp/tavrix-dockbench-XXXXXX";
        return fs::path(mkdtemp(pattern));
    }();
    setBasePath(folder);
    DeviceInfo::installSubtypeMap(DeviceInfo::loadSubtypeMap(fs::path(TAVRIX_SOURCE_DIR) / "assets" / "subtypeMap.json"));
    installStations();

    for (auto _ : state) {
        LastValueContainer::Options options;
        options.dataFolder = folder;
        options.trustedClock = wallSeconds;  // no NTP servers from a benchmark
        auto store = std::make_unique<LastValueContainer>(options);
        ConnectedDevices registry;

        auto manager = bench::dialInManager(*store, registry);
        const int port = *manager->tcpmonitor().boundPort();

        std::vector<std::string> serials;
        for (int i = 0; i < meters; ++i) serials.push_back(std::to_string(80000 + 100 * meters + i));
        const double dialled = wallSeconds();
        const pid_t station = spawnStation(simulator, port, serials);
        std::map<std::string, double> firstStored;
        while (firstStored.size() < serials.size() && wallSeconds() < dialled + 180) {
            for (const auto& serial : serials) {
                if (firstStored.count(serial)) continue;
                try {
                    if (hasResults(store->get(serial))) firstStored[serial] = wallSeconds();
                } catch (const std::out_of_range&) {
                }
            }
            std::this_thread::sleep_for(10ms);
        }

        const double cpuStart = cpuSeconds();
        const double t0 = wallSeconds();
        std::this_thread::sleep_for(kPolled);
        const double t1 = wallSeconds();
        const double cpu = cpuSeconds() - cpuStart;

        long missed = 0;
        const long expectedPerMeter = static_cast<long>(t1 - t0);
        for (const auto& serial : serials) {
            auto window = store->get_buffer_window(serial);
            long stored = 0;
            if (window) {
                for (int i = 0; i < window->count; ++i) {
                    const auto& ts = window->timestamps[static_cast<std::size_t>(i)];
                    if (!ts || *ts < t0 || *ts >= t1) continue;
                    bool any = false;
                    for (const auto& [name, samples] : window->result_data) any = any || samples[static_cast<std::size_t>(i)];
                    stored += any;
                }
            }
            missed += std::max(0L, expectedPerMeter - stored);
        }
        const auto cycles = cycleTimes(folder / "logs" / "debug.log", t0, t1);
        double cycle = -1;
        if (cycles.size() >= 2) cycle = (cycles.back() - cycles.front()) / static_cast<double>(cycles.size() - 1);
        std::vector<double> delays;
        for (const auto& [serial, t] : firstStored) delays.push_back(t - dialled);
        std::sort(delays.begin(), delays.end());

        const double meterSeconds = static_cast<double>(meters) * (t1 - t0);
        state.counters["meters_polled"] = static_cast<double>(firstStored.size());
        state.counters["missed_s_per_meter"] = static_cast<double>(missed) / meters;
        state.counters["list_cycle_s"] = cycle;
        state.counters["dial_to_first_s_min"] = delays.empty() ? -1 : delays.front();
        state.counters["dial_to_first_s_max"] = delays.empty() ? -1 : delays.back();
        state.counters["cpu_ms_per_meter_s"] = cpu * 1000.0 / meterSeconds;

        // Only the process started here is stopped, by its own id.
        const auto sessions = manager->kxDevices();
        const auto docks = manager->dockList();
        kill(station, SIGTERM);
        waitpid(station, nullptr, 0);
        for (const auto& d : docks) {
            d->disconnected();
            d->waitStopped(10s);
        }
        manager.reset();
        for (const auto& d : sessions) d->disconnected();
        for (const auto& d : sessions) d->waitLoopStopped(5s);
        store->stop();
    }
}

}  // namespace

BENCHMARK(DockedMetersPolledForAMinute)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
