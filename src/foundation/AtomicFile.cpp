/*
 * Replaces a file by writing a uniquely named sibling and renaming it over the target, and clears
 * away siblings that earlier processes left. The name built in write() ties the two halves
 * together: isLeftoverName() parses the same pattern, so both must change together.
 * removeLeftovers() leaves names with the current pid alone, because another thread may be in the
 * middle of a write().
 */
#include "foundation/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace tavrix {
namespace {

[[noreturn]] void fail(int err, const std::string& what, const fs::path& file) {
    throw std::system_error(err, std::generic_category(), what + " " + file.string());
}

void writeAll(int fd, std::string_view content, const fs::path& file) {
    // One call may take only part of the bytes: 10 bytes taken as 4 and then 6 need two rounds.
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, "cannot write", file);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void AtomicFile::write(const fs::path& file, std::string_view content, std::optional<fs::perms> mode) {
    static std::atomic<unsigned> counter{0};
    fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    fs::path temp;
    int fd = -1;
    // O_EXCL makes an existing name fail with EEXIST instead of opening a file another writer may
    // own. The counter then gives the next attempt a new name, while other errors end the loop at
    // once.
    for (int attempt = 0; fd < 0; ++attempt) {
        temp = folder / ("." + file.filename().string() + ".tmp." + std::to_string(::getpid()) + "." +
                         std::to_string(counter++));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt > 100)) fail(errno, "cannot create", temp);
    }
    try {
        // The mode passed to open() is cut by the umask, so an exact mode has to be set on the
        // descriptor.
        if (mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0) fail(errno, "cannot set mode of", temp);
        writeAll(fd, content, temp);
        // The data must reach the disk before the rename, or a crash could leave the final name on
        // an incomplete file.
        if (::fsync(fd) != 0) fail(errno, "cannot sync", temp);
        if (::close(fd) != 0) {
            // The descriptor must not be closed twice, as its number may already belong to another
            // thread's file.
            fd = -1;
            fail(errno, "cannot close", temp);
        }
        fd = -1;
        if (::rename(temp.c_str(), file.c_str()) != 0) fail(errno, "cannot replace", file);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    // The rename itself lasts only once the folder is on disk too.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

bool AtomicFile::isLeftoverName(const std::string& name, long ownPid) {
    // "." + target name + ".tmp." + writer's pid + "." + counter, as write() names them.
    if (name.size() < 2 || name[0] != '.') return false;
    const auto lastDot = name.rfind('.');
    if (lastDot == std::string::npos || lastDot + 1 == name.size()) return false;
    const auto pidDot = name.rfind('.', lastDot - 1);
    if (pidDot == std::string::npos || pidDot + 1 == lastDot) return false;
    auto allDigits = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            if (name[i] < '0' || name[i] > '9') return false;
        return true;
    };
    if (!allDigits(lastDot + 1, name.size()) || !allDigits(pidDot + 1, lastDot)) return false;
    constexpr std::string_view marker = ".tmp";
    // The shortest match is a dot, one character of target name and the marker: in ".a.tmp.123.7"
    // pidDot is 6, which is just enough.
    if (pidDot < 1 + 1 + marker.size() || name.compare(pidDot - marker.size(), marker.size(), marker) != 0)
        return false;
    // Nine digits fit even a 32-bit long, so std::stol cannot throw for its range.
    if (lastDot - pidDot - 1 > 9) return false;
    return std::stol(name.substr(pidDot + 1, lastDot - pidDot - 1)) != ownPid;
}

std::vector<fs::path> AtomicFile::removeLeftovers(const fs::path& folder) {
    std::vector<fs::path> removed;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (!it->is_regular_file(kind)) continue;
        if (!isLeftoverName(it->path().filename().string(), static_cast<long>(::getpid()))) continue;
        std::error_code gone;
        if (fs::remove(it->path(), gone)) removed.push_back(it->path());
    }
    return removed;
}

}  // namespace tavrix
