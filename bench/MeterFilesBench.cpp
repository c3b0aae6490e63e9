// One simulated meter dials into the device manager's TCP listener over loopback; its 4 MiB
// file is downloaded at each step size, and a folder of 300 entries is walked. Figures: bytes
// per second against the pacing limit (one step per 0.1 s), CPU time of this process per MB,
// and the time of one walk.
//
// The meter is a separate process of the simulated_meter program (built with the tests), so its
// work is not counted here. Run by hand on a Release build:
//   TAVRIX_SIMULATED_METER=<build>/tests/support/simulated_meter <build>/bench/MeterFilesBench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "MeterRig.h"
#include "files/DownloadStepCalculator.h"
#include "files/Downloader.h"
#include "files/FolderParser.h"

using namespace tavrix;
using namespace tavrix::bench;

namespace {

void DownloadFourMiB(benchmark::State& state) {
    const int step = static_cast<int>(state.range(0));
    Rig& r = theRig();
    auto& connection = *r.meter->connection();
    FolderParser(r.workingFolder(), connection).parseFolder();
    Downloader downloader(std::make_shared<DownloadStep>(step));
    double bytes = 0, wall = 0, cpu = 0;
    for (auto _ : state) {
        const double w0 = wallSeconds(), c0 = cpuSeconds();
        long long received = 0;
        downloader.downloadByPath("/BIG.KXL", r.meter->serial(), connection, 0, {}, nullptr,
                                  [&](const std::string& chunk) { received += static_cast<long long>(chunk.size()); });
        wall += wallSeconds() - w0;
        cpu += cpuSeconds() - c0;
        bytes += static_cast<double>(received);
        if (received != kFileBytes) state.SkipWithError("short download");
    }
    const double limit = step / 0.1;
    state.counters["bytes_per_s"] = bytes / wall;
    state.counters["pacing_limit"] = limit;
    state.counters["ratio"] = bytes / wall / limit;
    state.counters["cpu_ms_per_MB"] = cpu * 1000 / (bytes / 1048576.0);
}
BENCHMARK(DownloadFourMiB)->Arg(32768)->Arg(131072)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void WalkThreeHundredEntries(benchmark::State& state) {
    Rig& r = theRig();
    auto& connection = *r.meter->connection();
    const long long folder = r.workingFolder();
    double cpu = 0;
    for (auto _ : state) {
        const double c0 = cpuSeconds();
        auto tree = FolderParser(folder, connection).parseFolder();
        cpu += cpuSeconds() - c0;
        if (!tree->folder("MANY") || tree->folder("MANY")->files.size() != 300) state.SkipWithError("walk incomplete");
    }
    state.counters["cpu_ms_per_walk"] = cpu * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(WalkThreeHundredEntries)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rig.reset();
    std::fflush(nullptr);
    std::_Exit(0);
}
