/*
 * Keeps two in-memory disk trees as nodes found by address and renders a folder as the bytes of a
 * FAT-style directory table. Each folder lists its children's addresses in slots, whose order is
 * the order of the table entries. Paths are resolved from a disk's root down to an address, and
 * most other calls work on addresses. Deleting an entry keeps its node and slot with a mark,
 * whereas erasing a folder removes nodes and closes the gaps. Raw entries and tables without an
 * end marker are kept beside the tree and come into play only when the bytes are built.
 */
#include "support/SimulatedDisk.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace tavrix::test {

namespace {

// Low byte first: 0x1234 is stored as 0x34, 0x12. Bits above the lowest 16 are dropped, so 32-bit
// values are written as two halves.
void putLe16(std::string& s, std::size_t at, unsigned v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

// Empty parts are skipped, so "/A//B/" gives A and B, while "" and "/" give no parts, which
// callers take as the root.
std::vector<std::string> pathParts(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        const std::size_t next = path.find('/', pos);
        const std::string part = path.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        if (!part.empty()) parts.push_back(part);
        if (next == std::string::npos) break;
        pos = next + 1;
    }
    return parts;
}

}  // namespace

// The roots are entered directly because they have no name and stand in no folder's slots.
SimulatedDisk::SimulatedDisk() {
    nodes_[measurementRoot] = Node{"", true, false, 0, 0, {}, {}, {}};
    nodes_[setupRoot] = Node{"", true, false, 1, 0, {}, {}, {}};
}

// Any number other than 1 selects the measurement disk.
std::uint32_t SimulatedDisk::rootAddress(int disk) const { return disk == 1 ? setupRoot : measurementRoot; }

// Accepts 8.3 names, split at the last dot: "A.B.C" fails because its base still holds a dot, and
// "A." because its extension is empty. Space is refused as it pads short names in an entry, and
// 0xE5 as it marks a deleted one. Lower case passes.
bool SimulatedDisk::validName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const unsigned char c : name)
        if (c <= 0x20 || c == '/' || c == '\\' || c == ',' || c == ';' || c == '#' || c == 0x7F || c == 0xE5)
            return false;
    const std::size_t dot = name.rfind('.');
    const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || base.find('.') != std::string::npos) return false;
    if (dot != std::string::npos && (ext.empty() || ext.size() > 3)) return false;
    return true;
}

std::string SimulatedDisk::encodeEntry(const std::string& name, bool isFolder, std::uint32_t address,
                                       std::uint32_t size, TimePoint created, bool deleted) {
    std::string e(entrySize, '\0');
    // The dot entries are names as a whole; splitting them at the last dot would lose a dot from
    // the base.
    const std::size_t dot = (name == "." || name == "..") ? std::string::npos : name.rfind('.');
    const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    for (std::size_t i = 0; i < 8; ++i) e[i] = i < base.size() ? base[i] : ' ';
    for (std::size_t i = 0; i < 3; ++i) e[8 + i] = i < ext.size() ? ext[i] : ' ';
    e[11] = static_cast<char>(isFolder ? 0x10 : 0x20);

    const std::time_t t = std::chrono::system_clock::to_time_t(created);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // The date field counts years from 1980, so an earlier time becomes midnight on 1 January
    // 1980.
    if (tm.tm_year < 80) tm = std::tm{0, 0, 0, 1, 0, 80, 0, 0, 0, 0, nullptr};
    // The year has seven bits: 207 - 80 = 127 is the largest that fits, the year 2107.
    if (tm.tm_year > 207) tm.tm_year = 207;
    // Hours, minutes and two-second steps share 16 bits: 13:45:31 becomes 26624 + 1440 + 15 =
    // 28079 and reads back as 13:45:30.
    const unsigned time = (static_cast<unsigned>(tm.tm_hour) << 11) | (static_cast<unsigned>(tm.tm_min) << 5) |
                          (static_cast<unsigned>(tm.tm_sec) / 2);
    // 5 March 2024 becomes (44 << 9) + (3 << 5) + 5 = 22629; tm_mon counts from 0, the field from
    // 1.
    const unsigned date = (static_cast<unsigned>(tm.tm_year - 80) << 9) |
                          (static_cast<unsigned>(tm.tm_mon + 1) << 5) | static_cast<unsigned>(tm.tm_mday);
    putLe16(e, 14, time);
    putLe16(e, 16, date);
    putLe16(e, 20, address >> 16);
    putLe16(e, 26, address & 0xFFFF);
    putLe16(e, 28, size & 0xFFFF);
    putLe16(e, 30, size >> 16);
    // Done last, since it overwrites the first letter of the name; the other bytes stay readable.
    if (deleted) e[0] = static_cast<char>(0xE5);
    return e;
}

// Without lastName the whole path must lead to a folder. With it, the last part is handed back
// without being looked up: "A/B/C.TXT" returns the address of B and the name C.TXT, whether or not
// that file exists. A missing or deleted folder on the way throws.
std::uint32_t SimulatedDisk::folderAt(const std::string& path, int disk, std::string* lastName) const {
    const auto parts = pathParts(path);
    if (lastName && parts.empty()) throw std::invalid_argument("empty path");
    std::uint32_t folder = rootAddress(disk);
    const std::size_t folderSteps = lastName ? parts.size() - 1 : parts.size();
    for (std::size_t i = 0; i < folderSteps; ++i) {
        const auto sub = find(folder, parts[i]);
        if (!sub || !isFolder(*sub)) throw std::invalid_argument("no folder " + parts[i] + " in " + path);
        folder = *sub;
    }
    if (lastName) *lastName = parts.back();
    return folder;
}

// Checks neither the name nor duplicates; callers do that first. With the next address at 10, a
// file of 10000 bytes gets 10 and moves the next one to 10 + 1 + 2 = 13. The size has to be read
// before the data is moved into the node.
std::uint32_t SimulatedDisk::newNode(std::uint32_t folder, const std::string& name, bool isFolder, std::string data,
                                     TimePoint created) {
    Node& parent = nodes_.at(folder);
    const std::uint32_t address = nextAddress_;
    // Leave room between addresses, as clusters of a growing file would.
    nextAddress_ += 1 + static_cast<std::uint32_t>(data.size() / 4096);
    nodes_[address] = Node{name, isFolder, false, parent.disk, folder, std::move(data), created, {}};
    nodes_.at(folder).slots.push_back(address);
    return address;
}

std::uint32_t SimulatedDisk::addFolder(const std::string& path, TimePoint created, int disk) {
    std::string name;
    const std::uint32_t parent = folderAt(path, disk, &name);
    if (!validName(name) || name.find('.') != std::string::npos) throw std::invalid_argument("bad folder name " + name);
    // Deleted entries do not count here, so the name of a deleted folder can be used again.
    if (find(parent, name)) throw std::invalid_argument("exists: " + path);
    return newNode(parent, name, true, {}, created);
}

std::uint32_t SimulatedDisk::addFile(const std::string& path, std::string data, TimePoint created, int disk) {
    std::string name;
    const std::uint32_t parent = folderAt(path, disk, &name);
    if (!validName(name)) throw std::invalid_argument("bad file name " + name);
    if (find(parent, name)) throw std::invalid_argument("exists: " + path);
    return newNode(parent, name, false, std::move(data), created);
}

std::optional<std::uint32_t> SimulatedDisk::addressOf(const std::string& path, int disk) const {
    try {
        const auto parts = pathParts(path);
        if (parts.empty()) return rootAddress(disk);
        std::string name;
        // The name is passed by reference, so the search sees what folderAt wrote into it,
        // whatever order the arguments are evaluated in.
        return find(folderAt(path, disk, &name), name);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

// False for unknown and deleted addresses alike, as in isFile, so callers can test an address
// before using nodes_.at, which throws on an unknown one.
bool SimulatedDisk::isFolder(std::uint32_t address) const {
    const auto it = nodes_.find(address);
    return it != nodes_.end() && it->second.isFolder && !it->second.deleted;
}

bool SimulatedDisk::isFile(std::uint32_t address) const {
    const auto it = nodes_.find(address);
    return it != nodes_.end() && !it->second.isFolder && !it->second.deleted;
}

std::optional<int> SimulatedDisk::diskOf(std::uint32_t address) const {
    const auto it = nodes_.find(address);
    if (it == nodes_.end() || it->second.deleted) return std::nullopt;
    return it->second.disk;
}

// Builds the table in order: dot entries for a subfolder, then the slots with raw entries placed
// between them, then the end marker and padding. Throws when the address is unknown.
std::string SimulatedDisk::directoryBytes(std::uint32_t folder) const {
    const Node& f = nodes_.at(folder);
    std::string out;
    if (folder != measurementRoot && folder != setupRoot) {
        // A parent that is a root is written as address 0, the FAT convention for "..".
        const std::uint32_t up = (f.parent == measurementRoot || f.parent == setupRoot) ? 0 : f.parent;
        out += encodeEntry(".", true, folder, 0, f.created, false);
        out += encodeEntry("..", true, up, 0, f.created, false);
    }
    const auto raw = rawEntries_.find(folder);
    auto rawBefore = [&](std::size_t slot) {
        if (raw == rawEntries_.end()) return;
        for (const auto& [after, bytes] : raw->second)
            if (after == slot) out += bytes;
    };
    for (std::size_t i = 0; i < f.slots.size(); ++i) {
        rawBefore(i);
        const std::uint32_t a = f.slots[i];
        const Node& n = nodes_.at(a);
        // Deleted slots are written too, so later entries keep their offsets; their size is 0
        // because deletion clears the data.
        out += encodeEntry(n.name, n.isFolder, a, n.isFolder ? 0 : static_cast<std::uint32_t>(n.data.size()),
                           n.created, n.deleted);
    }
    // The comparison is "at or after" because erasing may have left fewer slots than when the raw
    // entry was added.
    if (raw != rawEntries_.end())
        for (const auto& [after, bytes] : raw->second)
            if (after >= f.slots.size()) out += bytes;
    if (std::find(fullTables_.begin(), fullTables_.end(), folder) != fullTables_.end()) return out;
    // Room for at least one zero entry, then rounded up to 512 bytes: 3 entries give 96 + 32 = 128
    // and so 512, while 16 entries give 512 + 32 = 544 and so 1024.
    const std::size_t withMarker = out.size() + entrySize;
    out.resize((withMarker + 511) / 512 * 512, '\0');
    return out;
}

const std::string* SimulatedDisk::fileData(std::uint32_t address) const {
    return isFile(address) ? &nodes_.at(address).data : nullptr;
}

// Points into the node itself: deleting the file empties the string, and dropping the node ends
// its life.
std::string* SimulatedDisk::mutableFileData(std::uint32_t address) {
    return isFile(address) ? &nodes_.at(address).data : nullptr;
}

// An overwritten file does not keep its place: the old slot stays marked deleted, and the new file
// gets a new address and the last slot. A bad folder or name gives nullopt, where addFile throws.
std::optional<std::uint32_t> SimulatedDisk::createFile(std::uint32_t folder, const std::string& name,
                                                       std::string data, TimePoint created) {
    if (!isFolder(folder) || !validName(name)) return std::nullopt;
    deleteEntry(folder, name);
    return newNode(folder, name, false, std::move(data), created);
}

// Compares case exactly and skips deleted slots, which may carry the same name as a live one.
std::optional<std::uint32_t> SimulatedDisk::find(std::uint32_t folder, const std::string& name) const {
    if (!isFolder(folder)) return std::nullopt;
    for (const std::uint32_t a : nodes_.at(folder).slots) {
        const Node& n = nodes_.at(a);
        if (!n.deleted && n.name == name) return a;
    }
    return std::nullopt;
}

// The byte position of an entry within its folder's table. The third slot lies at 2 * 32 = 64 in a
// root, and at (2 + 2) * 32 = 128 in a subfolder, after its dot entries. A deleted entry still has
// an offset.
std::optional<std::size_t> SimulatedDisk::entryOffset(std::uint32_t address) const {
    const auto it = nodes_.find(address);
    if (it == nodes_.end() || !isFolder(it->second.parent)) return std::nullopt;
    const std::uint32_t folder = it->second.parent;
    const auto& slots = nodes_.at(folder).slots;
    const auto pos = std::find(slots.begin(), slots.end(), address);
    if (pos == slots.end()) return std::nullopt;
    const std::size_t dots = (folder == measurementRoot || folder == setupRoot) ? 0 : 2;
    return (dots + static_cast<std::size_t>(pos - slots.begin())) * entrySize;
}

std::optional<std::uint32_t> SimulatedDisk::parentOf(std::uint32_t address) const {
    const auto it = nodes_.find(address);
    if (it == nodes_.end() || address == measurementRoot || address == setupRoot) return std::nullopt;
    return it->second.parent;
}

// A deleted entry still gives its name as long as its node exists; an unknown address gives an
// empty string.
std::string SimulatedDisk::nameOf(std::uint32_t address) const {
    const auto it = nodes_.find(address);
    return it == nodes_.end() ? std::string() : it->second.name;
}

bool SimulatedDisk::deleteEntry(std::uint32_t folder, const std::string& name) {
    const auto a = find(folder, name);
    if (!a) return false;
    Node& n = nodes_.at(*a);
    // A deleted folder takes what it held with it; its own slot stays, marked deleted.
    std::vector<std::uint32_t> held = std::move(n.slots);
    n.slots.clear();
    for (const std::uint32_t child : held) dropTree(child);
    n.deleted = true;
    n.data.clear();
    return true;
}

// Removes the nodes for good, so the caller must already have taken the address out of the
// parent's slots; a leftover one would make nodes_.at throw. The children are moved out first
// because erasing the node destroys its list.
void SimulatedDisk::dropTree(std::uint32_t address) {
    const auto it = nodes_.find(address);
    if (it == nodes_.end()) return;
    std::vector<std::uint32_t> held = std::move(it->second.slots);
    nodes_.erase(it);
    for (const std::uint32_t child : held) dropTree(child);
}

// Empties a folder except for the live entries listed in keep, which stay in order with their
// contents. Deleted slots go even when listed. The rest close up: keeping only the third of three
// entries in a root moves its offset from 64 to 0.
void SimulatedDisk::erase(std::uint32_t folder, const std::vector<std::uint32_t>& keep) {
    if (!isFolder(folder)) return;
    std::vector<std::uint32_t> slots = std::move(nodes_.at(folder).slots);
    std::vector<std::uint32_t> kept;
    for (const std::uint32_t a : slots) {
        if (std::find(keep.begin(), keep.end(), a) != keep.end() && !nodes_.at(a).deleted)
            kept.push_back(a);
        else
            dropTree(a);
    }
    nodes_.at(folder).slots = std::move(kept);
}

std::vector<std::string> SimulatedDisk::names(std::uint32_t folder) const {
    std::vector<std::string> out;
    if (!isFolder(folder)) return out;
    for (const std::uint32_t a : nodes_.at(folder).slots)
        if (!nodes_.at(a).deleted) out.push_back(nodes_.at(a).name);
    return out;
}

// Sums the live files of both disks by data length, without folders or rounding to clusters.
std::uint64_t SimulatedDisk::usedBytes() const {
    std::uint64_t sum = 0;
    for (const auto& [a, n] : nodes_)
        if (!n.isFolder && !n.deleted) sum += n.data.size();
    return sum;
}

void SimulatedDisk::endTableAtLastEntry(const std::string& folderPath, int disk) {
    std::uint32_t folder = rootAddress(disk);
    if (!folderPath.empty() && folderPath != "/") {
        const auto address = addressOf(folderPath, disk);
        if (!address || !isFolder(*address)) throw std::invalid_argument("no folder " + folderPath);
        folder = *address;
    }
    // Read by directoryBytes, which then returns the table with neither a zero entry nor padding.
    fullTables_.push_back(folder);
}

void SimulatedDisk::addRawEntry(const std::string& folderPath, std::string entry, int disk) {
    if (entry.size() != entrySize) throw std::invalid_argument("a directory entry has 32 bytes");
    std::uint32_t folder = rootAddress(disk);
    if (!folderPath.empty() && folderPath != "/") {
        const auto address = addressOf(folderPath, disk);
        if (!address || !isFolder(*address)) throw std::invalid_argument("no folder " + folderPath);
        folder = *address;
    }
    // Remembers how many slots exist now: with two, the entry is written after them and before a
    // third added later. It has no node, so find and names do not see it.
    rawEntries_[folder].emplace_back(nodes_.at(folder).slots.size(), std::move(entry));
}

}  // namespace tavrix::test
