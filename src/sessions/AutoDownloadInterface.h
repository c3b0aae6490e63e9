#pragma once
// What the device manager needs of the automatic file download, which lives in a higher layer:
// the registration of every new meter.
#include <memory>
#include <string>

namespace tavrix {

class connectionHelper;

class AutoDownloadInterface {
public:
    virtual ~AutoDownloadInterface() = default;
    // Registers a started meter and starts its sync thread and daily storage check.
    virtual bool addDevice(const std::string& deviceSerial, const std::string& deviceName,
                           std::shared_ptr<connectionHelper> deviceInterface) = 0;
    // The meter's session has ended: when the registration of `deviceSerial` is still the one
    // made with `deviceInterface`, its threads are asked to end and everything kept for it,
    // the link included, is let go. Returns without waiting for the threads.
    virtual void removeDevice(const std::string& deviceSerial, const connectionHelper* deviceInterface) = 0;
};

}  // namespace tavrix
