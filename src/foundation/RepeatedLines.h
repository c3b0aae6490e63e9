#pragma once
// Log lines that outside peers can make repeat without end (refused connections, stalled or
// failed identifications): of each kind at most one line a second is written, and it says how
// many of that kind were left out since the last one, so a flood of peers cannot rotate the
// log of the hours before away.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "foundation/LoggerClass.h"

namespace tavrix {

class RepeatedLines {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The process's one set, writing to the application logger.
    static RepeatedLines& instance();
    // Tests: their own logger and clock.
    RepeatedLines(LoggerClass& log, Clock now);

    // Writes `line` at `level` unless a line of `kind` was written less than a second ago; then
    // it is only counted.
    void write(LogLevel level, const std::string& kind, const std::string& line);

private:
    struct Kind {
        std::chrono::steady_clock::time_point written{};
        bool any = false;
        std::size_t leftOut = 0;
    };
    LoggerClass& log_;
    Clock now_;
    std::mutex mutex_;
    std::map<std::string, Kind> kinds_;
};

}  // namespace tavrix
