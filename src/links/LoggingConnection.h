#pragma once
// The proxy through which every meter and dock link is used: passes each operation to the
// wrapped link and logs writes, reads and whole exchanges, tagged with the link's kind, the
// meter's serial and its type.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "links/ConnectionInterface.h"
#include "links/LogEnabler.h"

namespace tavrix {

class LoggingConnection : public ConnectionInterface {
public:
    // logCondition null: the one switch shared by every proxy made without its own (always on).
    explicit LoggingConnection(std::shared_ptr<ConnectionInterface> connectionInterface,
                               std::string logSerial = "unknown", std::string logType = "unknown",
                               LogEnablerPtr logCondition = nullptr, std::size_t maxLogLen = 500);

    void update_logging_info(const std::string& logSerial, const std::string& logType);

    std::string read(int timeout = 1000) override;
    void write(const LinkData& command, int timeout = 4000, bool add_to_Log = true) override;
    std::string read_single(const std::string& command, bool add_to_Log = true,
                            int timeout = 10000) override;
    void begin_transaction() override;
    void end_transaction() override;
    void clear_queue() override;
    void close() override;

    // From now on, a failed exchange (a time-out, an empty read or another error) when nothing was heard on
    // the link for `limit` ends it: the link is closed, logged, and this and every later use
    // raises Disconnected. Heard means a read that brought bytes or a whole answer, so a long
    // transfer never counts as silence.
    using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
    void endWhenSilent(std::chrono::milliseconds limit, SteadyNow now);
    // Ended by that rule.
    bool silenced() const { return silenced_.load(); }

    // From now on one exchange (from begin_transaction to end_transaction) lasts at most
    // `limit`, however its bytes trickle: each read waits no longer than what is left, and a
    // read after that fails with TimeoutError. The exchange's own caller decides what follows.
    void limitExchanges(std::chrono::milliseconds limit, SteadyNow now);

    // The meter behind the link, fixed once it is identified: from now on an answer to the
    // serial or type question that names another meter ends the link as a hang-up (closed,
    // logged once, Disconnected now and for every later use), so that nothing the link brings
    // is ever taken for another meter's.
    void holdIdentity(std::string serial, std::string type);
    // Ended by that rule.
    bool identityBroken() const { return identityBroken_.load(); }

    int defaultTimeout() const override;
    int bufferSize() const override;
    connectionEnum con_type() const override;
    std::shared_ptr<UsbDevice> dev() const override;
    bool peerGone() const override;

    const std::shared_ptr<ConnectionInterface>& connectionInterface() const { return inner_; }
    const LogEnablerPtr& condition() const { return condition_; }
    std::string logPrefix() const;
    std::string logSerial() const;
    std::string logType() const;

    static const LogEnablerPtr& sharedCondition();

private:
    std::shared_ptr<ConnectionInterface> inner_;
    LogEnablerPtr condition_;
    std::size_t maxLogLen_;
    mutable std::mutex infoMutex_;  // guards serial, type and prefix against update_logging_info
    std::string logSerial_;
    std::string logType_;
    std::string logPrefix_;
    std::atomic<int> readErrorCount_{0};
    std::atomic<int> readSingleErrorCount_{0};

    // The prefix with room for `more` bytes after it: an exchange's line is made in one piece.
    std::string linePrefix(std::size_t more) const;
    void heard();
    // Called with a failure in hand: throws Disconnected when the silence limit is reached.
    void failedExchange();
    void throwIfSilenced() const;
    // The read time-out cut to what is left of the exchange; TimeoutError when nothing is.
    int exchangeTimeout(int timeout);
    mutable std::mutex exchangeMutex_;
    std::optional<std::chrono::milliseconds> exchangeLimit_;
    SteadyNow exchangeNow_;
    std::optional<std::chrono::steady_clock::time_point> exchangeStart_;

    // Throws Disconnected when `answer` to `command` names another meter than the one held.
    void checkIdentity(const std::string& command, const std::string& answer);
    mutable std::mutex identityMutex_;
    std::optional<std::string> heldSerial_;
    std::string heldType_;
    std::atomic<bool> identityBroken_{false};
    mutable std::mutex silenceMutex_;
    std::optional<std::chrono::milliseconds> silenceLimit_;
    SteadyNow now_;
    std::chrono::steady_clock::time_point lastHeard_{};
    std::atomic<bool> silenced_{false};
};

}  // namespace tavrix
