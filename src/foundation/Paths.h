#pragma once
#include <filesystem>

namespace tavrix {

// The data folder: on Linux the folder of the real executable (/proc/self/exe).
// Tests and development runs set it explicitly before anything uses it.
const std::filesystem::path& basePath();
void setBasePath(const std::filesystem::path& folder);

}  // namespace tavrix
