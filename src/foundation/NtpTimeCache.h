#pragma once
// The NTP time shared by every CurrentTime: refreshed at most hourly from the NTP servers,
// advanced by the monotonic clock in between.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrix {

struct NtpServer {
    std::string host;
    std::uint16_t port = 123;
};

class NtpTimeCache {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    using WallClock = std::function<TimePoint()>;
    using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

    struct Sources {
        std::function<std::vector<NtpServer>()> servers;
        std::chrono::milliseconds answerTimeout{1300};
        WallClock wall = [] { return std::chrono::system_clock::now(); };
        MonoClock mono = [] { return std::chrono::steady_clock::now(); };
    };

    explicit NtpTimeCache(Sources sources);

    // The cached time while younger than an hour (advanced since its answer), otherwise the
    // result of a new refresh; none when no server answered.
    std::optional<TimePoint> ntpTime();
    TimePoint wallNow() const { return sources_.wall(); }

    // The process-wide cache over the installation's NTP servers.
    static NtpTimeCache& shared();

private:
    struct Reading {
        TimePoint time;                                  // the server's transmit time
        std::chrono::steady_clock::time_point received;  // when its answer arrived
    };
    std::optional<Reading> refresh();

    Sources sources_;
    std::mutex mutex_;  // guards the three fields below together, never held over a refresh
    std::optional<Reading> cached_;
    std::chrono::steady_clock::time_point refreshStarted_{};
};

}  // namespace tavrix
