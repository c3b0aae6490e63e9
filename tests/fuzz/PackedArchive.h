#pragma once
// Update packages for the harnesses: entries packed with libzip as a package would hold them,
// and the check that an unpacked package stayed inside its folder.
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FuzzInput.h"

namespace tavrix::fuzz {

namespace fs = std::filesystem;

struct Entry {
    std::string name;
    std::string data;
    bool link;
};

inline bool pack(const fs::path& file, const std::vector<Entry>& entries) {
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
inline void checkInside(const fs::path& folder) {
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        FUZZ_CHECK(!it->is_symlink());
        const fs::path relative = it->path().lexically_relative(folder);
        FUZZ_CHECK(!relative.empty() && *relative.begin() != "..");
    }
}

}  // namespace tavrix::fuzz
