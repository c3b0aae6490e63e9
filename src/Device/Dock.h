#pragma once
// A docking station as the device factory and the device manager see it: it sits on its own
// link, finds the meters in its slots on a poll thread of its own and hands their sessions to
// the two handlers.
#include <functional>
#include <memory>

#include "Device/ConnectionInterface.h"
#include "Device/disConnectable.h"

namespace tavrix {

class Device;

class Dock : public disConnectable {
public:
    using NewDeviceHandler = std::function<void(std::shared_ptr<Device>)>;
    using RemovedDeviceHandler = std::function<void(std::shared_ptr<disConnectable>)>;

    // The station's own link.
    virtual std::shared_ptr<ConnectionInterface> inter() const = 0;
    // Starts the poll thread and returns.
    virtual void startPeriodicDock() = 0;

    // Set before startPeriodicDock(); called on the poll thread.
    NewDeviceHandler newDevicehandler;
    RemovedDeviceHandler removedDeviceHandler;
};

}  // namespace tavrix
