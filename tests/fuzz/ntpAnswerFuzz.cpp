// NTP answers as the service's SNTP client reads them: a loopback server answers each request
// with the input's datagrams (each piece one datagram, its first byte saying whether the
// request's transmit stamp is copied in as the originate stamp, as a real answer would), then
// with one correct answer so that no input waits out the time-out. The client takes the first
// datagram that is a valid answer to its own request and nothing forged, cut or stray; the
// shared time cache over two such servers gives the same time.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FuzzInput.h"
#include "foundation/NtpClient.h"
#include "foundation/NtpTimeCache.h"

namespace {

using namespace tavrix;
using namespace std::chrono_literals;

constexpr std::size_t packetSize = 48;
// The closing answer's transmit stamp: 2030-01-01, a time no datagram of the input need carry.
constexpr std::uint64_t closingStamp = (std::uint64_t(3471292800) << 32) | 0x80000000u;

std::uint64_t stampAt(const std::string& d, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
    return v;
}

void putStamp(std::string& d, std::size_t at, std::uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) d[at + static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
}

// What the client may take from a datagram answering a request stamped `ours`.
bool acceptable(const std::string& d, std::uint64_t ours) {
    if (d.size() < packetSize) return false;
    const auto head = static_cast<unsigned char>(d[0]);
    const auto stratum = static_cast<unsigned char>(d[1]);
    return (head & 7) == 4 && stratum >= 1 && stratum <= 15 && (head >> 6) != 3 && stampAt(d, 40) != 0 &&
           stampAt(d, 24) == ours;
}

struct Datagram {
    bool echo;  // the request's transmit stamp copied in at the originate field
    std::string bytes;
};

class Responder {
public:
    explicit Responder(std::vector<Datagram> datagrams) : datagrams_(std::move(datagrams)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        FUZZ_CHECK(fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                   ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Responder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // The transmit stamp of every request, in order.
    std::vector<std::uint64_t> stamps() {
        std::lock_guard lock(mutex_);
        return stamps_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0) continue;
            std::array<char, 512> request{};
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                         &fromLength);
            if (n < static_cast<ssize_t>(packetSize)) continue;
            const std::string asked(request.data(), static_cast<std::size_t>(n));
            const std::uint64_t stamp = stampAt(asked, 40);
            {
                std::lock_guard lock(mutex_);
                stamps_.push_back(stamp);
            }
            auto send = [&](const std::string& d) {
                (void)::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
            };
            for (auto d : datagrams_) {
                if (d.echo && d.bytes.size() >= 32) putStamp(d.bytes, 24, stamp);
                send(d.bytes);
            }
            std::string closing(packetSize, '\0');
            closing[0] = static_cast<char>((3 << 3) | 4);
            closing[1] = 2;
            putStamp(closing, 24, stamp);
            putStamp(closing, 40, closingStamp);
            send(closing);
        }
    }

    std::vector<Datagram> datagrams_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::uint64_t> stamps_;
    std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    fuzz::FuzzInput input(data, size);
    std::vector<Datagram> datagrams;
    while (!input.empty() && datagrams.size() < 16) {
        const std::string_view piece = input.piece();
        if (piece.empty()) continue;
        // Larger datagrams than the client reads are cut by its buffer; these stay whole.
        datagrams.push_back({(piece[0] & 1) != 0, std::string(piece.substr(1, 1024))});
    }
    Responder server(datagrams);

    const auto time = NtpClient::query("127.0.0.1", server.port(), 5s);
    FUZZ_CHECK(time.has_value());
    const auto stamps = server.stamps();
    FUZZ_CHECK(stamps.size() == 1);
    // The first datagram the request could take, or the closing answer.
    std::uint64_t expected = closingStamp;
    for (auto d : datagrams) {
        if (d.echo && d.bytes.size() >= 32) putStamp(d.bytes, 24, stamps[0]);
        if (acceptable(d.bytes, stamps[0])) {
            expected = stampAt(d.bytes, 40);
            break;
        }
    }
    FUZZ_CHECK(*time == NtpClient::fromNtpTimestamp(expected));

    // The cache compares the answers of all its servers as of one moment; its clock stands still.
    const auto mono = std::chrono::steady_clock::time_point{} + 1h;
    NtpTimeCache cache({[&] { return std::vector<NtpServer>{{"127.0.0.1", server.port()}, {"127.0.0.1", server.port()}}; },
                        5000ms, [] { return std::chrono::system_clock::time_point{}; }, [mono] { return mono; }});
    const auto cached = cache.ntpTime();
    FUZZ_CHECK(cached.has_value() && *cached == *time);
    FUZZ_CHECK(cache.ntpTime() == cached);
    return 0;
}
