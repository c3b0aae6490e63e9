/*
 * Opens TLS connections and runs the retry cycle around them. start_connection puts
 * _connection_loop on the shared timed tasks; a round connects over TCP, does the TLS handshake,
 * lets the owner's callback use the link for as long as it lives and returns the pause before the
 * next round. The atomic running flag and the mutex-guarded liveFd_ tie close_connection to that
 * round: the closing thread only shuts the descriptor down, while the task itself closes it.
 * TlsCloudSocket turns OpenSSL results into exceptions that its caller can tell apart.
 */
#include "network/ConnectionManager.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "foundation/Constants.h"
#include "foundation/LoggerClass.h"

namespace tavrix {
namespace {

// Takes the oldest entry of this thread's OpenSSL error queue and clears the rest, so that
// left-over entries cannot colour the result of a later SSL call.
std::string sslErrorText() {
    unsigned long code = ERR_get_error();
    if (!code) return "TLS failure";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// Separates a failed handshake from a failed setup step; both end the attempt, only the log text
// differs.
struct TlsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A TCP connection to host:port within `timeout`; throws with the system's text. `track` gets
// each socket before its connect (and -1 after it is closed), so that a stop can cut the wait.
int connectTcp(const std::string& host, int port, std::chrono::seconds timeout, const std::function<void(int)>& track) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) throw std::runtime_error(std::string("[Errno -2] ") + gai_strerror(rc));
    std::string lastError = "no address";
    int fd = -1;
    for (addrinfo* a = found; a; a = a->ai_next) {
        // Non-blocking, so that poll below bounds the wait instead of the system's own connect
        // time-out.
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            lastError = std::strerror(errno);
            continue;
        }
        track(fd);
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int ready = ::poll(&p, 1, static_cast<int>(timeout.count() * 1000));
            int err = 0;
            socklen_t len = sizeof err;
            // A writable socket only means that the connect has finished; SO_ERROR tells whether
            // it succeeded.
            if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) break;
            lastError = ready == 0 ? "timed out" : std::strerror(err ? err : errno);
        } else {
            lastError = std::strerror(errno);
        }
        // Forgotten before the close: the system may reuse the number at once, and a stop would
        // then shut down a stranger's descriptor.
        track(-1);
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0) throw std::runtime_error(lastError);
    // Back to blocking mode, because the receive and send time-outs set by the caller have no
    // effect on a non-blocking socket.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace

TlsCloudSocket::~TlsCloudSocket() {
    // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open and it is closed
    // separately.
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
}

std::string TlsCloudSocket::recvSome(std::size_t max) {
    std::string buffer(max, '\0');
    ERR_clear_error();
    // Cleared so that a zero after the call can be told from a stale error: zero then means that
    // the peer ended without a TLS close.
    errno = 0;
    int n = SSL_read(ssl_, buffer.data(), static_cast<int>(max));
    if (n > 0) {
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_ZERO_RETURN) return "";
    // An expired SO_RCVTIMEO arrives in one of these forms; the connection is still usable, so it
    // gets its own kind.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ||
        (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))
        throw CloudReadError(CloudReadError::Kind::TIMEOUT, "timed out");
    if (err == SSL_ERROR_SYSCALL) {
        if (errno == 0) return "";  // the peer went without a TLS close
        if (errno == ECONNRESET) throw CloudReadError(CloudReadError::Kind::RESET, std::strerror(errno));
        if (errno == ECONNREFUSED) throw CloudReadError(CloudReadError::Kind::REFUSED, std::strerror(errno));
        throw CloudReadError(CloudReadError::Kind::OTHER, std::strerror(errno));
    }
    throw CloudReadError(CloudReadError::Kind::TLS, sslErrorText());
}

std::string TlsCloudSocket::recvExact(std::size_t n) {
    std::string out;
    while (out.size() < n) {
        // Never asks for more than is still missing, so bytes behind the payload stay on the
        // connection for the next read.
        std::string part = recvSome(std::min<std::size_t>(n - out.size(), 65536));
        if (part.empty()) throw std::runtime_error("the connection ended inside a payload");
        out += part;
    }
    return out;
}

void TlsCloudSocket::sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
        ERR_clear_error();
        // Capped at 1 MiB a call, which also keeps the length within int; the loop sends the
        // remainder.
        int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
        if (n <= 0) {
            int err = SSL_get_error(ssl_, n);
            throw CloudSendError(err == SSL_ERROR_SYSCALL ? std::string(std::strerror(errno)) : sslErrorText());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

ConnectionManager::ConnectionManager(Success connection_success, std::string host, int port, int reconnect_delay,
                                     int max_reconnect_delay)
    : reconnect_delay(reconnect_delay),
      max_reconnect_delay(max_reconnect_delay),
      host(std::move(host)),
      port(port),
      connection_success_(std::move(connection_success)) {}

void ConnectionManager::start_connection() {
    // The task's copy keeps the manager alive between rounds. The manager must already be owned by
    // a shared_ptr, or shared_from_this throws.
    auto self = shared_from_this();
    auto task = TimedTasks::shared().add([self](std::stop_token) -> std::optional<TimedTasks::Clock::duration> {
        try {
            return self->_connection_loop();
        } catch (const std::exception& e) {
            logger().error("Error in cloud connection loop:", e.what());
            return std::nullopt;
        }
    });
    std::lock_guard lock(mutex_);
    task_ = std::move(task);
    // Closed before the task was kept: it would not have been cancelled.
    if (!running) TimedTasks::shared().cancel(task_);
}

void ConnectionManager::close_connection() {
    // Set before the lock is taken: a task that stores its descriptor or handle later sees the
    // flag and stops itself, and one that stored it earlier is found here. With the order
    // reversed, a stop could fall between the two.
    running = false;
    TimedTasks::Handle task;
    {
        std::lock_guard lock(mutex_);
        // Wakes a blocked read or handshake; the running attempt closes the socket itself.
        if (liveFd_ >= 0) ::shutdown(liveFd_, SHUT_RDWR);
        task = task_;
    }
    // A waiting retry ends at once and lets go of this object.
    TimedTasks::shared().cancel(task);
}

bool ConnectionManager::_establish_connection() {
    int fd = -1;
    try {
        // A meter that leaves closes its link at once, also while the connect still waits.
        fd = connectTcp(host, port, std::chrono::seconds(10), [this](int tracked) {
            std::lock_guard lock(mutex_);
            liveFd_ = tracked;
            if (tracked >= 0 && !running) ::shutdown(tracked, SHUT_RDWR);
        });
        // Covers the handshake as well as later reads and writes, so a silent peer cannot hold the
        // worker for longer than ioTimeout per socket operation.
        timeval tv{static_cast<time_t>(ioTimeout.count()), 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        logger().info("Basic socket connection established successfully");
    } catch (const std::exception& e) {
        logger().error(std::string("Failed to establish connection: ") + e.what());
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        liveFd_ = fd;
        if (!running) ::shutdown(fd, SHUT_RDWR);
    }
    // Run before the descriptor is closed on the failure path, for the same reason as track(-1) in
    // connectTcp.
    auto forget = [&] {
        std::lock_guard lock(mutex_);
        liveFd_ = -1;
    };
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    try {
        logger().info(constants().devKelvora ? "Using SSL/TLS for development Kelvora"
                                             : "Using SSL/TLS for production Kelvora");
        ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx) throw std::runtime_error(sslErrorText());
        SSL_CTX_set_default_verify_paths(ctx);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        // Adds to the default roots loaded above and does not replace them. A file that cannot be
        // loaded fails the attempt.
        if (caFile && SSL_CTX_load_verify_locations(ctx, caFile->c_str(), nullptr) != 1)
            throw std::runtime_error("could not load the CA file " + caFile->string() + ": " + sslErrorText());
        ssl = SSL_new(ctx);
        if (!ssl) throw std::runtime_error(sslErrorText());
        SSL_set_fd(ssl, fd);
        // Sends the name to the server, while SSL_set1_host makes verification compare the
        // certificate with it. Both must be set before SSL_connect.
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl, host.c_str()) != 1) throw std::runtime_error(sslErrorText());
        ERR_clear_error();
        errno = 0;
        if (SSL_connect(ssl) != 1) {
            // A rejected certificate has its own result code, which says more than the general
            // error queue.
            long verify = SSL_get_verify_result(ssl);
            std::string text = verify != X509_V_OK ? std::string("certificate verify failed: ") +
                                                         X509_verify_cert_error_string(verify)
                                                   : sslErrorText();
            if (ERR_peek_error() == 0 && verify == X509_V_OK && errno == EAGAIN) throw std::runtime_error("timed out");
            throw TlsError(text);
        }
        // The SSL object holds its own reference to the context. The pointer is nulled so that the
        // clean-up below cannot release it twice.
        SSL_CTX_free(ctx);
        ctx = nullptr;
        // From here the socket object owns both fd and ssl, and its destructor releases them.
        sock = std::make_shared<TlsCloudSocket>(fd, ssl);
        isConnected = true;
        return true;
    } catch (const TlsError& e) {
        logger().warning(std::string("SSL connection failed: ") + e.what() + ".");
    } catch (const std::exception& e) {
        logger().warning(std::string("Unexpected error during SSL setup: ") + e.what() + ".");
    }
    forget();
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    ::close(fd);
    return false;
}

std::optional<TimedTasks::Clock::duration> ConnectionManager::_connection_loop() {
    // Returns the present delay and stores the doubled one. With the constructor's defaults of 10
    // and 60, failures in a row wait 10, 20, 40, 60 and then 60 seconds.
    auto failed = [this] {
        const int delay = reconnect_delay;
        logger().warning("Connection failed, retrying in " + std::to_string(delay) + " seconds...");
        reconnect_delay = std::min(delay * 2, max_reconnect_delay);
        return std::chrono::seconds(delay);
    };
    if (!running) return std::nullopt;
    if (!_establish_connection()) return failed();
    // Taken after the handshake, so a slow connect does not count towards the length of the link.
    const auto linkedAt = std::chrono::steady_clock::now();
    if (connection_success_) {
        try {
            // Blocks for the whole session; its return means that the link is over.
            connection_success_(*this);
        } catch (const std::exception& e) {
            logger().error(std::string("Error in connection handler: ") + e.what());
            isConnected = false;
        }
    }
    {
        std::lock_guard lock(mutex_);
        // Must come before sock.reset(), so that close_connection cannot touch a descriptor number
        // that is already closed.
        liveFd_ = -1;
    }
    sock.reset();  // closes the connection on this thread
    if (!running) return std::nullopt;
    // With shortLink at 10 seconds, a link of 3 seconds waits and doubles the delay, while one of
    // 60 seconds resets the delay and reconnects without a pause.
    if (std::chrono::steady_clock::now() - linkedAt < shortLink) return failed();
    reconnect_delay = firstDelay;
    return std::chrono::seconds(0);
}

}  // namespace tavrix
