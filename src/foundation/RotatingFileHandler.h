#pragma once
// A log file that is flushed after every line and rotated by size into numbered backups.
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrix {

class RotatingFileHandler {
public:
    // Opens the file for appending now, or at the first line when `delay` is set.
    // Throws std::filesystem::filesystem_error when it cannot be opened now.
    RotatingFileHandler(std::filesystem::path file, std::uintmax_t maxBytes, int backupCount,
                        bool delay);
    virtual ~RotatingFileHandler();
    RotatingFileHandler(const RotatingFileHandler&) = delete;
    RotatingFileHandler& operator=(const RotatingFileHandler&) = delete;

    // Appends one line (its line feed included): the rotation test, the rotation when due,
    // the write and the flush, line by line in the order the lines came. Lines that come
    // while another thread is writing are written by that thread, together, with one flush:
    // the caller does not wait for the file. A failure costs this file the lines of that
    // write and is reported on the standard error stream; it never reaches the caller.
    void emit(const std::string& line);
    void emit(std::string&& line);
    // emit() of each line in turn, with one round of the locks: the lines are written together
    // unless a rotation falls between them, exactly where it falls line by line.
    void emit(std::vector<std::string>&& lines);
    // Returns once every line emitted before is written and flushed.
    void drain();

    // Due when the file is a non-empty regular file that the line would bring to maxBytes.
    virtual bool shouldRollover(const std::string& line);
    // <name>.<i> -> <name>.<i+1>, <name> -> <name>.1, then a new <name>.
    virtual void doRollover();

    const std::filesystem::path& file() const { return file_; }

protected:
    void open();
    void close();
    void flush();
    // "<name>.<i><suffix>"
    std::filesystem::path backup(int i, const char* suffix = "") const;

    std::filesystem::path file_;
    std::uintmax_t maxBytes_;
    int backupCount_;
    std::FILE* stream_ = nullptr;

private:
    void writeLines(const std::vector<std::string>& lines);
    // Writes the queue unless another thread is writing it (that one takes the queued lines).
    void writeQueued(std::unique_lock<std::mutex>& lock);

    // The file's size while it is open, counted from its size at opening: no file-system
    // look-up per line. Empty when the open file is no regular file (never rotated).
    std::optional<std::uintmax_t> openSize_;

    std::mutex mutex_;  // the file

    std::mutex queueMutex_;
    std::condition_variable drained_;
    std::vector<std::string> queue_;  // lines waiting for the thread that writes now
    bool writing_ = false;
    // The round being written, owned by the thread that writes; the text of a write, under
    // mutex_. Both keep their room for the next line, up to these sizes.
    static constexpr std::size_t keptLines = 256;
    static constexpr std::size_t keptTextBytes = 64 * 1024;
    std::vector<std::string> taken_;
    std::string text_;
};

}  // namespace tavrix
