#pragma once
// The gateway unit's health record: once a minute one line with memory, swap, CPU, the
// service's own memory and CPU, temperature, firmware throttling flags and the history
// database's size, in its own rotating "logs/system_metrics.log".
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "foundation/ProcessRunner.h"

namespace tavrix {

class RotatingFileHandler;

class systemMetrics {
public:
    struct Sources {
        std::filesystem::path basePath;  // holds "buffer.db" and "logs"
        std::filesystem::path proc = "/proc";
        std::filesystem::path temperatureFile = "/sys/class/thermal/thermal_zone0/temp";
        ProcessRunner::Command throttleCommand{"vcgencmd", "get_throttled"};
        std::chrono::milliseconds throttleTimeout{2000};
        std::chrono::milliseconds firstDelay{1000};
        std::chrono::milliseconds interval{60000};
    };

    explicit systemMetrics(Sources sources);
    ~systemMetrics();

    // Takes the first readings that later ones are measured against.
    void prime();
    // One line without its time stamp.
    std::string _format_sample();

    std::optional<double> _read_cpu_temperature_c() const;
    std::optional<std::string> _read_throttled_flags() const;
    static std::string _decode_throttled(const std::optional<std::string>& hex_str);
    static std::uintmax_t _file_size(const std::filesystem::path& path);

    // Opens the rotating file, writes the banner and starts the sampler thread, which never
    // ends. Throws when the folder or file cannot be made.
    static void startSampler(std::shared_ptr<systemMetrics> metrics, const std::string& serial);

    const Sources& sources() const { return sources_; }

private:
    struct CpuTimes {
        unsigned long long busy = 0, total = 0;
    };
    std::optional<CpuTimes> readSystemCpu() const;
    std::optional<double> readOwnCpuSeconds() const;

    Sources sources_;
    std::optional<CpuTimes> lastSystem_;
    std::optional<std::pair<double, std::chrono::steady_clock::time_point>> lastOwn_;
    std::unique_ptr<RotatingFileHandler> file_;
};

// Starts the telemetry once per process when `serial` names a unit; logs why when it does not.
void start_system_metrics_logger(const std::optional<std::string>& serial);
// The same over other sources (tests); returns whether a sampler was started.
bool start_system_metrics_logger(const std::optional<std::string>& serial, const systemMetrics::Sources& sources);

}  // namespace tavrix
