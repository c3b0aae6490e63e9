/*
 * Carries an MQTT connection as raw bytes between a client on loopback and a broker, over plain
 * TCP or TLS. The constructor connects to the broker first and only then opens the loopback
 * listener. accept() must have returned true before run() is called, since run() works on the
 * socket that accept() stores. run() is a poll loop with one buffer per direction, and what it
 * reads from the broker goes through MqttPacketBound before it can reach the client. State owns
 * the sockets and the TLS session, and stop() wakes the loop through the eventfd kept there.
 */
#include "network/MqttRelay.h"

#include "foundation/BoundedLookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tavrix {

// The position lives in step_, length_ and left_ between calls, so a packet may be split across
// reads anywhere, even inside its length bytes.
bool MqttPacketBound::take(const unsigned char* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (broken_) return false;
        const unsigned char b = data[i];
        switch (step_) {
            case Step::type:
                step_ = Step::length;
                length_ = 0;
                lengthBytes_ = 0;
                break;
            case Step::length:
                // Each length byte carries seven bits, lowest group first, and its top bit says
                // that another follows: 0x90 0x03 gives 16 + (3 << 7) = 400.
                length_ |= std::uint64_t(b & 0x7F) << (7 * lengthBytes_);
                ++lengthBytes_;
                if (b & 0x80) {
                    if (lengthBytes_ == 4) broken_ = true;  // a fifth length byte is malformed
                } else if (length_ > limit_) {
                    // The comparison waits for the last length byte but comes before any body byte
                    // is counted. A length equal to the limit still passes.
                    refused_ = length_;
                    broken_ = true;
                } else {
                    left_ = length_;
                    // A packet that announces length 0 has no body, so the next byte is already a
                    // new packet's type.
                    step_ = left_ ? Step::body : Step::type;
                }
                break;
            case Step::body: {
                // Jumps over the body instead of stepping through it; the loop's ++i makes up for
                // the - 1 below. With left_ at 10 and 4 bytes remaining, skip is 4, left_ becomes
                // 6 and i ends at n.
                const std::uint64_t skip = std::min<std::uint64_t>(left_, n - i);
                left_ -= skip;
                i += skip - 1;
                if (!left_) step_ = Step::type;
                break;
            }
        }
    }
    return !broken_;
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t bufferSize = 16 * 1024;

std::string systemText(int err) { return std::strerror(err); }

// Resetting to -1 keeps a descriptor from being closed twice, as when accept() has closed the
// listener and ~State() comes to it later.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Clamped at zero because poll() takes a negative timeout as "wait forever". Fractions are cut:
// 0.9 ms left gives 0, which makes poll() look once and return.
int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<decltype(left)>(left, 0));
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The first address of `host` that takes a TCP connection within the deadline.
int connectTo(const std::string& host, int port, Clock::time_point deadline) {
    // The look-up counts against the same deadline: a resolver that never answers must not
    // hold the client past it.
    const auto found = lookUpWithin(host, std::to_string(port), SOCK_STREAM, std::chrono::milliseconds(msLeft(deadline)));
    if (!found || found->empty()) throw std::runtime_error("Lookup error.");
    int lastError = ECONNREFUSED;
    // All addresses share one deadline, so an address that uses it up leaves the next ones a zero
    // wait. The text thrown at the end belongs to the last address tried.
    for (const LookedUpAddress& a : *found) {
        int fd = ::socket(a.family, a.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) == 0) return fd;
        if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int ready = ::poll(&p, 1, msLeft(deadline));
            int err = 0;
            socklen_t len = sizeof err;
            // Becoming writable only means that the connection attempt is over; SO_ERROR tells
            // whether it succeeded.
            if (ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return fd;
            lastError = ready == 0 ? ETIMEDOUT : (err ? err : errno);
        } else {
            lastError = errno;
        }
        ::close(fd);
    }
    throw std::runtime_error(systemText(lastError));
}

std::string tlsErrorText() {
    // Takes the oldest queued error and drops the rest. SSL_get_error() also looks at this
    // thread's queue, so a leftover entry could distort the result of a later call.
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return "unknown TLS failure";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

using SslCtx = std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)>;

SslCtx makeContext(const MqttTls& tls) {
    SslCtx ctx(SSL_CTX_new(TLS_client_method()), ::SSL_CTX_free);
    if (!ctx) throw std::runtime_error(tlsErrorText());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // Without SSL_VERIFY_PEER a client handshake would go on even after the broker's certificate
    // failed its check.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // A CA file wins over the folder: exactly one of the two pointers is non-null.
    const char* file = tls.caFile.empty() ? nullptr : tls.caFile.c_str();
    const char* folder = tls.caFile.empty() ? tls.caFolder.c_str() : nullptr;
    if (SSL_CTX_load_verify_locations(ctx.get(), file, folder) != 1) throw std::runtime_error(tlsErrorText());
    if (!tls.certFile.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx.get(), tls.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx.get(), tls.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx.get()) != 1)
            throw std::runtime_error(tlsErrorText());
    }
    // Partial writes let SSL_write() report progress, which run() adds to up.begin. The second
    // mode drops the demand that a repeated write pass the same buffer address.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

// Bytes from begin up to end are still to be sent. run() refills a buffer only when the two are
// equal, so unsent data is not overwritten.
struct Buffer {
    std::array<unsigned char, bufferSize> bytes;
    std::size_t begin = 0, end = 0;
    bool empty() const { return begin == end; }
};

}  // namespace

// A descriptor of -1 is not open. A null ssl means plain TCP, and readUp() and writeUp() choose
// their path by it.
struct MqttRelay::State {
    Target target;
    int upstream = -1;
    int listener = -1;
    int local = -1;
    int wake = -1;
    int port = 0;
    SslCtx ctx{nullptr, ::SSL_CTX_free};
    SSL* ssl = nullptr;

    ~State() {
        // SSL_set_fd() leaves the socket's ownership here, so freeing the session does not close
        // upstream and closeFd() must.
        if (ssl) SSL_free(ssl);
        closeFd(upstream);
        closeFd(listener);
        closeFd(local);
        closeFd(wake);
    }

    // > 0 bytes, 0 end, -1 try again later (wants set), -2 failure (why set).
    long readUp(unsigned char* into, std::size_t room, short& wants, std::string& why) {
        if (!ssl) {
            const ssize_t n = ::recv(upstream, into, room, 0);
            if (n >= 0) return n;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return wants = POLLIN, -1;
            why = systemText(errno);
            return -2;
        }
        const int n = SSL_read(ssl, into, static_cast<int>(room));
        if (n > 0) return n;
        return sslOutcome(n, wants, why);
    }
    long writeUp(const unsigned char* from, std::size_t size, short& wants, std::string& why) {
        if (!ssl) {
            const ssize_t n = ::send(upstream, from, size, MSG_NOSIGNAL);
            if (n >= 0) return n;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return wants = POLLOUT, -1;
            why = systemText(errno);
            return -2;
        }
        const int n = SSL_write(ssl, from, static_cast<int>(size));
        if (n > 0) return n;
        const long outcome = sslOutcome(n, wants, why);
        // A session closed by the broker is an ordinary end for a reader, but a failure here,
        // because the waiting bytes can no longer be delivered.
        return outcome == 0 ? -2 : outcome;
    }
    // A TLS read may have to write first, and a write may have to read. So wants can name the
    // opposite direction, and run() polls for that instead of the obvious event.
    long sslOutcome(int n, short& wants, std::string& why) {
        switch (SSL_get_error(ssl, n)) {
            case SSL_ERROR_WANT_READ: return wants = POLLIN, -1;
            case SSL_ERROR_WANT_WRITE: return wants = POLLOUT, -1;
            case SSL_ERROR_ZERO_RETURN: return 0;
            case SSL_ERROR_SYSCALL:
                if (errno == 0) return 0;  // the broker closed without a TLS close
                why = systemText(errno);
                return -2;
            default: why = tlsErrorText(); return -2;
        }
    }

    void handshake(Clock::time_point deadline) {
        ssl = SSL_new(ctx.get());
        if (!ssl) throw std::runtime_error("A TLS error occurred.");
        SSL_set_fd(ssl, upstream);
        const MqttTls& tls = *target.tls;
        (void)tls;
        in6_addr ip6{};
        in_addr ip4{};
        const bool literal = ::inet_pton(AF_INET, target.host.c_str(), &ip4) == 1 ||
                             ::inet_pton(AF_INET6, target.host.c_str(), &ip6) == 1;
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        // The peer's identity must be set before SSL_connect(), which does the checking. An IP
        // address is matched against the certificate's addresses and sent without SNI, which
        // carries host names only.
        if (literal) {
            X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, target.host.c_str());
            X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0);
        }
        // The socket is non-blocking, so SSL_connect() is repeated until it finishes. Each round
        // waits only for what is left of the one deadline.
        for (;;) {
            const int r = SSL_connect(ssl);
            if (r == 1) return;
            const int e = SSL_get_error(ssl, r);
            short wants = 0;
            if (e == SSL_ERROR_WANT_READ) wants = POLLIN;
            else if (e == SSL_ERROR_WANT_WRITE) wants = POLLOUT;
            else {
                ERR_clear_error();
                throw std::runtime_error("A TLS error occurred.");
            }
            pollfd p{upstream, wants, 0};
            if (::poll(&p, 1, msLeft(deadline)) <= 0) throw std::runtime_error("A TLS error occurred.");
        }
    }
};

// Builds a complete context and discards it, so unusable files show up as makeContext()'s
// exception without any connection being made.
void MqttRelay::checkTls(const MqttTls& tls) { makeContext(tls); }

MqttRelay::MqttRelay(const Target& target) : s_(std::make_unique<State>()) {
    s_->target = target;
    // Made before connecting, so bad TLS files fail without touching the network. If a later step
    // throws, s_ is already built and its destructor closes what was opened.
    if (target.tls) s_->ctx = makeContext(*target.tls);
    s_->upstream = connectTo(target.host, target.port, Clock::now() + target.timeout);
    const int one = 1;
    ::setsockopt(s_->upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (target.tls) s_->handshake(Clock::now() + target.timeout);

    s_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    // sin_port stays zero, so the kernel picks a free port; getsockname() below reads it back for
    // localPort().
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s_->wake < 0 || s_->listener < 0 || ::bind(s_->listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(s_->listener, 4) != 0 || ::getsockname(s_->listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error(systemText(errno));
    s_->port = ntohs(a.sin_port);
}

MqttRelay::~MqttRelay() = default;

int MqttRelay::localPort() const { return s_->port; }

bool MqttRelay::accept(int clientPort, std::chrono::milliseconds wait) {
    // Connections that are turned away do not extend the wait, since the deadline is fixed once.
    const auto deadline = Clock::now() + wait;
    while (s_->local < 0) {
        pollfd p{s_->listener, POLLIN, 0};
        if (::poll(&p, 1, msLeft(deadline)) <= 0) return false;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(s_->listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        // Only the library's own connection: another local program must not ride on ours.
        if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == clientPort) s_->local = fd;
        else ::close(fd);
    }
    // One client is all the relay serves, so the port stops listening. A second call finds local
    // set and returns true at once.
    closeFd(s_->listener);
    return true;
}

void MqttRelay::stop() {
    // An eventfd takes exactly eight bytes. run() does not read the counter back, so a stop() that
    // comes before run() still ends it at its first poll.
    const std::uint64_t one = 1;
    if (s_->wake >= 0) (void)!::write(s_->wake, &one, sizeof one);
}

std::optional<std::string> MqttRelay::run() {
    State& s = *s_;
    setNonBlocking(s.upstream);
    MqttPacketBound bound(s.target.packetLimit);
    Buffer up, down;  // library -> broker, broker -> library
    bool localOpen = true, brokerOpen = true;
    short readWants = POLLIN, writeWants = POLLOUT;
    std::optional<std::string> why;
    // Only shuts the connections down, which both peers notice; the descriptors stay open until
    // State is destroyed.
    auto finish = [&](std::optional<std::string> reason) {
        ::shutdown(s.local, SHUT_RDWR);
        ::shutdown(s.upstream, SHUT_RDWR);
        return reason;
    };
    for (;;) {
        std::string failure;
        if (up.empty() && localOpen) {
            const ssize_t n = ::recv(s.local, up.bytes.data(), up.bytes.size(), 0);
            if (n > 0) up.begin = 0, up.end = static_cast<std::size_t>(n);
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) localOpen = false;
        }
        if (!up.empty()) {
            const long n = s.writeUp(up.bytes.data() + up.begin, up.end - up.begin, writeWants, failure);
            if (n == -2) return finish(std::nullopt);
            if (n > 0) up.begin += static_cast<std::size_t>(n);
        }
        if (down.empty() && brokerOpen) {
            const long n = s.readUp(down.bytes.data(), down.bytes.size(), readWants, failure);
            if (n == -2 || n == 0) brokerOpen = false;
            if (n > 0) {
                // The whole chunk is checked before down.end moves, so nothing of a refused chunk
                // is forwarded, not even complete packets ahead of the bad one.
                if (!bound.take(down.bytes.data(), static_cast<std::size_t>(n))) {
                    if (auto length = bound.refusedLength())
                        return finish("the broker sent a packet of " + std::to_string(*length + 1) +
                                      " bytes or more, past the " + std::to_string(s.target.packetLimit) +
                                      " taken");
                    return finish("the broker sent a malformed packet length");
                }
                down.begin = 0, down.end = static_cast<std::size_t>(n);
            }
        }
        if (!down.empty()) {
            const ssize_t n = ::send(s.local, down.bytes.data() + down.begin, down.end - down.begin, MSG_NOSIGNAL);
            if (n > 0) down.begin += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return finish(std::nullopt);
        }
        // A side's end is seen only by a read, and a read happens only with an empty buffer, so
        // bytes taken earlier from that side have already been passed on.
        if (!localOpen && up.empty()) return finish(std::nullopt);
        if (!brokerOpen && down.empty()) return finish(why);

        pollfd p[3] = {{s.local, 0, 0}, {s.upstream, 0, 0}, {s.wake, POLLIN, 0}};
        // Reading is asked for only when that direction's buffer is empty. A slow receiver thus
        // holds back the sender, and memory stays at two buffers of 16 KiB.
        if (localOpen && up.empty()) p[0].events |= POLLIN;
        if (!down.empty()) p[0].events |= POLLOUT;
        if (brokerOpen && down.empty()) p[1].events |= readWants;
        if (!up.empty()) p[1].events |= writeWants;
        // Bytes that OpenSSL has already decrypted no longer make the socket readable, so an
        // endless poll could sleep on them. A zero timeout sends the loop straight back to
        // readUp().
        const bool pending = s.ssl && brokerOpen && down.empty() && SSL_pending(s.ssl) > 0;
        if (::poll(p, 3, pending ? 0 : -1) < 0 && errno != EINTR) return finish(systemText(errno));
        if (p[2].revents) return finish(std::nullopt);
        // A wish from an earlier TLS call must not linger: a stale POLLOUT for reading would be
        // ready nearly all the time and make the loop spin.
        readWants = POLLIN;
        writeWants = POLLOUT;
    }
}

}  // namespace tavrix
