/*
 * Holds UDP port 53 on loopback without ever reading from it, so a look-up sent there gets no
 * reply. The mount namespace is switched first, the socket is held while the steps run, and the
 * process then exits with their outcome.
 */
#include "support/SilentResolver.h"

#include "support/TestFolder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace tavrix::test {

SilentResolver::SilentResolver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot take port 53");
}

SilentResolver::~SilentResolver() { ::close(fd_); }

void resolveThroughLoopbackOnly(const std::filesystem::path& scratch) {
    const auto resolv = scratch / "resolv.conf";
    const auto hosts = scratch / "hosts";
    std::ofstream(resolv) << "nameserver 127.0.0.1\n";
    std::ofstream(hosts) << "127.0.0.1 localhost\n";
    if (::unshare(CLONE_NEWNS) != 0) throw std::system_error(errno, std::generic_category(), "unshare");
    // A new mount namespace can still pass its mounts on to the old one, so the whole tree is made
    // private before the two binds.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "bind resolv.conf");
}

void exitWithSilentResolver(const std::function<int()>& steps) {
    int outcome = 10;
    {
        // _exit runs no destructors; this inner block ends before it so that those of the folder
        // and the socket do run.
        TestFolder scratch;
        try {
            resolveThroughLoopbackOnly(scratch.path());
            SilentResolver resolver;
            // A std::exception out of the steps also leaves the outcome at 10.
            outcome = steps();
        } catch (const std::exception&) {
        }
    }
    ::_exit(outcome);
}

}  // namespace tavrix::test
