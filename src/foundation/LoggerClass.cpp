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

}  // namespace

std::string logLineTime() {
    auto now = std::chrono::system_clock::now();
    auto t = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[48];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ",%03d", static_cast<int>(ms));
    return buf;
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
    std::string line = logLineTime() + " - " + levelName(level) + " - " + message + "\n";
    if (heldBy && &heldBy->logger_ == this) {
        if (level >= LogLevel::ERROR) heldBy->error_.push_back(line);
        if (level >= LogLevel::WARNING) heldBy->warning_.push_back(line);
        heldBy->debug_.push_back(std::move(line));
        return;
    }
    impl_->debugFile.emit(line);
    if (level >= LogLevel::WARNING) impl_->warningFile.emit(line);
    if (level >= LogLevel::ERROR) impl_->errorFile.emit(line);
}

void LoggerClass::drain() {
    impl_->debugFile.drain();
    impl_->warningFile.drain();
    impl_->errorFile.drain();
}

}  // namespace tavrix
