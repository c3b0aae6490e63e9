/*
 * Carries the bulk transfers of one USB device through its UsbBackendDevice. A no-device error
 * from a write or a first read becomes Disconnected, so callers need not know the backend's codes.
 */
#include "links/platform/UnixEncpoint.h"

#include <cerrno>
#include <stdexcept>

#include "links/Disconnected.h"

namespace tavrix {

namespace {
constexpr int kPacket = 64;
constexpr int kWriteTimeoutMs = 1000;
constexpr int kRetryTimeoutMs = 3000;
}  // namespace

UnixEncpoint::UnixEncpoint(std::shared_ptr<UsbBackendDevice> device, std::uint8_t ep,
                           std::uint8_t ep_in, int address)
    : ep(ep), ep_in(ep_in), address(address), device_(std::move(device)) {}

void UnixEncpoint::write(std::string_view data, std::optional<int> /*timeout*/) {
    try {
        device_->bulkWrite(ep, data, kWriteTimeoutMs);
    } catch (const UsbError& e) {
        if (e.code() == UsbError::kNoDevice) throw Disconnected();
        throw;
    }
}

std::string UnixEncpoint::read(int /*size*/, std::optional<int> timeout) {
    try {
        return device_->bulkRead(ep_in, kPacket, timeout.value_or(1000));
    } catch (const UsbError& e) {
        if (e.code() == UsbError::kNoDevice) throw Disconnected();
        // Only a time-out gets past here to the second read: with a timeout of 200 the call can
        // take 200 + 3000 = 3200 ms.
        if (e.code() != UsbError::kTimeout) throw;
    }
    return device_->bulkRead(ep_in, kPacket, kRetryTimeoutMs);
}

}  // namespace tavrix
