#pragma once
// The trusted "now": the latest of the NTP time, the local clock and, on request, the
// connected meters' clocks.
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "foundation/NtpTimeCache.h"

namespace tavrix {

class CurrentTime {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    // Reads the clocks of the connected meters; a meter whose clock cannot be read is left
    // out. The device layer sets it once it exists.
    using DeviceClockReader = std::function<std::vector<TimePoint>()>;

    // Uses the process-wide NTP cache.
    CurrentTime();
    // Uses the given cache (tests).
    explicit CurrentTime(NtpTimeCache& cache);

    // The NTP time (advanced by the monotonic clock since its answer), or none.
    std::optional<TimePoint> get_ntp_time();
    TimePoint getCurrentTime(bool includeDevicesTime = false);

    static void setDeviceClockReader(DeviceClockReader reader);

private:
    NtpTimeCache& cache_;
};

}  // namespace tavrix
