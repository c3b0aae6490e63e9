#pragma once
// The rig of the benchmarks that drive the device manager: its TCP listener on loopback, and
// simulated meters or stations dialling into it as separate processes of the test peers'
// programs (built with the tests), so that the peers' work is not counted. `Rig` is the one of
// the file benchmarks: one meter with a 4 MiB file /BIG.KXL and a folder MANY of 300 entries.
//
// The meter program is found beside the build's tests, or at TAVRIX_SIMULATED_METER.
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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Measurement/DeviceInfo.h"
#include "Measurement/LastValueContainer.h"
#include "foundation/Paths.h"
#include "sessions/DeviceCommunication.h"

extern char** environ;

namespace tavrix::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr long long kFileBytes = 4 * 1024 * 1024;

struct NoUsbMonitor : UsbHotplugMonitor {
    void start(Callback, Callback) override {}
    void stop() override {}
};

struct NoUsbDevices : UsbBackend {
    std::vector<std::shared_ptr<UsbBackendDevice>> devicesOfVendor(std::uint16_t) override { return {}; }
};

inline double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A test peer's program: at the environment variable `variable` when set, else beside the
// build's tests.
inline fs::path supportProgram(const char* variable, const char* name) {
    if (const char* given = std::getenv(variable)) return given;
    return fs::canonical("/proc/self/exe").parent_path().parent_path() / "tests" / "support" / name;
}

inline fs::path simulatorPath() { return supportProgram("TAVRIX_SIMULATED_METER", "simulated_meter"); }

// Starts `args` (the program first) with its standard output thrown away.
inline pid_t spawnProgram(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args.front());
    return pid;
}

inline pid_t spawnMeter(const fs::path& program, int port, long long fileBytes = kFileBytes) {
    return spawnProgram({program.string(), "--tcp", "127.0.0.1:" + std::to_string(port), "--type", "677", "--serial",
                         "61000", "--file", "/BIG.KXL:" + std::to_string(fileBytes), "--entries", "300"});
}

// The device manager storing into `store`: meters only by TCP dial-in on a free loopback port,
// no USB, no serial ports. Returns once the listener is bound.
inline std::unique_ptr<DeviceCommunication> dialInManager(LastValueContainer& store, ConnectedDevices& registry) {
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
    parts.sessions.store = &store;
    parts.sessions.registry = &registry;
    auto manager = std::make_unique<DeviceCommunication>(parts);
    while (!manager->tcpmonitor().boundPort()) std::this_thread::sleep_for(10ms);
    return manager;
}

struct Rig {
    std::unique_ptr<LastValueContainer> store;
    ConnectedDevices registry;
    std::unique_ptr<DeviceCommunication> manager;
    pid_t child = -1;
    std::shared_ptr<Device> meter;

    // `fileBytes`: the size of /BIG.KXL.
    explicit Rig(const fs::path& folder, long long fileBytes = kFileBytes) {
        LastValueContainer::Options options;
        options.dataFolder = folder;
        options.trustedClock = wallSeconds;
        store = std::make_unique<LastValueContainer>(options);
        manager = dialInManager(*store, registry);
        child = spawnMeter(simulatorPath(), *manager->tcpmonitor().boundPort(), fileBytes);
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

// The one rig of the program, made at its first use in a new temporary data folder.
inline std::unique_ptr<Rig> rig;

// `fileBytes` counts at the first use only.
inline Rig& theRig(long long fileBytes = kFileBytes) {
    if (!rig) {
        char pattern[] = "/tmp/tavrix-meter-rig-XXXXXX";
        const fs::path folder = mkdtemp(pattern);
        setBasePath(folder);
        DeviceInfo::installSubtypeMap(
            DeviceInfo::loadSubtypeMap(fs::path(TAVRIX_SOURCE_DIR) / "assets" / "subtypeMap.json"));
        rig = std::make_unique<Rig>(folder, fileBytes);
    }
    return *rig;
}

}  // namespace tavrix::bench
