// An update package whose entries (names, contents, link flags) come from the input, packed with
// libzip and unpacked as the downloader unpacks a package it has checked; an input that begins
// as a ZIP archive does ("PK") is the package's own bytes, however they are made. Nothing is written
// outside the folder it is unpacked into, and no link is made.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "PackedArchive.h"
#include "upkeep/UpdateArchive.h"

using namespace tavrix;
using tavrix::fuzz::Entry;
namespace fs = std::filesystem;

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
    } else if (!fuzz::pack(file, entries)) {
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
    fuzz::checkInside(into);
    return 0;
}
