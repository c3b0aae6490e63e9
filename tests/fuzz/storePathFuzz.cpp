// The store path of a downloaded file, made from what a meter names: its serial, the meter
// folder and the file name (pieces of the input), with a creation time the input chooses. The
// copy lies inside <store>/<serial>/ or the names are refused; the store folder as a setting
// names it is read into a path without "." or ".." pieces.
#include <chrono>
#include <filesystem>
#include <string>

#include "FuzzInput.h"
#include "autoFileDownload/StorePath.h"

namespace {

using namespace tavrix;
namespace fs = std::filesystem;

bool inside(const fs::path& path, const fs::path& folder) {
    const fs::path normal = path.lexically_normal();
    const auto rel = normal.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    fuzz::FuzzInput input(data, size);
    long long seconds = 0;
    for (int i = 0; i < 5; ++i) seconds = seconds * 256 + input.byte();
    const std::string serial(input.piece());
    const std::string folder(input.piece());
    const std::string file(input.piece());
    const std::string setting(input.piece());
    const fs::path store = "/data/store";
    try {
        const auto copy = storeCopy(store, serial, folder, file,
                                    std::chrono::local_time<std::chrono::seconds>(std::chrono::seconds(seconds)));
        FUZZ_CHECK(isSafeStoreName(serial));
        FUZZ_CHECK(inside(copy.path, store / serial));
        FUZZ_CHECK(inside(copy.path, copy.folder));
    } catch (const UnsafeStoreName&) {
    }
    const std::string canonical = canonicalStoreFolder(setting);
    for (const auto& piece : fs::path(canonical)) FUZZ_CHECK(piece != ".." && piece != ".");
    return 0;
}
