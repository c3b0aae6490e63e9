/*
 * Adds one shared offset to both the monotonic clock and the trusted time, so that advancing moves
 * waits and alignment together. In test mode the monotonic base is a frozen reading; the trusted
 * time keeps running unless a source replaces it.
 */
#include "UserInterface/channels/ChannelClock.h"

#include <atomic>
#include <mutex>

#include "foundation/CurrentTime.h"

namespace tavrix {

namespace {
std::atomic<ChannelClock::rep> offsetTicks{0};
std::atomic<bool> testModeOn{false};
std::atomic<ChannelClock::rep> frozenTicks{0};  // the real clock when the test mode began

std::mutex trustedMutex;
std::function<double()>& trustedSource() {
    static std::function<double()> source;
    return source;
}
}  // namespace

ChannelClock::time_point ChannelClock::now() noexcept {
    auto base = testModeOn.load() ? duration(frozenTicks.load())
                                  : std::chrono::steady_clock::now().time_since_epoch();
    return time_point(base + duration(offsetTicks.load(std::memory_order_relaxed)));
}

void ChannelClock::advance(duration d) noexcept {
    offsetTicks.fetch_add(d.count(), std::memory_order_relaxed);
}

void ChannelClock::setTestMode(bool on) noexcept {
    // Stored before the mode is switched on, so that now() never pairs the test mode with an
    // outdated reading.
    if (on) frozenTicks = std::chrono::steady_clock::now().time_since_epoch().count();
    testModeOn = on;
}

bool ChannelClock::testMode() noexcept { return testModeOn; }

double trustedSeconds() {
    {
        // The source runs under the lock, so it must not call setTrustedTimeSource. Its value is
        // returned without the offset.
        std::lock_guard lock(trustedMutex);
        if (trustedSource()) return trustedSource()();
    }
    auto now = CurrentTime{}.getCurrentTime(false).time_since_epoch();
    auto shift = ChannelClock::duration(offsetTicks.load(std::memory_order_relaxed));
    return std::chrono::duration<double>(now + shift).count();
}

void setTrustedTimeSource(std::function<double()> source) {
    std::lock_guard lock(trustedMutex);
    trustedSource() = std::move(source);
}

}  // namespace tavrix
