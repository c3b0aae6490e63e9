/*
 * Writes a line of system and process figures to a rotating log at a fixed interval.
 * start_system_metrics_logger() checks the preconditions and claims the single sampler slot;
 * startSampler() then opens the log and detaches a thread that primes the CPU baselines, waits,
 * and samples until the process ends. CPU load is a difference between two cumulative readings, so
 * each sample leaves its readings for the next in lastSystem_ and lastOwn_. A source that cannot
 * be read shows as a placeholder or 0 and does not stop the line.
 */
#include "upkeep/systemMetrics.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <thread>

#include "foundation/Constants.h"
#include "foundation/FileText.h"
#include "foundation/LoggerClass.h"
#include "foundation/RotatingFileHandler.h"

namespace tavrix {
namespace fs = std::filesystem;
namespace {

constexpr std::uintmax_t logMaxBytes = 1000000;
constexpr int logBackupCount = 5;

// Claimed before the thread starts and released only when starting fails, so a process has at most
// one sampler.
std::atomic<bool> samplerRunning{false};

// A pair of masks for one condition: the first number printed by _decode_throttled() comes from
// now, the second from occurred.
struct Flag {
    const char* name;
    unsigned long now;
    unsigned long occurred;
};
// Each second mask is the first shifted left by 16 bits. The order here is the order in the log
// line.
constexpr Flag throttleBits[] = {
    {"uv", 0x1, 0x10000}, {"freq", 0x2, 0x20000}, {"throt", 0x4, 0x40000}, {"tcap", 0x8, 0x80000}};

// Whole number, an exact half to the even neighbour; -1 stays -1.
std::string whole(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
}

// Under the default rounding mode an exact half goes to the even neighbour: 12.25 becomes 122.5,
// then 122, then 12.2.
double oneDecimal(double v) { return std::nearbyint(v * 10.0) / 10.0; }

}  // namespace

systemMetrics::systemMetrics(Sources sources) : sources_(std::move(sources)) {}
systemMetrics::~systemMetrics() = default;

// Cumulative counters, of use only as a difference between two calls. "cpu 100 0 50 800 50 0 0 0"
// gives a total of 1000, of which 850 is idle, so busy is 150.
std::optional<systemMetrics::CpuTimes> systemMetrics::readSystemCpu() const {
    try {
        std::istringstream in(readWholeFile(sources_.proc / "stat"));
        std::string label;
        in >> label;
        if (label != "cpu") return std::nullopt;
        unsigned long long v[10] = {0};
        int n = 0;
        while (n < 10 && in >> v[n]) ++n;
        // The idle counter is the fourth value, so fewer than four cannot be used; the later ones
        // count as 0 when absent.
        if (n < 4) return std::nullopt;
        // user nice system idle iowait irq softirq steal guest guest_nice; guest time is
        // already inside user and nice.
        unsigned long long total = 0;
        for (int i = 0; i < std::min(n, 8); ++i) total += v[i];
        unsigned long long idle = v[3] + (n > 4 ? v[4] : 0);
        return CpuTimes{total - idle, total};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<double> systemMetrics::readOwnCpuSeconds() const {
    try {
        std::string text = readWholeFile(sources_.proc / "self" / "stat");
        // Fields after the command name, which may hold blanks, in parentheses.
        auto close = text.rfind(')');
        // The last parenthesis is the right one, because the command name may itself contain ")".
        if (close == std::string::npos) return std::nullopt;
        std::istringstream in(text.substr(close + 1));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        // Counts fields as the stat format does: the text after the name starts at field 3, and
        // user and system time are 14 and 15.
        for (int i = 3; i <= 15 && in >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        // Clock ticks to seconds: 250 ticks at 100 per second are 2.5 s.
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Sets the baselines, so that the first sample already covers the time since the thread started
// instead of showing 0.
void systemMetrics::prime() {
    lastSystem_ = readSystemCpu();
    if (auto own = readOwnCpuSeconds()) lastOwn_ = std::make_pair(*own, std::chrono::steady_clock::now());
}

// Moves the CPU baselines forward without a lock, so one thread at a time may call it, and an
// extra call shortens the span the next one covers.
std::string systemMetrics::_format_sample() {
    // Memory and swap.
    std::string memAvail = "-1", memFree = "-1", swapUsed = "-1", swapPercent = "-1";
    try {
        std::istringstream in(readWholeFile(sources_.proc / "meminfo"));
        std::optional<unsigned long long> avail, free, swapTotal, swapFree;
        std::string key;
        unsigned long long kb = 0;
        std::string unit;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            // A line that is not a name followed by a number is skipped.
            if (!(l >> key >> kb)) continue;
            if (key == "MemAvailable:") avail = kb;
            else if (key == "MemFree:") free = kb;
            else if (key == "SwapTotal:") swapTotal = kb;
            else if (key == "SwapFree:") swapFree = kb;
        }
        // All four figures or none: if one is missing, the whole group stays at -1.
        if (avail && free && swapTotal && swapFree) {
            unsigned long long used = *swapTotal >= *swapFree ? *swapTotal - *swapFree : 0;
            // From kB to MiB, cut down: 2000000 kB gives 1953.
            memAvail = std::to_string(*avail * 1024 / 1048576);
            memFree = std::to_string(*free * 1024 / 1048576);
            swapUsed = std::to_string(used * 1024 / 1048576);
            // A system without swap has a total of 0 and reports 0 percent instead of dividing by
            // it.
            double percent = *swapTotal ? oneDecimal(100.0 * static_cast<double>(used) / static_cast<double>(*swapTotal)) : 0.0;
            // Rounded to a tenth first and then cut: 12.96 becomes 13.0 and prints 13, while 12.94
            // becomes 12.9 and prints 12.
            swapPercent = std::to_string(static_cast<long long>(percent));
        }
    } catch (const std::exception&) {
    }

    // System CPU since the previous reading.
    double cpu = -1;
    if (auto now = readSystemCpu()) {
        // 0 means readable but with nothing to compare against yet; -1 remains for an unreadable
        // source.
        cpu = 0;
        // The total must have grown, or the unsigned difference would be zero or wrap. From busy
        // 150 of 1000 to busy 180 of 1200 the load is 100 * 30 / 200 = 15.0.
        if (lastSystem_ && now->total > lastSystem_->total) {
            double busy = static_cast<double>(now->busy >= lastSystem_->busy ? now->busy - lastSystem_->busy : 0);
            cpu = oneDecimal(100.0 * busy / static_cast<double>(now->total - lastSystem_->total));
        }
        // Skipped when the reading failed, so the next good sample covers the longer span since
        // the last good one.
        lastSystem_ = now;
    }

    // The service's own process.
    std::string rss = "-1";
    double ownCpu = -1;
    try {
        std::istringstream statm(readWholeFile(sources_.proc / "self" / "statm"));
        unsigned long long size = 0, resident = 0;
        auto own = readOwnCpuSeconds();
        if ((statm >> size >> resident) && own) {
            auto at = std::chrono::steady_clock::now();
            // Pages to MiB: 25600 resident pages of 4096 bytes are 100.
            rss = std::to_string(resident * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE)) / 1048576);
            ownCpu = 0;
            if (lastOwn_) {
                double wall = std::chrono::duration<double>(at - lastOwn_->second).count();
                // Measured against wall time, not against all cores, so it can pass 100: 3 s of
                // CPU time within 2 s gives 150.
                if (wall > 0) ownCpu = oneDecimal(100.0 * (*own - lastOwn_->first) / wall);
            }
            lastOwn_ = std::make_pair(*own, at);
        }
    } catch (const std::exception&) {
        // Both go back to -1, as the exception may come after one of them was set.
        rss = "-1";
        ownCpu = -1;
    }

    std::string temp = "?";
    if (auto c = _read_cpu_temperature_c()) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f", *c);
        temp = buf;
    }
    auto word = _read_throttled_flags();

    std::string line = "cpu=" + whole(cpu) + "% mem_avail=" + memAvail + "M mem_free=" + memFree + "M swap=" +
                       swapUsed + "M(" + swapPercent + "%) tavrix_rss=" + rss + "M tavrix_cpu=" + whole(ownCpu) +
                       "% temp=" + temp + "C throttled=" + word.value_or("?") + " " + _decode_throttled(word) +
                       " db=" + std::to_string(_file_size(sources_.basePath / "buffer.db") / 1048576) +
                       "M wal=" + std::to_string(_file_size(sources_.basePath / "buffer.db-wal") / 1024) + "K";
    return line;
}

std::optional<double> systemMetrics::_read_cpu_temperature_c() const {
    try {
        std::string text = readWholeFile(sources_.temperatureFile);
        auto first = text.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) return std::nullopt;
        text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
        std::size_t used = 0;
        // Thousandths of a degree: "48312" gives 48.312, printed as 48.3. The length test below
        // refuses text with anything after the number.
        long long milli = std::stoll(text, &used, 10);
        if (used != text.size()) return std::nullopt;
        return static_cast<double>(milli) / 1000.0;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> systemMetrics::_read_throttled_flags() const {
    try {
        auto r = ProcessRunner::run(sources_.throttleCommand, sources_.throttleTimeout);
        if (!r.ok()) return std::nullopt;
        std::string out = r.out;
        auto first = out.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) return std::nullopt;
        out = out.substr(first, out.find_last_not_of(" \t\r\n") - first + 1);
        auto eq = out.find('=');
        if (eq == std::string::npos) return std::nullopt;
        // Keeps what follows the first "=": "throttled=0x50000" yields "0x50000", which the log
        // line shows as it is.
        return out.substr(eq + 1);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Prints one pair per flag. For "0x50005" the bits 0x1, 0x4, 0x10000 and 0x40000 are set, which
// gives "uv=1/1 freq=0/0 throt=1/1 tcap=0/0".
std::string systemMetrics::_decode_throttled(const std::optional<std::string>& hex_str) {
    const std::string unknown = "uv=?/? freq=?/? throt=?/? tcap=?/?";
    if (!hex_str) return unknown;
    std::string digits = *hex_str;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
    // stoull() would accept a sign, leading blanks or trailing text, so anything but hex digits is
    // refused first. A bare "0x" keeps its "x" above and ends here too.
    if (digits.empty() || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return unknown;
    unsigned long long value = 0;
    try {
        // Throws when the value exceeds 64 bits, which then reads as unknown.
        value = std::stoull(digits, nullptr, 16);
    } catch (const std::exception&) {
        return unknown;
    }
    std::string text;
    for (const auto& flag : throttleBits) {
        if (!text.empty()) text += ' ';
        text += std::string(flag.name) + "=" + ((value & flag.now) ? "1" : "0") + "/" + ((value & flag.occurred) ? "1" : "0");
    }
    return text;
}

std::uintmax_t systemMetrics::_file_size(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    // A file that is missing or cannot be examined counts as 0 bytes.
    return ec ? 0 : size;
}

void systemMetrics::startSampler(std::shared_ptr<systemMetrics> metrics, const std::string& serial) {
    const fs::path logs = metrics->sources_.basePath / "logs";
    fs::create_directories(logs);
    const fs::path file = logs / "system_metrics.log";
    // Opened before the thread exists, so a failure reaches the caller, which can release the
    // slot.
    metrics->file_ = std::make_unique<RotatingFileHandler>(file, logMaxBytes, logBackupCount, false);
    metrics->file_->emit(logLineTime() + " === system_metrics logger started (serial=" + serial + ", interval=" +
                         std::to_string(metrics->sources_.interval.count() / 1000) + "s, file=" + file.string() +
                         ") ===\n");
    // The captured pointer keeps the object alive for the detached thread, which nobody joins.
    std::thread([metrics] {
        // Linux allows 15 characters in a thread name; a longer one would be refused.
        pthread_setname_np(pthread_self(), "system-metrics");
        try {
            metrics->prime();
        } catch (...) {
        }
        std::this_thread::sleep_for(metrics->sources_.firstDelay);
        for (;;) {
            // An exception leaving a thread's function ends the process, so each round catches
            // everything, even what the logger throws while reporting a failed sample.
            try {
                metrics->file_->emit(logLineTime() + " " + metrics->_format_sample() + "\n");
            } catch (const std::exception& e) {
                try {
                    logger().error(std::string("system_metrics sample failed: ") + e.what());
                } catch (...) {
                }
            } catch (...) {
            }
            // The pause comes on top of the time a sample takes, so samples drift; the process CPU
            // figure uses measured time and is unaffected.
            std::this_thread::sleep_for(metrics->sources_.interval);
        }
    }).detach();
}

void start_system_metrics_logger(const std::optional<std::string>& serial) {
    systemMetrics::Sources sources;
    sources.basePath = constants().basePath;
    start_system_metrics_logger(serial, sources);
}

bool start_system_metrics_logger(const std::optional<std::string>& serial, const systemMetrics::Sources& sources) {
    // A quick way out that also skips the messages below. Two callers may both get past it, and
    // the exchange further down lets just one of them start.
    if (samplerRunning.load()) return false;
    if (!serial || serial->empty() || *serial == "UNKNOWN") {
        logger().info("system_metrics: no device serial detected \xe2\x80\x94 telemetry disabled");
        return false;
    }
    std::error_code ec;
    // The error_code overloads do not throw, so an error while looking counts as absent.
    if (!fs::exists(sources.proc / "stat", ec) || !fs::exists(sources.proc / "self" / "statm", ec)) {
        logger().warning("system_metrics: procfs not available \xe2\x80\x94 telemetry disabled");
        return false;
    }
    if (samplerRunning.exchange(true)) return false;
    try {
        systemMetrics::startSampler(std::make_shared<systemMetrics>(sources), *serial);
    } catch (...) {
        // Frees the slot, so that a later call can try again after the cause is gone.
        samplerRunning = false;
        throw;
    }
    logger().info("system_metrics: telemetry thread started (serial=" + *serial + ")");
    return true;
}

}  // namespace tavrix
