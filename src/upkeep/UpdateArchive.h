#pragma once
// An update package (a ZIP archive) as the downloader unpacks it: an extraction that keeps
// every entry inside its folder and writes no path twice.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrix {

class UpdateArchive {
public:
    // Opens the archive; throws std::runtime_error when it is no readable ZIP archive.
    explicit UpdateArchive(const std::filesystem::path& file);
    ~UpdateArchive();
    UpdateArchive(const UpdateArchive&) = delete;
    UpdateArchive& operator=(const UpdateArchive&) = delete;

    // Throws UpdatePackageRefused when two entries land on one path (after normalName). With
    // `strict` (for an unpacker of its own that makes links), also for an unsafe entry and
    // for an entry below a symbolic-link entry; otherwise those are left to the extraction,
    // which skips them.
    void checkNames(bool strict);

    // What unpacking may write: a small archive must not fill the disk.
    struct Bounds {
        std::uint64_t maxEntries;
        std::uint64_t maxBytes;  // all entries together, as unpacked
    };
    // Throws UpdatePackageRefused when the archive holds more entries or announces more
    // unpacked bytes than `bounds` allow.
    void checkSize(const Bounds& bounds);

    // Writes every safe entry below `folder` under its normalised name; an entry that is a
    // symbolic link, absolute ("/", "\" or a drive) or holds a ".." step is skipped and
    // reported to `skipped`. Throws UpdatePackageRefused, before anything is written, when
    // two entries land on one path or the archive is over `bounds`; an entry that unpacks to
    // more than it announced is refused too. Every write is checked: a full disk throws.
    void extractTo(const std::filesystem::path& folder,
                   const std::function<void(const std::string& name)>& skipped,
                   const Bounds& bounds = packageBounds());
    // The bounds of an update package: far above any real one, far below a full disk.
    static Bounds packageBounds() { return Bounds{20000, std::uint64_t(512) << 20}; }

    // Whether an entry name stays inside the folder it is unpacked into.
    static bool safeName(const std::string& name);
    // The entry name without empty and "." steps, "/" between the steps; a trailing "/"
    // (a folder entry) is dropped too.
    static std::string normalName(const std::string& name);
    // An entry name as a log line may show it (control characters as \xNN).
    static std::string printableName(const std::string& name);

private:
    struct Impl;
    struct Entry;
    std::vector<Entry> entries() const;
    Impl* impl_;
};

// A package that must not be installed at all.
struct UpdatePackageRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The SHA-256 of a whole file as lower-case hex; throws std::runtime_error when unreadable.
std::string fileSha256(const std::filesystem::path& file);

}  // namespace tavrix
