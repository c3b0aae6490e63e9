#pragma once
// The USB hot-plug monitor over libudev: subsystem "usb", device type "usb_device".
#include <atomic>
#include <thread>

#include "links/UsbHotplugMonitor.h"

namespace tavrix {

class UdevUsbMonitor : public UsbHotplugMonitor {
public:
    UdevUsbMonitor();
    ~UdevUsbMonitor() override;

    // Fails with std::runtime_error when udev cannot be reached.
    void start(Callback on_connect, Callback on_disconnect) override;
    void stop() override;

private:
    void run(Callback on_connect, Callback on_disconnect);

    std::atomic<bool> running_{false};
    int wakeFd_ = -1;
    std::thread thread_;
};

}  // namespace tavrix
