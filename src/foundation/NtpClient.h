#pragma once
// One SNTP (version 3) query.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tavrix {

class NtpClient {
public:
    // Sends one request and waits up to `timeout` for a valid answer: mode 4, stratum 1 to 15,
    // leap indicator not 3, non-zero transmit time, originate time equal to our request's
    // transmit time. Gives the server's transmit time; any failure gives none.
    static std::optional<std::chrono::system_clock::time_point> query(const std::string& host, std::uint16_t port,
                                       std::chrono::milliseconds timeout);

    // Seconds and fraction of an NTP time stamp as wall-clock time (era of 2036 included).
    static std::chrono::system_clock::time_point fromNtpTimestamp(std::uint64_t stamp);
};

}  // namespace tavrix
