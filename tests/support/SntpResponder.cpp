/*
 * Answers SNTP requests on a loopback UDP socket from a background thread. For each request,
 * serve() copies the current reply list, waits out each reply's delay, builds the packet from its
 * settings and sends it to the requester. setReplies() swaps the list under mutex_ while the
 * thread runs.
 */
#include "support/SntpResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace tavrix::test {
namespace {

// Writes the stamp big-endian, as NTP sends it: the lowest byte lands in p[7].
void writeStamp(unsigned char* p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(v & 0xff);
        v >>= 8;
    }
}

}  // namespace

std::uint64_t SntpResponder::toNtpTimestamp(std::chrono::system_clock::time_point time) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    std::int64_t seconds = micros / 1000000;
    std::int64_t rest = micros % 1000000;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 microsecond becomes
    // second -1 plus 999999.
    if (rest < 0) {
        rest += 1000000;
        --seconds;
    }
    // Shifts from the 1970 epoch to NTP's 1900 one; the mask keeps 32 bits, so the seconds wrap in
    // 2036.
    auto ntpSeconds = static_cast<std::uint64_t>(seconds + 2208988800LL) & 0xffffffffULL;
    // Scales microseconds to units of 1/2^32 second: 500000 becomes 0x80000000. For 1 the division
    // gives 4294, which converts back to 0, so it is raised to 4295.
    auto fraction = (static_cast<std::uint64_t>(rest) << 32) / 1000000ULL;
    // Round up so that converting back gives the same microsecond.
    if (((fraction * 1000000ULL) >> 32) < static_cast<std::uint64_t>(rest)) ++fraction;
    return (ntpSeconds << 32) | fraction;
}

SntpResponder::Reply SntpResponder::answer(std::chrono::system_clock::time_point time) {
    Reply r;
    r.transmitTime = time;
    return r;
}

SntpResponder::SntpResponder(std::vector<Reply> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // Port 0 lets the system choose a free port, which getsockname then reads back. The destructor
    // does not run when a constructor throws, so the socket is closed here.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind failed");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

SntpResponder::~SntpResponder() {
    stop_ = true;
    // Joining before the close keeps serve() from using a closed descriptor.
    thread_.join();
    ::close(fd_);
}

void SntpResponder::setReplies(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    replies_ = std::move(replies);
}

void SntpResponder::serve() {
    std::array<unsigned char, 512> request{};
    while (!stop_) {
        pollfd pfd{fd_, POLLIN, 0};
        // The 20 ms timeout lets the loop notice stop_ when no request comes.
        if (::poll(&pfd, 1, 20) <= 0) continue;
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        // Shorter packets are dropped uncounted; the transmit stamp copied below occupies bytes 40
        // to 47.
        if (n < 48) continue;
        ++requests_;
        std::vector<Reply> replies;
        {
            // Copied so the lock is not held during delays; a new list takes effect from the next
            // request.
            std::lock_guard lock(mutex_);
            replies = replies_;
        }
        for (const auto& r : replies) {
            // Delays add up, since each starts after the previous reply was sent: 100 ms and 50 ms
            // put the second at about 150 ms.
            auto until = std::chrono::steady_clock::now() + r.delay;
            while (!stop_ && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (stop_) return;
            std::array<unsigned char, 64> a{};
            // Leap, version and mode share one byte: the defaults 0, 3 and 4 give 0x1C.
            a[0] = static_cast<unsigned char>(((r.leap & 3) << 6) | ((r.version & 7) << 3) | (r.mode & 7));
            a[1] = static_cast<unsigned char>(r.stratum);
            // Originate = the request's transmit stamp, unless forged.
            for (int i = 0; i < 8; ++i) a[24 + i] = request[40 + i];
            if (r.wrongOriginate) a[31] ^= 0x5a;
            std::uint64_t stamp = r.zeroTransmit ? 0 : toNtpTimestamp(r.transmitTime);
            writeStamp(a.data() + 32, stamp);  // receive time
            writeStamp(a.data() + 40, stamp);  // transmit time
            ::sendto(fd_, a.data(), std::min<std::size_t>(r.length, a.size()), 0,
                     reinterpret_cast<sockaddr*>(&from), fromLen);
        }
    }
}

}  // namespace tavrix::test
