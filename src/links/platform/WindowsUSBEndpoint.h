/*
 * Lets code written against EndPoint talk to a meter through the Windows library, by holding a
 * device and forwarding to it.
 */
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "links/EndPoint.h"
#include "links/platform/WindowsHexlaneDevice.h"

namespace tavrix {

// The EndPoint over a WindowsHexlaneDevice; both directions of a meter share one device.
class WindowsUSBEndpoint : public EndPoint {
public:
    WindowsUSBEndpoint(std::shared_ptr<WindowsHexlaneDevice> device, bool is_out,
                       int size = WindowsHexlaneDevice::kBufferSize);

    void write(std::string_view data, std::optional<int> timeout = std::nullopt) override;
    std::string read(int size = 4096, std::optional<int> timeout = std::nullopt) override;
    // The size given at construction, 33554432 by default; it is only reported and does not limit
    // read.
    std::optional<int> get_buffer_size() const override { return buffer_size; }

    const std::shared_ptr<WindowsHexlaneDevice> device;
    const int buffer_size;
};

}  // namespace tavrix
