/*
 * Appends log lines to a file and rotates it by size, letting one thread write for the others. The
 * emit overloads put lines in queue_ under queueMutex_; the first thread to find no writer becomes
 * the writer and works in rounds until the queue is empty. Each round goes through writeLines
 * under mutex_, which gathers the lines into one text and splits it where a rotation is due.
 * openSize_ follows the size of the open file and must change with each write, or rotation would
 * fall in the wrong place.
 */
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
    // Unbuffered: the lines of a round go out in one write, never cut at a buffer's end.
    if (stream_) std::setvbuf(stream_, nullptr, _IONBF, 0);
    openSize_.reset();
    struct stat st {};
    // A pipe or device leaves openSize_ empty, which shouldRollover takes as never due.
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

void RotatingFileHandler::emit(const std::string& line) { emit(std::string(line)); }

void RotatingFileHandler::emit(std::string&& line) {
    std::unique_lock lock(queueMutex_);
    queue_.push_back(std::move(line));
    writeQueued(lock);
}

void RotatingFileHandler::emit(std::vector<std::string>&& lines) {
    if (lines.empty()) return;
    std::unique_lock lock(queueMutex_);
    // An empty queue takes over the whole list without moving single lines; otherwise the lines go
    // behind those waiting, which keeps their order.
    if (queue_.empty())
        queue_.swap(lines);
    else
        queue_.insert(queue_.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
    writeQueued(lock);
}

void RotatingFileHandler::writeQueued(std::unique_lock<std::mutex>& lock) {
    // The flag is read and set under queueMutex_, so there is one writer at a time and taken_
    // needs no lock of its own.
    if (writing_) return;  // the writing thread takes the lines with its next round
    writing_ = true;
    // The two lists trade places round by round, so a line queued costs no allocation of
    // the list; a list grown by a long round is given up.
    while (!queue_.empty()) {
        taken_.swap(queue_);
        // Released during the file write, so other threads can queue lines and return at once.
        lock.unlock();
        writeLines(taken_);
        taken_.clear();
        if (taken_.capacity() > keptLines) std::vector<std::string>().swap(taken_);
        lock.lock();
    }
    writing_ = false;
    drained_.notify_all();
}

void RotatingFileHandler::drain() {
    std::unique_lock lock(queueMutex_);
    // An empty queue is not enough: the last round may still be on its way to the file.
    drained_.wait(lock, [&] { return !writing_ && queue_.empty(); });
}

void RotatingFileHandler::writeLines(const std::vector<std::string>& lines) {
    std::lock_guard lock(mutex_);
    std::string& text = text_;  // the lines since the last rotation: one write, whole lines only
    text.clear();
    auto put = [&] {
        if (text.empty()) return;
        if (!stream_) throw std::system_error(errno, std::generic_category(), "cannot open");
        const std::size_t written = std::fwrite(text.data(), 1, text.size(), stream_);
        if (openSize_) *openSize_ += written;
        const bool whole = written == text.size();
        text.clear();
        if (!whole || std::fflush(stream_) != 0) throw std::system_error(errno, std::generic_category(), "cannot write");
    };
    try {
        for (const auto& line : lines) {
            // The rotation test sees every line before it as written.
            if (openSize_) *openSize_ += text.size();
            // With 50 bytes in the file, 30 gathered and a limit of 100, a line of 20 is due, as
            // 50 + 30 + 20 reaches 100.
            const bool due = shouldRollover(line);
            if (openSize_) *openSize_ -= text.size();
            if (due) {
                // The gathered lines belong to the old file, so they are written before it is
                // renamed.
                put();
                doRollover();
            }
            // Opens a delayed file at its first line, and again after a failed rotation left it
            // closed; otherwise does nothing.
            open();
            text += line;
        }
        put();
    } catch (const std::exception& e) {
        std::cerr << "Logging error in " << file_.string() << ": " << e.what() << std::endl;
    }
    if (text.capacity() > keptTextBytes) std::string().swap(text);
}

bool RotatingFileHandler::shouldRollover(const std::string& line) {
    if (maxBytes_ == 0) return false;
    // An empty file is not rotated, so a line longer than maxBytes_ is still written, whole.
    if (stream_) return openSize_ && *openSize_ != 0 && *openSize_ + line.size() >= maxBytes_;
    std::error_code ec;
    if (!fs::is_regular_file(file_, ec)) return false;
    auto size = fs::file_size(file_, ec);
    if (ec || size == 0) return false;
    return size + line.size() >= maxBytes_;
}

void RotatingFileHandler::doRollover() {
    close();
    // Goes from the oldest down so that no backup is overwritten before it has moved: with three
    // backups, .2 becomes .3, then .1 becomes .2, and the previous .3 is dropped.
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
