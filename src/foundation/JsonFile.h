#pragma once
// A settings-kind JSON file: one object, read at start, replaced whole at every save.
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/JsonText.h"

namespace tavrix {

class LoggerClass;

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
