/*
 * Passes reads and writes on to the shared WindowsHexlaneDevice, whose retry and Disconnected
 * handling apply here too; a call without a time-out is given 2000 ms.
 */
#include "links/platform/WindowsUSBEndpoint.h"

namespace tavrix {

WindowsUSBEndpoint::WindowsUSBEndpoint(std::shared_ptr<WindowsHexlaneDevice> device, bool /*is_out*/,
                                       int size)
    : device(std::move(device)), buffer_size(size) {}

void WindowsUSBEndpoint::write(std::string_view data, std::optional<int> timeout) {
    device->write(data, timeout.value_or(2000));
}

std::string WindowsUSBEndpoint::read(int size, std::optional<int> timeout) {
    return device->read(size, timeout.value_or(2000));
}

}  // namespace tavrix
