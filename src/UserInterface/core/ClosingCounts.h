#pragma once
// The connections a front end closes for idling, slowness or falling behind, counted and
// logged at most once a period with the counts ("Closed 250 idle connections"): a flood
// writes a few lines, never one per connection.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tavrix {

class ClosingCounts {
public:
    using Clock = std::chrono::steady_clock;

    // `frontEnd` begins each line ("Request port").
    explicit ClosingCounts(std::string frontEnd, Clock::duration period = std::chrono::minutes(1));
    // Logs what is still counted.
    ~ClosingCounts();
    ClosingCounts(const ClosingCounts&) = delete;
    ClosingCounts& operator=(const ClosingCounts&) = delete;

    // One connection closed; `what` names the kind in the plural ("idle connections").
    void note(const std::string& what);

private:
    void run();
    void logCounts(std::map<std::string, std::size_t> counts) const;

    const std::string frontEnd_;
    const Clock::duration period_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, std::size_t> counts_;
    std::optional<Clock::time_point> due_;  // when the counted closings are logged
    Clock::time_point lastLine_ = Clock::time_point::min();
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace tavrix
