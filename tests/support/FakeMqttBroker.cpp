/*
 * One serving thread accepts a client, gathers its bytes in a buffer, cuts whole MQTT packets off
 * the front and answers them, then accepts the next; a second client waits in the listen backlog
 * meanwhile. Test threads steer it through flags under m_ and write to an eventfd to cut its poll
 * short; what it records comes back to them as copies made under the same lock. comeBack() belongs
 * after leave(), which waits until the thread has closed the listener. The two memory functions at
 * the end work on /proc and share nothing with the broker.
 */
#include "support/FakeMqttBroker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace tavrix::test {

namespace {

// Seven bits a byte, lowest first, the high bit set while more follow: 321 is 2 * 128 + 65, so it
// becomes C1 02. The do-while makes zero one byte, 00, rather than nothing.
std::string remainingLength(std::uint32_t n) {
    std::string out;
    do {
        unsigned char b = n % 128;
        n /= 128;
        if (n) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (n);
    return out;
}

// A whole packet at the front of `in`: its length, or 0 while incomplete.
std::size_t packetSize(const std::string& in, std::uint32_t& remaining, std::size_t& header) {
    if (in.size() < 2) return 0;
    remaining = 0;
    for (std::size_t i = 1; i < in.size() && i <= 4; ++i) {
        const auto b = static_cast<unsigned char>(in[i]);
        // The bytes 30 C8 01 give 72 + (1 << 7) = 200 with a header of 3, so the packet is whole
        // at 203 bytes. Until then the result is 0 and the caller keeps reading.
        remaining |= std::uint32_t(b & 0x7F) << (7 * (i - 1));
        if (!(b & 0x80)) {
            header = i + 1;
            return in.size() >= header + remaining ? header + remaining : 0;
        }
    }
    return 0;
}

unsigned byteAt(std::string_view s, std::size_t at) { return static_cast<unsigned char>(s[at]); }

// A variable byte integer at `at`, which it passes; false when cut short or malformed.
bool readVarint(std::string_view s, std::size_t& at, std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4 && at < s.size(); ++i) {
        const unsigned b = byteAt(s, at++);
        value |= std::uint32_t(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return true;
    }
    return false;
}

// The protocol level of a CONNECT's body (what follows its fixed header) and, for level 5, the
// Maximum Packet Size among its properties.
FakeMqttBroker::Connect readConnect(std::string_view body) {
    FakeMqttBroker::Connect c;
    c.at = FakeMqttBroker::Clock::now();
    // A body too short for its level yields level 0, with just the time filled in.
    if (body.size() < 2) return c;
    // For the name MQTT the length is 4, so the level sits at 6 and, after the skip below, the
    // properties begin at 10.
    std::size_t at = 2 + ((byteAt(body, 0) << 8) | byteAt(body, 1));  // past the protocol name
    if (at + 4 > body.size()) return c;
    c.level = static_cast<int>(byteAt(body, at));
    at += 4;  // level, flags, keep alive
    std::uint32_t length = 0;
    if (c.level != 5 || !readVarint(body, at, length)) return c;
    // A property length that claims more than the body holds is clamped here, so the scan stays
    // inside the bytes received.
    const std::size_t end = std::min(body.size(), at + length);
    // A length field that is cut short returns `end`, which carries `at` past the end and so
    // finishes the loop.
    auto twoBytes = [&] { return at + 2 <= end ? (byteAt(body, at) << 8) | byteAt(body, at + 1) : end; };
    while (at < end) {
        switch (byteAt(body, at++)) {
            case 0x27:  // Maximum Packet Size
                if (at + 4 > end) return c;
                c.maximumPacketSize = (std::uint32_t(byteAt(body, at)) << 24) | (byteAt(body, at + 1) << 16) |
                                      (byteAt(body, at + 2) << 8) | byteAt(body, at + 3);
                at += 4;
                break;
            case 0x11: at += 4; break;                           // Session Expiry Interval
            case 0x21: case 0x22: at += 2; break;                // Receive / Topic Alias Maximum
            case 0x17: case 0x19: at += 1; break;                // Request Problem / Response Information
            case 0x15: case 0x16: at += 2 + twoBytes(); break;   // Authentication Method / Data
            case 0x26:                                           // User Property: two strings
                at += 2 + twoBytes();
                at += 2 + twoBytes();
                break;
            // The size of an unknown property can't be told, so the scan can't step over it; what
            // was found up to here is returned.
            default: return c;
        }
    }
    return c;
}

// The socket is non-blocking, so a send may take part of the bytes; the rest goes round again
// after a new wait of up to two seconds. MSG_NOSIGNAL turns a closed peer into an error return
// instead of a SIGPIPE that would end the test process.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 2000) <= 0) return false;
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string procFile(int pid, const char* name) {
    return (pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self")) + "/" + name;
}

}  // namespace

FakeMqttBroker::FakeMqttBroker() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The listener is bound before the thread starts, so port() is already valid when the
    // constructor returns, and a failed bind throws while there is no thread to join.
    listen();
    thread_ = std::thread([this] { serve(); });
}

FakeMqttBroker::~FakeMqttBroker() {
    {
        std::lock_guard lock(m_);
        stop_ = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // The descriptors are closed after the join because the thread polls them until it sees stop_.
    thread_.join();
    if (listener_ >= 0) ::close(listener_);
    ::close(wake_);
}

// With port_ still 0 the kernel picks a free port, and getsockname tells which. A later call finds
// that port in port_ and binds it again; SO_REUSEADDR lets it do so while connections of the
// earlier listener linger in TIME_WAIT.
void FakeMqttBroker::listen() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::system_error(errno, std::generic_category(), "fake broker listen");
    port_ = ntohs(a.sin_port);
}

void FakeMqttBroker::behave(Behaviour b) {
    std::lock_guard lock(m_);
    behaviour_ = b;
}

void FakeMqttBroker::leave() {
    {
        std::lock_guard lock(m_);
        away_ = true;
        // The serving thread clears this flag in the same locked block that closes the listener,
        // so seeing it false below means the port is closed. An open connection is dropped before
        // that.
        leaveNow_ = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // Gone once the serving thread has closed the listener.
    for (;;) {
        {
            std::lock_guard lock(m_);
            if (!leaveNow_) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void FakeMqttBroker::comeBack() {
    std::lock_guard lock(m_);
    away_ = false;
    // No wake is written: without a listener the thread polls for at most 50 ms at a time and then
    // picks up the new descriptor.
    listen();
}

std::vector<FakeMqttBroker::Clock::time_point> FakeMqttBroker::connections() const {
    std::lock_guard lock(m_);
    return connections_;
}

std::vector<FakeMqttBroker::Connect> FakeMqttBroker::connects() const {
    std::lock_guard lock(m_);
    return connects_;
}

std::vector<std::uint64_t> FakeMqttBroker::cutWhileSending() const {
    std::lock_guard lock(m_);
    return cuts_;
}

std::vector<FakeMqttBroker::Message> FakeMqttBroker::messages() const {
    std::lock_guard lock(m_);
    return messages_;
}

void FakeMqttBroker::serve() {
    // Reading sets the eventfd counter back to zero; left alone it would keep every later poll
    // from waiting. No request is lost, as the flags are read afresh on the next round.
    auto drainWake = [&] {
        std::uint64_t v;
        (void)!::read(wake_, &v, sizeof v);
    };
    for (;;) {
        int listener;
        {
            std::lock_guard lock(m_);
            if (stop_) return;
            if (leaveNow_) {
                if (listener_ >= 0) ::close(listener_);
                listener_ = -1;
                leaveNow_ = false;
            }
            listener = listener_;
        }
        pollfd p[2] = {{wake_, POLLIN, 0}, {listener, POLLIN, 0}};
        ::poll(p, listener >= 0 ? 2 : 1, 50);
        if (p[0].revents) drainWake();
        if (listener < 0 || !(p[1].revents & POLLIN)) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        Behaviour b;
        {
            std::lock_guard lock(m_);
            connections_.push_back(Clock::now());
            // The behaviour is copied once per connection, so behave() leaves a connection already
            // being served as it was.
            b = behaviour_;
        }
        std::string in;
        int level = 4;
        bool hostile = false;
        std::uint64_t sent = 0;
        const std::string zeros(64 * 1024, '\0');
        bool open = true;
        while (open) {
            {
                std::lock_guard lock(m_);
                if (stop_ || leaveNow_) break;
            }
            // POLLOUT is asked for just while a body is being streamed; an idle socket is nearly
            // always writable and would make this loop spin.
            pollfd c[2] = {{fd, static_cast<short>(POLLIN | (hostile ? POLLOUT : 0)), 0}, {wake_, POLLIN, 0}};
            ::poll(c, 2, 50);
            if (c[1].revents) drainWake();
            if (c[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                char chunk[4096];
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    // The end of a connection counts as a cut while the body is still under way.
                    // Once it has all been sent, hostile is false and nothing is recorded.
                    if (hostile) {
                        std::lock_guard lock(m_);
                        cuts_.push_back(sent);
                    }
                    break;
                }
                if (n > 0) in.append(chunk, static_cast<std::size_t>(n));
            }
            std::uint32_t remaining = 0;
            std::size_t header = 0;
            // One recv can bring several packets or part of one, so whole packets are taken off
            // until none is left and the remainder waits for more bytes.
            while (std::size_t size = packetSize(in, remaining, header)) {
                // The first byte holds the type in its upper four bits and the QoS in bits 1 and
                // 2: 0x32 is type 3, a PUBLISH, with QoS 1.
                const auto type = static_cast<unsigned char>(in[0]) >> 4;
                const int qos = (static_cast<unsigned char>(in[0]) >> 1) & 3;
                if (type == 1) {
                    const Connect c = readConnect(std::string_view(in).substr(header, remaining));
                    {
                        std::lock_guard lock(m_);
                        connects_.push_back(c);
                    }
                    // Kept for the PUBLISH packets that follow, which carry a property block at
                    // level 5 alone.
                    level = c.level;
                    using Five = Behaviour::Five;
                    if (level == 5 && b.five != Five::speaks) {
                        if (b.five == Five::refuses311) sendAll(fd, std::string("\x20\x02\x00\x01", 4));
                        if (b.five == Five::refuses84) sendAll(fd, std::string("\x20\x03\x00\x84\x00", 5));
                        open = false;
                    } else if (b.acknowledge) {
                        const std::string code(1, static_cast<char>(b.code));
                        std::string properties;
                        if (b.maximumPacketSize)
                            for (int shift : {24, 16, 8, 0})
                                properties.push_back(static_cast<char>(*b.maximumPacketSize >> shift));
                        if (!properties.empty()) properties.insert(0, 1, '\x27');
                        // An accepted 3.1.1 client gets 20 02 00 00. At level 5 a property length
                        // follows the code: 20 03 00 00 00 without properties, or 20 08 00 00 05
                        // 27 00 00 04 00 when a maximum of 1024 is announced.
                        const std::string variable = level == 5 ? std::string(1, '\0') + code +
                                                                      remainingLength(std::uint32_t(properties.size())) +
                                                                      properties
                                                                : std::string(1, '\0') + code;
                        open = sendAll(fd, '\x20' + remainingLength(std::uint32_t(variable.size())) + variable);
                        if (b.code) open = false;
                        if (open && b.announce) {
                            // Just the fixed header goes out here, and a body of 0 leaves the
                            // client waiting for the rest. The streaming below starts on a later
                            // round, since this round's poll did not ask for POLLOUT.
                            open = sendAll(fd, "\x30" + remainingLength(*b.announce));
                            hostile = b.body > 0;
                        }
                    }
                } else if (type == 3 && remaining >= 2) {
                    const std::size_t topicLength = (static_cast<unsigned char>(in[header]) << 8) |
                                                    static_cast<unsigned char>(in[header + 1]);
                    // The bytes 30 07 00 03 a / b h i have header 2 and topic length 3, so the
                    // payload starts at 7 and runs to the size, 9. QoS 1 or 2 puts a two-byte
                    // packet identifier in between.
                    std::size_t payloadAt = header + 2 + topicLength + (qos ? 2 : 0);
                    std::uint32_t properties = 0;
                    if (level == 5 && readVarint(std::string_view(in).substr(0, size), payloadAt, properties))
                        payloadAt += properties;
                    // This also drops a packet whose topic length reaches past its end, so both
                    // substr calls stay within this packet and take nothing from the next one in
                    // the buffer.
                    if (payloadAt <= size) {
                        std::lock_guard lock(m_);
                        messages_.push_back(
                            {in.substr(header + 2, topicLength), in.substr(payloadAt, size - payloadAt), Clock::now()});
                    }
                } else if (type == 12) {
                    open = sendAll(fd, std::string("\xD0\x00", 2));
                } else if (type == 14) {
                    open = false;
                }
                in.erase(0, size);
            }
            if (open && hostile && (c[0].revents & POLLOUT)) {
                // The subtraction can't wrap: each send is capped at what is left, so sent never
                // passes body.
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), b.body - sent));
                const ssize_t done = ::send(fd, zeros.data(), n, MSG_NOSIGNAL);
                if (done > 0) sent += static_cast<std::uint64_t>(done);
                else if (done < 0 && errno != EAGAIN && errno != EINTR) {
                    std::lock_guard lock(m_);
                    cuts_.push_back(sent);
                    break;
                }
                if (sent >= b.body) hostile = false;
            }
        }
        ::close(fd);
    }
}

std::uint64_t peakMemory(int pid) {
    std::ifstream status(procFile(pid, "status"));
    std::string line;
    // The kernel gives the value in kB, and stoull skips the leading blanks and stops at the unit:
    // 2048 kB returns 2097152.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    throw std::runtime_error("no VmHWM in " + procFile(pid, "status"));
}

void resetPeakMemory(int pid) {
    std::ofstream clear(procFile(pid, "clear_refs"));
    // On Linux, writing 5 here sets the peak back to the current resident size, not to zero.
    clear << "5";
}

}  // namespace tavrix::test
