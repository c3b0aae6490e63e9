#pragma once
// A settings-kind JSON file: one object, read at start, replaced whole at every save.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "foundation/JsonText.h"

namespace tavrix {

class LoggerClass;

// Stored settings and channels are bounded: a deeply nested value would blow up the indented
// file, a huge file the memory and the time of every save.
class SettingsTooLarge : public std::runtime_error {
public:
    SettingsTooLarge() : std::runtime_error("The settings are too large") {}
};
inline constexpr std::size_t maxSettingsValueDepth = 32;
inline constexpr std::size_t maxSettingsFileBytes = 1024 * 1024;

// Throws SettingsTooLarge when a value of `tree`, below its first `valueLevel` levels (the
// file's own structure), nests deeper than maxSettingsValueDepth or when the file text of
// `tree` would exceed maxSettingsFileBytes.
void checkSettingsFit(const Json& tree, std::size_t valueLevel);

class JsonFile {
public:
    struct Loaded {
        std::optional<Json> object;  // the file's object when it loaded
        bool missing = false;        // there was no file
        std::string error;           // why it did not load (file present)
    };

    explicit JsonFile(std::filesystem::path path);

    // Reads and parses the file; a top level that is not an object is an error.
    Loaded load();
    // Writes the indented file text atomically. When the last load failed on a present file,
    // that file is first copied once to "<name>.bad". Failures of the write reach the caller.
    void save(const Json& object, LoggerClass& log);

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool keepBadCopy_ = false;
};

}  // namespace tavrix
