#include "foundation/RotatingFileHandler.h"

#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace tavrix {

RotatingFileHandler::RotatingFileHandler(fs::path file, std::uintmax_t maxBytes, int backupCount, bool delay)
    : file_(std::move(file)), maxBytes_(maxBytes), backupCount_(backupCount) {
    if (!delay) {
        open();
        if (!stream_)
            throw fs::filesystem_error("cannot open log file", file_, std::error_code(errno, std::generic_category()));
    }
}

RotatingFileHandler::~RotatingFileHandler() { close(); }

void RotatingFileHandler::open() {
    if (stream_) return;
    stream_ = std::fopen(file_.c_str(), "ab");
    openSize_.reset();
    struct stat st {};
    if (stream_ && ::fstat(::fileno(stream_), &st) == 0 && S_ISREG(st.st_mode))
        openSize_ = static_cast<std::uintmax_t>(st.st_size);
}

void RotatingFileHandler::close() {
    if (stream_) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    openSize_.reset();
}

void RotatingFileHandler::flush() {
    if (stream_) std::fflush(stream_);
}

fs::path RotatingFileHandler::backup(int i, const char* suffix) const {
    return fs::path(file_.string() + "." + std::to_string(i) + suffix);
}

void RotatingFileHandler::emit(const std::string& line) {
    std::lock_guard lock(mutex_);
    try {
        if (shouldRollover(line)) doRollover();
        open();
        if (!stream_) throw std::system_error(errno, std::generic_category(), "cannot open");
        const std::size_t written = std::fwrite(line.data(), 1, line.size(), stream_);
        if (openSize_) *openSize_ += written;
        if (written != line.size() || std::fflush(stream_) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot write");
    } catch (const std::exception& e) {
        std::cerr << "Logging error in " << file_.string() << ": " << e.what() << std::endl;
    }
}

bool RotatingFileHandler::shouldRollover(const std::string& line) {
    if (maxBytes_ == 0) return false;
    if (stream_) return openSize_ && *openSize_ != 0 && *openSize_ + line.size() >= maxBytes_;
    std::error_code ec;
    if (!fs::is_regular_file(file_, ec)) return false;
    auto size = fs::file_size(file_, ec);
    if (ec || size == 0) return false;
    return size + line.size() >= maxBytes_;
}

void RotatingFileHandler::doRollover() {
    close();
    for (int i = backupCount_ - 1; i >= 1; --i) {
        if (fs::exists(backup(i))) {
            fs::remove(backup(i + 1));
            fs::rename(backup(i), backup(i + 1));
        }
    }
    if (backupCount_ > 0) {
        fs::remove(backup(1));
        fs::rename(file_, backup(1));
    }
    open();
}

}  // namespace tavrix
