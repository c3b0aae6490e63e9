#pragma once
// The abstract link to one meter or docking station: one command and its whole answer pass as
// one transaction under the link's lock. Answers and reads are binary-safe byte strings.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "links/LinkData.h"
#include "links/UsbDevice.h"
#include "links/connectionEnum.h"

namespace tavrix {

class ConnectionInterface {
public:
    // The most a line answer may hold: the longest a meter gives is well below it.
    static constexpr std::size_t lineAnswerLimit = 16384;
    // A line answer must be whole within its exchange's time-out and this much more, however
    // its bytes are spread: a peer that trickles them holds its link no longer.
    static constexpr std::chrono::milliseconds lineAnswerGrace{1000};

    // bufferSize of 0 or less: std::runtime_error "bufferSize must be positive".
    explicit ConnectionInterface(int defaultTimeout = 1000, int bufferSize = 64);
    virtual ~ConnectionInterface() = default;
    ConnectionInterface(const ConnectionInterface&) = delete;
    ConnectionInterface& operator=(const ConnectionInterface&) = delete;

    // Sends one command or one piece of a bulk upload, inside a transaction. Raises
    // Disconnected when the meter is gone. Time-outs are milliseconds throughout.
    virtual void write(const LinkData& command, int timeout, bool add_to_Log = true) = 0;
    // The next chunk of answer bytes within `timeout`; empty when nothing came.
    virtual std::string read(int timeout) = 0;
    // Takes the link's lock, waiting as long as it takes. Not re-entrant.
    virtual void begin_transaction() = 0;
    // Releases it.
    virtual void end_transaction() = 0;
    // One whole exchange under the lock: the command out, every byte of its answer back.
    virtual std::string read_single(const std::string& command, bool add_to_Log = true,
                                    int timeout = 5000);
    // True when the first two characters of command and response agree.
    virtual bool checkResponse(std::string_view command, std::string_view response);
    // One exchange as checked UTF-8 text (final ";" included). A failed check or decoding
    // raises ChainedError "reading single" after clear_queue; the exchange's own errors pass
    // unchanged.
    virtual std::string read_singleStr(const std::string& command, bool add_to_Log = true,
                                       int timeout = 5000);
    // Discards what the meter sent and nobody read. Called outside a transaction.
    virtual void clear_queue() = 0;
    // Ends the link from this side, from any thread: a dial-in socket is shut down, so the
    // meter sees the close and may dial in again. Links that cannot be ended so ignore it.
    virtual void close() {}
    // The meter's end has closed or reset the connection: nothing sent from now on will be
    // answered. Links that cannot tell say false.
    virtual bool peerGone() const { return false; }

    // Fields; a proxy answers them from the link it wraps.
    virtual int defaultTimeout() const { return defaultTimeout_; }
    virtual int bufferSize() const { return bufferSize_; }
    virtual connectionEnum con_type() const { return con_type_; }
    // The USB device a USB link (or a docked meter's link) carries; none for serial and TCP.
    virtual std::shared_ptr<UsbDevice> dev() const { return nullptr; }

    // The most the waits of a serial or dial-in link may last, for a peer that answers at once
    // (a harness playing the meter on a local descriptor), so that a wait it cannot shorten
    // otherwise ends soon: each read's wait for data (1 ms at least), and the pauses a real
    // meter is given (before a serial read looks, at the end of a transaction). A read cut
    // short fails as one that timed out. Nothing in the service sets it: unset, every wait
    // lasts as long as asked.
    struct WaitBound {
        std::chrono::milliseconds read;
        std::chrono::milliseconds pause;
    };
    void boundWaits(WaitBound bound);

protected:
    void setConType(connectionEnum kind) { con_type_ = kind; }
    // The exchange of the serial and TCP links: under the lock, read until the bytes gathered
    // end with ";"; after an empty read the next waits only 200 ms, and three empty reads in a
    // row end it ("no readsingle data" when nothing came). Both exchanges keep to the bounds
    // of a line answer: more than lineAnswerLimit bytes fail it, and so does an answer not
    // whole within its time-out and lineAnswerGrace (TimeoutError).
    std::string readUntilSemicolon(const std::string& command, int timeout);
    // A read's wait of `wanted` ms (negative: without limit) under the bound, if one is set.
    int boundedRead(int wanted) const;
    // A pause under the bound, if one is set.
    std::chrono::milliseconds boundedPause(std::chrono::milliseconds wanted) const;

private:
    // -1: unbounded.
    std::atomic<int> readBoundMs_{-1};
    std::atomic<int> pauseBoundMs_{-1};
    int defaultTimeout_;
    int bufferSize_;
    connectionEnum con_type_ = connectionEnum::UNDEFINED;
};

}  // namespace tavrix
