/*
 * Remembers a byte offset in a log file and later reads the file from there, splitting each line
 * into level and message. lines() does the reading, and entries(), messages() and contains() build
 * on it, so each call reads the file again and sees what has arrived since.
 */
#include "support/LogCapture.h"

#include <fstream>
#include <sstream>

#include "foundation/LoggerClass.h"

namespace fs = std::filesystem;

namespace tavrix::test {

LogCapture::LogCapture() : LogCapture(logger().folder() / "debug.log", &logger()) {}

LogCapture::LogCapture(fs::path logFile, LoggerClass* writer) : file_(std::move(logFile)), writer_(writer) { mark(); }

void LogCapture::mark() {
    // Lines still queued must reach the file first, or they would land behind the mark and pass
    // for new ones.
    if (writer_) writer_->drain();
    std::error_code ec;
    auto size = fs::file_size(file_, ec);
    // A file that does not exist yet puts the mark at 0, so all that is written to it later
    // counts.
    offset_ = ec ? 0 : size;
}

std::vector<std::string> LogCapture::lines() const {
    // Lines of this process may still be on their way to the file.
    if (writer_) writer_->drain();
    std::error_code ec;
    auto size = fs::file_size(file_, ec);
    // A file smaller than the mark was rotated: all of it is new.
    std::uintmax_t from = (ec || size < offset_) ? 0 : offset_;
    std::ifstream in(file_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

LogCapture::Entry parseLogLine(const std::string& line) {
    // "2024-01-31 12:00:00,123 - INFO - message"
    static const std::string sep = " - ";
    auto first = line.find(sep);
    // The time stamp is 23 characters long, so a separator elsewhere belongs to the text. With " -
    // INFO - a - b" after the stamp, the level is INFO and the message "a - b", as later
    // separators are left in it.
    if (first != 23) return {"", line};
    auto second = line.find(sep, first + sep.size());
    if (second == std::string::npos) return {"", line};
    return {line.substr(first + sep.size(), second - first - sep.size()), line.substr(second + sep.size())};
}

std::vector<LogCapture::Entry> LogCapture::entries() const {
    std::vector<Entry> out;
    for (const auto& line : lines()) out.push_back(parseLogLine(line));
    return out;
}

std::vector<std::string> LogCapture::messages(std::string_view level) const {
    std::vector<std::string> out;
    for (const auto& e : entries())
        if (level.empty() || e.level == level) out.push_back(e.message);
    return out;
}

bool LogCapture::contains(std::string_view level, std::string_view text) const {
    for (const auto& e : entries())
        if (e.level == level && e.message.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace tavrix::test
