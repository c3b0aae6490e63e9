#pragma once
// The link to a meter that dialled in over TCP. Answers are read in 64-byte chunks until the
// bytes gathered end with ";"; stale input is drained when the link is made and on
// clear_queue. Disconnected means: closed on this side, or a send found the peer gone (EPIPE,
// ECONNRESET, ECONNABORTED).
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "links/ConnectionInterface.h"
#include "links/LinkLock.h"
#include "links/TcpSocket.h"

namespace tavrix {

class TCPConnection : public ConnectionInterface {
public:
    // Drains the socket before returning: `settle` before and after the drain (1 s each).
    explicit TCPConnection(std::shared_ptr<TcpSocket> con,
                           std::chrono::milliseconds settle = std::chrono::seconds(1));
    // A link whose drain is left to the caller (drainInput, with the pauses around it): the
    // dial-in listener runs it while the connection waits for its hand-over.
    static std::shared_ptr<TCPConnection> undrained(std::shared_ptr<TcpSocket> con,
                                                    std::chrono::milliseconds settle);

    // Sends every byte under the wait mode of the last read (no limit after a drain).
    void write(const LinkData& command, int timeout = 4000, bool add_to_Log = true) override;
    // At most 64 bytes within `timeout` (0: do not wait). Empty when the peer has closed its
    // side; TimeoutError when nothing came in time.
    std::string read(int timeout = 1000) override;
    void begin_transaction() override;
    void end_transaction() override;
    std::string read_single(const std::string& command, bool add_to_Log = true,
                            int timeout = 5000) override;
    // Discards every waiting byte, `settle` before and after. Takes no lock.
    void clear_queue() override;
    // Discards what has come so far, without waiting or pausing; from then on reads and sends
    // wait without limit. 0, or the socket error met (an end of stream sets peerGone()).
    int drainInput();
    // Shuts the socket down; reads and sends then raise Disconnected.
    void close() override;

    // A read or drain saw the end of the stream or a reset, or a send found the peer gone.
    bool peerGone() const override { return peerGone_.load() || con_->closed(); }

    const std::shared_ptr<TcpSocket>& con() const { return con_; }

private:
    struct Undrained {};
    TCPConnection(std::shared_ptr<TcpSocket> con, std::chrono::milliseconds settle, Undrained);

    LinkLock mutex_;
    std::shared_ptr<TcpSocket> con_;
    std::chrono::milliseconds settle_;
    // Wait limit of reads and sends in ms: -1 blocks without limit, 0 does not wait. Set by
    // each read, so write and read may run on different threads.
    std::atomic<int> waitMs_{-1};
    std::atomic<bool> peerGone_{false};
    // Bytes received but not yet read: one receive takes all that has come, and the chunks
    // of a long answer are then handed out without a system call each. An error met while
    // topping them up is raised at the read that finds them used up, as the socket would.
    // Chunks are taken from inputPos_ on, so handing out N bytes costs O(N) however many wait.
    std::mutex inputMutex_;
    std::string input_;   // guarded by inputMutex_
    std::size_t inputPos_ = 0;  // guarded by inputMutex_: input_ before it is read
    int inputError_ = 0;  // guarded by inputMutex_

    // The socket's receive time-out set to waitMs (more than 0), for a receive that waits.
    void receiveWithin(int waitMs);
    std::atomic<int> receiveTimeoutMs_{-1};  // as last set; -1: never

    // Appends what the socket holds now, without waiting; the caller holds inputMutex_.
    void topUpLocked();
    // The next chunk of input_; the caller holds inputMutex_.
    std::string takeChunkLocked();
};

}  // namespace tavrix
