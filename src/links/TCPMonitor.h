#pragma once
// The TCP dial-in listener: accepts meters that connect to the `deviceTcpPort` setting, wraps
// each socket in a TCPConnection and hands it to the handler. Each connection's drain and
// hand-over run on a thread of their own (a bounded number at once), so one slow or silent
// peer never holds the others up; connections beyond that number wait in a bounded queue,
// drained while they wait. Places are shared out per address and per /24 block, and a peer
// that has not been identified a few seconds after it was first asked gives its place to a
// waiting connection: one from an address never started goes first, then the one whose
// address was started longest ago, so peers that only stall, from any number of addresses,
// cannot keep a real meter out. A full queue drops one of the connections at random rather
// than every newcomer. A hand-over still running at its deadline has its socket closed.
// Failures are logged as "TCP monitoring" and accepting goes on. What peers can make repeat
// (new connections, refusals, stalls, failures) is written at most once a second of each
// kind, with the count of those left out.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "links/DialInAdmission.h"
#include "links/TCPConnection.h"
#include "links/TcpSocket.h"

namespace tavrix {

class RepeatedLines;

class TCPMonitor {
public:
    using Handler = std::function<void(std::shared_ptr<TCPConnection>)>;

    struct Options {
        std::string bindAddress = "0.0.0.0";
        // The port to listen on, read at every restart; default: the setting "deviceTcpPort".
        std::function<int()> portSetting;
        // The links' drain pause.
        std::chrono::milliseconds settle{1000};
        // Hand-overs running at once. A connection beyond them waits for a slot (at most
        // maxWaiting; beyond that one of them, or the newcomer, is closed, at random among
        // those that do not go before the newcomer); its drain runs while it waits, so fifty
        // meters dialling at once all pass the settle pauses together.
        std::size_t maxHandovers = 32;
        std::size_t maxWaiting = 64;
        // Hand-overs running or waiting per peer address; a connection beyond is closed at once
        // unless the address's own longest stalled peer is past its grace.
        std::size_t maxHandoversPerAddress = 4;
        // Hand-overs running or waiting per /24 block: one beyond takes the place of one of
        // its block's (as a newcomer at a full queue does), so one block never fills them all.
        std::size_t maxHandoversPerBlock = 48;
        // Time from the start of a hand-over until the handler must have returned (the meter
        // identified); then the socket is closed and the slot freed. A connection that waits
        // this long for a slot is closed as well.
        std::chrono::milliseconds identifyLimit{30000};
        // After an identification from an address timed out or stalled past its grace, that
        // address gets one hand-over at a time for this long (unless a meter from it is
        // identified meanwhile), so peers that only stall cannot hold the slots other meters
        // need; it is remembered as long after it was last seen.
        std::chrono::milliseconds stallMemory{60000};
        // With every slot taken and a connection waiting, the hand-over asked longest ago
        // gives its slot, once it has been asked for this long (from the end of its settle
        // pauses) without its meter being identified; a meter answering is identified well
        // within it.
        std::chrono::milliseconds stallGrace{3000};
        // At a full queue, which of those that may go goes (a number below its argument); by
        // default one at random.
        std::function<std::size_t(std::size_t)> pick;
    };

    // No handler: connections are accepted, logged and kept open until stop(); no link is built.
    explicit TCPMonitor(Handler connectedHandler = nullptr);
    TCPMonitor(Handler connectedHandler, Options options);
    ~TCPMonitor();
    TCPMonitor(const TCPMonitor&) = delete;
    TCPMonitor& operator=(const TCPMonitor&) = delete;

    // stop(), then listen anew on the port setting read now; returns without waiting for the
    // bind. Not from inside the handler.
    void restart();
    // Ends accepting, closes every accepted socket (their links then raise Disconnected) and
    // waits for the hand-overs in progress. Not from inside the handler.
    void stop();

    // The port setting read by the last restart; none before the first.
    std::optional<int> port() const;
    // The port actually bound (the system's choice for port 0); none while not listening.
    std::optional<int> boundPort() const;
    // Accepted sockets still held: those without a link, and those whose link is still in use.
    std::size_t connectionCount() const;

private:
    struct Entry {
        std::shared_ptr<TcpSocket> kept;  // no handler: held until stop()
        std::weak_ptr<TcpSocket> linked;  // handed over: alive while its link is
    };
    // An accepted connection on its way to the handler.
    struct Pending {
        std::shared_ptr<TCPConnection> link;  // not yet drained
        std::string peer;  // as the log lines show it
        DialInAdmission::Address address = 0;
        std::chrono::steady_clock::time_point drainAt;   // one settle pause after the accept
        std::optional<std::chrono::steady_clock::time_point> drainedAt;  // drained while waiting
        int drainFailure = 0;  // the socket error that drain met
        // The end of its wait for a slot; a started hand-over has its own deadline.
        std::chrono::steady_clock::time_point waitDeadline;
    };
    struct Handover {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
        std::weak_ptr<TcpSocket> sock;  // the link owns it
        std::string peer;  // as the log lines show it
        DialInAdmission::Address address = 0;
        std::chrono::steady_clock::time_point deadline;
        // The end of its settle pauses: its grace is counted from there.
        std::chrono::steady_clock::time_point askedFrom;
        // The slot was given back (by the thread at its end, or at the deadline).
        std::shared_ptr<bool> released;  // guarded by mutex_
    };

    void acceptLoop(int wakeFd);
    // Lines to write once mutex_ is let go.
    struct Lines {
        std::vector<std::string> stalled, turnedAway;
    };
    // False when the limits refuse the connection (nothing started, nothing queued).
    bool handOver(std::shared_ptr<TcpSocket> sock, const std::string& peer, DialInAdmission::Address address);
    // Frees a place among the waiting connections for which `inScope` holds, for a newcomer
    // from `address`: closes the one chosen to give up its place, or else the longest stalled
    // hand-over in scope past its grace; false when the newcomer itself is to go. The caller
    // holds mutex_.
    bool makeRoomLocked(DialInAdmission::Address address, std::chrono::steady_clock::time_point now,
                        const std::function<bool(DialInAdmission::Address)>& inScope, Lines& lines);
    // Starts waiting connections in the free slots and in those of hand-overs stalled past
    // their grace, best first; `freedAt`: the deadlines that freed slots in this pass (a
    // connection whose wait ran out after that still has its slot). The caller holds mutex_.
    void startWaitingLocked(std::chrono::steady_clock::time_point now,
                            const std::vector<std::chrono::steady_clock::time_point>& freedAt, Lines& lines);
    // Takes a slot and starts the connection's thread; the caller holds mutex_.
    void startLocked(Pending pending, std::chrono::steady_clock::time_point now);
    // Closes the hand-over asked longest ago among those past the stall grace (for which
    // `inScope` holds) and frees its slot; the peer it served, none when no hand-over is that
    // old. The caller holds mutex_.
    std::optional<std::string> evictStalledLocked(
        std::chrono::steady_clock::time_point now,
        const std::function<bool(DialInAdmission::Address)>& inScope = nullptr);
    // The caller holds mutex_.
    void releaseSlotLocked(Handover& h);
    void releaseSlotLocked(DialInAdmission::Address address, bool& released);
    void writeLines(const Lines& lines);
    // Closes the sockets of the hand-overs and waiting connections past their deadline, drains
    // the waiting ones whose pause is over and starts waiting ones in the free slots; the wait
    // in ms until the next of these (at most 2 s), -1 when none is due.
    int expireHandovers();
    void pruneLocked();
    void reapHandovers(bool all);

    Handler connectedHandler_;
    Options options_;
    // Its lines that peers can make repeat: one a second of each kind, the others counted.
    std::unique_ptr<RepeatedLines> repeated_;
    std::atomic<bool> running_{false};
    std::optional<int> port_;
    std::atomic<int> boundPort_{0};
    int wakeFd_ = -1;
    // Written when a hand-over ends, so the accept loop gives its slot to a waiting connection.
    // Lives as long as this object: a hand-over may end after the loop has.
    int slotFreeFd_ = -1;
    std::thread monitor_thread_;

    mutable std::mutex mutex_;  // connections, hand-overs, waiting connections
    std::vector<Entry> connections_;
    std::vector<Handover> handovers_;
    std::deque<Pending> waiting_;
    std::size_t activeHandovers_ = 0;
    // The places per address and block (running and waiting), and who goes first.
    DialInAdmission admission_;
};

}  // namespace tavrix
