#pragma once
// A docking station: it sits on its own link, asks the station every few seconds for the
// serials of the meters in its places ("#@0,7,UL;"), builds a session tunnelled through the
// station for each new meter, hands sessions of meters taken out back, and ends them all when
// the station itself is lost. The station is no meter: it never enters the registry.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "links/ConnectionInterface.h"
#include "links/LoggingConnection.h"
#include "sessions/Device.h"
#include "sessions/DockInterface.h"

namespace tavrix {

class Dock : public DockInterface, public std::enable_shared_from_this<Dock> {
public:
    struct Options {
        Device::Environment sessions;  // what the docked meters' sessions use
        // How long a docked meter's transaction waits for the station's link.
        std::chrono::milliseconds lockWait{std::chrono::seconds(30)};
        // The tunnels' pauses (none: real sleeps).
        std::function<void(std::chrono::nanoseconds)> tunnelSleep;
    };

    // Reads the station's serial ("-1" when it does not answer). Starts nothing.
    Dock(std::shared_ptr<ConnectionInterface> inter, int period);
    Dock(std::shared_ptr<ConnectionInterface> inter, int period, Options options);

    // The logging proxy around the station's link.
    std::shared_ptr<ConnectionInterface> inter() const override { return inter_; }
    // Starts the poll thread and returns; must be owned by a shared_ptr. Called once.
    void startPeriodicDock() override;
    // Once only, from any thread: stops polling, ends every docked session, then calls
    // endedHandler.
    void disconnected() override;

    // One poll cycle (the poll thread's work between two pauses).
    void pollOnce();
    void checkForNew(const std::vector<std::string>& serials);
    void checkForRemove(const std::vector<std::string>& serials);

    // The serials of a list answer "#7,UL,<entry>,...;" without empty places and repeats;
    // none when the answer is not one, or an entry is neither "0" nor a serial.
    static std::optional<std::vector<std::string>> serialList(std::string_view answer);

    int period() const override { return period_; }
    const std::string& serial() const { return serial_; }
    std::vector<std::shared_ptr<Device>> dockedDevices() const;
    // Waits until the poll thread has ended; true when it has (or never started).
    bool waitStopped(std::chrono::milliseconds timeout) const override;

private:
    void run();
    std::string ask(const std::string& command);
    void clearQueue();

    std::shared_ptr<LoggingConnection> inter_;
    int period_;
    Options options_;
    std::string serial_;
    std::shared_ptr<std::timed_mutex> stationLock_;

    mutable std::mutex mutex_;  // dockedDevices_, stopping_ and running_
    mutable std::condition_variable cv_;
    std::vector<std::shared_ptr<Device>> dockedDevices_;
    bool stopping_ = false;
    bool running_ = false;
};

}  // namespace tavrix
