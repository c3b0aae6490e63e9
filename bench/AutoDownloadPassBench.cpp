// A sync pass of the automatic-download engine when nothing is new: 10 meters, each listing
// 5,000 files of which the store holds 5,000 finished copies. The pass reads the listing,
// decides what to copy (nothing) and records its end. Figures: processor time of the calling
// thread per pass over the 10 meters, and of the 10 listings alone for comparison (the meter,
// simulated in this process, runs in threads of its own and is not counted).
//
// Run by hand on a Release build:
//   <build>/bench/AutoDownloadPassBench
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "autoFileDownload/AfdDate.h"
#include "autoFileDownload/autoDownloader.h"
#include "files/AfdConfigController.h"
#include "files/DownloadStepCalculator.h"
#include "files/FolderParser.h"
#include "files/TaskEvent.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/LoggerClass.h"
#include "foundation/Paths.h"
#include "links/SerialConnection.h"
#include "protocol/connectionHelper.h"
#include "support/SimulatedDisk.h"
#include "support/SimulatedMeter.h"
#include "support/ThreadCpuTime.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tavrix;

namespace {

// One simulated meter on a pseudo-terminal stands in for ten: all the serials share its connection
// and so its file list. PassRig lists the meter once, writes a finished row per serial and file,
// registers the serials with the engine and waits for the engine's first listings. The benchmark
// then calls syncPass for each serial on its own thread, adding up that thread's processor time,
// and afterwards times ten bare listings the same way.
constexpr int METERS = 10;
constexpr int FILES = 5000;

std::string serialOf(int meter) { return std::to_string(20000 + meter); }

struct PassRig {
    fs::path folder;
    std::unique_ptr<test::SimulatedMeter> meter;
    std::shared_ptr<connectionHelper> helper;
    std::unique_ptr<Config> settings;
    std::unique_ptr<AfdConfigController> gate;
    std::unique_ptr<autoDownloader> engine;
    std::vector<DeviceFile> listed;

    PassRig() {
        char pattern[] = "/tmp/tavrix-pass-bench-XXXXXX";
        folder = mkdtemp(pattern);
        setBasePath(folder);
        // The meter's clock stands still, and the file times below are fixed and earlier than it,
        // so every run lists the same dates.
        meter = std::make_unique<test::SimulatedMeter>(test::SimulatedMeterSettings{}, [] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(1'715'000'000));
        });
        meter->withModel([](test::SimulatedMeterModel& m) {
            for (int i = 0; i < FILES; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "/L%05d.KXL", i);
                // Sizes run from 64 to 163 bytes and times are a minute apart: file 250 has 114
                // bytes and is dated 15000 s after the first.
                m.disk().addFile(name, std::string(64 + i % 100, 'x'),
                                 std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + 60 * i)));
            }
            return 0;
        });
        helper = std::make_shared<connectionHelper>(std::make_shared<SerialConnection>(meter->servePty()));
        settings = std::make_unique<Config>(
            Config::Files{folder / "config.json", folder / "websocketConfig.json", folder / "mqttConfig.json"},
            makeDefaultConfig(folder), logger());
        // Off: the engine's own sync threads wait at the gate; the bench runs the passes.
        gate = std::make_unique<AfdConfigController>([] { return Json{{"enabled", false}}; }, 3600.0);
        // The gate is handed over as a bare pointer, so it must outlive the engine; it is declared
        // before it, and the destructor resets the engine first.
        engine = std::make_unique<autoDownloader>(Json((folder / "store").string()), (folder / "database.db").string(),
                                                  std::make_shared<DownloadStep>(32768), *settings,
                                                  autoDownloader::Options{{}, gate.get(), 1h, {}});
        // The rows below are made from a listing read the way the passes read theirs, so both
        // describe the same files.
        listed = FolderParser(test::SimulatedDisk::measurementRoot, *helper).FolderFlat();
        // Opened without the create flag: the engine has to be built first, as its construction
        // makes the database.
        SQLite::Database db((folder / "database.db").string(), SQLite::OPEN_READWRITE);
        SQLite::Transaction t(db);
        SQLite::Statement q(db,
                            "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, afdPath, "
                            "onDeviceSize, status, dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) "
                            "VALUES (?, ?, ?, 'SV 971', ?, ?, 'downloaded', '2024-05-07 10:00:00.000000', 7, 0)");
        for (int m = 0; m < METERS; ++m) {
            for (const DeviceFile& f : listed) {
                // Path and date texts come from the engine's own functions, so the rows hold the
                // form it derives from a listed file. A different form could make finished files
                // look new.
                q.bind(1, autoDownloader::meterPathOf(f));
                q.bind(2, autoDownloader::createdText(f));
                q.bind(3, serialOf(m));
                q.bind(4, (folder / "store" / serialOf(m) / f.name).string());
                // No copy is written at this path; only the row says that it exists. The rows
                // therefore go in after the engine has been constructed.
                q.bind(5, static_cast<std::int64_t>(f.size));
                q.exec();
                q.reset();
            }
        }
        t.commit();
        // Serials are registered once the rows are committed, so the engine's work on them starts
        // with the finished copies already recorded. A refused serial ends the run, since the
        // figures are meant for all ten.
        for (int m = 0; m < METERS; ++m)
            if (!engine->addDevice(serialOf(m), "SV 971", helper)) std::abort();
        // The engine's own first listing of each meter is read before the passes are measured.
        for (int m = 0; m < METERS; ++m)
            while (!engine->listing(serialOf(m))) std::this_thread::sleep_for(10ms);
    }
    ~PassRig() {
        // The engine goes first, while its database folder, gate and connection still exist.
        engine.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

void PassOverTenMeters(benchmark::State& state) {
    PassRig rig;
    // A short listing would make the passes cheaper and the figures meaningless.
    if (rig.listed.size() != FILES) {
        state.SkipWithError("the meter did not list its files");
        return;
    }
    TaskEvent reload;
    std::stop_source stop;
    double cpu = 0;
    int passes = 0;
    for (auto _ : state) {
        // The clock is read on this thread around all ten passes, so the sum leaves out the
        // engine's own threads as well as the meter's.
        const auto c0 = test::threadCpuTime();
        for (int m = 0; m < METERS; ++m) {
            // Each serial gets a new parser, so no parser state carries over from one pass to the
            // next.
            FolderParser parser(test::SimulatedDisk::measurementRoot, *rig.helper);
            rig.engine->syncPass(serialOf(m), parser, reload, stop.get_token());
        }
        cpu += std::chrono::duration<double>(test::threadCpuTime() - c0).count();
        ++passes;
    }
    double listing = 0;
    {
        const auto c0 = test::threadCpuTime();
        // Ten listings match the ten in a pass, so the two counters compare directly: 0.9 s over 3
        // passes is 0.3 s per pass, and what exceeds the listings is the engine's share.
        for (int m = 0; m < METERS; ++m)
            benchmark::DoNotOptimize(FolderParser(test::SimulatedDisk::measurementRoot, *rig.helper).FolderFlat());
        listing = std::chrono::duration<double>(test::threadCpuTime() - c0).count();
    }
    state.counters["cpu_s_per_pass"] = cpu / passes;
    state.counters["cpu_s_listings_alone"] = listing;
}
// A fixed iteration count spares the library its trial runs, each of which would build the whole
// PassRig again.
BENCHMARK(PassOverTenMeters)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // _Exit neither flushes stdio nor runs static destructors, so output is flushed first. The rig
    // was local to the benchmark and has already removed its folder.
    std::fflush(nullptr);
    std::_Exit(0);
}
