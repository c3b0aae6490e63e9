/*
 * Walks a meter's directory tables recursively into an immutable tree and keeps the latest one per
 * serial in a cache shared by the whole process. The listing methods walk afresh and then shape
 * the result, while the static path lookups only consult the cache and so need an earlier
 * successful parse. One mutex guards the cache together with the forget counts, and it is not held
 * while the meter is read. Handed-out trees are shared pointers, so they outlive their removal
 * from the cache.
 */
#include "files/FolderParser.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "files/FileFactory.h"
#include "foundation/LoggerClass.h"

namespace tavrix {

namespace {

const char* const corrupted = "Folder structure corrupted";

// Guards both maps below. Their accessors and forgetCount do not lock, so the caller must already
// hold it.
std::mutex cacheMutex;
std::map<std::string, parseResultType>& lastParseResult() {
    static std::map<std::string, parseResultType> cache;
    return cache;
}
// Bumped by each forget: a walk that began before its meter was forgotten keeps its tree to itself.
std::map<std::string, unsigned long long>& forgetCounts() {
    static std::map<std::string, unsigned long long> counts;
    return counts;
}
// Looks the serial up without inserting it; a meter that was not forgotten so far counts as 0.
unsigned long long forgetCount(const std::string& serial) {
    const auto it = forgetCounts().find(serial);
    return it == forgetCounts().end() ? 0 : it->second;
}

// The path's pieces after its first "/": folder steps, then the file name.
std::vector<std::string> pathPieces(const std::string& path) {
    // "/SUB/A.TXT" gives "SUB" and "A.TXT". Text before the first slash is dropped, a path without
    // a slash gives no pieces, and a trailing slash gives an empty last piece.
    std::vector<std::string> pieces;
    std::size_t start = path.find('/');
    if (start == std::string::npos) return pieces;
    ++start;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        pieces.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return pieces;
}

// The returned pointer keeps the tree alive for the caller even if the meter is forgotten
// meanwhile.
parseResultType treeOf(const std::string& serial) {
    auto tree = FolderParser::cachedTree(serial);
    if (!tree) throw std::out_of_range("no folder tree of the meter " + serial);
    return tree;
}

// "/SUB/" becomes "/SUB", while the root "/" keeps its only character.
std::string withoutTrailingSlash(const std::string& path) {
    std::string out = path;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace

const FolderTree* FolderTree::folder(const std::string& name) const {
    for (const auto& [key, tree] : folders)
        if (key == name) return tree.get();
    return nullptr;
}

FolderParser::FolderParser(long long address, DeviceFileInterface& device, std::string folderName)
    : folderAddress(address), folderPath(std::move(folderName)), deviceFileInterface_(device) {}

const FileFilter& FolderParser::defaultFilter() {
    static const FileFilter filter;
    return filter;
}

parseResultType FolderParser::cachedTree(const std::string& deviceSerial) {
    std::lock_guard lock(cacheMutex);
    auto& cache = lastParseResult();
    auto it = cache.find(deviceSerial);
    return it == cache.end() ? nullptr : it->second;
}

// The count rises even when no tree is cached, because the meter's first walk may still be running
// and must not store its result afterwards.
void FolderParser::forget(const std::string& deviceSerial) {
    std::lock_guard lock(cacheMutex);
    lastParseResult().erase(deviceSerial);
    ++forgetCounts()[deviceSerial];
}

// The counts must be raised before the clear, as the loop takes the serials from the cache itself.
void FolderParser::clearCache() {
    std::lock_guard lock(cacheMutex);
    for (const auto& [serial, tree] : lastParseResult()) ++forgetCounts()[serial];
    lastParseResult().clear();
}

// Starts with a new Walk, so the limits and the once-only warnings apply to this walk alone. It
// does not touch the cache.
parseResultType FolderParser::_parseFolder() {
    Walk seen;
    return walk(folderAddress, folderPath, 0, seen);
}

// Reads one folder's table block by block and descends into each subfolder as soon as its entry is
// met. `seen` is shared by all levels, so the entry and folder limits cover the whole walk. An
// exception from a subfolder's walk is not caught here and ends the entire listing, whereas a
// single entry that cannot be decoded is only logged and skipped.
std::shared_ptr<FolderTree> FolderParser::walk(long long address, const std::string& path, int depth, Walk& seen) {
    // The starting folder has depth 0, so depth 32 is still read and depth 33 fails.
    if (depth > maxDepth) throw std::runtime_error(corrupted);
    seen.visited.insert(address);
    if (static_cast<long long>(seen.visited.size()) > maxFoldersPerWalk) throw std::runtime_error(corrupted);
    auto tree = std::make_shared<FolderTree>();
    tree->address = address;
    std::vector<long long>& ancestors = seen.ancestors;
    // `ancestors` holds the chain from the starting folder to this one. Each normal return must
    // pop it, or a sibling read later would see this folder as one above it.
    ancestors.push_back(address);
    const FileFactory factory;
    long long offset = 0;
    int emptyInARow = 0;
    bool failedInARow = false;
    for (;;) {
        auto block = deviceFileInterface_.readFolderData(address, offset, blockSize);
        if (!block || block->empty()) {
            // The helper gives nothing for a failed read; a few in a row mean the meter has
            // nothing to give. Answers of no bytes after whole entries are the end of the
            // folder's table: a table filled to its last entry has no end marker, and a FAT
            // reader stops there. A failed read is no such answer: the listing fails.
            failedInARow = failedInARow || !block;
            // The offset has not moved, so the retry asks for the same place again. The third
            // empty answer in a row decides the outcome.
            if (++emptyInARow < maxEmptyBlocks) continue;
            // After 8192 bytes, three present but empty answers end the folder normally. After
            // 8200 bytes they fail, as 8200 leaves a remainder of 8 and the table would stop
            // inside an entry. One failed read among the three also fails.
            if (failedInARow || offset == 0 || offset % 32 != 0) throw std::runtime_error("Folder read failed: no data");
            ancestors.pop_back();
            return tree;
        }
        emptyInARow = 0;
        failedInARow = false;
        // Advances by the bytes received, not by blockSize, so a short block does not leave a gap.
        offset += static_cast<long long>(block->size());
        for (std::size_t pos = 0; pos < block->size(); pos += 32) {
            const std::string_view entry = std::string_view(*block).substr(pos, 32);
            // A zero first byte marks the end of a FAT directory table; whatever follows in the
            // block is leftover data and is not parsed.
            if (entry[0] == '\0') {
                ancestors.pop_back();
                return tree;
            }
            // Counted before any filtering, so deleted entries and long-name pieces use up the
            // limit too.
            if (++seen.entries > maxEntriesPerWalk) throw std::runtime_error(corrupted);
            // The last piece of a block can be shorter than 32 bytes, and the attribute may be
            // read only if it is there.
            if (entry.size() > 11) {
                const unsigned attribute = static_cast<unsigned char>(entry[11]);
                // Long-name pieces and the volume label are not files.
                if (attribute == 0x0F) continue;
                if ((attribute & 0x08) && !(attribute & 0x10)) continue;
            }
            std::unique_ptr<DeviceFile> record;
            try {
                record = factory.parseBytes(entry);
                record->path = path;
            } catch (const std::exception& e) {
                logger().error("Error parsing file in folder at address " + std::to_string(address) +
                               " with error: " + e.what());
                continue;
            }
            if (!record->exists()) continue;
            // These entries point to the folder itself and to its parent. Left in, they would be
            // reported as loops in ordinary subfolders.
            if (record->name == "." || record->name == "..") continue;
            // The ancestor test must come before the visited test: folders above are in both
            // collections, and the other order would report a loop as a mere repeat.
            if (record->isFolder()) {
                // An entry that loops back to a folder above would make the walk endless: it is
                // skipped, and the rest of the listing stands.
                if (std::find(ancestors.begin(), ancestors.end(), record->_address) != ancestors.end()) {
                    if (!seen.loopLogged)
                        logger().warning("Folder entry " + bytesRepr(record->name) + " at address " +
                                         std::to_string(record->_address) +
                                         " loops back to a folder above it; each such entry is skipped");
                    // Set after the first warning, so a disk full of such entries produces one log
                    // line per walk.
                    seen.loopLogged = true;
                    continue;
                }
                if (seen.visited.contains(record->_address)) {
                    // Read already in this walk: a second reading would double the walk below it.
                    if (!seen.repeatLogged)
                        logger().warning("Folder at address " + std::to_string(record->_address) +
                                         " is named more than once; each further reference is skipped");
                    seen.repeatLogged = true;
                    continue;
                }
                const std::string subPath = DeviceFile::joinPath(path, record->name);
                parseResultType sub = walk(record->_address, subPath, depth + 1, seen);
                // If two entries share a name, the later subtree takes the earlier one's place.
                // Names within `folders` thus stay unique and a lookup by name has one answer.
                auto same = std::find_if(tree->folders.begin(), tree->folders.end(),
                                         [&](const auto& f) { return f.first == record->name; });
                if (same != tree->folders.end()) same->second = std::move(sub);
                else tree->folders.emplace_back(record->name, std::move(sub));
            } else {
                tree->files.push_back(std::move(*record));
            }
        }
    }
}

// Remembers the forget count, walks without the lock, then stores the tree only if the count is
// unchanged. If it was 2 at the start and a forget made it 3, the caller still gets the tree but
// the cache stays without it. The serial is the cache key, so an empty one is refused before any
// folder is read.
parseResultType FolderParser::parseFolder() {
    const std::string serial = deviceFileInterface_.get_serial();
    if (serial.empty()) throw std::runtime_error("Folder read failed: the meter's serial is unknown");
    unsigned long long forgotten;
    {
        std::lock_guard lock(cacheMutex);
        forgotten = forgetCount(serial);
    }
    parseResultType tree = _parseFolder();
    std::lock_guard lock(cacheMutex);
    if (forgetCount(serial) == forgotten) lastParseResult()[serial] = tree;
    return tree;
}

std::vector<DeviceFile> FolderParser::FolderFlat(const FileFilter& filter) {
    auto tree = parseFolder();
    return _FolderFlat("/", *tree, filter);
}

Json FolderParser::FolderFlatAsJson(const FileFilter& filter) {
    auto tree = parseFolder();
    return _parseFolderFlat("/", *tree, filter);
}

Json FolderParser::FolderTreeAsJson(const FileFilter& filter) {
    auto tree = parseFolder();
    return _FolderTreeAsJson(*tree, filter);
}

// `currentPath` must end with "/", since names are appended directly. Files of subfolders come
// before the folder's own. The tree is shared and must not change, so the path is set on a copy,
// and the filter sees that copy.
std::vector<DeviceFile> FolderParser::_FolderFlat(const std::string& currentPath, const FolderTree& filesstruct,
                                                  const FileFilter& filter) {
    std::vector<DeviceFile> out;
    for (const auto& [name, sub] : filesstruct.folders) {
        auto part = _FolderFlat(currentPath + name + "/", *sub, filter);
        std::move(part.begin(), part.end(), std::back_inserter(out));
    }
    const std::string folder = withoutTrailingSlash(currentPath);
    for (const DeviceFile& file : filesstruct.files) {
        DeviceFile copy = file;
        copy.path = folder;
        if (filter(copy)) out.push_back(std::move(copy));
    }
    return out;
}

// Gives the same order as _FolderFlat, but leaves the trailing slash on the path handed to asDict.
Json FolderParser::_parseFolderFlat(const std::string& currentPath, const FolderTree& filesstruct,
                                    const FileFilter& filter) {
    Json out = Json::array();
    for (const auto& [name, sub] : filesstruct.folders)
        for (auto& entry : _parseFolderFlat(currentPath + name + "/", *sub, filter)) out.push_back(std::move(entry));
    for (const DeviceFile& file : filesstruct.files)
        if (filter(file)) out.push_back(file.asDict(currentPath));
    return out;
}

// The key "." cannot clash with a subfolder, because the walk drops entries of that name. It is
// written even when no file passes the filter.
Json FolderParser::_FolderTreeAsJson(const FolderTree& filesstruct, const FileFilter& filter) {
    Json out = Json::object();
    for (const auto& [name, sub] : filesstruct.folders) out[name] = _FolderTreeAsJson(*sub, filter);
    Json files = Json::array();
    for (const DeviceFile& file : filesstruct.files)
        if (filter(file)) files.push_back(file.asDict());
    out["."] = std::move(files);
    return out;
}

// All pieces but the last are folder steps: "/A/B.TXT" descends into A and then compares file
// names with "B.TXT". A missing folder throws, while a missing file is an ordinary empty answer.
std::optional<DeviceFile> FolderParser::findFile(const FolderTree& tree, const std::string& path) {
    const auto pieces = pathPieces(path);
    if (pieces.empty()) throw std::invalid_argument("the path " + path + " has no \"/\"");
    const FolderTree* level = &tree;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        level = level->folder(pieces[i]);
        if (!level) throw std::out_of_range("no folder " + pieces[i] + " on the meter");
    }
    for (const DeviceFile& file : level->files)
        if (file.name == pieces.back()) return file;
    return std::nullopt;
}

// Unlike findFile, a missing folder step or a path without a slash answers false here. Only the
// absence of a cached tree throws.
bool FolderParser::isFileAvailable(const std::string& deviceSerial, const std::string& path) {
    auto tree = treeOf(deviceSerial);
    const auto pieces = pathPieces(path);
    if (pieces.empty()) return false;
    const FolderTree* level = tree.get();
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        level = level->folder(pieces[i]);
        if (!level) return false;
    }
    return std::any_of(level->files.begin(), level->files.end(),
                       [&](const DeviceFile& f) { return f.name == pieces.back(); });
}

// "/A/B/C.TXT" gives "B". Only the folder steps are checked; whether C.TXT exists in B is not.
std::optional<std::string> FolderParser::getFileFolder(const std::string& deviceSerial, const std::string& path) {
    auto tree = treeOf(deviceSerial);
    const auto pieces = pathPieces(path);
    if (pieces.empty()) throw std::invalid_argument("the path " + path + " has no \"/\"");
    std::optional<std::string> found;
    const FolderTree* level = tree.get();
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        level = level->folder(pieces[i]);
        if (!level) throw std::runtime_error(corrupted);
        found = pieces[i];
    }
    return found;
}

// The returned tree is dropped: the purpose is the refreshed cache, which the two lookups below
// read.
void FolderListing::parseFolder(long long folderAddress, DeviceFileInterface& device) {
    FolderParser(folderAddress, device).parseFolder();
}

// The tree is checked first because isFileAvailable throws without one, and here that case means
// "not listed".
bool FolderListing::isFileListed(const std::string& serial, const std::string& path) {
    if (!FolderParser::cachedTree(serial)) return false;
    return FolderParser::isFileAvailable(serial, path);
}

// Walks like getFileFolder but returns the innermost folder's address. A file directly in the
// working folder gives no value, not the root's address, so the caller must handle that case
// itself.
std::optional<long long> FolderListing::folderAddressOf(const std::string& serial, const std::string& path) {
    auto tree = treeOf(serial);
    const auto pieces = pathPieces(path);
    if (pieces.empty()) throw std::invalid_argument("the path " + path + " has no \"/\"");
    std::optional<long long> found;
    const FolderTree* level = tree.get();
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        level = level->folder(pieces[i]);
        if (!level) throw std::runtime_error(corrupted);
        found = level->address;
    }
    return found;
}

}  // namespace tavrix
