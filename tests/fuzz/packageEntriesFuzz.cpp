// An update package whose entries (names, contents, link flags) come from the input, packed with
// libzip and unpacked as the downloader unpacks a package it has checked; an input that begins
// as a ZIP archive does ("PK") is the package's own bytes, however they are made. Nothing is written
// outside the folder it is unpacked into, and no link is made.
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "upkeep/UpdateArchive.h"

namespace {

using namespace tavrix;
namespace fs = std::filesystem;

struct Entry {
    std::string name;
    std::string data;
    bool link;
};

bool pack(const fs::path& file, const std::vector<Entry>& entries) {
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) return false;
    for (const auto& entry : entries) {
        zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
        if (!source) continue;
        const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            zip_source_free(source);
            continue;
        }
        if (entry.link)
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
    return zip_close(archive) == 0;
}

// Every path below `folder`, none of them a link.
void checkInside(const fs::path& folder) {
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        FUZZ_CHECK(!it->is_symlink());
        const fs::path relative = it->path().lexically_relative(folder);
        FUZZ_CHECK(!relative.empty() && *relative.begin() != "..");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    fuzz::FuzzInput input(data, size);
    std::vector<Entry> entries;
    while (!input.empty() && entries.size() < 16) {
        const unsigned char flags = input.byte();
        std::string name(input.piece());
        std::string content(input.piece());
        entries.push_back({std::move(name), std::move(content), (flags & 1) != 0});
    }
    const fs::path work = basePath() / "package";
    fs::remove_all(work);
    const fs::path into = work / "update" / "unpack";
    fs::create_directories(into);
    const fs::path file = work / "update.zip";
    if (std::string_view(reinterpret_cast<const char*>(data), size).starts_with("PK")) {
        // A package as it came: its bytes as they are.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    } else if (!pack(file, entries)) {
        return 0;
    }

    try {
        UpdateArchive archive(file);
        archive.extractTo(into, [](const std::string&) {});
    } catch (const std::exception&) {
        // the package is refused; what was written stays inside the folder
    }
    // Only the package and the folder it was unpacked into.
    for (const auto& item : fs::directory_iterator(work))
        FUZZ_CHECK(item.path() == file || item.path() == work / "update");
    for (const auto& item : fs::directory_iterator(work / "update")) FUZZ_CHECK(item.path() == into);
    checkInside(into);
    return 0;
}
