#pragma once
// Reads the lines a log file received since a mark (by default the process logger's
// debug.log). Other test processes may append to the same file at the same time, so look
// for the lines you expect rather than counting all lines.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/LoggerClass.h"
#include "support/TestFolder.h"

namespace tavrix::test {

class LogCapture {
public:
    struct Entry {
        std::string level;    // "DEBUG", "INFO", "WARNING", "ERROR"
        std::string message;  // the text after "<time> - <level> - "
    };

    // Marks the current end of the process logger's debug.log (building the logger).
    LogCapture();
    // Marks the current end of the given log file; `writer`, when given, is the logger of this
    // process that writes it (its lines on their way are waited for before each read).
    explicit LogCapture(std::filesystem::path logFile, LoggerClass* writer = nullptr);

    // Moves the mark to the current end.
    void mark();
    // Whole lines written since the mark, without their line feeds.
    std::vector<std::string> lines() const;
    std::vector<Entry> entries() const;
    // The messages since the mark, optionally of one level only.
    std::vector<std::string> messages(std::string_view level = {}) const;
    // True when a line of `level` has `text` in its message.
    bool contains(std::string_view level, std::string_view text) const;

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    std::uintmax_t offset_ = 0;
    LoggerClass* writer_ = nullptr;
};

// A logger of its own in a temporary folder, and a capture of its debug.log from the start.
struct TestLog {
    TestFolder dir;
    LoggerClass log{dir / "logs"};
    LogCapture capture{dir / "logs" / "debug.log", &log};
};

// Splits "<date> <time> - <LEVEL> - <message>"; a line of another form is all message.
LogCapture::Entry parseLogLine(const std::string& line);

}  // namespace tavrix::test
