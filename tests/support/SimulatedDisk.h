#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrix::test {

// The FAT-like disks of a simulated meter. Every folder and file has an address (its first
// cluster); folders hold their entries in slot order, and a deleted entry keeps its slot with
// the first name byte 0xE5, as on a real FAT directory. Disk 0 holds the measurements, disk 1
// the setups; both share one address space.
class SimulatedDisk {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    static constexpr std::uint32_t measurementRoot = 2;
    static constexpr std::uint32_t setupRoot = 3;
    static constexpr std::size_t entrySize = 32;

    SimulatedDisk();

    std::uint32_t rootAddress(int disk) const;

    // Paths are "/"-separated below a disk's root: "/A.TXT", "/SUB/C.TXT". Names must fit a
    // directory entry: 1 to 8 characters, optionally "." and 1 to 3 characters, no blanks,
    // "/" or control characters. Invalid names and missing folders throw std::invalid_argument.
    std::uint32_t addFolder(const std::string& path, TimePoint created, int disk = 0);
    std::uint32_t addFile(const std::string& path, std::string data, TimePoint created, int disk = 0);
    std::optional<std::uint32_t> addressOf(const std::string& path, int disk = 0) const;

    // Address-based access, as the meter's commands use it.
    bool isFolder(std::uint32_t address) const;
    bool isFile(std::uint32_t address) const;
    std::optional<int> diskOf(std::uint32_t address) const;
    // The folder's directory: "." and ".." for a subfolder, one entry per slot, then zero bytes
    // up to the next multiple of 512, always with at least one end-marker entry.
    std::string directoryBytes(std::uint32_t folder) const;
    // Bytes of a file; nullptr for an address that is not a live file.
    const std::string* fileData(std::uint32_t address) const;
    std::string* mutableFileData(std::uint32_t address);
    // Creates a file in a folder; a live file of the same name is deleted first.
    std::optional<std::uint32_t> createFile(std::uint32_t folder, const std::string& name, std::string data,
                                            TimePoint created);
    // Address of the live entry of that name in the folder.
    std::optional<std::uint32_t> find(std::uint32_t folder, const std::string& name) const;
    // Byte offset of the entry of that address within its folder's directory.
    std::optional<std::size_t> entryOffset(std::uint32_t address) const;
    std::optional<std::uint32_t> parentOf(std::uint32_t address) const;
    std::string nameOf(std::uint32_t address) const;
    bool deleteEntry(std::uint32_t folder, const std::string& name);
    // Drops every entry of the folder except the addresses to keep.
    void erase(std::uint32_t folder, const std::vector<std::uint32_t>& keep);
    // Names of the live entries of a folder, in slot order.
    std::vector<std::string> names(std::uint32_t folder) const;
    // Sum of the sizes of all live files.
    std::uint64_t usedBytes() const;

    // Puts 32 raw bytes into the folder's directory after its present entries, as a meter's
    // disk may hold them (a long-name piece, a volume label, a damaged folder entry). They
    // take no slot: the offsets of later entries do not count them.
    void addRawEntry(const std::string& folderPath, std::string entry, int disk = 0);

    // The folder's table ends with its last entry, as a table filled to its end does: no end
    // marker and no zero bytes after it.
    void endTableAtLastEntry(const std::string& folderPath, int disk = 0);

    static bool validName(const std::string& name);
    // The 32-byte directory entry of a node, as a meter writes it.
    static std::string encodeEntry(const std::string& name, bool isFolder, std::uint32_t address,
                                   std::uint32_t size, TimePoint created, bool deleted);

private:
    struct Node {
        std::string name;
        bool isFolder = false;
        bool deleted = false;
        int disk = 0;
        std::uint32_t parent = 0;
        std::string data;
        TimePoint created;
        std::vector<std::uint32_t> slots;  // folders: entries in directory order
    };

    std::uint32_t folderAt(const std::string& path, int disk, std::string* lastName) const;
    std::uint32_t newNode(std::uint32_t folder, const std::string& name, bool isFolder, std::string data,
                          TimePoint created);
    void dropTree(std::uint32_t address);

    std::map<std::uint32_t, Node> nodes_;
    // Per folder: raw entries and the slot count they follow.
    std::map<std::uint32_t, std::vector<std::pair<std::size_t, std::string>>> rawEntries_;
    std::vector<std::uint32_t> fullTables_;
    std::uint32_t nextAddress_ = 16;
};

}  // namespace tavrix::test
