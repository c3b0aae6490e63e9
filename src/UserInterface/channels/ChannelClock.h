#pragma once
// Time of the channel event loop: a monotonic clock for waits and schedules, the trusted clock
// for the first alignment of a channel. Tests move both forward without sleeping.
#include <chrono>
#include <functional>

namespace tavrix {

class ChannelClock {
public:
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ChannelClock, duration>;
    static constexpr bool is_steady = true;

    // Monotonic now; in the test mode a clock that moves only when advanced.
    static time_point now() noexcept;

    // Test control: move the clock forward. While the test mode is on, the clock stands still
    // between jumps and the loop looks at its timers every few milliseconds.
    static void advance(duration d) noexcept;
    static void setTestMode(bool on) noexcept;
    static bool testMode() noexcept;
};

// The trusted time in POSIX seconds (the reference clock without the meters' clocks, plus the
// test offset). Tests may put their own source in place.
double trustedSeconds();
void setTrustedTimeSource(std::function<double()> source);

}  // namespace tavrix
