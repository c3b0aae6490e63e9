/*
 * Counts consecutive failures per operation name and picks the log level from the count. A success
 * removes the entry, so the next failure counts as the first again. Both methods copy the count
 * under the lock and log after releasing it.
 */
#include "protocol/FailureGuard.h"

#include "foundation/LoggerClass.h"

namespace tavrix {

void FailureGuard::succeeded(std::string_view name) {
    int count = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = _error_counts.find(name);
        if (it == _error_counts.end()) return;
        count = it->second;
        _error_counts.erase(it);
    }
    // A single failure followed by success is not reported as a recovery.
    if (count > 1)
        logger().warning("Method '" + std::string(name) + "' recovered after " +
                         std::to_string(count) + " consecutive failures");
}

void FailureGuard::failed(std::string_view name, const std::string& failureText) {
    int count = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = _error_counts.find(name);
        if (it == _error_counts.end()) it = _error_counts.emplace(std::string(name), 0).first;
        count = ++it->second;
    }
    const std::string method = "method '" + std::string(name) + "'";
    // Failure 1 is an error, 2 to 4 are debug, 5 is the warning, and from 6 on debug again.
    if (count == 1)
        logger().error("Exception in " + method + ": " + failureText);
    else if (count == ERROR_LOG_THRESHOLD)
        logger().warning("Method '" + std::string(name) + "' failed " + std::to_string(count) +
                         " times, suppressing further errors to DEBUG");
    else
        logger().debug("Exception in " + method + ": " + failureText + " (repeated " +
                       std::to_string(count) + "x)");
}

}  // namespace tavrix
