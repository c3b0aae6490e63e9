// One simulated meter dials into the device manager's TCP listener over loopback; its 4 MiB
// file is downloaded at each step size, and a folder of 300 entries is walked. Figures: bytes
// per second against the pacing limit (one step per 0.1 s), CPU time of this process per MB,
// and the time of one walk.
//
// The meter is a separate process of the simulated_meter program (built with the tests), so its
// work is not counted here. Run by hand on a Release build:
//   TAVRIX_SIMULATED_METER=<build>/tests/support/simulated_meter <build>/bench/MeterFilesBench
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Device/DeviceCommunication.h"
#include "Measurement/DeviceInfo.h"
#include "Measurement/LastValueContainer.h"
#include "files/DownloadStepCalculator.h"
#include "files/Downloader.h"
#include "files/FolderParser.h"
#include "foundation/Paths.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace tavrix;
using namespace std::chrono_literals;

namespace {

constexpr long long kFileBytes = 4 * 1024 * 1024;

struct NoUsbMonitor : UsbHotplugMonitor {
    void start(Callback, Callback) override {}
    void stop() override {}
};

struct NoUsbDevices : UsbBackend {
    std::vector<std::shared_ptr<UsbBackendDevice>> devicesOfVendor(std::uint16_t) override { return {}; }
};

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

fs::path simulatorPath() {
    if (const char* given = std::getenv("TAVRIX_SIMULATED_METER")) return given;
    return fs::canonical("/proc/self/exe").parent_path().parent_path() / "tests" / "support" / "simulated_meter";
}

pid_t spawnMeter(const fs::path& program, int port) {
    std::vector<std::string> args{program.string(), "--tcp",    "127.0.0.1:" + std::to_string(port),
                                  "--type",         "677",      "--serial",
                                  "61000",          "--file",   "/BIG.KXL:" + std::to_string(kFileBytes),
                                  "--entries",      "300"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program.string());
    return pid;
}

struct Rig {
    std::unique_ptr<LastValueContainer> store;
    ConnectedDevices registry;
    std::unique_ptr<DeviceCommunication> manager;
    pid_t child = -1;
    std::shared_ptr<Device> meter;

    explicit Rig(const fs::path& folder) {
        LastValueContainer::Options options;
        options.dataFolder = folder;
        options.trustedClock = wallSeconds;
        store = std::make_unique<LastValueContainer>(options);
        DeviceManagerParts parts;
        parts.setting = [](const std::string& key) -> Json { return key == "deviceTcpServer" ? Json(true) : Json(); };
        parts.registry = &registry;
        parts.usbMonitor = std::make_shared<NoUsbMonitor>();
        UsbPlatform platform;
        platform.system = "linux";
        platform.openBackend = [](const std::optional<fs::path>&) -> std::shared_ptr<UsbBackend> {
            return std::make_shared<NoUsbDevices>();
        };
        parts.usbPlatform = platform;
        parts.serialPorts = [] { return std::vector<SerialPortInfo>{}; };
        parts.tcp.bindAddress = "127.0.0.1";
        parts.tcp.portSetting = [] { return 0; };
        parts.sessions.store = store.get();
        parts.sessions.registry = &registry;
        manager = std::make_unique<DeviceCommunication>(parts);
        while (!manager->tcpmonitor().boundPort()) std::this_thread::sleep_for(10ms);
        child = spawnMeter(simulatorPath(), *manager->tcpmonitor().boundPort());
        const double until = wallSeconds() + 60;
        while (wallSeconds() < until) {
            auto meters = manager->kxDevices();
            if (!meters.empty()) {
                meter = meters.front();
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        if (!meter) throw std::runtime_error("the simulated meter did not register");
    }
    ~Rig() {
        if (child > 0) {
            kill(child, SIGTERM);
            waitpid(child, nullptr, 0);
        }
    }
    long long workingFolder() {
        auto working = meter->connection()->getWorkingDisk();
        return std::stoll(working->at(1));
    }
};

std::unique_ptr<Rig> rig;

Rig& theRig() {
    if (!rig) {
        char pattern[] = "/tmp/tavrix-meterfiles-XXXXXX";
        const fs::path folder = mkdtemp(pattern);
        setBasePath(folder);
        DeviceInfo::installSubtypeMap(
            DeviceInfo::loadSubtypeMap(fs::path(TAVRIX_SOURCE_DIR) / "assets" / "subtypeMap.json"));
        rig = std::make_unique<Rig>(folder);
    }
    return *rig;
}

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
