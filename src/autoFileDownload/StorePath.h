#pragma once
// Names in the store come from the meters (serials, folder and file names), so every piece is
// checked before it becomes part of a path, and the joined path must stay inside
// <store>/<serial>/.
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrix {

// "Unsafe name for the store" for a serial, "Unsafe name for the store: <name>" for a folder
// or file name or a stored copy path.
class UnsafeStoreName : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Not empty, not "." or "..", not absolute, and free of "/", "\\", NUL and control
// characters.
bool isSafeStoreName(std::string_view name);

// Throws UnsafeStoreName("Unsafe name for the store") for a serial that fails the check.
void checkStoreSerial(std::string_view serial);

// Where one meter file is copied to.
struct StoreCopy {
    std::filesystem::path folder;  // <store>/<serial>/<folders>
    std::filesystem::path path;    // folder / <copy name>
};

// The copy name: the file name's stem, "_", the creation time as "%Y-%m-%d_%H-%M-%S", "." and
// its extension (the extension being what follows the name's last ".", the stem what precedes
// it; a name without "." is all stem).
std::string copyName(std::string_view fileName, std::chrono::local_time<std::chrono::seconds> created);

// The copy path `copy` (a copy name in its folder) with "_<n>" before its last ".": the path of
// the n-th copy whose name was taken.
std::filesystem::path numberedCopy(const std::filesystem::path& copy, int n);

// The copy of the file `fileName` in the meter folder `meterFolder` ("/" or "/SUB/DEEPER")
// of meter `serial`. Throws UnsafeStoreName when the serial, a folder or the file name fails
// the check or the result would leave <store>/<serial>/.
StoreCopy storeCopy(const std::filesystem::path& store, std::string_view serial, std::string_view meterFolder,
                    std::string_view fileName, std::chrono::local_time<std::chrono::seconds> created);

// The store folder as rows and answers name it, worked out from the text alone: "." and empty
// segments removed, ".." taking back one folder but never above the root the setting names
// ("/" of an absolute path, the start of a relative one). Copy paths below it pass
// isUsableAfdPath.
std::string canonicalStoreFolder(std::string_view folder);

// A copy path read from a row may be used (read, measured, removed) only when none of its
// segments is empty (but for the root of an absolute path), "." or "..".
bool isUsableAfdPath(std::string_view afdPath);

}  // namespace tavrix
