#include "foundation/NtpClient.h"

#include "foundation/BoundedLookup.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>

namespace tavrix {
namespace {

constexpr std::size_t packetSize = 48;
constexpr std::uint64_t ntpToUnixSeconds = 2208988800ULL;

std::uint64_t readStamp(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

void writeStamp(unsigned char* p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(v & 0xff);
        v >>= 8;
    }
}

// Closes the socket on every path.
struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

bool validAnswer(const unsigned char* a, std::size_t n, std::uint64_t ourStamp) {
    if (n < packetSize) return false;
    const int leap = a[0] >> 6;
    const int mode = a[0] & 7;
    const int stratum = a[1];
    return mode == 4 && stratum >= 1 && stratum <= 15 && leap != 3 && readStamp(a + 40) != 0 &&
           readStamp(a + 24) == ourStamp;
}

}  // namespace

std::chrono::system_clock::time_point NtpClient::fromNtpTimestamp(std::uint64_t stamp) {
    std::uint64_t seconds = stamp >> 32;
    const std::uint64_t fraction = stamp & 0xffffffffULL;
    // Time stamps with the top bit clear belong to the era that begins in 2036.
    if (seconds < 0x80000000ULL) seconds += 0x100000000ULL;
    const auto unixSeconds = static_cast<std::int64_t>(seconds - ntpToUnixSeconds);
    const auto micros = static_cast<std::int64_t>((fraction * 1000000ULL) >> 32);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(unixSeconds) +
                                                                        std::chrono::microseconds(micros)));
}

std::optional<std::chrono::system_clock::time_point> NtpClient::query(const std::string& host, std::uint16_t port,
                                                  std::chrono::milliseconds timeout) {
    try {
        // The look-up waits no longer than the answer may: a resolver that never answers
        // holds no one for longer.
        auto found = lookUpWithin(host, std::to_string(port), SOCK_DGRAM, timeout);
        if (!found || found->empty()) return std::nullopt;
        const LookedUpAddress& first = found->front();
        Socket sock;
        sock.fd = ::socket(first.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Connected: the kernel drops datagrams from any other address or port.
        bool connected =
            sock.fd >= 0 && ::connect(sock.fd, reinterpret_cast<const sockaddr*>(&first.address), first.length) == 0;
        if (!connected) return std::nullopt;

        // A random transmit stamp: the server echoes it as the originate stamp, which is how a
        // real answer to this request is told from a stray or forged one.
        std::random_device random;
        std::uint64_t ourStamp = 0;
        while (ourStamp == 0) ourStamp = (static_cast<std::uint64_t>(random()) << 32) | random();
        std::array<unsigned char, packetSize> request{};
        request[0] = (0 << 6) | (3 << 3) | 3;  // no leap warning, version 3, client
        writeStamp(request.data() + 40, ourStamp);
        if (::send(sock.fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
            return std::nullopt;

        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::array<unsigned char, 512> answer{};
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd pfd{sock.fd, POLLIN, 0};
            int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
            ssize_t n = ::recv(sock.fd, answer.data(), answer.size(), 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::nullopt;  // e.g. connection refused: nobody serves there
            }
            if (validAnswer(answer.data(), static_cast<std::size_t>(n), ourStamp))
                return fromNtpTimestamp(readStamp(answer.data() + 40));
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tavrix
