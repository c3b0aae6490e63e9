// A meter's folder tree, walked as the file actions walk it: the input holds the directory data
// of the folders at addresses 2 (the working folder), 3, 4, ... separated by 0x1e; a read of
// another address gives nothing. A walk reads each folder once, asks no more than a block at a
// time, and its tree, flat list and path look-ups are answerable.
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "FuzzInput.h"
#include "files/FolderParser.h"
#include "foundation/JsonText.h"
#include "links/Disconnected.h"

namespace {

constexpr long long firstAddress = 2;

class PlayedDisk : public tavrix::DeviceFileInterface {
public:
    explicit PlayedDisk(std::vector<std::string_view> folders) : folders_(std::move(folders)) {}

    std::optional<std::string> readFolderData(long long folderAddress, long long offset, long long length) override {
        FUZZ_CHECK(offset >= 0 && length > 0 && length <= tavrix::FolderParser::blockSize);
        const long long index = folderAddress - firstAddress;
        if (index < 0 || index >= static_cast<long long>(folders_.size())) return std::nullopt;
        const std::string_view data = folders_[static_cast<std::size_t>(index)];
        if (offset >= static_cast<long long>(data.size())) return std::string();
        // A folder is read block after block, each once.
        FUZZ_CHECK(++reads_[{folderAddress, offset}] == 1);
        return std::string(data.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
    }

    std::string get_serial() override { return "F1"; }

private:
    std::vector<std::string_view> folders_;
    std::map<std::pair<long long, long long>, int> reads_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrix;
    fuzz::useOwnDataFolder();
    fuzz::FuzzInput input(data, size);
    std::vector<std::string_view> folders;
    while (!input.empty()) folders.push_back(input.piece());
    PlayedDisk disk(std::move(folders));
    FolderParser::clearCache();
    FolderParser parser(firstAddress, disk);
    parseResultType tree;
    try {
        tree = parser.parseFolder();
    } catch (const std::runtime_error&) {
        return 0;  // a damaged tree is refused
    }
    FUZZ_CHECK(tree != nullptr);
    (void)toJsonText(FolderParser::_FolderTreeAsJson(*tree, FolderParser::defaultFilter()));
    (void)toJsonText(FolderParser::_parseFolderFlat("/", *tree, FolderParser::defaultFilter()));
    for (const auto& file : FolderParser::_FolderFlat("/", *tree, FolderParser::defaultFilter())) {
        const std::string path = file.meterPath();
        try {
            (void)FolderParser::isFileAvailable("F1", path);
            (void)FolderParser::getFileFolder("F1", path);
        } catch (const std::exception&) {
            // a name that holds "/" names no file of the tree
        }
    }
    return 0;
}
