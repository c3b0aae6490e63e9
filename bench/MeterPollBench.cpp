// Ten and fifty simulated meters dial into the device manager's TCP listener at once and are
// polled for a minute (TAVRIX_POLL_SECONDS sets another stretch). Figures: missed seconds, the
// service's CPU time per meter-second and in % of one core per 10 meters, resident memory
// (the history slots of the whole hour are taken when a meter's first second is stored, so the
// figure after the stretch holds for a full hour, and the linear estimate from the second
// half of the stretch shows what still grows), and the time from a meter's dial-in to its
// first stored measurement.
//
// The meters are separate processes of the simulated_meter program (built with the tests), so
// their work is not counted here. They dial from distinct loopback addresses: run it in a
// network namespace of its own with loopback up. By hand, on a Release build (the meter program
// is found beside the build, or at TAVRIX_SIMULATED_METER):
//   cd <build> && unshare -n -- bash -c "ip link set lo up && bench/MeterPollBench"
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Measurement/DeviceInfo.h"
#include "Measurement/LastValueContainer.h"
#include "Measurement/Measurement.h"
#include "foundation/Paths.h"
#include "sessions/DeviceCommunication.h"

#include "MeterRig.h"

namespace fs = std::filesystem;
using namespace tavrix;
using namespace tavrix::bench;
using namespace std::chrono_literals;

namespace {

std::chrono::seconds polledStretch() {
    if (const char* given = std::getenv("TAVRIX_POLL_SECONDS")) return std::chrono::seconds(std::atoi(given));
    return 60s;
}

double rssMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
}

// Meter `index` dials from a loopback address of its own (127.0.1.1, 127.0.1.2, ...), as meters
// of a site come from distinct hosts: the listener allows only a few identifications at once
// per address. A meter that is turned away (too many identifications at once) dials again, as
// real meters do.
pid_t spawnMeter(const fs::path& program, int port, const std::string& serial, int index) {
    const std::string target = "127.0.0.1:" + std::to_string(port);
    const std::string source = "127.0." + std::to_string(1 + index / 250) + "." + std::to_string(1 + index % 250);
    return spawnProgram({program.string(), "--tcp", target, "--type", "677", "--serial", serial, "--bind", source,
                         "--redial", "1000"});
}

bool hasResults(const LastValueContainer::MeasurementPtr& m) { return m && !m->disconnected && !m->values.empty(); }

void MetersPolled(benchmark::State& state) {
    // As the service sets it at its start: two allocator arenas for all threads.
    mallopt(M_ARENA_MAX, 2);
    const int meters = static_cast<int>(state.range(0));
    const auto polled = polledStretch();
    const fs::path simulator = simulatorPath();
    if (!fs::exists(simulator)) {
        state.SkipWithError(("simulated_meter not found at " + simulator.string()).c_str());
        return;
    }
    char pattern[] = "/tmp/tavrix-meterpoll-XXXXXX";
    const fs::path folder = mkdtemp(pattern);
    setBasePath(folder);
    DeviceInfo::installSubtypeMap(DeviceInfo::loadSubtypeMap(fs::path(TAVRIX_SOURCE_DIR) / "assets" / "subtypeMap.json"));

    for (auto _ : state) {
        const double rssBefore = rssMegabytes();
        LastValueContainer::Options options;
        options.dataFolder = folder;
        options.trustedClock = wallSeconds;  // no NTP servers from a benchmark
        auto store = std::make_unique<LastValueContainer>(options);
        ConnectedDevices registry;

        auto manager = bench::dialInManager(*store, registry);
        const int port = *manager->tcpmonitor().boundPort();

        // All meters dial in at once; each one's first stored measurement is timed from there.
        std::vector<pid_t> children;
        std::map<std::string, double> dialled, firstStored;
        for (int i = 0; i < meters; ++i) {
            const std::string serial = std::to_string(70000 + i);
            dialled[serial] = wallSeconds();
            children.push_back(spawnMeter(simulator, port, serial, i));
        }
        const double waitUntil = wallSeconds() + 180;
        while (firstStored.size() < dialled.size() && wallSeconds() < waitUntil) {
            for (const auto& [serial, t] : dialled) {
                if (firstStored.count(serial)) continue;
                try {
                    if (hasResults(store->get(serial))) firstStored[serial] = wallSeconds();
                } catch (const std::out_of_range&) {
                }
            }
            std::this_thread::sleep_for(10ms);
        }

        // The polled minute.
        // The growth of the first half is the warm-up (slots widened to the numbers met,
        // the file's page cache, the allocator's arenas); the estimate takes the second half's.
        const double rssStart = rssMegabytes();
        const double cpuStart = cpuSeconds();
        const double t0 = wallSeconds();
        std::this_thread::sleep_for(polled / 2);
        const double rssMid = rssMegabytes();
        const double tMid = wallSeconds();
        std::this_thread::sleep_for(polled - polled / 2);
        const double t1 = wallSeconds();
        const double cpu = cpuSeconds() - cpuStart;
        const double rssEnd = rssMegabytes();

        long missed = 0;
        const long expectedPerMeter = static_cast<long>(t1 - t0);
        for (const auto& [serial, t] : dialled) {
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
        std::vector<double> delays;
        for (const auto& [serial, t] : firstStored) delays.push_back(t - dialled[serial]);
        std::sort(delays.begin(), delays.end());

        const double meterSeconds = static_cast<double>(meters) * (t1 - t0);
        const double growthPerMeterSecond = (rssEnd - rssMid) / (static_cast<double>(meters) * (t1 - tMid));
        state.counters["meters_polled"] = static_cast<double>(firstStored.size());
        state.counters["missed_seconds"] = static_cast<double>(missed);
        state.counters["cpu_ms_per_meter_s"] = cpu * 1000.0 / meterSeconds;
        state.counters["cpu_pct_core_per_10_meters"] = cpu * 100.0 / (t1 - t0) / meters * 10.0;
        state.counters["polled_s"] = t1 - t0;
        state.counters["rss_MB_before"] = rssBefore;
        state.counters["rss_MB_start"] = rssStart;
        state.counters["rss_MB_mid"] = rssMid;
        state.counters["rss_MB_end"] = rssEnd;
        state.counters["rss_MB_1h_est"] = rssEnd + growthPerMeterSecond * meters * (3600 - (t1 - t0));
        state.counters["dial_to_first_s_min"] = delays.empty() ? -1 : delays.front();
        state.counters["dial_to_first_s_median"] = delays.empty() ? -1 : delays[delays.size() / 2];
        state.counters["dial_to_first_s_max"] = delays.empty() ? -1 : delays.back();

        // Only the processes started here are stopped, each by its own id.
        const auto sessions = manager->kxDevices();
        for (pid_t pid : children) kill(pid, SIGTERM);
        for (pid_t pid : children) waitpid(pid, nullptr, 0);
        manager.reset();
        // The sessions' threads write to the store: they end before it goes.
        for (const auto& d : sessions) d->disconnected();
        for (const auto& d : sessions) d->waitLoopStopped(5s);
        store->stop();
    }
    fs::remove_all(folder);
}

}  // namespace

BENCHMARK(MetersPolled)->Arg(10)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
