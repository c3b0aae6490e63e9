/*
 * Accepts meters that dial in and runs connectedHandler_ for the admitted ones, one thread per
 * connection, with limits on how many run and wait. The accept loop passes a newcomer to handOver,
 * which queues it in waiting_; startWaitingLocked picks who gets a slot and startLocked runs it.
 * Before each poll expireHandovers ends what is overdue, fills free slots and works out the next
 * wake-up. A finished thread writes to slotFreeFd_, and the loop joins it in reapHandovers. mutex_
 * guards connections_, waiting_, handovers_, activeHandovers_ and admission_; methods ending in
 * Locked expect it held.
 */
#include "links/TCPMonitor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "foundation/AcceptShortage.h"
#include "foundation/Config.h"
#include "foundation/ErrorMessage.h"
#include "foundation/LoggerClass.h"
#include "links/LinkErrors.h"
#include "foundation/RepeatedLines.h"

namespace tavrix {

namespace {

constexpr int kAcceptTimeoutMs = 2000;

// Lines that any peer can make repeat are counted, at most one a second of each kind.

// A peer that resets its connection at once makes one of these per connection.
void logMonitoringError(RepeatedLines& lines, const std::string& text) {
    lines.write(LogLevel::ERROR, "tcp monitoring", "TCP monitoring " + text);
}

void logStalled(RepeatedLines& lines, const std::string& peer) {
    lines.write(LogLevel::WARNING, "tcp stalled", "TCP device identification stalled, its place given to a newcomer: " + peer);
}

void logTurnedAway(RepeatedLines& lines, const std::string& peer) {
    lines.write(LogLevel::WARNING, "tcp turned away",
                "TCP connection from " + peer + " closed: too many identifications running");
}

// The peer as the new-connection line shows it: ('10.0.0.5', 50123).
std::string peerText(const sockaddr_in& peer) {
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    return std::string("('") + host + "', " + std::to_string(ntohs(peer.sin_port)) + ")";
}

DialInAdmission::Limits admissionLimits(const TCPMonitor::Options& o) {
    DialInAdmission::Limits limits;
    limits.perAddress = o.maxHandoversPerAddress;
    limits.perBlock = o.maxHandoversPerBlock;
    limits.memory = o.stallMemory;
    return limits;
}

}  // namespace

TCPMonitor::TCPMonitor(Handler connectedHandler) : TCPMonitor(std::move(connectedHandler), Options{}) {}

TCPMonitor::TCPMonitor(Handler connectedHandler, Options options)
    : connectedHandler_(std::move(connectedHandler)),
      options_(std::move(options)),
      repeated_(std::make_unique<RepeatedLines>(logger(), [] { return std::chrono::steady_clock::now(); })),
      admission_(admissionLimits(options_), options_.pick) {
    // Asked at each restart, so a changed setting takes effect there.
    if (!options_.portSetting)
        options_.portSetting = [] { return config().get("deviceTcpPort").get<int>(); };
    if (options_.maxHandovers == 0) options_.maxHandovers = 1;
    if (options_.maxHandoversPerAddress == 0) options_.maxHandoversPerAddress = 1;
    // Kept for the life of the monitor, not of one run, since hand-over threads write to it until
    // stop has joined them.
    slotFreeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TCPMonitor::~TCPMonitor() {
    stop();
    if (slotFreeFd_ >= 0) ::close(slotFreeFd_);
}

std::optional<int> TCPMonitor::port() const { return port_; }

std::optional<int> TCPMonitor::boundPort() const {
    int p = boundPort_.load();
    return p > 0 ? std::optional<int>(p) : std::nullopt;
}

std::size_t TCPMonitor::connectionCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(), [](const Entry& e) {
        return e.kept || !e.linked.expired();
    }));
}

void TCPMonitor::restart() {
    // The old loop must be joined first: assigning to a std::thread that is still joinable ends
    // the program.
    stop();
    logger().info("starting tcp connections");
    port_ = options_.portSetting();
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    running_ = true;
    monitor_thread_ = std::thread([this, fd = wakeFd_] { acceptLoop(fd); });
}

// The loop is joined before its wake descriptor is closed and before the lists are emptied, so no
// newcomer is added behind the clean-up. Must not be called from connectedHandler_, whose thread
// is itself joined at the end.
void TCPMonitor::stop() {
    if (!running_) return;
    logger().info("stopping tcp connections");
    running_ = false;
    if (wakeFd_ >= 0) {
        // The loop does not read this count back, so the descriptor stays readable and ends
        // whichever of its polls is waiting.
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
    if (monitor_thread_.joinable()) monitor_thread_.join();
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
    {
        std::lock_guard lock(mutex_);
        // connections_ covers waiting, running and identified links alike. Closing the sockets
        // makes their reads fail, so that the threads joined below can end.
        for (Entry& e : connections_) {
            if (e.kept) e.kept->close();
            else if (auto sock = e.linked.lock()) sock->close();
        }
        connections_.clear();
        for (Pending& w : waiting_) admission_.release(w.address);
        waiting_.clear();
    }
    // Outside the lock, since a hand-over thread takes mutex_ before it ends.
    reapHandovers(true);
}

void TCPMonitor::acceptLoop(int wakeFd) {
    int listenFd = -1;
    try {
        // Non-blocking: taking the newest connection during a shortage never waits.
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listenFd < 0) throw socketError(errno);
        int yes = 1;
        ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(*port_));
        if (inet_pton(AF_INET, options_.bindAddress.c_str(), &addr.sin_addr) != 1)
            throw std::runtime_error("bad listening address " + options_.bindAddress);
        if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw socketError(errno);
        if (::listen(listenFd, std::min(SOMAXCONN, 128)) != 0) throw socketError(errno);
        // With port 0 the system picks a free port; this reads back the one it gave.
        socklen_t len = sizeof addr;
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
        boundPort_ = ntohs(addr.sin_port);
    } catch (...) {
        // Stays "running" without a thread: the next restart or stop proceeds as usual.
        std::string text = errorMessage(std::current_exception());
        std::cerr << "TCP monitoring " << text << std::endl;
        logMonitoringError(*repeated_, text);
        if (listenFd >= 0) ::close(listenFd);
        return;
    }

    AcceptShortage shortage("TCP monitoring");
    while (running_) {
        try {
            pollfd fds[3] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}, {slotFreeFd_, POLLIN, 0}};
            // expireHandovers runs before the wait and gives its length; an event on any of the
            // three descriptors cuts it short.
            int rc = ::poll(fds, 3, expireHandovers());
            if (rc < 0 && errno != EINTR) throw socketError(errno);
            if (rc > 0 && fds[2].revents) {
                // Reading sets the count back to 0, or poll would return at once from then on. It
                // comes before the reaping, so a thread that ends in between wakes the next poll.
                // The free slots are refilled by expireHandovers on the next round.
                std::uint64_t count = 0;
                [[maybe_unused]] ssize_t n = ::read(slotFreeFd_, &count, sizeof count);
                reapHandovers(false);
            }
            if (rc <= 0 || fds[1].revents || !fds[0].revents) continue;
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            // On Linux the new socket does not inherit the listener's non-blocking mode, and
            // TCPConnection relies on that: its long reads wait inside recv.
            int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            if (fd < 0) {
                const int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
                if (!AcceptShortage::isShortage(err)) throw socketError(err);
                // Out of descriptors or memory: pause (stop still wakes the loop) and try again.
                pollfd wake{wakeFd, POLLIN, 0};
                ::poll(&wake, 1, static_cast<int>(shortage.failed(err, listenFd).count()));
                continue;
            }
            shortage.accepted();
            // A docking station's tunnel writes announcement and command apart: no Nagle delay.
            int noDelay = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
            auto sock = std::make_shared<TcpSocket>(fd);
            const std::string peerName = peerText(peer);
            repeated_->write(LogLevel::INFO, "tcp new connection", "\nNew connection from " + peerName);
            if (!connectedHandler_) {
                // With no handler the entry itself owns the socket and keeps it until stop.
                std::lock_guard lock(mutex_);
                pruneLocked();
                connections_.push_back(Entry{sock, {}});
                continue;
            }
            if (!handOver(sock, peerName, ntohl(peer.sin_addr.s_addr))) {
                // A flood of peers, or one address opening many links, must not take the slots
                // that the other meters need; a real meter dials again.
                sock->close();
                logTurnedAway(*repeated_, peerName);
            }
            reapHandovers(false);
        } catch (...) {
            logMonitoringError(*repeated_, errorMessage(std::current_exception()));
        }
    }
    boundPort_ = 0;
    ::close(listenFd);
}

// A hand-over's slot can be given back by its expiry, its eviction or its own thread; the flag
// lets just the first of them do it. With 5 active, an expiry makes it 4, and the thread that ends
// later finds released set and leaves it at 4.
void TCPMonitor::releaseSlotLocked(DialInAdmission::Address address, bool& released) {
    if (released) return;
    released = true;
    --activeHandovers_;
    admission_.release(address);
}

void TCPMonitor::releaseSlotLocked(Handover& h) { releaseSlotLocked(h.address, *h.released); }

// Called after mutex_ is released, so writing the log does not hold up the hand-over threads.
void TCPMonitor::writeLines(const Lines& lines) {
    for (const auto& peer : lines.stalled) logStalled(*repeated_, peer);
    for (const auto& peer : lines.turnedAway) logTurnedAway(*repeated_, peer);
}

// Queues the connection if it fits the limits of its address, its block and the whole monitor,
// tested in that order. Where a limit is reached, removing another connection in the same scope
// can still make room. On false the socket is left open for the caller to close.
bool TCPMonitor::handOver(std::shared_ptr<TcpSocket> sock, const std::string& peer, DialInAdmission::Address address) {
    const auto now = std::chrono::steady_clock::now();
    Lines lines;
    bool admitted = false;
    {
        std::lock_guard lock(mutex_);
        if (!running_) return false;
        admission_.arrived(address, now);
        const auto block = DialInAdmission::blockOf(address);
        admitted = [&] {
            // An address's own share: beyond it, only in the place of its own stalled peer.
            if (admission_.addressFull(address, now)) {
                auto peer = evictStalledLocked(now, [&](DialInAdmission::Address a) { return a == address; });
                if (!peer) return false;
                lines.stalled.push_back(std::move(*peer));
            }
            if (admission_.blockFull(address) &&
                !makeRoomLocked(address, now, [&](DialInAdmission::Address a) { return DialInAdmission::blockOf(a) == block; },
                                lines))
                return false;
            // Both limits must be reached: with 2 slots and 3 waiting places, a newcomer is queued
            // while 2 run and 2 wait, and needs room made when 2 run and 3 wait.
            if (activeHandovers_ >= options_.maxHandovers && waiting_.size() >= options_.maxWaiting &&
                !makeRoomLocked(address, now, [](DialInAdmission::Address) { return true; }, lines))
                return false;
            return true;
        }();
        if (admitted) {
            // Each hold is matched by one release: in releaseSlotLocked once the connection has a
            // slot, or where it is taken out of waiting_ unstarted.
            admission_.hold(address, now);
            pruneLocked();
            connections_.push_back(Entry{nullptr, sock});
            waiting_.push_back(Pending{TCPConnection::undrained(sock, options_.settle), peer, address,
                                       now + options_.settle, std::nullopt, 0, now + options_.identifyLimit});
            startWaitingLocked(now, {}, lines);
        }
    }
    writeLines(lines);
    return admitted;
}

// Frees one place among the addresses in scope: a waiting connection first, otherwise a stalled
// hand-over. False when neither is found.
bool TCPMonitor::makeRoomLocked(DialInAdmission::Address address, std::chrono::steady_clock::time_point now,
                                const std::function<bool(DialInAdmission::Address)>& inScope, Lines& lines) {
    std::vector<DialInAdmission::Address> addresses;
    std::vector<std::deque<Pending>::iterator> entries;
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
        if (inScope(it->address)) {
            addresses.push_back(it->address);
            entries.push_back(it);
        }
    const std::size_t chosen = admission_.victim(addresses, address);
    // victim sees just the addresses and answers with an index, so entries runs parallel to them;
    // an index past the end means none.
    if (chosen < entries.size()) {
        auto it = entries[chosen];
        it->link->con()->close();
        admission_.release(it->address);
        lines.turnedAway.push_back(it->peer);
        waiting_.erase(it);
        return true;
    }
    if (auto peer = evictStalledLocked(now, inScope)) {
        lines.stalled.push_back(std::move(*peer));
        return true;
    }
    return false;
}

// Takes the slot of the hand-over that has been asking longest, once past stallGrace. With a grace
// of 5 s at time 7, one asking since 3 has had 4 s and stays, one asking since 1 has had 6 s and
// goes. Its thread stays in handovers_ until it ends and is joined, so threads can outnumber slots
// for a while. An empty inScope admits every address.
std::optional<std::string> TCPMonitor::evictStalledLocked(
    std::chrono::steady_clock::time_point now, const std::function<bool(DialInAdmission::Address)>& inScope) {
    Handover* oldest = nullptr;
    for (Handover& h : handovers_) {
        if (h.done->load() || *h.released) continue;
        if (now - h.askedFrom < options_.stallGrace) continue;
        if (inScope && !inScope(h.address)) continue;
        if (!oldest || h.askedFrom < oldest->askedFrom) oldest = &h;
    }
    if (!oldest) return std::nullopt;
    // Its reads now fail at once, which ends its identification.
    if (auto sock = oldest->sock.lock()) sock->close();
    releaseSlotLocked(*oldest);
    admission_.stalled(oldest->address, now);
    return oldest->peer;
}

// Starts waiting connections until none is left, no slot can be had or none is still in time.
// freedAt holds, earliest first, the deadlines at which slots fell free.
void TCPMonitor::startWaitingLocked(std::chrono::steady_clock::time_point now,
                                    const std::vector<std::chrono::steady_clock::time_point>& freedAt, Lines& lines) {
    std::size_t nextFreed = 0;
    for (;;) {
        if (waiting_.empty()) return;
        bool freedByStall = false;
        if (activeHandovers_ >= options_.maxHandovers) {
            // Every slot held: a hand-over stalled past its grace gives its slot.
            auto peer = evictStalledLocked(now);
            if (!peer) return;
            lines.stalled.push_back(std::move(*peer));
            freedByStall = true;
        }
        // A loop that woke late must not count its lateness against a connection whose slot
        // fell free before its own time was out.
        const bool passSlot = !freedByStall && nextFreed < freedAt.size();
        // A slot that fell free at 10.0 s, seen at 10.5 s, still goes to a connection whose own
        // limit is 10.2 s; measured by now it would be passed over.
        const auto since = passSlot ? freedAt[nextFreed] : now;
        std::vector<DialInAdmission::Address> addresses;
        std::vector<std::deque<Pending>::iterator> entries;
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
            if (it->waitDeadline > since) {
                addresses.push_back(it->address);
                entries.push_back(it);
            }
        if (entries.empty()) return;
        if (passSlot) ++nextFreed;
        auto it = entries[admission_.best(addresses)];
        Pending pending = std::move(*it);
        waiting_.erase(it);
        startLocked(std::move(pending), now);
    }
}

// Gives the connection a slot and a thread. The stall grace counts from askedFrom: with a settle
// of 1 s and an accept at 0, drainAt is 1 and askedFrom is 2; if it was drained at 1 while waiting
// and starts at 5, askedFrom is 5.
void TCPMonitor::startLocked(Pending pending, std::chrono::steady_clock::time_point now) {
    ++activeHandovers_;
    admission_.started(pending.address, now);
    // Shared by pointer between the thread and its Handover, because handovers_ may move the
    // Handover while the thread runs.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto released = std::make_shared<bool>(false);
    std::weak_ptr<TcpSocket> weakSock = pending.link->con();
    // Its questions begin once its pauses, counted from the accept, are over.
    const auto askedFrom = std::max(now, (pending.drainedAt ? *pending.drainedAt : pending.drainAt) + options_.settle);
    // Started with mutex_ held, so the thread cannot get through its closing part, which takes
    // mutex_, before its Handover is stored.
    std::thread t([this, link = pending.link, drainAt = pending.drainAt, drainedAt = pending.drainedAt,
                   failure = pending.drainFailure, sock = pending.link->con(), done, released,
                   address = pending.address]() mutable {
        try {
            // Settle, drain, settle again, counted from the accept: a connection that waited
            // for its slot has had (some of) its pauses already.
            if (!drainedAt) {
                std::this_thread::sleep_until(drainAt);
                failure = link->drainInput();
                drainedAt = std::chrono::steady_clock::now();
            }
            std::this_thread::sleep_until(*drainedAt + options_.settle);
            if (failure) throw socketError(failure);
            connectedHandler_(std::move(link));
        } catch (...) {
            logMonitoringError(*repeated_, errorMessage(std::current_exception()));
            // sock is a second owner, so the socket can still be closed after link has been moved
            // into the handler.
            sock->close();
            std::lock_guard lock(mutex_);
            std::erase_if(connections_, [&](const Entry& e) { return e.linked.lock() == sock; });
        }
        link.reset();
        std::lock_guard lock(mutex_);
        // Identified in time: its address is trusted again.
        if (!*released && !sock->closed()) admission_.identified(address, std::chrono::steady_clock::now());
        releaseSlotLocked(address, *released);
        done->store(true);
        // Written after done is set, so the loop it wakes finds this thread ready to be joined.
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(slotFreeFd_, &one, sizeof one);
    });
    // The time limit starts anew with the slot: with 30 s, a connection that waited 20 s may run
    // until 50 s after its accept.
    handovers_.push_back(Handover{std::move(t), std::move(done), std::move(weakSock), std::move(pending.peer),
                                  pending.address, now + options_.identifyLimit, askedFrom, std::move(released)});
}

// Ends overdue hand-overs, serves the queue and returns the milliseconds poll may wait, or -1 for
// no limit. Freed slots are given out before late waiting connections are turned away, so that one
// still in time when a slot fell free can get it.
int TCPMonitor::expireHandovers() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> expired;
    Lines lines;
    auto next = std::chrono::steady_clock::time_point::max();
    {
        std::lock_guard lock(mutex_);
        // The slots this pass frees, at the deadlines that freed them.
        std::vector<std::chrono::steady_clock::time_point> freedAt;
        for (Handover& h : handovers_) {
            if (h.done->load() || *h.released) continue;
            if (h.deadline <= now) {
                // Its reads now fail at once, which also ends the serial query loop.
                if (auto sock = h.sock.lock()) sock->close();
                releaseSlotLocked(h);
                admission_.stalled(h.address, now);
                expired.push_back(h.peer);
                freedAt.push_back(h.deadline);
            }
        }
        std::sort(freedAt.begin(), freedAt.end());
        startWaitingLocked(now, freedAt, lines);
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            // A connection that waited its whole identification time never had a chance to
            // stall: its address is not limited for it.
            if (it->waitDeadline <= now) {
                it->link->con()->close();
                admission_.release(it->address);
                lines.turnedAway.push_back(it->peer);
                it = waiting_.erase(it);
                continue;
            }
            if (!it->drainedAt && it->drainAt <= now) {
                // Drained on the loop's own thread, which is possible because drainInput does not
                // wait; a failure is kept for the hand-over thread to raise.
                it->drainFailure = it->link->drainInput();
                it->drainedAt = now;
            }
            next = std::min(next, it->drainedAt ? it->waitDeadline : it->drainAt);
            ++it;
        }
        // A second walk, since startWaitingLocked may have added hand-overs with deadlines of
        // their own.
        for (const Handover& h : handovers_)
            if (!h.done->load() && !*h.released) {
                next = std::min(next, h.deadline);
                // While connections wait, the moment a hand-over's grace is over.
                if (!waiting_.empty()) next = std::min(next, h.askedFrom + options_.stallGrace);
            }
        admission_.prune(now);
    }
    for (const auto& peer : expired)
        repeated_->write(LogLevel::WARNING, "tcp timed out", "TCP device identification timed out: " + peer);
    writeLines(lines);
    // Nothing to expire: sleep until a meter dials in or stop() wakes the loop.
    if (next == std::chrono::steady_clock::time_point::max()) return -1;
    // duration_cast cuts 1.7 ms to 1, so 1 is added and poll does not wake too early. A deadline
    // 30 s off gives 30001, clamped to 2000; the loop then works it out again. The lower bound
    // keeps out 0 and negatives, which poll takes as no wait and an endless one.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    return static_cast<int>(std::clamp<long long>(wait, 1, kAcceptTimeoutMs));
}

void TCPMonitor::pruneLocked() {
    // Sockets whose links have all gone were closed by their last owner.
    std::erase_if(connections_, [](const Entry& e) { return !e.kept && e.linked.expired(); });
}

// Joins the finished hand-over threads, and with all also those still running. The joining comes
// after the lock is dropped, because a thread needs mutex_ to finish.
void TCPMonitor::reapHandovers(bool all) {
    std::vector<Handover> finished;
    {
        std::lock_guard lock(mutex_);
        auto split = std::partition(handovers_.begin(), handovers_.end(),
                                    [&](const Handover& h) { return !all && !h.done->load(); });
        std::move(split, handovers_.end(), std::back_inserter(finished));
        handovers_.erase(split, handovers_.end());
    }
    for (Handover& h : finished) h.thread.join();
}

}  // namespace tavrix
