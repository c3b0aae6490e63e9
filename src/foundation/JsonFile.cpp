/*
 * Loads and saves one JSON object per file and checks the size of settings. A load that fails on a
 * present file sets a flag, and the next save acts on it by copying that file aside before the
 * atomic write replaces it.
 */
#include "foundation/JsonFile.h"

#include "foundation/AtomicFile.h"
#include "foundation/FileText.h"
#include "foundation/LoggerClass.h"

namespace fs = std::filesystem;

namespace tavrix {

void checkSettingsFit(const Json& tree, std::size_t valueLevel) {
    // With valueLevel 2, nesting up to 2 + 32 = 34 levels passes. The depth goes first, so the
    // text of an overly deep tree is never built.
    if (jsonDepth(tree) > valueLevel + maxSettingsValueDepth) throw SettingsTooLarge();
    if (toJsonFileText(tree).size() > maxSettingsFileBytes) throw SettingsTooLarge();
}

JsonFile::JsonFile(fs::path path) : path_(std::move(path)) {}

JsonFile::Loaded JsonFile::load() {
    Loaded result;
    std::error_code ec;
    // If the existence check itself fails, the read below is still tried and reports the reason.
    if (!fs::exists(path_, ec) && !ec) {
        result.missing = true;
        result.error = "[Errno 2] No such file or directory: '" + path_.string() + "'";
        return result;
    }
    try {
        Json value = parseJson(readWholeFile(path_));
        if (!value.is_object()) throw std::runtime_error("the top level of " + path_.string() + " is not an object");
        result.object = std::move(value);
    } catch (const std::exception& e) {
        result.error = e.what();
        keepBadCopy_ = true;
    }
    return result;
}

void JsonFile::save(const Json& object, LoggerClass& log) {
    if (keepBadCopy_) {
        // The file that did not load may be a user's hand edit: keep it before replacing it.
        fs::path bad = path_.string() + ".bad";
        std::error_code ec;
        fs::copy_file(path_, bad, fs::copy_options::overwrite_existing, ec);
        if (ec) log.error("Could not keep", path_.string(), "as", bad.string() + ":", ec.message());
        // Cleared before the write, so a later save cannot overwrite the kept copy with a file
        // written here.
        keepBadCopy_ = false;
    }
    AtomicFile::write(path_, toJsonFileText(object));
}

}  // namespace tavrix
