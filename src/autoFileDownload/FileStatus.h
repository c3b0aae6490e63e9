#pragma once
// The state of a store copy's row. The database stores the text, messages carry it, and a
// status text read back compares equal to the member that carries it.
#include <string>
#include <string_view>

namespace tavrix {

enum class FileStatus { Downloaded, Deleted, Downloading, Current, Skipped, Failed, Disconnected };

// "downloaded", "deleted", "downloading", "current", "skipped", "failed", "disconnected".
std::string_view statusText(FileStatus status);

// A text that no member carries equals no member.
inline bool operator==(std::string_view text, FileStatus status) { return text == statusText(status); }

}  // namespace tavrix
