#pragma once
// The one application logger: debug.log, warning.log and error.log in <data folder>/logs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/LogText.h"
#include "foundation/NotifierInterface.h"

namespace tavrix {

enum class LogLevel { DEBUG, INFO, WARNING, ERROR };

class LoggerClass : public NotifierInterface {
public:
    // The process-wide logger, built on first use in basePath()/logs.
    static LoggerClass& instance();

    // A logger writing into its own folder (tests).
    explicit LoggerClass(const std::filesystem::path& logsFolder,
                         std::uintmax_t maxBytes = 52428800);
    ~LoggerClass() override;

    template <class... A>
    void debug(const A&... pieces) {
        write(LogLevel::DEBUG, joinPieces(pieces...));
    }
    // Info line of log type "general".
    template <class... A>
    void info(const A&... pieces) {
        if (typeEnabled("general")) write(LogLevel::INFO, joinPieces(pieces...));
    }
    // Info line of the given log type; nothing is built when the type is switched off.
    template <class... A>
    void infoType(std::string_view logType, const A&... pieces) {
        if (typeEnabled(logType)) write(LogLevel::INFO, joinPieces(pieces...));
    }
    template <class... A>
    void warning(const A&... pieces) {
        write(LogLevel::WARNING, joinPieces(pieces...));
    }
    template <class... A>
    void error(const A&... pieces) {
        write(LogLevel::ERROR, joinPieces(pieces...));
    }

    // A message made for the line alone (a link's exchange, many a second) is taken as it is,
    // with no copy: the same line as the pieces above would make of it.
    void debug(std::string&& message) { write(LogLevel::DEBUG, oneLine(std::move(message))); }
    void info(std::string&& message) {
        if (typeEnabled("general")) write(LogLevel::INFO, oneLine(std::move(message)));
    }
    void infoType(std::string_view logType, std::string&& message) {
        if (typeEnabled(logType)) write(LogLevel::INFO, oneLine(std::move(message)));
    }
    void warning(std::string&& message) { write(LogLevel::WARNING, oneLine(std::move(message))); }
    void error(std::string&& message) { write(LogLevel::ERROR, oneLine(std::move(message))); }

    void addMessage(const std::string& m) override { info(m); }

    static bool typeEnabled(std::string_view logType);
    void write(LogLevel level, const std::string& message);
    // Returns once every line written before is in its files (before the process ends, or
    // before the files are read).
    void drain();
    const std::filesystem::path& folder() const;

    // While a batch lives, the lines its thread writes to this logger are held, and written
    // when it ends: each file's lines in their order, with one lock round and one write (a
    // request's few lines). Only for short stretches that never wait: held lines reach their
    // files late. A batch within a batch of the same thread adds nothing.
    class Batch {
    public:
        explicit Batch(LoggerClass& logger);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        friend class LoggerClass;
        LoggerClass& logger_;
        bool active_;
        std::vector<std::string> debug_, warning_, error_;
    };

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Shorthand for the process-wide logger.
inline LoggerClass& logger() { return LoggerClass::instance(); }

// The local time as a log line starts with: "2024-05-01 13:45:07,123".
std::string logLineTime();
std::string logLineTime(std::chrono::system_clock::time_point at);

}  // namespace tavrix
