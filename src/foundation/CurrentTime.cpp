/*
 * Picks the latest of several clocks, so one that lags cannot pull the result back. The meters'
 * clocks come through a process-wide reader function, which every instance shares and readerMutex
 * guards.
 */
#include "foundation/CurrentTime.h"

#include <algorithm>
#include <mutex>

namespace tavrix {
namespace {

std::mutex readerMutex;
CurrentTime::DeviceClockReader& deviceClockReader() {
    static CurrentTime::DeviceClockReader reader;
    return reader;
}

}  // namespace

CurrentTime::CurrentTime() : cache_(NtpTimeCache::shared()) {}

CurrentTime::CurrentTime(NtpTimeCache& cache) : cache_(cache) {}

std::optional<CurrentTime::TimePoint> CurrentTime::get_ntp_time() { return cache_.ntpTime(); }

CurrentTime::TimePoint CurrentTime::getCurrentTime(bool includeDevicesTime) {
    auto ntp = cache_.ntpTime();
    TimePoint latest = cache_.wallNow();
    if (ntp) latest = std::max(latest, *ntp);
    if (includeDevicesTime) {
        DeviceClockReader reader;
        {
            // Only the copy is made under the lock; the reader runs after its release, so a slow
            // one does not block setDeviceClockReader.
            std::lock_guard lock(readerMutex);
            reader = deviceClockReader();
        }
        if (reader) {
            for (TimePoint meterTime : reader()) latest = std::max(latest, meterTime);
        }
    }
    return latest;
}

void CurrentTime::setDeviceClockReader(DeviceClockReader reader) {
    std::lock_guard lock(readerMutex);
    deviceClockReader() = std::move(reader);
}

}  // namespace tavrix
