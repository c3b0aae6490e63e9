#include "files/DownloadStepCalculator.h"

#include <chrono>
#include <utility>

namespace tavrix {

int DownloadStep::getStepSize(const std::string& /*serial*/) const { return stepSize; }

DownloadStepCalculator::DownloadStepCalculator(int default_, WallClock clock)
    : DownloadStep(default_), clock_(std::move(clock)) {
    if (!clock_) {
        clock_ = [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
    }
}

void DownloadStepCalculator::updateReadTime(const std::string& serial) {
    const double now = clock_();
    {
        // Noted within the last second: against a window of minutes that is the same, and the
        // many requests of one second do not queue for the write lock.
        std::shared_lock lock(mutex_);
        auto it = lastReadTime.find(serial);
        if (it != lastReadTime.end() && now >= it->second && now - it->second < 1.0) return;
    }
    std::lock_guard lock(mutex_);
    lastReadTime[serial] = now;
}

int DownloadStepCalculator::getStepSize(const std::string& serial) const {
    double noted;
    {
        std::shared_lock lock(mutex_);
        auto it = lastReadTime.find(serial);
        if (it == lastReadTime.end()) return idleStep;
        noted = it->second;
    }
    return clock_() - noted > recentUseSeconds ? idleStep : busyStep;
}

}  // namespace tavrix
