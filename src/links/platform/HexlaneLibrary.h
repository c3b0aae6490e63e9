#pragma once
// The maker's Windows USB library as a table of its functions. On Windows the table is filled
// from the DLL; tests fill it with their own functions. All integers are 32-bit; a status of 0
// is success and the extended error -1004 means the device is gone.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace tavrix {

struct HexlaneLibrary {
    // (slots to fill, their capacity, receives the device count) -> status
    std::function<std::int32_t(std::uint32_t* list, std::uint32_t capacity, std::int32_t* count)>
        GetDevicesList;
    // (bytes, their count, device number) -> status
    std::function<std::int32_t(const std::uint8_t* data, std::int32_t length, std::int32_t deviceNumber)>
        WriteData;
    // (buffer, its size, receives the count stored, time-out in ms, device number) -> status
    std::function<std::int32_t(std::uint8_t* buffer, std::int32_t size, std::int32_t* count,
                               std::int32_t timeout, std::int32_t deviceNumber)>
        ReadData;
    // -> the error code of the last failed call
    std::function<std::int32_t()> GetExtendedError;
    // (device number) -> status; used by the docking station
    std::function<std::int32_t(std::int32_t deviceNumber)> ResetUSB;

    static constexpr std::int32_t kDeviceGone = -1004;

    // Loads the DLL at `path` (Windows API calling convention) and fills the table; elsewhere,
    // or when loading fails, std::runtime_error with the loader's text.
    static std::shared_ptr<HexlaneLibrary> load(const std::filesystem::path& path);
};

}  // namespace tavrix
