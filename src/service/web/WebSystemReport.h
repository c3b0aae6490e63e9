#pragma once
// "system_info.txt" of the log bundle: the machine, memory, network, run time and load, or the
// short fallback report when collecting those fails.
#include <cstdint>
#include <string>

namespace tavrix {

class WebSystemFacts;

class WebSystemReport {
public:
    explicit WebSystemReport(WebSystemFacts& facts);

    // The full report. A failure inside the network section ends that section with an error
    // line and the report goes on; any other failure reaches the caller.
    std::string text();
    // The report written in place of the full one after `error`.
    std::string fallback(const std::string& error);

    // "5:06:07", "1 day, 2:03:04", "3 days, 0:00:09".
    static std::string uptimeText(long long seconds);
    // Bytes as gigabytes of 2^30 bytes with two decimals: "16.00".
    static std::string gigabytes(std::uint64_t bytes);
    // Local time "%Y-%m-%d %H:%M:%S".
    static std::string localTime(double epochSeconds);

private:
    void networkSection(std::string& out);
    static std::string runtimeLine();

    WebSystemFacts& facts_;
};

}  // namespace tavrix
