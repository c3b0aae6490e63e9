#include "foundation/LoggerClass.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>

#include "foundation/Constants.h"
#include "foundation/Paths.h"
#include "foundation/RotatingFileHandler.h"

namespace fs = std::filesystem;

namespace tavrix {
namespace {

const char* levelName(LogLevel l) {
    switch (l) {
        case LogLevel::DEBUG: return "DEBUG";
        case LogLevel::INFO: return "INFO";
        case LogLevel::WARNING: return "WARNING";
        case LogLevel::ERROR: return "ERROR";
    }
    return "";
}

// The batch that holds this thread's lines, if any.
thread_local LoggerClass::Batch* heldBy = nullptr;

// The date and time of logLineTime(at) appended to `out`.
void appendLogLineTime(std::string& out, std::chrono::system_clock::time_point at) {
    // Every exchange with a meter writes a line: the date and time of a second are made once
    // per thread, the milliseconds for each line.
    struct Second {
        std::time_t second = -1;
        char text[32] = {};
        std::size_t size = 0;
    };
    thread_local Second last;
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    // The second that holds `at`, also before 1970.
    const long long ms = ((sinceEpoch % 1000) + 1000) % 1000;
    const std::time_t second = static_cast<std::time_t>((sinceEpoch - ms) / 1000);
    if (second != last.second || last.size == 0) {
        std::tm tm{};
        localtime_r(&second, &tm);
        last.size = std::strftime(last.text, sizeof last.text, "%Y-%m-%d %H:%M:%S", &tm);
        last.second = second;
    }
    out.append(last.text, last.size);
    out += ',';
    out += static_cast<char>('0' + ms / 100);
    out += static_cast<char>('0' + ms / 10 % 10);
    out += static_cast<char>('0' + ms % 10);
}

// The longest date and time a line begins with.
constexpr std::size_t kLineTimeRoom = 32;

}  // namespace

std::string logLineTime() { return logLineTime(std::chrono::system_clock::now()); }

std::string logLineTime(std::chrono::system_clock::time_point at) {
    std::string out;
    out.reserve(kLineTimeRoom);
    appendLogLineTime(out, at);
    return out;
}

struct LoggerClass::Impl {
    fs::path folder;
    RotatingFileHandler debugFile;
    RotatingFileHandler warningFile;
    RotatingFileHandler errorFile;
    Impl(const fs::path& f, std::uintmax_t maxBytes)
        : folder((fs::create_directories(f), f)),
          debugFile(f / "debug.log", maxBytes, 2, false),
          warningFile(f / "warning.log", maxBytes, 1, false),
          errorFile(f / "error.log", maxBytes, 1, true) {}
};

LoggerClass::LoggerClass(const fs::path& logsFolder, std::uintmax_t maxBytes)
    : impl_(std::make_unique<Impl>(logsFolder, maxBytes)) {}

LoggerClass::~LoggerClass() = default;

LoggerClass& LoggerClass::instance() {
    // Never destroyed: daemon threads may still log while the process exits.
    static LoggerClass* the = [] {
        auto* l = new LoggerClass(basePath() / "logs");
        l->info("Logger initiallized.");
        return l;
    }();
    return *the;
}

bool LoggerClass::typeEnabled(std::string_view logType) {
    for (const auto& [type, on] : loggingConfig())
        if (type == logType) return on;
    return true;  // a type the table lacks is written
}

const fs::path& LoggerClass::folder() const { return impl_->folder; }

LoggerClass::Batch::Batch(LoggerClass& logger) : logger_(logger), active_(heldBy == nullptr) {
    if (active_) heldBy = this;
}

LoggerClass::Batch::~Batch() {
    if (!active_) return;
    heldBy = nullptr;
    logger_.impl_->debugFile.emit(std::move(debug_));
    logger_.impl_->warningFile.emit(std::move(warning_));
    logger_.impl_->errorFile.emit(std::move(error_));
}

void LoggerClass::write(LogLevel level, const std::string& message) {
    const std::string_view name = levelName(level);
    // Made in one piece: a meter's exchange writes a line each.
    std::string line;
    line.reserve(kLineTimeRoom + name.size() + message.size() + 7);
    appendLogLineTime(line, std::chrono::system_clock::now());
    line += " - ";
    line += name;
    line += " - ";
    line += message;
    line += '\n';
    if (heldBy && &heldBy->logger_ == this) {
        if (level >= LogLevel::ERROR) heldBy->error_.push_back(line);
        if (level >= LogLevel::WARNING) heldBy->warning_.push_back(line);
        heldBy->debug_.push_back(std::move(line));
        return;
    }
    if (level >= LogLevel::ERROR) impl_->errorFile.emit(line);
    if (level >= LogLevel::WARNING) impl_->warningFile.emit(line);
    impl_->debugFile.emit(std::move(line));
}

void LoggerClass::drain() {
    impl_->debugFile.drain();
    impl_->warningFile.drain();
    impl_->errorFile.drain();
}

}  // namespace tavrix
