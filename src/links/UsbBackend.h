#pragma once
// The USB stack beneath the scans and endpoints (libusb on Linux and macOS), behind an
// interface so that tests can stand a fake in its place.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "links/UsbDevice.h"

namespace tavrix {

// A failure of the USB stack, with libusb's error code (LIBUSB_ERROR_*).
class UsbError : public std::runtime_error {
public:
    UsbError(int code, const std::string& message);
    explicit UsbError(int code);

    int code() const { return code_; }
    // The operating system's error number for the code (ENODEV for "no device", ETIMEDOUT,
    // EBUSY 16, ...); 0 when there is none.
    int errnoValue() const;

    static constexpr int kNoDevice = -4;  // LIBUSB_ERROR_NO_DEVICE
    static constexpr int kBusy = -6;      // LIBUSB_ERROR_BUSY
    static constexpr int kTimeout = -7;   // LIBUSB_ERROR_TIMEOUT

private:
    int code_;
};

// No USB library could be started or loaded at all.
class UsbBackendUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One attached device as the USB stack shows it. Every operation throws UsbError on failure.
class UsbBackendDevice : public UsbDevice {
public:
    using UsbDevice::UsbDevice;

    // Sets the device's first configuration.
    virtual void setConfiguration() = 0;
    // Reads the active configuration back.
    virtual void readActiveConfiguration() = 0;
    // The endpoint addresses of interface 0, alternate setting 0, of the active configuration,
    // in descriptor order; std::runtime_error when there is no such interface.
    virtual std::vector<std::uint8_t> interface0Endpoints() = 0;
    virtual bool kernelDriverActive(int interfaceNumber) = 0;
    virtual void detachKernelDriver(int interfaceNumber) = 0;
    // Bulk transfers; a read returns 0 to `size` bytes.
    virtual void bulkWrite(std::uint8_t endpoint, std::string_view data, int timeoutMs) = 0;
    virtual std::string bulkRead(std::uint8_t endpoint, int size, int timeoutMs) = 0;
};

class UsbBackend {
public:
    virtual ~UsbBackend() = default;
    // Every attached device of `vendorId`, in the stack's order.
    virtual std::vector<std::shared_ptr<UsbBackendDevice>> devicesOfVendor(std::uint16_t vendorId) = 0;
};

}  // namespace tavrix
