#pragma once
// The link of one meter that sits in a docking station: every command is handed to the
// station with a tunnel write request ("#@0,W,<serial>,...") and every answer fetched with
// tunnel read requests ("#@0,R,<serial>,2048;"). All tunnels of one station and the station's
// own polling share the station's link, one transaction at a time.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "links/ConnectionInterface.h"
#include "links/LinkLock.h"

namespace tavrix {

class dockedConnection : public ConnectionInterface {
public:
    using Sleep = std::function<void(std::chrono::nanoseconds)>;

    struct Options {
        // How long a transaction waits for the station's link before "dock link busy".
        std::chrono::milliseconds lockWait{std::chrono::seconds(30)};
        // The pauses of a read with nothing pending and of clear_queue.
        Sleep sleep;
    };

    // Flushes what the meter had pending. `stationLock` is the station's lock shared by all its
    // tunnels and its polling (none: one of its own). Failures of the flush reach the caller.
    dockedConnection(std::shared_ptr<ConnectionInterface> interface, std::string serial,
                     std::shared_ptr<std::timed_mutex> stationLock = nullptr);
    dockedConnection(std::shared_ptr<ConnectionInterface> interface, std::string serial,
                     std::shared_ptr<std::timed_mutex> stationLock, Options options);

    void write(const LinkData& command, int timeout, bool add_to_Log = true) override;
    // Everything of the meter's output that the station holds; may be empty.
    std::string read(int timeout) override;
    // Waits at most lockWait for the station's link (std::runtime_error "dock link busy").
    void begin_transaction() override;
    void end_transaction() override;
    // Drains the station's link, then holds it for 2 s. Nothing is sent to the station.
    void clear_queue() override;
    // Resets the station's USB device through the Windows USB library; fails elsewhere.
    void rst(int id);

    // The station link's device, or none (a station on TCP or a serial line).
    std::shared_ptr<UsbDevice> dev() const override { return connectionInterface_->dev(); }

    const std::shared_ptr<ConnectionInterface>& connectionInterface() const { return connectionInterface_; }
    const std::string& serial() const { return serial_; }

private:
    // One answer of the station within `timeout` ms: chunks are joined until one ends with
    // ";" (a stream link may cut an answer anywhere). Nothing within the time gives empty.
    std::string readAnswer(int timeout);
    // One chunk; a link that times out gives empty.
    std::string readChunk(int timeout);
    void pause(std::chrono::nanoseconds d);

    std::shared_ptr<ConnectionInterface> connectionInterface_;
    std::string serial_;
    std::shared_ptr<std::timed_mutex> stationLock_;
    Options options_;
    LinkLock dock_mutex;
};

}  // namespace tavrix
