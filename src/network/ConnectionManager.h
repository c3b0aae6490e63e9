#pragma once
// Keeps one verified TLS client connection to the cloud service alive for one owner: connects
// in a timed task on the shared workers, hands every new connection to the owner's callback
// and tries again with a doubling delay after each failed attempt; the waits between attempts
// cost no thread. Network failures reach only the log.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/TimedTasks.h"
#include "network/KelvoraHandler.h"

typedef struct ssl_st SSL;

namespace tavrix {

// A TLS connection as the session reads and writes it; closed by its destructor.
class TlsCloudSocket : public CloudSocket {
public:
    TlsCloudSocket(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    ~TlsCloudSocket() override;
    std::string recvExact(std::size_t n) override;
    void sendAll(std::string_view bytes) override;
    // Up to `max` bytes; empty when the peer closed. Throws CloudReadError.
    std::string recvSome(std::size_t max);
    int fd() const { return fd_; }

private:
    int fd_;
    SSL* ssl_;
};

struct CloudReadError : std::runtime_error {
    enum class Kind { TIMEOUT, RESET, REFUSED, TLS, OTHER };
    CloudReadError(Kind kind, const std::string& text) : std::runtime_error(text), kind(kind) {}
    Kind kind;
};

class ConnectionManager : public std::enable_shared_from_this<ConnectionManager> {
public:
    using Success = std::function<void(ConnectionManager&)>;

    ConnectionManager(Success connection_success, std::string host, int port, int reconnect_delay = 10,
                      int max_reconnect_delay = 60);

    // Starts the connection task (it keeps this object alive until it ends).
    void start_connection();
    // Stops the task: ends a wait between attempts and wakes a blocked read. Returns at once.
    void close_connection();

    std::atomic<bool> running{true};
    std::atomic<bool> isConnected{false};
    std::atomic<int> reconnect_delay;
    const int max_reconnect_delay;
    const std::string host;
    const int port;
    // Trusted besides the default roots; none: only the default roots.
    std::optional<std::filesystem::path> caFile;
    // A time-out for every operation on the connection.
    std::chrono::seconds ioTimeout{45};
    // The wait after a link that lasted; a link shorter than `shortLink` counts as a failed
    // attempt, so a peer that closes at once or refuses every message is not re-linked in a
    // tight loop.
    int firstDelay = 5;
    std::chrono::seconds shortLink{10};

    // The current connection; only the connection task replaces or closes it.
    std::shared_ptr<TlsCloudSocket> sock;

    // One attempt; true when a verified connection stands in `sock`.
    bool _establish_connection();

private:
    // One round: an attempt and, once linked, the owner's session. Returns the pause before the
    // next attempt, or none once closed.
    std::optional<TimedTasks::Clock::duration> _connection_loop();
    Success connection_success_;
    std::mutex mutex_;
    int liveFd_ = -1;  // guarded by mutex_: the descriptor close_connection shuts down
    TimedTasks::Handle task_;  // guarded by mutex_
};

}  // namespace tavrix
