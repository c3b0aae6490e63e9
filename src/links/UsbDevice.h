#pragma once
// The USB device object behind a USB link (a libusb device, or a Windows library device). Bus
// and address identify it to the scans and to the hot-plug removal; on Windows the address is
// the library's device number and the bus is 0.
namespace tavrix {

class UsbDevice {
public:
    explicit UsbDevice(int address, int bus = 0) : address(address), bus(bus) {}
    virtual ~UsbDevice() = default;
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    const int address;
    const int bus;
};

}  // namespace tavrix
