/*
 * Moves the process into a fresh network namespace and later tells a thread whether it still runs
 * in the starting one. The two halves share one descriptor, opened before the move:
 * enterOwnNetwork stores it, and ownNetworkRefusal compares the thread's namespace with it.
 */
#include "support/OwnNetwork.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrix::test {
namespace {

// Set only once unshare has succeeded and kept open from then on, because ownNetworkRefusal
// reaches the starting namespace through its /proc/self/fd entry.
int startFd = -1;

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// Two paths lead to one namespace when device and inode both match. A failed stat also gives
// false, so callers must look at known before trusting a false result.
bool sameNamespace(const char* a, const char* b, bool& known) {
    struct stat sa {}, sb {};
    known = stat(a, &sa) == 0 && stat(b, &sb) == 0;
    return known && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

std::string enterOwnNetwork() {
    // Has to come before unshare: afterwards the same path leads to the new namespace.
    const int start = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (start < 0) return failure("reading this process's network namespace");
    if (unshare(CLONE_NEWNET) != 0) {
        // The text is built before close, which may overwrite errno.
        const std::string why = failure("making a network namespace");
        close(start);
        return why;
    }
    startFd = start;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure("bringing loopback up");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first, so that adding IFF_UP leaves the others as they were.
    const bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    const std::string why = up ? std::string() : failure("bringing loopback up");
    close(fd);
    return why;
}

std::string ownNetworkRefusal() {
    const std::string start = startFd >= 0 ? "/proc/self/fd/" + std::to_string(startFd) : "/proc/1/ns/net";
    bool known = false;
    const bool same = sameNamespace("/proc/thread-self/ns/net", start.c_str(), known);
    if (known && !same) return {};
    return same ? "refusing to reach the network from the namespace this test program started in: "
                  "its main makes one of its own with only loopback up"
                : "cannot tell whether this thread runs in a network namespace of its own";
}

int startNetworkNamespace() { return startFd; }

}  // namespace tavrix::test
