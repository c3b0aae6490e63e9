#pragma once
// The endpoint pair of one libusb device: OUT for writes, IN for reads, and the device's bus
// address. The scans build two equal objects per meter, one for each direction.
#include <cstdint>
#include <memory>

#include "links/EndPoint.h"
#include "links/UsbBackend.h"

namespace tavrix {

class UnixEncpoint : public EndPoint {
public:
    UnixEncpoint(std::shared_ptr<UsbBackendDevice> device, std::uint8_t ep, std::uint8_t ep_in,
                 int address = 0);

    // One bulk OUT transfer under the stack's 1000 ms; a vanished device raises Disconnected.
    void write(std::string_view data, std::optional<int> timeout = std::nullopt) override;
    // One bulk IN transfer of at most 64 bytes (default 1000 ms). A time-out is tried once
    // more with 3000 ms, whose result or failure is final; a vanished device raises
    // Disconnected.
    std::string read(int size, std::optional<int> timeout = std::nullopt) override;

    const std::uint8_t ep;
    const std::uint8_t ep_in;
    const int address;

private:
    std::shared_ptr<UsbBackendDevice> device_;
};

}  // namespace tavrix
