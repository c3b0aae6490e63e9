#pragma once
// Replaces a file whole: a temporary file beside it is written, flushed, synced and renamed
// over it, so a crash or a full disk never leaves a torn file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix {

class AtomicFile {
public:
    // Throws std::system_error on failure; the old file then stays as it was.
    // `mode` (e.g. 0600 for secrets) is set on the new file before it takes the name.
    static void write(const std::filesystem::path& file, std::string_view content,
                      std::optional<std::filesystem::perms> mode = std::nullopt);

    // Removes the temporary files that writes of another, ended process left in `folder`
    // (not its subfolders); returns their paths. Errors are skipped: a file that cannot go
    // now goes at the next start.
    static std::vector<std::filesystem::path> removeLeftovers(const std::filesystem::path& folder);
    // Whether `name` is such a temporary file, written by a process other than `ownPid`.
    static bool isLeftoverName(const std::string& name, long ownPid);
};

}  // namespace tavrix
