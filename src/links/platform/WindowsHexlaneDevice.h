#pragma once
// One meter of the maker's Windows USB library: writes and reads through the library with one
// retry, and tells a vanished meter (-1004) by Disconnected.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "links/UsbDevice.h"
#include "links/platform/HexlaneLibrary.h"

namespace tavrix {

class WindowsHexlaneDevice : public UsbDevice {
public:
    WindowsHexlaneDevice(std::shared_ptr<HexlaneLibrary> lib, int device_number);

    // Sends every byte; returns their count. The library's write takes no time-out.
    int write(std::string_view data, int timeout = 2000);
    // Offers the library the whole receive buffer whatever `size` is; returns the counted bytes.
    std::string read(int size = kBufferSize, int timeout = 1000);

    static constexpr int kBufferSize = 33554432;

    const std::shared_ptr<HexlaneLibrary> lib;
    const int device_number;
    const int bufferSize = kBufferSize;

private:
    std::mutex bufferMutex_;
    std::vector<std::uint8_t> buffer_;  // one per device, made at the first read
};

}  // namespace tavrix
