#pragma once
// A docking station as the device manager and the device factory see it. The station itself
// lives in the layer above, which installs its maker at start-up (setDockMaker), as the cloud
// link is installed; until it does, a docking station cannot be built.
#include <chrono>
#include <functional>
#include <memory>

#include "links/ConnectionInterface.h"
#include "links/disConnectable.h"
#include "sessions/Device.h"

namespace tavrix {

class DockInterface : public disConnectable {
public:
    using NewDeviceHandler = std::function<void(std::shared_ptr<Device>)>;
    using RemovedDeviceHandler = std::function<void(std::shared_ptr<disConnectable>)>;

    // The logging proxy around the station's link.
    virtual std::shared_ptr<ConnectionInterface> inter() const = 0;
    // Starts polling the station and returns; must be owned by a shared_ptr. Called once.
    virtual void startPeriodicDock() = 0;
    // Seconds between two polls of the station.
    virtual int period() const = 0;
    // Waits until polling has ended; true when it has (or never started).
    virtual bool waitStopped(std::chrono::milliseconds timeout) const = 0;

    // Set before startPeriodicDock(); called on the station's poll.
    NewDeviceHandler newDevicehandler;
    RemovedDeviceHandler removedDeviceHandler;
    // Called once when the station is lost, so its owner lets it go.
    std::function<void()> endedHandler;
};

// Builds the docking station on a new link, polling it every `period` seconds; the sessions of
// its docked meters use `sessions`. Starts nothing.
using DockMaker = std::function<std::shared_ptr<DockInterface>(
    std::shared_ptr<ConnectionInterface> link, int period, const Device::Environment& sessions)>;

// The maker every later docking station is built with.
void setDockMaker(DockMaker maker);
// A docking station by the installed maker; std::logic_error when none is installed.
std::shared_ptr<DockInterface> makeDock(std::shared_ptr<ConnectionInterface> link, int period,
                                        const Device::Environment& sessions);

}  // namespace tavrix
