// The local store's requests on the built service over a store database of 100000 rows over
// 20 meters (80 % complete copies, the rest removed, failed or interrupted): the listing
// ("getFileListFromTavrix", every meter) and the removal of 1000 copies of one meter per
// request ("deleteFilesFromTavrix", each copy a real file). Reported per request: latency at
// the client (p50, p99, max) and the service's CPU time (user + system, from /proc).
// Run by hand on a Release build, inside its own network namespace:
//   unshare -n -- bash -c "ip link set lo up && ./bench/StoreActionsBench"
// STORE_BENCH_LISTINGS (default 20) and STORE_BENCH_DELETES (default 40, at most 80) set the
// number of requests.
#include <SQLiteCpp/SQLiteCpp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/JsonText.h"
#include "support/ServiceProcess.h"

#include "ProcessCpu.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace tavrix;

namespace {

constexpr int ROWS = 100000;
constexpr int METERS = 20;
constexpr int PATHS = 1000;

int setting(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text ? std::max(1, std::atoi(text)) : fallback;
}

std::string serialOf(int meter) { return std::to_string(10000 + meter); }

// Row n belongs to meter n % METERS; its kind spreads the states over each meter's rows.
int kindOf(int n) { return (n / METERS) % 10; }

// Rows of kind below 8 are complete copies.
std::string afdPathOf(int n) { return "store/" + serialOf(n % METERS) + "/L" + std::to_string(n) + ".KXL"; }

void fill(const fs::path& folder) {
    SQLite::Database conn((folder / "database.db").string(), SQLite::OPEN_READWRITE, 5000);
    SQLite::Transaction t(conn);
    SQLite::Statement q(conn,
                        "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, afdPath, "
                        "onDeviceSize, status, dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) "
                        "VALUES (?, ?, ?, 'SIM METER', ?, ?, ?, ?, ?, 0)");
    for (int n = 0; n < ROWS; ++n) {
        const int kind = kindOf(n);
        const char* status = kind < 8 ? "downloaded" : kind == 8 ? "deleted" : (n / METERS) % 20 == 9 ? "failed" : "disconnected";
        char created[32], downloaded[40];
        std::snprintf(created, sizeof created, "2024-%02d-%02d %02d:%02d:%02d", 1 + n % 12, 1 + n % 28, n % 24,
                      n % 60, (n / 60) % 60);
        std::snprintf(downloaded, sizeof downloaded, "2025-%02d-%02d %02d:%02d:%02d.%06d", 1 + n % 12, 1 + n % 28,
                      n % 24, n % 60, (n / 60) % 60, n);
        q.bind(1, "/SUB" + std::to_string(n % 7) + "/L" + std::to_string(n) + ".KXL");
        q.bind(2, created);
        q.bind(3, serialOf(n % METERS));
        q.bind(4, afdPathOf(n));
        q.bind(5, 100000 + n);
        q.bind(6, status);
        q.bind(7, downloaded);
        q.bind(8, n);
        q.exec();
        q.reset();
    }
    t.commit();
}

struct Figures {
    std::vector<double> latency;  // seconds
    double cpu = 0;               // seconds over all requests
    std::size_t answerBytes = 0;
};

void report(const char* name, Figures f) {
    std::sort(f.latency.begin(), f.latency.end());
    auto at = [&](double q) { return f.latency[std::min(f.latency.size() - 1, static_cast<std::size_t>(q * f.latency.size()))]; };
    std::printf("%-44s n=%zu  p50 %.1f ms  p99 %.1f ms  max %.1f ms  service CPU %.1f ms/request  answer %zu bytes\n",
                name, f.latency.size(), at(0.5) * 1e3, at(0.99) * 1e3, f.latency.back() * 1e3,
                f.cpu / static_cast<double>(f.latency.size()) * 1e3, f.answerBytes);
}

Figures run(test::ServiceProcess& service, const std::vector<Json>& requests) {
    Figures f;
    for (const Json& request : requests) {
        const std::string text = test::postRequest(toJsonText(request));
        const double cpuBefore = bench::processCpuSeconds(service.pid());
        const auto start = steady_clock::now();
        const auto answer = test::rawExchange(service.tcpPort(), text, "", seconds(120));
        f.latency.push_back(duration<double>(steady_clock::now() - start).count());
        f.cpu += bench::processCpuSeconds(service.pid()) - cpuBefore;
        const std::string body = test::answerBody(answer.bytes);
        f.answerBytes = body.size();
        if (body.find("\"Status\": \"ok\"") == std::string::npos || body.find("warnings") != std::string::npos)
            std::fprintf(stderr, "unexpected answer: %s\n", body.substr(0, 300).c_str());
    }
    return f;
}

}  // namespace

int main() {
    const int listings = setting("STORE_BENCH_LISTINGS", 20);
    const int deletes = std::min(setting("STORE_BENCH_DELETES", 40), METERS * 4);

    test::ServiceProcess::Options options;
    options.settings = Json{{"echo", false},
                            {"autoDownload", {{"enabled", false}, {"path", "store"}, {"deleteAfterDownload", false}}}};
    test::ServiceProcess service(TAVRIX_EXECUTABLE, options);
    service.start();
    const fs::path folder = service.folder();
    fill(folder);

    // Request i removes the i / METERS-th block of 1000 complete copies of meter i % METERS.
    std::vector<Json> deleteRequests;
    for (int i = 0; i < deletes; ++i) {
        const int meter = i % METERS;
        const int block = i / METERS;
        Json paths = Json::array();
        for (int n = meter, complete = 0; n < ROWS && static_cast<int>(paths.size()) < PATHS; n += METERS) {
            if (kindOf(n) >= 8) continue;
            if (complete++ < block * PATHS) continue;
            paths.push_back(afdPathOf(n));
        }
        fs::create_directories(folder / "store" / serialOf(meter));
        for (const Json& p : paths) std::ofstream(folder / p.get<std::string>()) << "x";
        deleteRequests.push_back(
            Json{{"Request", "deleteFilesFromTavrix"}, {"Params", {{"device", serialOf(meter)}, {"value", paths}}}});
    }
    const std::vector<Json> listRequests(static_cast<std::size_t>(listings), Json{{"Request", "getFileListFromTavrix"}});

    // One request of each first: the page cache and the service's statements are warm.
    run(service, {Json{{"Request", "getFileListFromTavrix"}}});
    std::printf("store database: %d rows over %d meters, %llu bytes\n", ROWS, METERS,
                static_cast<unsigned long long>(fs::file_size(folder / "database.db")));
    report("getFileListFromTavrix (all meters)", run(service, listRequests));
    report("deleteFilesFromTavrix (1000 paths, 1 meter)", run(service, deleteRequests));
    report("getFileListFromTavrix (after the removals)", run(service, listRequests));
    return service.stop() == 0 ? 0 : 1;
}
