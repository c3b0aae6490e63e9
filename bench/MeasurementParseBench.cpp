// Cost of turning one poll's answers into a parsed measurement with its labelled spectrum,
// for a 677 sound meter and a 683 vibration meter. Allocations are counted by replacing the
// global operator new.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "Measurement/DeviceInfo.h"
#include "Measurement/Measurement.h"

namespace {

std::atomic<std::size_t> allocations{0};

}  // namespace

// Every allocation of the process goes through here; malloc and free pair up.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using tavrix::DeviceInfo;
using tavrix::Measurement;
using tavrix::MeasurementType;

struct Poll {
    DeviceInfo device;
    std::string results;
    std::string averaged;
    std::string setup;
    std::vector<double> spectrum;
    std::string spectrumType;
    MeasurementType kind;
};

// Profile blocks ",<n>,<letter><value>,..." for profiles 1..3 from one set of letters.
std::string answer(const std::string& prefix, const std::string& letters) {
    std::string out = "#2";
    out += prefix;
    for (int profile = 1; profile <= 3; ++profile) {
        out += ',';
        out += std::to_string(profile);
        for (size_t i = 0; i < letters.size(); ++i) {
            out += ',';
            out += letters[i];
            out += std::to_string(40 + profile);
            out += '.';
            out += std::to_string(i);
        }
    }
    out += ';';
    return out;
}

std::vector<double> bands(size_t count, double step, double fft) {
    std::vector<double> v;
    for (size_t i = 0; i < count; ++i) v.push_back(35.0 + static_cast<double>(i % 40) * 0.7);
    v.push_back(step);
    v.push_back(fft);
    return v;
}

Poll poll677() {
    return {DeviceInfo(DeviceInfo::Fields{.serial = "677001", .type = "677", .subtype = "1"}),
            answer("", "MRPNSUYZgh"),
            answer(",a", "MRPNSUYZ"),
            "#1,U677,F2:1,F3:2,F1:3,C1:1,C2:2,C0:3,J3:1,J3:2,J1:3,L0,f2,D1s,Xa1,M3,S1;",
            bands(34, 0, 0),  // 1/3 octave 20 Hz .. 20 kHz with the three totals
            "3",
            MeasurementType::SOUND};
}

Poll poll683() {
    return {DeviceInfo(DeviceInfo::Fields{.serial = "683001", .type = "683", .subtype = "1"}),
            answer("", "RPMQOdF"),
            answer(",a", "MRP"),
            "#1,U683,F1:1,F1:2,F1:3,D1s,Xa1,M3,S1;",
            bands(3 * 34, 0.8f, 0),  // three axes of 1/3 octaves from 0.8 Hz
            "3",
            MeasurementType::VIBRATION};
}

void parsePoll(benchmark::State& state, const Poll& p) {
    auto once = [&p] {
        Measurement m(Measurement::Args{.values = p.results,
                                        .deviceInfo = p.device,
                                        .general = p.setup,
                                        .averaged = p.averaged,
                                        .spectrumval = p.spectrum,
                                        .spectrumtype = p.spectrumType,
                                        .status = "1",
                                        .rollingtimes = {900, 3600},
                                        .measurementType = p.kind});
        m.parse();
        auto spectrum = m.get_spectrum();
        benchmark::DoNotOptimize(spectrum);
        return m.values.at(1).size() + spectrum.results.size();
    };
    once();  // first use of the process-wide tables outside the measured loop
    std::size_t before = allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(once());
    state.counters["allocs_per_poll"] =
        benchmark::Counter(static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}

// Identities are named from the shipped subtype map.
void useShippedSubtypeMap() {
    DeviceInfo::installSubtypeMap(DeviceInfo::loadSubtypeMap(TAVRIX_SOURCE_DIR "/assets/subtypeMap.json"));
}

void BM_Poll677(benchmark::State& state) {
    useShippedSubtypeMap();
    parsePoll(state, poll677());
}
void BM_Poll683(benchmark::State& state) {
    useShippedSubtypeMap();
    parsePoll(state, poll683());
}

BENCHMARK(BM_Poll677);
BENCHMARK(BM_Poll683);

}  // namespace

BENCHMARK_MAIN();
