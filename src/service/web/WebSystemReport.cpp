/*
 * Writes the machine report as plain text from the values a WebSystemFacts object supplies. text()
 * queries the facts section by section and appends to one string, so an exception that leaves it
 * also loses the sections already written. The network section catches its own errors and keeps
 * its partial output. fallback() needs fewer facts and adds the run time line, for use once the
 * full report has failed.
 */
#include "service/web/WebSystemReport.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>

#include "foundation/Constants.h"
#include "service/web/WebSystemFacts.h"

namespace tavrix {
namespace {

// The "*" takes the precision from `decimals`: fixed(75, 1) gives "75.0".
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Clang is tested first because it defines __GNUC__ as well and would otherwise be reported as
// GCC.
std::string compilerName() {
#if defined(__clang__)
    return std::string("Clang ") + __clang_version__;
#elif defined(__GNUC__)
    return std::string("GCC ") + __VERSION__;
#else
    return "unknown";
#endif
}

// These macros come from the standard library's own headers, so the test has to stay below the
// includes.
std::string libraryName() {
#if defined(_GLIBCXX_RELEASE)
    return "GNU libstdc++ " + std::to_string(_GLIBCXX_RELEASE);
#elif defined(_LIBCPP_VERSION)
    return "LLVM libc++ " + std::to_string(_LIBCPP_VERSION);
#else
    return "unknown";
#endif
}

// The moment this source file was compiled; a build that recompiles other files alone leaves it
// unchanged.
const char* const buildDate = __DATE__ " " __TIME__;

}  // namespace

// Keeps a reference, so `facts` must outlive the report.
WebSystemReport::WebSystemReport(WebSystemFacts& facts) : facts_(facts) {}

// For 93784 seconds, days is 1 and rest is 7384, which gives 2 hours, 3 minutes and 4 seconds: "1
// day, 2:03:04". Hours are not padded, and the day part is left out below one day. A negative
// span, possible when the clock was set back, counts as zero.
std::string WebSystemReport::uptimeText(long long seconds) {
    if (seconds < 0) seconds = 0;
    const long long days = seconds / 86400;
    const long long rest = seconds % 86400;
    char clock[32];
    std::snprintf(clock, sizeof clock, "%lld:%02lld:%02lld", rest / 3600, rest % 3600 / 60, rest % 60);
    if (days == 0) return clock;
    return std::to_string(days) + (days == 1 ? " day, " : " days, ") + clock;
}

std::string WebSystemReport::gigabytes(std::uint64_t bytes) {
    return fixed(static_cast<double>(bytes) / 1073741824.0, 2);
}

std::string WebSystemReport::localTime(double epochSeconds) {
    // Rounds down before the cast, which by itself would cut toward zero and move times before
    // 1970 up a second.
    const std::time_t t = static_cast<std::time_t>(std::floor(epochSeconds));
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

std::string WebSystemReport::runtimeLine() {
    return "C++ " + std::to_string(__cplusplus) + " (" + constants().tavrixVersion + ", " + buildDate + ") [" +
           compilerName() + ", " + libraryName() + "]";
}

std::string WebSystemReport::text() {
    std::string out;
    const auto id = facts_.identity();
    out += "=== System Information ===\n\n";
    out += "Date and Time: " + localTime(facts_.now()) + "\n";
    out += "Operating System: " + id.system + " " + id.release + " " + id.version + "\n";
    out += "Machine: " + id.machine + "\n";
    out += "Architecture: " + std::to_string(facts_.bitWidth()) + "bit\n";
    out += "System Type: 64-bit\n";
    out += "Processor: " + id.processor + "\n";

    const auto memory = facts_.memory();
    out += "\n=== Memory Information ===\n";
    out += "Total Memory: " + gigabytes(memory.total) + " GB\n";
    out += "Available Memory: " + gigabytes(memory.available) + " GB\n";
    // With 16 GB in total and 4 GB available this gives 75.0. A total of zero skips the division,
    // and std::min keeps the unsigned subtraction from wrapping round when available exceeds
    // total.
    const double used = memory.total == 0 ? 0.0
                                          : 100.0 * static_cast<double>(memory.total - std::min(memory.available, memory.total)) /
                                                static_cast<double>(memory.total);
    out += "Memory Usage: " + fixed(used, 1) + "%\n";
    out += "Swap Memory Total: " + gigabytes(memory.swapTotal) + " GB\n";

    out += "\n=== Network Information ===\n";
    networkSection(out);

    out += "\n=== C++ Information ===\n";
    out += "C++ Version: " + std::to_string(__cplusplus) + "\n";
    out += "C++ Implementation: " + libraryName() + "\n";
    out += "C++ Compiler: " + compilerName() + "\n";
    out += "C++ Build: " + constants().tavrixVersion + " " + buildDate + "\n";

    out += "\n=== System Metrics ===\n";
    const auto physical = facts_.physicalCores();
    out += "CPU Count (Physical): " + (physical ? std::to_string(*physical) : std::string("unknown")) + "\n";
    out += "CPU Count (Logical): " + std::to_string(facts_.logicalCpus()) + "\n";
    // The line is left out when the system gives no frequency, whereas unknown physical cores
    // still get a line.
    if (const auto f = facts_.frequency())
        out += "CPU Frequency: Current=" + fixed(f->current, 2) + "MHz, Min=" + fixed(f->min, 2) + "MHz, Max=" +
               fixed(f->max, 2) + "MHz\n";
    // Blocks for the one second measured, so the whole report takes at least that long.
    out += "CPU Usage: " + fixed(facts_.cpuPercent(std::chrono::seconds(1)), 1) + "%\n";

    const double boot = facts_.bootTime();
    out += "\nSystem Boot Time: " + localTime(boot) + "\n";
    // The clock is read afresh here, after the wait above, so the uptime can run a second or more
    // ahead of the "Date and Time" line.
    out += "System Uptime: " + uptimeText(static_cast<long long>(std::floor(facts_.now() - boot))) + "\n";
    return out;
}

// Appends straight to the caller's string, so whatever was written before an exception stays. If
// stats() throws for the second interface, its name and addresses remain, the error line follows,
// and later interfaces are missing.
void WebSystemReport::networkSection(std::string& out) {
    try {
        out += "Local IP Address: " + facts_.localAddress() + "\n\n";
        for (const auto& interface : facts_.interfaces()) {
            out += "\nInterface: " + interface.name + "\n";
            for (const auto& address : interface.addresses) {
                // Addresses of the family `other` match neither branch and are left out.
                if (address.family == WebSystemFacts::Address::Family::ipv4)
                    out += "  IPv4 Address: " + address.address + "\n";
                else if (address.family == WebSystemFacts::Address::Family::ipv6)
                    out += "  IPv6 Address: " + address.address + "\n";
            }
            const auto stats = facts_.stats(interface.name);
            out += "  Speed: " + std::to_string(stats.speedMbps) + " Mb/s\n";
            out += "  MTU: " + std::to_string(stats.mtu) + "\n";
            out += std::string("  Status: ") + (stats.up ? "Up" : "Down") + "\n";
        }
    } catch (const std::exception& e) {
        out += std::string("Error retrieving network information: ") + e.what() + "\n";
    }
}

std::string WebSystemReport::fallback(const std::string& error) {
    std::string out;
    out += "Error collecting system information: " + error + "\n";
    out += "Basic OS info: " + facts_.platformLine() + "\n";
    out += "Architecture: " + std::to_string(facts_.bitWidth()) + "bit\n";
    // identity() may be the very call that made the full report fail, so it is guarded here. The
    // other facts are not: an exception from one of them reaches the caller.
    std::string machine;
    try {
        machine = facts_.identity().machine;
    } catch (const std::exception&) {
        machine = "unknown";
    }
    out += "Machine: " + machine + "\n";
    out += runtimeLine() + "\n";
    out += "Executable Path: " + facts_.executablePath() + "\n";
    return out;
}

}  // namespace tavrix
