#pragma once
// A simulated docking station: answers its own commands ("#1,U?;", "#7,US;", "#1,N?;",
// "#@0,7,UL;") and the tunnel requests for the meters in its places ("#@0,W,<serial>,?;",
// "#@0,W,<serial>,<n>;" + n bytes, "#@0,R,<serial>,<max>;"), passing the tunnelled bytes to
// simulated meter models of its own. It dials into a TCP port on a thread of its own; the
// model alone (SimulatedDockModel) serves a fake USB link.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/SimulatedMeterModel.h"

namespace tavrix::test {

struct SimulatedDockSettings {
    std::string type = "614";
    std::string subtype = "10";
    std::string serial = "61400";
    int places = 4;
};

// The station behind the wire. Not thread-safe; SimulatedDock guards it.
class SimulatedDockModel {
public:
    using Clock = SimulatedMeterModel::Clock;

    explicit SimulatedDockModel(SimulatedDockSettings settings = {}, Clock clock = {});

    // Bytes from the gateway; gives the answers they call for, in order (one string each).
    std::vector<std::string> feed(const std::string& bytes);

    // Puts a meter into a free place (its model is kept while it is out) or back in.
    void dock(const SimulatedMeterSettings& meter);
    // Takes the meter out: its place shows "0", tunnels to it answer "#W,?;"/"#R,?;".
    void undock(const std::string& serial);
    bool docked(const std::string& serial) const;
    SimulatedMeterModel* meter(const std::string& serial);

    // Knobs.
    std::optional<std::string> rawList;  // answer to "#@0,7,UL;" instead of the places
    bool silent = false;                 // answer nothing at all
    int freeSpace = 4096;                // the free space the station reports
    int missedAcks = 0;                  // the next so many write acknowledgements are wrong

    // Every command the station received (tunnelled payloads not included).
    std::vector<std::string> commands;
    // Commands each meter received through the tunnel.
    std::map<std::string, std::vector<std::string>> meterCommands;

private:
    struct Slot {
        std::unique_ptr<SimulatedMeterModel> model;
        std::string input;   // tunnelled bytes not yet a whole command
        std::string output;  // the meter's answers not yet fetched
    };
    std::optional<std::string> answer(const std::string& command);
    void deliver(const std::string& serial, const std::string& bytes);

    SimulatedDockSettings settings_;
    Clock clock_;
    std::vector<std::string> places_;  // serial or "0"
    std::map<std::string, Slot> meters_;
    std::string input_;
    std::optional<std::pair<std::string, std::size_t>> pendingWrite_;  // serial, bytes still due
};

// The station on a TCP connection of its own.
class SimulatedDock {
public:
    explicit SimulatedDock(SimulatedDockSettings settings = {}, SimulatedDockModel::Clock clock = {});
    ~SimulatedDock();
    SimulatedDock(const SimulatedDock&) = delete;
    SimulatedDock& operator=(const SimulatedDock&) = delete;

    // Connects (std::system_error when that fails) and starts serving.
    void dialTcp(const std::string& host, std::uint16_t port);
    // Hangs up and stops serving.
    void stop();
    // Sends answers in pieces of `size` bytes, `gap` apart (0: whole).
    void splitAnswers(std::size_t size, std::chrono::milliseconds gap);

    bool connected() const;
    std::size_t commandCount(const std::string& prefix) const;
    bool waitForCommand(const std::string& prefix, std::chrono::milliseconds timeout, std::size_t count = 1) const;

    // Runs f on the model under the station's lock.
    template <class F>
    auto withModel(F&& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(model_);
    }

private:
    void serve();

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    SimulatedDockModel model_;
    std::size_t pieceSize_ = 0;
    std::chrono::milliseconds pieceGap_{0};
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    bool connected_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tavrix::test
