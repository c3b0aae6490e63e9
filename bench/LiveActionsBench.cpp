// The live reads under parallel load: "getResults" for 10 meters and "getResultsHistory" with
// a full hour for 10 meters, each run through the request interpreter by several client
// threads for a while (LIVE_BENCH_SECONDS, default 30; LIVE_BENCH_THREADS, default 8).
// Reported: requests per second, p50 and p99 latency, CPU time per thousand requests.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Measurement/LastValueContainer.h"
#include "Measurement/Measurement.h"
#include "Measurement/MeasurementGeneral.h"
#include "UserInterface/requests/InterpretInterface.h"
#include "UserInterface/requests/Request.h"
#include "files/DownloadStepCalculator.h"
#include "links/LinkLock.h"
#include "requestActions/getHistoricalResults.h"
#include "requestActions/getResults.h"
#include "sessions/ConnectedDevices.h"
#include "sessions/Device.h"

namespace fs = std::filesystem;
using namespace tavrix;

namespace {

// Measures request handling in process, with no network: a Rig fills a store with made-up
// measurements and registers sessions whose links only answer the serial query. parallelLoad
// builds one Rig per benchmark before the timed loop, then lets client threads push the same
// request through one shared interpreter until a common deadline. Each client keeps its own
// latencies and merges them under a mutex when it ends, and the counters are worked out after all
// clients are joined. The Rig must outlive the interpreter, whose actions hold pointers to its
// registry and store.
constexpr int METERS = 10;
constexpr int RESULTS = 40;
constexpr int BANDS = 36;
constexpr int HOUR = 3600;

// An unset variable gives the fallback. A set one is at least 1, so "0", "-5" or text that is not
// a number all become 1.
int setting(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text ? std::max(1, std::atoi(text)) : fallback;
}

// A meter link that only tells its serial: enough to identify a session.
class SerialOnlyLink : public ConnectionInterface {
public:
    explicit SerialOnlyLink(std::string serial) : ConnectionInterface(1000, 64), serial_(std::move(serial)) {}
    // Other commands get no answer at all. For serial "40003" the reply queued here is
    // "#1,N40003;".
    void write(const LinkData& command, int, bool) override {
        if (command.data == "#1,N?;") pending_ += "#1,N" + serial_ + ";";
    }
    // Hands over the whole pending reply and leaves it empty, so a second read without a new query
    // returns an empty string.
    std::string read(int) override { return std::exchange(pending_, std::string()); }
    void begin_transaction() override { lock_.acquire(); }
    void end_transaction() override { lock_.release(); }
    std::string read_single(const std::string& command, bool, int timeout) override {
        return readUntilSemicolon(command, timeout);
    }
    void clear_queue() override { pending_.clear(); }

private:
    std::string serial_;
    std::string pending_;
    LinkLock lock_;
};

// One poll: 40 live and 40 averaged results and a 36-band spectrum; vibration meters send dB
// levels that every request converts.
std::shared_ptr<const Measurement> poll(const std::string& serial, bool vibration, int variant) {
    Measurement::Args args;
    args.deviceInfo = DeviceInfo(serial, vibration ? "683" : "677");
    args.status.assign(1, '1');  // measuring
    args.measurementType = vibration ? MeasurementType::VIBRATION : MeasurementType::SOUND;
    // Band 9 of variant 3 gives 20 + (63 + 3) % 60 + 0.9 = 26.9. Values stay between 20.0 and
    // 79.9.
    for (int b = 0; b < BANDS; ++b) args.spectrumval.push_back(20.0 + (b * 7 + variant) % 60 + 0.1 * (b % 10));
    // Two more values follow the bands, so the vector holds 38 entries, not 36.
    args.spectrumval.push_back(1.25);
    args.spectrumval.push_back(0.0);
    args.spectrumtype = std::int64_t{3};
    Measurement m(std::move(args));
    m.general_values = std::make_shared<MeasurementGeneral>();
    // Live and averaged lists get identical names and values: "L25" of variant 2 is 30 + 77 % 70 +
    // 0.5 = 37.5.
    for (auto* profile : {&m.values[1], &m.avergaedvalues[1]}) {
        for (int r = 0; r < RESULTS; ++r) {
            char name[16];
            std::snprintf(name, sizeof name, "L%02d", r);
            profile->push_back(makeValue<SpectrumValue>(name, Reading(30.0 + (r * 3 + variant) % 70 + 0.1 * (r % 10))));
        }
    }
    return std::make_shared<const Measurement>(std::move(m));
}

// Counts the CPU time of all threads in the process, so a difference of two calls can exceed the
// wall time between them.
double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Ten identified meters, each with its latest poll and a full hour of history.
class Rig {
public:
    Rig() : folder_(makeFolder()), store_(options()) {
        DeviceInfo::installSubtypeMap({});
        Device::Environment e;
        e.store = &store_;
        e.registry = &registry_;
        e.cloudSetting = [] { return false; };
        // Waits made through this hook return at once.
        e.sleep = [](std::chrono::nanoseconds) {};
        const double now = clock();
        for (int i = 0; i < METERS; ++i) {
            const std::string serial = std::to_string(40000 + i);
            // Odd meters are 683 and even ones 677. The same parity picks the vibration flag for
            // poll() below, and the two must agree.
            auto d = std::make_shared<Device>(std::make_shared<SerialOnlyLink>(serial), i % 2 ? "683" : "677", "1",
                                              false, e);
            registry_.add_device(d);
            sessions_.push_back(d);
            std::vector<std::shared_ptr<const Measurement>> variants;
            for (int v = 0; v < 16; ++v) variants.push_back(poll(serial, i % 2 == 1, v));
            // Stamps run from now - 3599.75 to now - 0.75, so none lies ahead of the clock. The
            // 3600 seconds share 16 measurements, and the modulus must match the number of
            // variants.
            for (int s = 0; s < HOUR; ++s) store_.putBuffer(variants[s % 16], serial, now - HOUR + s + 0.25);
            store_.set(serial, variants[0]);
        }
        // One short read per meter before the load starts keeps whatever a first read costs out of
        // the measured time.
        for (const auto& d : sessions_) store_.get_buffer_window(d->serial(), 1);
    }
    // The store member is destroyed only after this body, so it is stopped here, before its folder
    // is removed.
    ~Rig() {
        for (const auto& d : sessions_) d->disconnected();
        store_.stop();
        fs::remove_all(folder_);
    }

    std::vector<std::shared_ptr<Action>> actions() {
        LiveSources sources{&registry_, &store_};
        return {std::make_shared<GetResultsAction>(dsc_, sources),
                std::make_shared<getHistoricalResultsAction>(dsc_, sources)};
    }

private:
    static fs::path makeFolder() {
        // mkdtemp writes the final name into this array, so it must be writable and not a string
        // literal.
        char pattern[] = "/tmp/tavrix-live-bench-XXXXXX";
        return mkdtemp(pattern);
    }
    static double clock() {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    // Runs in the constructor's initialiser list while later members do not exist yet, so it may
    // use only folder_, which must stay declared before store_.
    LastValueContainer::Options options() const {
        LastValueContainer::Options o;
        o.dataFolder = folder_;
        o.replayDelay = std::chrono::milliseconds(0);
        o.trustedClock = clock;
        return o;
    }

    fs::path folder_;
    ConnectedDevices registry_;
    LastValueContainer store_;
    std::shared_ptr<DownloadStepCalculator> dsc_ = std::make_shared<DownloadStepCalculator>();
    std::vector<std::shared_ptr<Device>> sessions_;
};

// Client threads send `request` for the set time; the answer is made into its JSON text as a
// front end would send it.
void parallelLoad(benchmark::State& state, const Json& request) {
    Rig rig;
    InterpretInterface interpreter([&rig] { return rig.actions(); });
    const int seconds = setting("LIVE_BENCH_SECONDS", 30);
    const int threads = setting("LIVE_BENCH_THREADS", 8);
    std::size_t answerBytes = 0;
    for (auto _ : state) {
        std::mutex merge;
        std::vector<double> latencies;
        std::atomic<bool> failed{false};
        const double cpuBefore = cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        // A request begun just before the deadline still runs to its end, so the wall time is
        // taken after the joins and can exceed the set seconds.
        const auto end = start + std::chrono::seconds(seconds);
        std::vector<std::thread> clients;
        for (int t = 0; t < threads; ++t) {
            clients.emplace_back([&] {
                std::vector<double> own;
                std::size_t bytes = 0;
                while (std::chrono::steady_clock::now() < end) {
                    const auto begin = std::chrono::steady_clock::now();
                    Request r(request, std::string("127.0.0.1"));
                    interpreter.interpret_Request(r);
                    const std::string text = r.get_response_to_send();
                    // Latency in microseconds covers building the request, interpreting it and
                    // making the text, but not the status check below.
                    own.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
                    bytes = text.size();
                    // Matches the exact spacing of the JSON text; another layout would mark every
                    // answer as failed.
                    if (text.find("\"Status\": \"ok\"") == std::string::npos) failed = true;
                }
                std::lock_guard lock(merge);
                latencies.insert(latencies.end(), own.begin(), own.end());
                answerBytes = bytes;
            });
        }
        for (auto& c : clients) c.join();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = cpuSeconds() - cpuBefore;
        std::sort(latencies.begin(), latencies.end());
        // Needs the sorted list and rounds the rank down: with 1000 latencies, p99 reads index 989
        // (0.99 * 999 = 989.01).
        const auto at = [&](double q) { return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
        state.counters["requests"] = static_cast<double>(latencies.size());
        state.counters["requests_per_s"] = static_cast<double>(latencies.size()) / wall;
        state.counters["p50_us"] = at(0.50);
        state.counters["p99_us"] = at(0.99);
        // CPU milliseconds over thousands of requests: 8 s for 20000 requests gives 8000 / 20 =
        // 400.
        state.counters["cpu_ms_per_1000"] = latencies.empty() ? 0.0 : cpu * 1000.0 / (static_cast<double>(latencies.size()) / 1000.0);
        state.counters["threads"] = threads;
        state.counters["answer_bytes"] = static_cast<double>(answerBytes);
        if (failed) state.SkipWithError("a request was not answered ok");
    }
}

void BM_GetResultsTenMeters(benchmark::State& state) { parallelLoad(state, Json{{"Request", "getResults"}}); }
// A single iteration already lasts the whole set time. Real time is reported because the
// benchmark's own thread mostly waits in join and uses little CPU.
BENCHMARK(BM_GetResultsTenMeters)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_GetResultsHistoryFullHourTenMeters(benchmark::State& state) {
    // The period equals the seconds the Rig stores per meter, so both follow HOUR.
    parallelLoad(state, Json{{"Request", "getResultsHistory"}, {"Params", {{"period", HOUR}}}});
}
BENCHMARK(BM_GetResultsHistoryFullHourTenMeters)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
