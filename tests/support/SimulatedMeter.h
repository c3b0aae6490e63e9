#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/SimulatedMeterModel.h"

namespace tavrix::test {

// A fault the meter shows for the commands that begin with `prefix` ("" = every command).
// Faults are checked in the order they were added; the first of Refuse, Busy, Silent and
// Replace that applies decides the answer, while Stale, Delay, Split and HangUp add to it.
struct SimulatedFault {
    enum class Kind {
        Refuse,   // the refusal instead of the answer ("#1,N?;", "#D,e,?;", "#2,?;")
        Busy,     // "#D,!;" instead of the answer
        Silent,   // no answer at all
        Replace,  // `text` instead of the answer
        Stale,    // `text` (an old answer) first, the answer `delay` later
        Delay,    // the answer `delay` after the command
        Split,    // the answer in pieces of `pieceSize` bytes, `delay` apart
        HangUp,   // the answer whole, then the connection closed (FIN)
    };
    SimulatedFault() = default;
    SimulatedFault(Kind k, std::string commandPrefix, std::string answerText = {})
        : kind(k), prefix(std::move(commandPrefix)), text(std::move(answerText)) {}

    Kind kind = Kind::Refuse;
    std::string prefix;
    std::string text;
    std::chrono::milliseconds delay{0};
    std::size_t pieceSize = 1;
    int skip = 0;    // matching commands let through unchanged before the fault starts
    int times = -1;  // how many commands it applies to; -1 without end
};

// One command as the meter received it; uploads ("#9,2,<n>," and "#D,w,...;") carry their bytes.
struct SimulatedCommand {
    std::string text;
    std::string payload;
};

// A simulated meter on its own thread. It dials into a TCP port or serves the master end of
// a pseudo-terminal, and answers every command from its model. The destructor stops the
// thread and closes the connection.
class SimulatedMeter {
public:
    explicit SimulatedMeter(SimulatedMeterSettings settings = {}, SimulatedMeterModel::Clock clock = {});
    ~SimulatedMeter();
    SimulatedMeter(const SimulatedMeter&) = delete;
    SimulatedMeter& operator=(const SimulatedMeter&) = delete;

    // Connects to host:port (throws std::system_error when that fails) and starts serving.
    void dialTcp(const std::string& host, std::uint16_t port);
    // Opens a pseudo-terminal, starts serving its master end and gives the slave's path.
    std::string servePty();
    // After the connection is lost, dial the same port again after `delay` (TCP only).
    void setRedial(std::optional<std::chrono::milliseconds> delay);
    // Dials from this local address (e.g. "127.0.0.9": one loopback host of many); set
    // before dialTcp.
    void setSourceAddress(std::string address);
    void stop();

    bool connected() const;
    int connectionCount() const;  // connections made so far
    bool waitConnected(std::chrono::milliseconds timeout, int count = 1) const;
    bool waitDisconnected(std::chrono::milliseconds timeout) const;

    std::vector<std::string> commands() const;
    std::vector<SimulatedCommand> received() const;
    std::size_t commandCount(const std::string& prefix) const;
    bool waitForCommand(const std::string& prefix, std::chrono::milliseconds timeout, std::size_t count = 1) const;
    void clearCommands();

    void addFault(SimulatedFault fault);
    void clearFaults();
    // Close (FIN) or reset (RST) the connection once `bytes` more bytes of answers have gone
    // out; an answer that crosses the limit is cut there. One-shot.
    void closeAfterBytes(std::size_t bytes);
    void resetAfterBytes(std::size_t bytes);
    void closeConnection();
    void resetConnection();
    std::size_t bytesSent() const;

    // Runs f on the model under the meter's lock and gives its result as a value (a reference
    // into the model would outlive the lock).
    template <class F>
    auto withModel(F&& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(model_);
    }

private:
    struct Io;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    SimulatedMeterModel model_;
    std::unique_ptr<Io> io_;
};

}  // namespace tavrix::test
