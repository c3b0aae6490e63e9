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
    std::lock_guard lock(mutex_);
    lastReadTime[serial] = now;
}

int DownloadStepCalculator::getStepSize(const std::string& serial) const {
    double noted;
    {
        std::lock_guard lock(mutex_);
        auto it = lastReadTime.find(serial);
        if (it == lastReadTime.end()) return idleStep;
        noted = it->second;
    }
    return clock_() - noted > recentUseSeconds ? idleStep : busyStep;
}

}  // namespace tavrix
