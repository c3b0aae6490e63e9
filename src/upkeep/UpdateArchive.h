#pragma once
// An update package (a ZIP archive) as the downloader checks and unpacks it: the digest of one
// member, and an extraction that keeps every entry inside its folder.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tavrix {

class UpdateArchive {
public:
    // Opens the archive; throws std::runtime_error when it is no readable ZIP archive.
    explicit UpdateArchive(const std::filesystem::path& file);
    ~UpdateArchive();
    UpdateArchive(const UpdateArchive&) = delete;
    UpdateArchive& operator=(const UpdateArchive&) = delete;

    // The SHA-256 of the member `name` as lower-case hex; none when there is no such member.
    std::optional<std::string> memberSha256(const std::string& name);

    // Writes every safe entry below `folder`; an entry that is a symbolic link, absolute
    // ("/", "\" or a drive) or holds a ".." step is skipped and reported to `skipped`.
    void extractTo(const std::filesystem::path& folder,
                   const std::function<void(const std::string& name)>& skipped);

    // Whether an entry name stays inside the folder it is unpacked into.
    static bool safeName(const std::string& name);

private:
    struct Impl;
    Impl* impl_;
};

// The SHA-256 of a whole file as lower-case hex; throws std::runtime_error when unreadable.
std::string fileSha256(const std::filesystem::path& file);

}  // namespace tavrix
