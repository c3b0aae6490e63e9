// Per-second history: appending one poll, reading a full-hour window, memory of an hour, the
// bytes a stored value takes by meter type, and the "getResultsHistory" answer of a full hour
// of one meter and of 10 meters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Measurement/HistoryBuffer.h"
#include "Measurement/HistoryCodec.h"
#include "Measurement/HistorySample.h"
#include "Measurement/LastValueContainer.h"
#include "Measurement/Measurement.h"
#include "Measurement/MeasurementGeneral.h"
#include "Measurement/MeasurementMapFactory.h"
#include "UserInterface/requests/Request.h"
#include "requestActions/getHistoricalResults.h"
#include "support/SimulatedMeterModel.h"

namespace fs = std::filesystem;
using namespace tavrix;

namespace {

constexpr int RESULTS = 40;
constexpr int BANDS = 36;  // a 677 FFT: 35 lines and the total
constexpr int VARIANTS = 16;

// One poll of a sound meter: 40 live results with one decimal and a 36-band spectrum.
std::shared_ptr<const Measurement> poll(int variant) {
    static const bool mapInstalled = [] {
        DeviceInfo::installSubtypeMap({});
        return true;
    }();
    (void)mapInstalled;
    Measurement::Args args;
    args.deviceInfo = DeviceInfo("BENCH", "677");
    args.status = "1";
    for (int b = 0; b < BANDS; ++b) args.spectrumval.push_back(20.0 + (b * 7 + variant) % 60 + 0.1 * (b % 10));
    args.spectrumval.push_back(1.25);
    args.spectrumval.push_back(1.0);
    args.spectrumtype = std::int64_t{6};
    Measurement m(std::move(args));
    m.general_values = std::make_shared<MeasurementGeneral>();
    auto& list = m.values[1];
    for (int r = 0; r < RESULTS; ++r) {
        char name[16];
        std::snprintf(name, sizeof name, "L%02d", r);
        list.push_back(makeValue<SpectrumValue>(name, Reading(30.0 + (r * 3 + variant) % 70 + 0.1 * (r % 10))));
    }
    return std::make_shared<const Measurement>(std::move(m));
}

std::vector<std::shared_ptr<const Measurement>> polls() {
    std::vector<std::shared_ptr<const Measurement>> out;
    for (int v = 0; v < VARIANTS; ++v) out.push_back(poll(v));
    return out;
}

std::unique_ptr<DeviceBuffer> fullHour(const std::vector<std::shared_ptr<const Measurement>>& ms) {
    auto b = std::make_unique<DeviceBuffer>();
    for (int i = 0; i < deviceBuffer::CAPACITY; ++i) b->append(*ms[i % ms.size()], 1e9 + i);
    return b;
}

double residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// What the history keeps of one poll, written into a full ring.
void BM_HistoryAppend(benchmark::State& state) {
    auto ms = polls();
    auto b = fullHour(ms);
    double ts = 2e9;
    std::size_t i = 0;
    for (auto _ : state) b->append(*ms[i++ % ms.size()], ts++);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistoryAppend);

// The writer's whole share of one poll: read it, encode its database row, write the ring.
void BM_HistoryWriterSecond(benchmark::State& state) {
    auto ms = polls();
    auto b = fullHour(ms);
    double ts = 2e9;
    std::size_t i = 0;
    std::size_t rowBytes = 0;
    for (auto _ : state) {
        auto sample = HistorySample::of(*ms[i++ % ms.size()]);
        std::string row = HistoryCodec::encode(sample);
        rowBytes = row.size();
        benchmark::DoNotOptimize(row.data());
        b->appendSample(sample, ts++);
    }
    state.counters["row_bytes"] = static_cast<double>(rowBytes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistoryWriterSecond);

// get_buffer_window(serial, 3600) through the store on a full hour of one meter.
// A folder of its own, removed when it goes.
struct BenchFolder {
    BenchFolder() {
        char pattern[] = "/tmp/tavrix-history-bench-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~BenchFolder() { fs::remove_all(path); }
    fs::path path;
};

// A store in a folder of its own whose clocks stand at the end of a full hour from 1e9; the
// store goes before its folder.
struct HourStore {
    static LastValueContainer::Options options(const fs::path& folder) {
        const double now = 1e9 + deviceBuffer::CAPACITY - 1;
        LastValueContainer::Options o;
        o.dataFolder = folder;
        o.localClock = [now] { return now; };
        o.trustedClock = [now] { return now; };
        o.replayDelay = std::chrono::milliseconds(0);
        return o;
    }
    BenchFolder folder;
    LastValueContainer store{options(folder.path)};
};

void BM_HistoryWindowFullHour(benchmark::State& state) {
    {
        HourStore hour;
        LastValueContainer& store = hour.store;
        auto ms = polls();
        for (int i = 0; i < deviceBuffer::CAPACITY; ++i) store.putBuffer(ms[i % ms.size()], "BENCH", 1e9 + i);
        std::size_t cells = 0;
        for (auto _ : state) {
            auto w = store.get_buffer_window("BENCH", 3600);
            cells = static_cast<std::size_t>(w->count) * (w->result_cols.size() + w->spectrum_cols.size());
            benchmark::DoNotOptimize(w.get());
        }
        state.counters["samples"] = static_cast<double>(cells);
    }
}
BENCHMARK(BM_HistoryWindowFullHour)->Unit(benchmark::kMillisecond);

// "getResultsHistory" of a full hour of 10 meters, its answer made into text as the request
// port sends it; the process's resident size before, at the peak and after the requests.
void BM_HistoryAnswerFullHourTenMeters(benchmark::State& state) {
    {
        HourStore hour;
        LastValueContainer& store = hour.store;
        auto ms = polls();
        for (int m = 0; m < 10; ++m)
            for (int i = 0; i < deviceBuffer::CAPACITY; ++i)
                store.putBuffer(ms[(i + m) % ms.size()], "BENCH" + std::to_string(m), 1e9 + i);
        store.get_buffer_window("BENCH0", 1);
        getHistoricalResultsAction action(nullptr, LiveSources{nullptr, &store});
        const Json command{{"Request", "getResultsHistory"}, {"Params", {{"period", 3600}}}};
        std::size_t bytes = 0;
        const double before = residentBytes();
        double peak = before;
        for (auto _ : state) {
            Request request(command, std::string("127.0.0.1"));
            action.execute(request, ActionExtras{});
            const std::string text = toJsonText(request.get_response());
            bytes = text.size();
            peak = std::max(peak, residentBytes());
            benchmark::DoNotOptimize(text.data());
        }
        state.counters["answer_bytes"] = static_cast<double>(bytes);
        state.counters["rss_MB_before"] = before / 1e6;
        state.counters["rss_MB_peak"] = peak / 1e6;
        state.counters["rss_MB_after"] = residentBytes() / 1e6;
    }
}
BENCHMARK(BM_HistoryAnswerFullHourTenMeters)->Unit(benchmark::kMillisecond);

// Memory of one full hour per meter: the slots counted, and the resident size of 50 meters.
void BM_HistoryMemoryFullHour(benchmark::State& state) {
    auto ms = polls();
    for (auto _ : state) {
        const double before = residentBytes();
        std::vector<std::unique_ptr<DeviceBuffer>> meters;
        for (int m = 0; m < 50; ++m) meters.push_back(fullHour(ms));
        const double after = residentBytes();
        state.counters["slot_MB_per_meter"] = meters.front()->memoryBytes() / 1e6;
        state.counters["rss_MB_50_meters"] = (after - before) / 1e6;
    }
}
BENCHMARK(BM_HistoryMemoryFullHour)->Iterations(1)->Unit(benchmark::kMillisecond);

// An hour of one simulated meter's polls as the session makes them: the model's answers to the
// commands the meter gets, parsed; one measurement per second.
struct MeterKind {
    const char* type;
    bool vibration;
    std::string spectrumType;
};

std::vector<std::shared_ptr<const Measurement>> simulatedHour(const MeterKind& kind) {
    static const bool mapInstalled = [] {
        DeviceInfo::installSubtypeMap(DeviceInfo::loadSubtypeMap(TAVRIX_SOURCE_DIR "/assets/subtypeMap.json"));
        return true;
    }();
    (void)mapInstalled;
    auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'766'000'000));
    test::SimulatedMeterSettings settings;
    settings.type = kind.type;
    settings.vibrationMode = kind.vibration;
    settings.spectrumType = kind.spectrumType;
    settings.measuring = true;
    test::SimulatedMeterModel model(settings, [&at] { return at; });
    std::string results = "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,h?;";
    if (kind.vibration) {
        results = "#2,";
        for (char letter : MeasurementMapFactory::create(kind.type, true)->letters()) (results += letter) += ',';
        results += "?;";
    }
    const std::string general = model.answer("#1;").bytes;
    std::vector<std::shared_ptr<const Measurement>> hour;
    for (int s = 0; s < deviceBuffer::CAPACITY; ++s, at += std::chrono::seconds(1)) {
        Measurement::Args args;
        args.deviceInfo = DeviceInfo(DeviceInfo::Fields{.serial = "BENCH", .type = kind.type, .subtype = "1"});
        args.values = model.answer(results).bytes;
        if (!kind.vibration) args.averaged = model.answer("#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;").bytes;
        args.general = general;
        args.spectrumval = model.spectrumValues();
        args.spectrumval.push_back(std::string(kind.type) == "683" ? 0.8 : deviceBuffer::NaN);
        args.spectrumval.push_back(0.0);
        args.spectrumtype = kind.spectrumType;
        args.status = "1";
        args.rollingtimes = {900, 3600};
        args.measurementType = kind.vibration ? MeasurementType::VIBRATION : MeasurementType::SOUND;
        Measurement m(std::move(args));
        m.parse();
        hour.push_back(std::make_shared<const Measurement>(std::move(m)));
    }
    return hour;
}

const MeterKind SOUND_677{"677", false, "3"};
const MeterKind VIBRATION_677{"677", true, "3"};
const MeterKind SPECTRUM_683{"683", true, "3"};

// The bytes the history holds per stored value (one column's second) after an hour of one
// simulated meter, with the seconds stamped as the poll loop stamps them (a second and a few
// milliseconds apart).
void BM_HistoryBytesPerValue(benchmark::State& state, const MeterKind& kind) {
    const auto hour = simulatedHour(kind);
    for (auto _ : state) {
        DeviceBuffer b;
        double ts = 1'766'000'000.123456;
        for (int i = 0; i < deviceBuffer::CAPACITY; ++i) {
            b.append(*hour[static_cast<std::size_t>(i)], ts);
            ts += 1.0 + 0.001 * ((i * 7) % 13);
        }
        const auto w = b.get_window(deviceBuffer::CAPACITY, ts);
        const auto columns = w->result_cols.size() + w->avg_cols.size() + w->spectrum_cols.size();
        state.counters["columns"] = static_cast<double>(columns);
        state.counters["bytes_per_value"] =
            static_cast<double>(b.memoryBytes()) / (static_cast<double>(columns + 1) * deviceBuffer::CAPACITY);
        state.counters["bytes_per_second"] = static_cast<double>(b.memoryBytes()) / deviceBuffer::CAPACITY;
    }
}
BENCHMARK_CAPTURE(BM_HistoryBytesPerValue, sound677, SOUND_677)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HistoryBytesPerValue, vibration677, VIBRATION_677)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HistoryBytesPerValue, spectrum683, SPECTRUM_683)->Iterations(1)->Unit(benchmark::kMillisecond);

// Appending one simulated meter's second into a full hour.
void BM_HistoryAppendSimulated(benchmark::State& state, const MeterKind& kind) {
    const auto hour = simulatedHour(kind);
    DeviceBuffer b;
    double ts = 1'766'000'000.123456;
    std::size_t i = 0;
    for (; i < deviceBuffer::CAPACITY; ++i, ts += 1.0) b.append(*hour[i], ts);
    std::vector<HistorySample> samples;
    for (const auto& m : hour) samples.push_back(HistorySample::of(*m));
    for (auto _ : state) {
        b.appendSample(samples[i % samples.size()], ts);
        ++i;
        ts += 1.0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_HistoryAppendSimulated, sound677, SOUND_677);
BENCHMARK_CAPTURE(BM_HistoryAppendSimulated, spectrum683, SPECTRUM_683);

// "getResultsHistory" of a full hour of one simulated 677 sound meter, its answer made into text.
void BM_HistoryAnswerFullHourOneMeter(benchmark::State& state) {
    const auto hour = simulatedHour(SOUND_677);
    HourStore store;
    for (int i = 0; i < deviceBuffer::CAPACITY; ++i)
        store.store.putBuffer(hour[static_cast<std::size_t>(i)], "BENCH", 1e9 + i);
    store.store.get_buffer_window("BENCH", 1);
    getHistoricalResultsAction action(nullptr, LiveSources{nullptr, &store.store});
    const Json command{{"Request", "getResultsHistory"}, {"Params", {{"period", 3600}}}};
    std::size_t bytes = 0;
    for (auto _ : state) {
        Request request(command, std::string("127.0.0.1"));
        action.execute(request, ActionExtras{});
        const std::string text = toJsonText(request.get_response());
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HistoryAnswerFullHourOneMeter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
