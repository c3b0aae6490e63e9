#include "foundation/RepeatedLines.h"

namespace tavrix {

RepeatedLines& RepeatedLines::instance() {
    // Never destroyed: threads may log until the process ends.
    static RepeatedLines* const lines =
        new RepeatedLines(LoggerClass::instance(), [] { return std::chrono::steady_clock::now(); });
    return *lines;
}

RepeatedLines::RepeatedLines(LoggerClass& log, Clock now) : log_(log), now_(std::move(now)) {}

void RepeatedLines::write(LogLevel level, const std::string& kind, const std::string& line) {
    std::size_t leftOut;
    {
        std::lock_guard lock(mutex_);
        Kind& k = kinds_[kind];
        const auto now = now_();
        if (k.any && now - k.written < std::chrono::seconds(1)) {
            ++k.leftOut;
            return;
        }
        k.any = true;
        k.written = now;
        leftOut = k.leftOut;
        k.leftOut = 0;
    }
    // Written outside the lock: the logger has its own.
    std::string text = leftOut == 0 ? line
                                    : line + " (and " + std::to_string(leftOut) + " more like it since the last such line)";
    // As the logger's own calls write them; an info line only while its type is on.
    if (level == LogLevel::INFO && !LoggerClass::typeEnabled("general")) return;
    log_.write(level, text);
}

}  // namespace tavrix
