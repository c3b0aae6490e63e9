#pragma once
// Reading a whole file as bytes.
#include <filesystem>
#include <optional>
#include <string>

namespace tavrix {

// The file's bytes; throws std::system_error when it cannot be opened or read (a folder
// cannot be read either).
std::string readWholeFile(const std::filesystem::path& file);
// The same, none on any failure.
std::optional<std::string> tryReadWholeFile(const std::filesystem::path& file);

}  // namespace tavrix
