/*
 * Patches two configuration files in place. Each fix reads the whole file, has a pure text
 * function compute the new content, and passes both texts to replaceKeeping(), which does nothing
 * when they are equal and otherwise writes a temporary file and renames it over the old one.
 * Because an already patched text comes back unchanged, running the fixes at every start is
 * harmless to the files.
 */
#include "upkeep/legacyHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <system_error>
#include <vector>

#include "foundation/LoggerClass.h"

namespace tavrix {
namespace fs = std::filesystem;
namespace {

// Lines with their own line ends (LF, CR LF or CR).
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        // Takes CR LF as one line end: "a\r\nb" splits into "a\r\n" and "b", not into three
        // pieces. Joining the pieces gives the text back byte for byte.
        if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
        lines.push_back(text.substr(start, end + 1 - start));
        start = end + 1;
    }
    return lines;
}

std::string trimmed(const std::string& line) {
    const char* blanks = " \t\r\n\v\f";
    auto first = line.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return line.substr(first, line.find_last_not_of(blanks) - first + 1);
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file whole, keeping its mode and owner; an unchanged file is left alone. A
// symbolic link is written through: its target is replaced and the link stays a link.
void replaceKeeping(const fs::path& linkOrFile, const std::string& before, const std::string& after) {
    if (before == after) return;
    // rename() replaces a link itself, not its target, so the link is resolved first.
    const fs::path path = fs::canonical(linkOrFile);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), path.string());
    // In the same directory, hence on the same file system, where rename() swaps the files in one
    // step: a reader sees the old content or the new, never a part.
    std::string temp = path.string() + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) throw std::system_error(errno, std::generic_category(), temp);
    auto fail = [&](const std::string& what) {
        // Saved first, since close() and unlink() may overwrite errno.
        int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        throw std::system_error(err, std::generic_category(), what);
    };
    std::size_t done = 0;
    while (done < after.size()) {
        // write() may take fewer bytes than offered; the loop goes on from where it stopped, and
        // starts again when a signal interrupted it.
        ssize_t n = ::write(fd, after.data() + done, after.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(temp);
        }
        done += static_cast<std::size_t>(n);
    }
    // mkstemp() creates the file with mode 0600. The mask drops the file type bits, so 0100644
    // becomes 0644.
    if (::fchmod(fd, st.st_mode & 07777) != 0) fail(temp);
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) fail(temp);
    // Forces the data to disk before the rename, so that a power cut does not leave the name on an
    // incomplete file.
    if (::fsync(fd) != 0) fail(temp);
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        throw std::system_error(err, std::generic_category(), path.string());
    }
}

}  // namespace

std::string legacyHandler::withKillMode(const std::string& content) {
    if (content.find("KillMode=") != std::string::npos) return content;
    const std::string directive = "KillMode=process\n";
    std::string out;
    bool inService = false, inserted = false;
    for (const auto& line : splitLines(content)) {
        std::string t = trimmed(line);
        if (t.rfind("[Service]", 0) == 0) {
            inService = true;
            out += line;
            continue;
        }
        // The next section header ends [Service], so the directive goes right before it:
        // "[Service]", "A=1", "[Install]" becomes "[Service]", "A=1", "KillMode=process",
        // "[Install]". Later [Service] sections get none, because inserted stays true.
        if (inService && !inserted && t.rfind("[", 0) == 0) {
            out += directive;
            out += line;
            inserted = true;
            inService = false;
            continue;
        }
        out += line;
    }
    // [Service] was the last section, so no header followed to trigger the insertion. A text
    // without [Service] comes back unchanged.
    if (inService && !inserted) {
        // A last line without its line end still gets the directive on a line of its own.
        if (!out.empty() && out.back() != '\n' && out.back() != '\r') out += '\n';
        out += directive;
    }
    return out;
}

std::string legacyHandler::withoutTkip(const std::string& content) {
    std::string out;
    // Blanks around the setting do not prevent a match, but the replacement has no indentation and
    // always ends in LF.
    for (const auto& line : splitLines(content)) out += trimmed(line) == "wpa_pairwise=TKIP CCMP" ? "wpa_pairwise=CCMP\n" : line;
    return out;
}

void legacyHandler::ensure_killmode_process(const fs::path& path) {
    // Looks at the link itself, so a dangling link counts as present and readAll() throws for it.
    // disable_TKIP() follows links and returns silently in that case.
    if (!fs::exists(fs::symlink_status(path))) {
        std::cout << "Error: " << path.string() << " no service file found." << std::endl;
        return;
    }
    std::string before = readAll(path);
    replaceKeeping(path, before, withKillMode(before));
}

void legacyHandler::disable_TKIP(const fs::path& path) {
    if (!fs::exists(path)) return;
    std::string before = readAll(path);
    replaceKeeping(path, before, withoutTkip(before));
}

void legacyHandler::run(const std::string& gatewaySerial) {
    if (gatewaySerial.empty()) return;
    // Each fix has its own handler, so a failure in the first does not keep the second from
    // running.
    try {
        ensure_killmode_process(service_file);
    } catch (const std::exception& e) {
        logger().error("Service file fix failed:", e.what());
    }
    try {
        disable_TKIP(hostapd_file);
    } catch (const std::exception& e) {
        logger().error("hostapd fix failed:", e.what());
    }
}

}  // namespace tavrix
