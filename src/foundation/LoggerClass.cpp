#include "foundation/LoggerClass.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>

#include "foundation/Paths.h"

namespace fs = std::filesystem;

namespace tavrix {
namespace {

// Size-rotated, flushed-per-line text file with numbered backups.
class RotatingFile {
public:
    RotatingFile(fs::path path, std::uintmax_t maxBytes, int backups, bool delay)
        : path_(std::move(path)), maxBytes_(maxBytes), backups_(backups) {
        if (!delay) {
            open();
            if (!file_) throw fs::filesystem_error("cannot open log file", path_,
                                                  std::make_error_code(std::errc::io_error));
        }
    }
    ~RotatingFile() {
        if (file_) std::fclose(file_);
    }

    void emit(const std::string& line) {
        std::lock_guard lock(mutex_);
        try {
            if (dueForRollover(line.size())) rollover();
            if (!file_) open();
            if (!file_) throw std::runtime_error("cannot open " + path_.string());
            if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0)
                throw std::runtime_error("cannot write " + path_.string());
        } catch (const std::exception& e) {
            std::cerr << "Logging error in " << path_.string() << ": " << e.what() << std::endl;
        }
    }

private:
    void open() { file_ = std::fopen(path_.c_str(), "ab"); }

    bool dueForRollover(std::size_t lineBytes) {
        std::error_code ec;
        if (!fs::is_regular_file(path_, ec)) return false;
        auto size = fs::file_size(path_, ec);
        if (ec || size == 0) return false;
        return size + lineBytes >= maxBytes_;
    }

    void rollover() {
        if (file_) {
            std::fclose(file_);
            file_ = nullptr;
        }
        auto backup = [&](int i) { return fs::path(path_.string() + "." + std::to_string(i)); };
        for (int i = backups_ - 1; i >= 1; --i) {
            if (fs::exists(backup(i))) {
                fs::remove(backup(i + 1));
                fs::rename(backup(i), backup(i + 1));
            }
        }
        fs::remove(backup(1));
        fs::rename(path_, backup(1));
        open();
    }

    fs::path path_;
    std::uintmax_t maxBytes_;
    int backups_;
    std::FILE* file_ = nullptr;
    std::mutex mutex_;
};

const char* levelName(LogLevel l) {
    switch (l) {
        case LogLevel::DEBUG: return "DEBUG";
        case LogLevel::INFO: return "INFO";
        case LogLevel::WARNING: return "WARNING";
        case LogLevel::ERROR: return "ERROR";
    }
    return "";
}

std::string timestamp() {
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

}  // namespace

struct LoggerClass::Impl {
    fs::path folder;
    RotatingFile debugFile;
    RotatingFile warningFile;
    RotatingFile errorFile;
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

bool LoggerClass::typeEnabled(std::string_view logType) { return logType != "Kelvora"; }

const fs::path& LoggerClass::folder() const { return impl_->folder; }

void LoggerClass::write(LogLevel level, const std::string& message) {
    std::string line = timestamp() + " - " + levelName(level) + " - " + message + "\n";
    impl_->debugFile.emit(line);
    if (level >= LogLevel::WARNING) impl_->warningFile.emit(line);
    if (level >= LogLevel::ERROR) impl_->errorFile.emit(line);
}

}  // namespace tavrix
