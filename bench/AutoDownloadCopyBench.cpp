// One 4 MiB meter file copied into the store by the automatic-download engine (row, probe,
// chunks appended to the copy, flush, completion), from a simulated meter dialled in over
// loopback, at each step size. Figures: bytes per second against the pacing limit (one step per
// 0.1 s) as a ratio, and CPU time of this process per MB (the meter runs in its own process).
//
// Run by hand on a Release build:
//   TAVRIX_SIMULATED_METER=<build>/tests/support/simulated_meter <build>/bench/AutoDownloadCopyBench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "EngineRig.h"

using namespace tavrix;
using namespace tavrix::bench;

namespace {

void CopyFourMiBIntoTheStore(benchmark::State& state) {
    const int step = static_cast<int>(state.range(0));
    Rig& r = theRig();
    const std::string serial = r.meter->serial();
    const fs::path folder = basePath() / ("copy-" + std::to_string(step));
    EngineRig e(r, folder, step, kFileBytes);
    if (e.problem) {
        state.SkipWithError(e.problem);
        return;
    }
    auto& engine = e.engine;
    const DeviceFile& big = e.big;
    double bytes = 0, wall = 0, cpu = 0;
    for (auto _ : state) {
        // The copy is made again from its first byte each time; its row stays.
        fs::remove_all(folder / "store" / serial);
        const double w0 = wallSeconds(), c0 = cpuSeconds();
        engine.downloadFile(serial, big, Priority::MEDIUM);
        wall += wallSeconds() - w0;
        cpu += cpuSeconds() - c0;
        bytes += static_cast<double>(kFileBytes);
        if (!engine.store().isFileDownloaded(serial, "/BIG.KXL")) state.SkipWithError("the copy did not complete");
    }
    const double limit = step / 0.1;
    state.counters["bytes_per_s"] = bytes / wall;
    state.counters["pacing_limit"] = limit;
    state.counters["ratio"] = bytes / wall / limit;
    state.counters["cpu_ms_per_MB"] = cpu * 1000 / (bytes / 1048576.0);
}
BENCHMARK(CopyFourMiBIntoTheStore)
    ->Arg(32768)
    ->Arg(131072)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rig.reset();
    std::fflush(nullptr);
    std::_Exit(0);
}
