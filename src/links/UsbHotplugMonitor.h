#pragma once
// Reports every USB device that arrives or departs, one report at a time on a thread of its
// own: the device's identifier (on Linux its device node, ".../<bus>/<address>") and its
// attributes, among them "ID_VENDOR_ID" and "ID_MODEL_ID" (four hex digits; decimal on macOS).
#include <functional>
#include <map>
#include <string>

namespace tavrix {

class UsbHotplugMonitor {
public:
    using Attributes = std::map<std::string, std::string>;
    using Callback = std::function<void(const std::string& device_id, const Attributes& device_info)>;

    virtual ~UsbHotplugMonitor() = default;
    virtual void start(Callback on_connect, Callback on_disconnect) = 0;
    // Returns when the monitor's thread has ended.
    virtual void stop() = 0;
};

}  // namespace tavrix
