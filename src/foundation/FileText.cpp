/*
 * Reads files through plain descriptors, in blocks until the end, so no size is needed beforehand;
 * the second function turns the first one's exceptions into none.
 */
#include "foundation/FileText.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tavrix {

std::string readWholeFile(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    std::string content;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is simply repeated.
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "cannot read " + file.string());
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

std::optional<std::string> tryReadWholeFile(const std::filesystem::path& file) {
    try {
        return readWholeFile(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tavrix
