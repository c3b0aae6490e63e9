#pragma once
// The system's libusb 1.0 behind UsbBackend.
#include <memory>

#include "links/UsbBackend.h"

namespace tavrix {

class LibusbBackend : public UsbBackend {
public:
    // The process's libusb context, started on first use; UsbBackendUnavailable when libusb
    // cannot start (a machine without a USB bus). A failed start is tried again next time.
    static std::shared_ptr<LibusbBackend> shared();

    ~LibusbBackend() override;
    std::vector<std::shared_ptr<UsbBackendDevice>> devicesOfVendor(std::uint16_t vendorId) override;

private:
    struct Context;
    explicit LibusbBackend(std::shared_ptr<Context> context);
    std::shared_ptr<Context> context_;
};

}  // namespace tavrix
