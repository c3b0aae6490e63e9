/*
 * Drives a set of non-blocking TCP clients from one worker thread: each dials out from its own
 * source address, answers the first type query it hears and from then on discards what arrives.
 * The constructor fills the peer list before it starts the thread, and the peers belong to that
 * thread until stop() has joined it. A peer's descriptor doubles as its state: below zero it waits
 * for its dialAt time, otherwise it is connecting or connected.
 */
#include "support/StallingPeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace tavrix::test {

StallingPeers::StallingPeers(std::uint16_t port, std::vector<std::string> sources, std::chrono::milliseconds redial)
    : port_(port), redial_(redial), peers_(sources.size()) {
    for (std::size_t i = 0; i < sources.size(); ++i) {
        in_addr a{};
        // Thrown before the thread exists, so a bad address leaves nothing to join.
        if (::inet_pton(AF_INET, sources[i].c_str(), &a) != 1) throw std::invalid_argument("bad address " + sources[i]);
        peers_[i].source = a.s_addr;
        peers_[i].dialAt = std::chrono::steady_clock::now();
    }
    thread_ = std::thread([this] { run(); });
}

StallingPeers::~StallingPeers() { stop(); }

void StallingPeers::stop() {
    // The loop sees the flag once its poll of at most 10 ms returns. The descriptors are closed
    // only after the join, because the thread uses them without a lock.
    running_ = false;
    if (thread_.joinable()) thread_.join();
    for (Peer& p : peers_)
        if (p.fd >= 0) {
            ::close(p.fd);
            p.fd = -1;
        }
}

void StallingPeers::dial(Peer& p) {
    p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (p.fd < 0) return;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = p.source;
    ::bind(p.fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ++dials_;
    p.answered = false;
    p.heard.clear();
    if (::connect(p.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        p.connecting = false;
    } else if (errno == EINPROGRESS) {
        p.connecting = true;
    } else {
        ::close(p.fd);
        p.fd = -1;
    }
}

void StallingPeers::drop(Peer& p, std::chrono::steady_clock::time_point now) {
    ::close(p.fd);
    p.fd = -1;
    p.dialAt = now + redial_;
}

void StallingPeers::run() {
    std::vector<pollfd> fds;
    std::vector<Peer*> polled;
    char buffer[512];
    while (running_) {
        auto now = std::chrono::steady_clock::now();
        fds.clear();
        polled.clear();
        for (Peer& p : peers_) {
            if (p.fd < 0 && p.dialAt <= now) {
                dial(p);
                // A dial that failed at once waits at least 10 ms, so a redial of 0 cannot make
                // the loop spin.
                if (p.fd < 0) p.dialAt = now + std::max(redial_, std::chrono::milliseconds(10));
            }
            if (p.fd < 0) continue;
            // A pending connect reports its end, good or bad, as writability; SO_ERROR below tells
            // which.
            fds.push_back({p.fd, static_cast<short>(p.connecting ? POLLOUT : POLLIN), 0});
            polled.push_back(&p);
        }
        if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
        now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            Peer& p = *polled[i];
            if (p.connecting) {
                int error = 0;
                socklen_t len = sizeof error;
                ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len);
                if (error) drop(p, now);
                else p.connecting = false;
                continue;
            }
            const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) {
                drop(p, now);
                continue;
            }
            // Reading goes on after the answer so that the other side's closing is still noticed.
            if (p.answered) continue;
            p.heard.append(buffer, static_cast<std::size_t>(n));
            // The query may arrive split over several reads, so the search covers everything heard
            // since the dial.
            if (p.heard.find("#1,U?;") != std::string::npos) {
                static const char answer[] = "#1,U677;";
                [[maybe_unused]] ssize_t w = ::send(p.fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
                p.answered = true;
            }
        }
    }
}

}  // namespace tavrix::test
