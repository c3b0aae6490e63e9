#pragma once
// The update status as clients see it: checked once per period in the background and
// kept, so that no client waits on the update server (or on a resolver that never answers)
// and at most one check runs at a time.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/JsonText.h"

namespace tavrix {

class UpdateStatus {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        std::function<Json()> check;  // the status; may throw
        std::function<Clock::time_point()> now = Clock::now;
        std::chrono::seconds period{1800};
    };

    // The process's: updateCheck().get() every 1800 s.
    static UpdateStatus& process();

    explicit UpdateStatus(Options options);

    // The status of the last check when it is younger than a period and a little more (the
    // background check replaces it before); else the outcome of the check under way; else
    // of a check made now. A check that failed fails every caller it answers.
    Json current();
    // The one-line status of the start-up, from current().
    std::string statusMessage();
    // Checks once every period in the background (none when one runs); for an instance that
    // lives as long as the process.
    void startBackground();

private:
    struct Outcome {
        Json status;
        std::exception_ptr failure;
        Clock::time_point at;
    };
    // Runs a check and keeps its outcome unless one runs; then waits for the running one.
    Outcome refresh();

    Options options_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool running_ = false;
    std::uint64_t generation_ = 0;  // counts the checks that ended
    std::optional<Outcome> last_;
};

}  // namespace tavrix
