#pragma once
// How many bytes a file transfer may read from a meter in its next chunk. A meter that a client
// request addressed within the last 300 s gets small chunks, so the client's exchanges with it
// are not held up for long; an idle meter gets chunks four times larger.
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace tavrix {

// A fixed step, whatever the meter: the step source of a transfer that is given none.
class DownloadStep {
public:
    explicit DownloadStep(int stepSize = 32768) : stepSize(stepSize) {}
    virtual ~DownloadStep() = default;

    virtual int getStepSize(const std::string& serial = "") const;

    int stepSize;
};

class DownloadStepCalculator : public DownloadStep {
public:
    static constexpr int busyStep = 32768;
    static constexpr int idleStep = 131072;
    static constexpr double recentUseSeconds = 300.0;

    // Seconds since the epoch, with a fraction.
    using WallClock = std::function<double()>;

    // `default_` only sets the inherited stepSize; the answers are always the two steps above.
    // The clock defaults to the system's wall clock.
    explicit DownloadStepCalculator(int default_ = 32768, WallClock clock = {});

    // Notes that a client request addresses the meter now.
    void updateReadTime(const std::string& serial);
    // The clock the notes are taken and judged by.
    double now() const { return clock_(); }
    // busyStep while the meter's last noted use is at most recentUseSeconds old (also when the
    // clock was set back past it), idleStep otherwise or when it was never noted.
    int getStepSize(const std::string& serial) const override;

private:
    WallClock clock_;
    mutable std::shared_mutex mutex_;  // every live request notes its meters: readers share it
    std::unordered_map<std::string, double> lastReadTime;
};

}  // namespace tavrix
