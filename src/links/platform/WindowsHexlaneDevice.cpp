#include "links/platform/WindowsHexlaneDevice.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/LoggerClass.h"
#include "links/Disconnected.h"

namespace tavrix {

namespace {

// Runs one library call, and once more when it fails for another reason than a vanished
// device. Returns 0, or the status of the failed second call after logging it.
template <class Call>
std::int32_t callWithRetry(HexlaneLibrary& lib, const Call& call, const char* what, int deviceNumber) {
    std::int32_t status = call();
    if (status == 0) return 0;
    if (lib.GetExtendedError() == HexlaneLibrary::kDeviceGone) throw Disconnected();
    status = call();
    if (status == 0) return 0;
    std::int32_t code = lib.GetExtendedError();
    if (code == HexlaneLibrary::kDeviceGone) throw Disconnected();
    logger().error(std::string(what) + " failed with error code: " + std::to_string(code) +
                   " on dev number " + std::to_string(deviceNumber));
    throw std::runtime_error(std::string(what) + " failed with error code: " + std::to_string(status));
}

}  // namespace

WindowsHexlaneDevice::WindowsHexlaneDevice(std::shared_ptr<HexlaneLibrary> lib, int device_number)
    : UsbDevice(device_number), lib(std::move(lib)), device_number(device_number) {}

int WindowsHexlaneDevice::write(std::string_view data, int /*timeout*/) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    const auto length = static_cast<std::int32_t>(data.size());
    callWithRetry(*lib, [&] { return lib->WriteData(bytes, length, device_number); }, "Write",
                  device_number);
    return static_cast<int>(data.size());
}

std::string WindowsHexlaneDevice::read(int /*size*/, int timeout) {
    std::lock_guard lock(bufferMutex_);
    if (buffer_.empty()) buffer_.resize(static_cast<std::size_t>(bufferSize));
    std::int32_t count = 0;
    callWithRetry(*lib,
                  [&] { return lib->ReadData(buffer_.data(), bufferSize, &count, timeout, device_number); },
                  "Read", device_number);
    // The library's count is not trusted beyond the buffer it was given.
    std::size_t n = static_cast<std::size_t>(std::clamp<std::int32_t>(count, 0, bufferSize));
    return std::string(reinterpret_cast<const char*>(buffer_.data()), n);
}

}  // namespace tavrix
