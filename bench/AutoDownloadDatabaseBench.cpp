// The automatic-download database at 100000 rows: the lookup a file download makes, the
// store size read before every copy, and the finished rows a sync pass reads per meter.
#include <benchmark/benchmark.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "autoFileDownload/StoreCatalogue.h"
#include "autoFileDownload/AutoDownloadStore.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/LoggerClass.h"
#include "foundation/Paths.h"

namespace fs = std::filesystem;
using namespace tavrix;

namespace {

// Two SQLite databases are seeded with the same rows, one keeping its lookup indexes and one
// losing them, and three read calls of the store are timed on each. A World seeds its table,
// builds a BenchStore on it, then puts back the statuses that construction changed. The benchmarks
// pick a World by their argument and form their keys with serialOf and pathOf, which also seeded
// the rows, so lookups name rows that exist.
constexpr int ROWS = 100000;
constexpr int METERS = 20;  // 5000 rows each

std::string serialOf(int meter) {
    char s[16];
    std::snprintf(s, sizeof s, "S%d", 10000 + meter);
    return s;
}
// The number makes each path unique: 12345 gives "/SUB04/L12345.KXL", since 12345 % 7 is 4.
std::string pathOf(int n) {
    char p[32];
    std::snprintf(p, sizeof p, "/SUB%02d/L%05d.KXL", n % 7, n);
    return p;
}

// The data folder of the run (logs included), removed at exit after the worlds in it.
const fs::path& benchRoot() {
    // Each World calls benchRoot() while it is being constructed, so root is complete before it
    // and, statics being destroyed in reverse order, outlives it.
    static const struct Root {
        fs::path path;
        Root() {
            char pattern[] = "/tmp/tavrix-afd-bench-XXXXXX";
            path = mkdtemp(pattern);
            setBasePath(path);
        }
        ~Root() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } root;
    return root.path;
}

class BenchStore : public AutoDownloadStore {
public:
    using AutoDownloadStore::AutoDownloadStore;
    // Threads are stopped here because virtual calls no longer reach the overrides below once this
    // destructor has ended.
    ~BenchStore() override { stopThreads(); }
    void queueDownload(const std::string&, const DeviceFile&, CopiesBeingWritten::Claim) override {
        throw std::runtime_error("no meter");
    }

protected:
    std::optional<bool> listingHolds(const std::string&, const File&) override { return std::nullopt; }
    void removeFromListing(const std::string&, const std::string&) override {}
    std::function<bool(const File&)> readFullListing(const std::string&) override {
        return [](const File&) { return true; };
    }
};

struct World {
    fs::path folder;
    std::unique_ptr<Config> settings;
    std::unique_ptr<BenchStore> store;

    // Without `indexed` the lookup indexes are dropped, to show what they save.
    explicit World(bool indexed) {
        folder = benchRoot() / (indexed ? "indexed" : "plain");
        fs::create_directories(folder);
        settings = std::make_unique<Config>(
            Config::Files{folder / "config.json", folder / "websocketConfig.json", folder / "mqttConfig.json"},
            makeDefaultConfig(folder), logger());
        const std::string db = (folder / "database.db").string();
        init_database(db);
        {
            // Opened without the create flag, so init_database must already have made the file.
            SQLite::Database conn(db, SQLite::OPEN_READWRITE);
            // One transaction for all rows; otherwise SQLite would commit each insert by itself
            // and seeding would take far longer.
            SQLite::Transaction t(conn);
            SQLite::Statement q(conn,
                                "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, afdPath, "
                                "onDeviceSize, status, dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) "
                                "VALUES (?, ?, ?, 'SV 971', ?, ?, ?, ?, ?, 0)");
            for (int n = 0; n < ROWS; ++n) {
                // METERS is a multiple of 10, so all rows of one meter start with the same status:
                // rows 8, 28 and 48 go to meter 8 and are "deleted".
                const int meter = n % METERS;
                // 80 % complete, 10 % removed, the rest in other states.
                const char* status = n % 10 < 8 ? "downloaded" : n % 10 == 8 ? "deleted" : "failed";
                char created[32], downloaded[40];
                // Days stay within 1 to 28, valid in any month: row 12345 gives "2024-10-26
                // 09:45:25".
                std::snprintf(created, sizeof created, "2024-%02d-%02d %02d:%02d:%02d", 1 + n % 12, 1 + n % 28,
                              n % 24, n % 60, (n / 60) % 60);
                std::snprintf(downloaded, sizeof downloaded, "2025-%02d-%02d %02d:%02d:%02d.%06d", 1 + n % 12,
                              1 + n % 28, n % 24, n % 60, (n / 60) % 60, n);
                const std::string afd = (folder / "afd" / serialOf(meter) / std::to_string(n)).string();
                q.bind(1, pathOf(n));
                q.bind(2, created);
                q.bind(3, serialOf(meter));
                q.bind(4, afd);
                q.bind(5, 100000 + n);
                q.bind(6, status);
                q.bind(7, downloaded);
                q.bind(8, n);
                q.exec();
                q.reset();
            }
            t.commit();
        }
        // Construction runs the start-up pass too (its copies are missing: every complete
        // row would turn "deleted"), so it is built on the file before the rows are restored.
        store = std::make_unique<BenchStore>(Json((folder / "afd").string()), db, *settings);
        SQLite::Database conn(db, SQLite::OPEN_READWRITE);
        // With ids counted from 1, row 8 has id 9, so the rows seeded as "deleted" are left out
        // here and only those the start-up pass changed are restored.
        conn.exec("UPDATE file SET status = 'downloaded' WHERE status = 'deleted' AND id % 10 != 9");
        if (!indexed) {
            // IF EXISTS passes over an unknown name, so a renamed index would stay in both worlds
            // and the comparison would no longer show its gain.
            conn.exec("DROP INDEX IF EXISTS file_device_path");
            conn.exec("DROP INDEX IF EXISTS file_status_size");
        }
    }
    ~World() {
        store.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

// The first call builds both worlds, whichever is asked for. The benchmarks call it before their
// loops, so seeding is not timed.
World& world(bool indexed) {
    static World withIndexes(true);
    static World without(false);
    return indexed ? withIndexes : without;
}

void BM_isFileDownloaded(benchmark::State& state) {
    auto& w = world(state.range(0) != 0);
    int n = 0;
    for (auto _ : state) {
        // 7919 shares no factor with 100000, so the steps reach every row once before repeating.
        // Step 13 gives 102947 % 100000 = 2947, which is "S10007" with "/SUB00/L02947.KXL".
        const int row = (n++ * 7919) % ROWS;
        benchmark::DoNotOptimize(w.store->isFileDownloaded(serialOf(row % METERS), pathOf(row)));
    }
}
BENCHMARK(BM_isFileDownloaded)->Arg(0)->Arg(1)->ArgName("indexed")->Unit(benchmark::kMillisecond);

void BM_getCurrentSize(benchmark::State& state) {
    auto& w = world(state.range(0) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(w.store->getCurrentSize());
}
BENCHMARK(BM_getCurrentSize)->Arg(0)->Arg(1)->ArgName("indexed")->Unit(benchmark::kMillisecond);

void BM_finishedRows(benchmark::State& state) {
    auto& w = world(state.range(0) != 0);
    int meter = 0;
    std::size_t rows = 0;
    for (auto _ : state) rows = w.store->finishedRows(serialOf(meter++ % METERS)).size();
    // This is the row count of the last meter read, not a sum over the iterations.
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_finishedRows)->Arg(0)->Arg(1)->ArgName("indexed")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
