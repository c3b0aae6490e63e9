// One 200 MiB meter file copied into the store by the automatic-download engine, from a
// simulated meter dialled in over loopback. Figure: the growth of this process's peak resident
// memory during the copy (the meter runs in its own process), which stays within a few chunks
// however large the file is.
//
// Run by hand on a Release build:
//   TAVRIX_SIMULATED_METER=<build>/tests/support/simulated_meter <build>/bench/AutoDownloadMemoryBench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "EngineRig.h"

using namespace tavrix;
using namespace tavrix::bench;

namespace {

constexpr long long kBigBytes = 200LL * 1024 * 1024;

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

// Starts the peak resident memory afresh at the present one.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void CopyTwoHundredMiBIntoTheStore(benchmark::State& state) {
    const int step = static_cast<int>(state.range(0));
    Rig& r = theRig(kBigBytes);
    const fs::path folder = basePath() / "copy";
    EngineRig e(r, folder, step, kBigBytes);
    if (e.problem) {
        state.SkipWithError(e.problem);
        return;
    }
    const std::string& serial = e.serial;
    long growth = 0;
    for (auto _ : state) {
        fs::remove_all(folder / "store" / serial);
        resetPeak();
        const long before = statusKiB("VmRSS");
        e.engine.downloadFile(serial, e.big, Priority::MEDIUM);
        growth = std::max(growth, statusKiB("VmHWM") - before);
        if (!e.engine.store().isFileDownloaded(serial, "/BIG.KXL")) state.SkipWithError("the copy did not complete");
    }
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(growth) / 1024.0;
    state.counters["target_MiB"] = 32;
}
BENCHMARK(CopyTwoHundredMiBIntoTheStore)->Arg(131072)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rig.reset();
    std::fflush(nullptr);
    std::_Exit(0);
}
