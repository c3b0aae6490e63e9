/*
 * Fills the function table from the DLL on Windows: load() looks up five exports by name through
 * symbol() and returns the table only if all are found. On other systems load() exists too but
 * throws, so callers need no platform switch of their own.
 */
#include "links/platform/HexlaneLibrary.h"

#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tavrix {

#ifdef _WIN32
namespace {

// The cast is unchecked: F must match the export's parameters, result and calling convention
// exactly, or calls through it corrupt the stack or its arguments.
template <class F>
F symbol(HMODULE module, const char* name) {
    FARPROC p = GetProcAddress(module, name);
    if (!p) throw std::runtime_error(std::string("function '") + name + "' not found");
    return reinterpret_cast<F>(p);
}

}  // namespace

std::shared_ptr<HexlaneLibrary> HexlaneLibrary::load(const std::filesystem::path& path) {
    // The module handle is not kept in the table; the function pointers stay valid because the DLL
    // remains loaded.
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module)
        throw std::runtime_error("Could not find module '" + path.string() + "' (error " +
                                 std::to_string(GetLastError()) + ")");
    auto lib = std::make_shared<HexlaneLibrary>();
    lib->GetDevicesList = symbol<std::int32_t(WINAPI*)(std::uint32_t*, std::uint32_t, std::int32_t*)>(
        module, "GetDevicesList");
    lib->WriteData = symbol<std::int32_t(WINAPI*)(const std::uint8_t*, std::int32_t, std::int32_t)>(
        module, "WriteData");
    lib->ReadData = symbol<std::int32_t(WINAPI*)(std::uint8_t*, std::int32_t, std::int32_t*, std::int32_t,
                                                 std::int32_t)>(module, "ReadData");
    lib->GetExtendedError = symbol<std::int32_t(WINAPI*)()>(module, "GetExtendedError");
    lib->ResetUSB = symbol<std::int32_t(WINAPI*)(std::int32_t)>(module, "ResetUSB");
    // Never unloaded: every device object keeps using the library it was built with.
    return lib;
}
#else
std::shared_ptr<HexlaneLibrary> HexlaneLibrary::load(const std::filesystem::path& path) {
    throw std::runtime_error("cannot load the Windows library '" + path.string() +
                             "' on this platform");
}
#endif

}  // namespace tavrix
