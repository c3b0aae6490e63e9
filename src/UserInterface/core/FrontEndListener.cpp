/*
 * Turns a ListenSpec into a listening IPv4 socket, loading TLS first, then finding and binding a
 * port, and announcing it last. Testing a port and binding it are separate steps, so another
 * program can take the port in between, and the loop in bindListener then searches again. The
 * socket helper reports failure through -1 and errno, which bindListener uses to choose between
 * another try and an exception.
 */
#include "UserInterface/core/FrontEndListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "UserInterface/core/TlsServerContext.h"
#include "foundation/LoggerClass.h"
#include "foundation/PortHelpers.h"

namespace tavrix {
namespace {

sockaddr_in addressOf(const std::string& address, int port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + address);
    return where;
}

// A socket bound to `port` and listening; -1 with errno set when the port cannot be had.
int listenOn(const sockaddr_in& where) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // Lets a restarted service bind while old connections on the port are still in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // close() may overwrite errno, and bindListener decides by its value whether to search on.
        const int failure = errno;
        ::close(fd);
        errno = failure;
        return -1;
    }
    return fd;
}

// A port from which the search goes on: something listens there, or it cannot be bound.
bool portUsable(int port, const std::string& address) {
    if (!is_port_free(port)) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in where = addressOf(address, port);
    // The trial bind also rules out ports this process has no right to. The socket is closed
    // again, so nothing is reserved for the later bind.
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

bool certificatesPresent(const std::filesystem::path& certificateFile, const std::filesystem::path& keyFile) {
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined counts as absent instead of
    // throwing.
    return std::filesystem::exists(certificateFile, ec) && std::filesystem::exists(keyFile, ec);
}

BoundListener bindListener(const ListenSpec& spec) {
    std::ostream& out = spec.out ? *spec.out : std::cout;
    BoundListener bound;
    // Done before any socket exists, so a certificate that fails to load leaves no descriptor
    // open.
    if (certificatesPresent(spec.certificateFile, spec.keyFile))
        bound.tls = makeTlsServerContext(spec.certificateFile, spec.keyFile);
    int candidate = spec.port;
    for (;;) {
        int port = candidate;
        if (spec.searchWhenTaken && candidate != 0)
            port = get_available_port(candidate, {}, [&](int p) { return portUsable(p, spec.address); }, out);
        bound.fd = listenOn(addressOf(spec.address, port));
        if (bound.fd >= 0) break;
        const int failure = errno;
        // Taken by another program since the search looked at it: the search goes on.
        if (!spec.searchWhenTaken || candidate == 0 || port >= 65535 || (failure != EADDRINUSE && failure != EACCES))
            throw std::system_error(failure, std::generic_category(), "port " + std::to_string(port));
        // Losing port 80 moves the search to 3000, and losing 3005 moves it to 3006, so a lost
        // port is not tried twice.
        candidate = port < 3000 ? 3000 : port + 1;
    }
    // Asked of the socket because with port 0 only the system knows the number it picked.
    sockaddr_in where{};
    socklen_t length = sizeof where;
    ::getsockname(bound.fd, reinterpret_cast<sockaddr*>(&where), &length);
    bound.port = ntohs(where.sin_port);
    if (spec.startLine) {
        const std::string line = spec.startLine(bound.tls != nullptr, bound.port);
        out << line << std::endl;
        logger().info(line);
    }
    return bound;
}

}  // namespace tavrix
