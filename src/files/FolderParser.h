#pragma once
// Reads a meter's folder tree from its working folder down, keeps the last tree of every meter
// and offers it flat or as a tree, narrowed by a file filter.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "files/DeviceFile.h"
#include "files/FileFilter.h"
#include "foundation/JsonText.h"
#include "protocol/DeviceFileInterface.h"
#include "protocol/FolderListingInterface.h"

namespace tavrix {

// One folder as read: its subfolders in directory order (the key "." of the listings comes
// after them) and its file records in entry order. Trees are never changed once read, so
// readers walk a snapshot while another parse replaces the cached one.
struct FolderTree {
    long long address = -1;
    std::vector<std::pair<std::string, std::shared_ptr<const FolderTree>>> folders;
    std::vector<DeviceFile> files;

    // The subfolder of that name; null when there is none.
    const FolderTree* folder(const std::string& name) const;
};
using parseResultType = std::shared_ptr<const FolderTree>;

class FolderParser {
public:
    static constexpr long long blockSize = 8192;
    // Bounds against a damaged disk or a meter that keeps answering nothing.
    static constexpr int maxDepth = 32;
    // Over one whole walk: a meter that names folders again and again cannot make it endless.
    static constexpr long long maxEntriesPerWalk = 65536;
    static constexpr long long maxFoldersPerWalk = 4096;
    static constexpr int maxEmptyBlocks = 3;

    FolderParser(long long folderAddress, DeviceFileInterface& deviceFileInterface, std::string folderName = "");

    // A fresh walk, stored as the meter's last tree. A failed walk stores nothing.
    parseResultType parseFolder();
    // The file records of a fresh walk, copies with `path` set to their folder ("/", "/SUB").
    std::vector<DeviceFile> FolderFlat(const FileFilter& filter = defaultFilter());
    // File maps of a fresh walk, named "/NAME" or "/SUB/NAME".
    Json FolderFlatAsJson(const FileFilter& filter = defaultFilter());
    // The tree of a fresh walk with file maps under "." (bare names); every folder key stays.
    Json FolderTreeAsJson(const FileFilter& filter = defaultFilter());

    // Whether "/[SUB/...]NAME" names a file of the meter's cached tree (letter case counts).
    // std::out_of_range when the meter has no cached tree.
    static bool isFileAvailable(const std::string& deviceSerial, const std::string& path);
    // Name of the innermost folder of the path; none for a file of the working folder.
    // std::out_of_range without a cached tree; "Folder structure corrupted" for a folder step
    // that is not a folder of the tree.
    static std::optional<std::string> getFileFolder(const std::string& deviceSerial, const std::string& path);
    // The meter's cached tree; null when it has none.
    static parseResultType cachedTree(const std::string& deviceSerial);
    // The record that the path names in `tree`: none when its folder holds no such file;
    // std::out_of_range when a folder step is not a subfolder, std::invalid_argument for a
    // path without "/".
    static std::optional<DeviceFile> findFile(const FolderTree& tree, const std::string& path);
    // The filter that admits every file.
    static const FileFilter& defaultFilter();
    // Forgets the meter's cached tree (the meter left).
    static void forget(const std::string& deviceSerial);
    // Forgets every cached tree (tests).
    static void clearCache();

    parseResultType _parseFolder();
    static std::vector<DeviceFile> _FolderFlat(const std::string& currentPath, const FolderTree& filesstruct,
                                               const FileFilter& filter);
    static Json _parseFolderFlat(const std::string& currentPath, const FolderTree& filesstruct,
                                 const FileFilter& filter);
    static Json _FolderTreeAsJson(const FolderTree& filesstruct, const FileFilter& filter);

    const long long folderAddress;
    const std::string folderPath;

private:
    // What one walk has seen so far.
    struct Walk {
        std::vector<long long> ancestors;
        std::set<long long> visited;  // every folder address read
        long long entries = 0;
        bool repeatLogged = false;
        bool loopLogged = false;
    };
    std::shared_ptr<FolderTree> walk(long long address, const std::string& path, int depth, Walk& seen);

    DeviceFileInterface& deviceFileInterface_;
};

// The process-wide listing that the protocol helper's file deletion asks.
class FolderListing : public FolderListingInterface {
public:
    void parseFolder(long long folderAddress, DeviceFileInterface& device) override;
    bool isFileListed(const std::string& serial, const std::string& path) override;
    std::optional<long long> folderAddressOf(const std::string& serial, const std::string& path) override;
};

}  // namespace tavrix
