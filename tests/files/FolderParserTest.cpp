// The folder walk, its cache, the three views and the path look-ups, over a simulated disk.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files/FolderParser.h"
#include "support/LogCapture.h"
#include "support/SimulatedDisk.h"

namespace tavrix {
namespace {

using test::SimulatedDisk;

// Checks the folder walk by feeding it directory bytes from a reader the tests control, then
// looking at the resulting trees, JSON views, logged warnings and path look-ups. A test builds a
// disk, lets the reader serve it or misbehave by script, and calls parseFolder, which returns the
// tree and stores it in a static cache under the reader's serial. The look-ups then work on that
// cached tree, so a walk has to come before them. Because the cache is shared by parsers, the
// fixture empties it around each test. Two reader classes supply the bytes: one backed by a disk,
// one that makes up entries on the fly.
const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

// The meter's folder reads straight from a simulated disk, with scripted misbehaviour.
class DiskReader : public DeviceFileInterface {
public:
    // Keeps a reference to the disk, so the disk must outlive the reader. The serial is the cache
    // key under which a walk with this reader stores its tree.
    explicit DiskReader(SimulatedDisk& disk, std::string serial = "12345") : disk_(disk), serial_(std::move(serial)) {}

    // Answers in a fixed order: record the read, run the hook, apply the script, throw if told to,
    // then serve bytes. Scripted absent and empty answers return early, so they win over failWith.
    std::optional<std::string> readFolderData(long long folderAddress, long long offset, long long length) override {
        // Recorded before anything can fail, so the tests can count retries and check the offset
        // of reads that brought nothing.
        reads.push_back({folderAddress, offset, length});
        // The exchange empties onRead before the hook is called, which makes it a one-shot and
        // leaves the hook free to set a new one.
        if (onRead) std::exchange(onRead, nullptr)();
        if (!script.empty()) {
            auto next = script.front();
            script.pop_front();
            if (!next) return std::nullopt;
            // An empty string is a present value without bytes, which the walk treats differently
            // from no value once it has seen entries.
            if (*next == 0) return std::string();
            // The script can shorten an answer but not lengthen it: a step of 96 against a request
            // of 8192 gives 96 bytes, three entries of 32.
            length = std::min<long long>(length, *next);
        }
        // Stays in force for later reads until a test resets it, unlike the script, whose steps
        // are used up.
        if (failWith) throw std::runtime_error(*failWith);
        // Asked for again on every read, so a test may change the disk between two walks and the
        // same reader serves the new state.
        const std::string all = disk_.directoryBytes(static_cast<std::uint32_t>(folderAddress));
        // Past the end the answer is empty. Without this check substr would throw
        // std::out_of_range for an offset beyond the size, and the walk would see an exception
        // instead of missing data.
        if (offset >= static_cast<long long>(all.size())) return std::string();
        return all.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    }
    std::string get_serial() override { return serial_; }

    struct Read {
        long long address, offset, length;
    };
    std::vector<Read> reads;
    // Per read: none = no value, 0 = empty, n = at most n bytes; then ordinary reads.
    std::deque<std::optional<long long>> script;
    std::optional<std::string> failWith;
    std::function<void()> onRead;  // runs once, at the next read

private:
    SimulatedDisk& disk_;
    std::string serial_;
};

class FolderParserTest : public ::testing::Test {
protected:
    // The cache is static and outlives the fixture. Clearing it first keeps a tree left under the
    // same serial from satisfying a look-up here.
    void SetUp() override { FolderParser::clearCache(); }
    void TearDown() override { FolderParser::clearCache(); }

    // A.TXT, SUB (C.TXT, DEEP (D.TXT)), B.TXT
    void standardTree() {
        disk.addFile("/A.TXT", "aaaa", t0);
        disk.addFolder("/SUB", t0);
        disk.addFile("/SUB/C.TXT", "cc", t0);
        disk.addFolder("/SUB/DEEP", t0);
        disk.addFile("/SUB/DEEP/D.TXT", "d", t0);
        // Added after SUB on purpose: the root's files then stand on both sides of a folder entry,
        // which shows whether a view follows the disk order or puts subfolders first.
        disk.addFile("/B.TXT", "bbb", t0);
    }
    // Gives a new parser at each call. What one call leaves for the next is therefore in the
    // static cache, not in the parser.
    FolderParser parser() { return FolderParser(SimulatedDisk::measurementRoot, reader); }

    SimulatedDisk disk;
    // Declared after disk because it is built from a reference to it; members are constructed in
    // the order of their declaration.
    DiskReader reader{disk};
};

// Reduces a flat JSON list to its names in list order, so that one comparison checks both content
// and order.
std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["name"].get<std::string>());
    return out;
}

TEST_F(FolderParserTest, ViewsFollowTheTreeOrder) {
    standardTree();
    auto p = parser();
    // Subfolders come before a folder's own files at each level, so the deepest file leads and
    // A.TXT follows SUB although it comes first on the disk. Files of one folder keep their disk
    // order.
    EXPECT_EQ(names(p.FolderFlatAsJson()), (std::vector<std::string>{"/SUB/DEEP/D.TXT", "/SUB/C.TXT", "/A.TXT", "/B.TXT"}));
    auto flat = p.FolderFlat();
    ASSERT_EQ(flat.size(), 4u);
    EXPECT_EQ(flat[0].path, "/SUB/DEEP");
    EXPECT_EQ(flat[1].path, "/SUB");
    EXPECT_EQ(flat[2].path, "/");
    // The root's path is already a slash, so joining it with the name must not give two.
    EXPECT_EQ(flat[2].meterPath(), "/A.TXT");
    const Json tree = p.FolderTreeAsJson();
    std::string expected =
        R"({"SUB": {"DEEP": {".": [{"name": "D.TXT", "size": 1, "dateCreated": "DATE", "type": "TXT"}]}, )"
        R"(".": [{"name": "C.TXT", "size": 2, "dateCreated": "DATE", "type": "TXT"}]}, )"
        R"(".": [{"name": "A.TXT", "size": 4, "dateCreated": "DATE", "type": "TXT"}, )"
        R"({"name": "B.TXT", "size": 3, "dateCreated": "DATE", "type": "TXT"}]})";
    // The date text is taken from the result itself, so its format is not tested here. One text
    // fits the four files because they share t0.
    const std::string date = tree["."][0]["dateCreated"].get<std::string>();
    // The search restarts at the beginning after each replacement, so the loop ends only because
    // the inserted date does not itself contain DATE. The key dateCreated is not hit, as find is
    // case-sensitive.
    for (auto at = expected.find("DATE"); at != std::string::npos; at = expected.find("DATE")) expected.replace(at, 4, date);
    // Compared as text, which also pins the order of the keys: subfolders first, then the dot that
    // holds the folder's own files.
    EXPECT_EQ(toJsonText(tree), expected);
    // The cached records keep the relative folder paths of the walk: the flat view made copies.
    auto cached = FolderParser::cachedTree("12345");
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->folder("SUB")->files[0].path, "SUB");
    EXPECT_EQ(cached->files[0].path, "");
}

TEST_F(FolderParserTest, FilterKeepsFolderKeysInTheTree) {
    standardTree();
    disk.addFolder("/EMPTY", t0);
    // No file of the standard tree has this type, so the filter leaves nothing over and what
    // remains in the views is pure structure.
    const FileFilter none(Json::array({"kxl"}));
    auto p = parser();
    EXPECT_TRUE(p.FolderFlatAsJson(none).empty());
    EXPECT_TRUE(p.FolderFlat(none).empty());
    const Json tree = p.FolderTreeAsJson(none);
    // A folder without matching files keeps its key with an empty list, as does one that was empty
    // from the start. The flat views above have no place for folders and come out empty.
    EXPECT_EQ(toJsonText(tree), R"({"SUB": {"DEEP": {".": []}, ".": []}, "EMPTY": {".": []}, ".": []})");
}

TEST_F(FolderParserTest, EmptyFolderIsOneRead) {
    auto tree = parser().parseFolder();
    EXPECT_TRUE(tree->folders.empty());
    EXPECT_TRUE(tree->files.empty());
    // The first block already shows the end of the folder, so neither a retry nor a second block
    // is due.
    EXPECT_EQ(reader.reads.size(), 1u);
    EXPECT_EQ(toJsonText(parser().FolderTreeAsJson()), R"({".": []})");
}

TEST_F(FolderParserTest, BlocksAdvanceByWhatArrived) {
    // 300 entries of 32 bytes make 9600 bytes, more than one block of 8192 and less than two,
    // hence exactly two reads.
    for (int i = 0; i < 300; ++i) disk.addFile("/F" + std::to_string(i) + ".KXL", "x", t0);
    auto tree = parser().parseFolder();
    EXPECT_EQ(tree->files.size(), 300u);
    ASSERT_EQ(reader.reads.size(), 2u);
    EXPECT_EQ(reader.reads[0].offset, 0);
    EXPECT_EQ(reader.reads[0].length, 8192);
    EXPECT_EQ(reader.reads[1].offset, 8192);

    reader.reads.clear();
    // Traced by offset: 4096 bytes arrive at 0, two reads at 4096 bring nothing, then 96 bytes
    // arrive there and the walk goes on at 4192. Advancing by the requested length would skip
    // entries.
    reader.script = {4096, std::nullopt, 0, 96};
    tree = parser().parseFolder();
    EXPECT_EQ(tree->files.size(), 300u);
    ASSERT_GE(reader.reads.size(), 5u);
    EXPECT_EQ(reader.reads[1].offset, 4096);  // absent: same offset again
    EXPECT_EQ(reader.reads[2].offset, 4096);  // empty: same offset again
    EXPECT_EQ(reader.reads[3].offset, 4096);
    EXPECT_EQ(reader.reads[4].offset, 4192);
}

TEST_F(FolderParserTest, ATableFilledToItsEndIsTheWholeFolder) {
    // 126 files with "." and ".." fill a subfolder's 4096-byte table; the root holds no "." and
    // "..", so 128 files fill it. Beyond the table the meter has no bytes.
    struct Case {
        const char* folder;
        int files;
        long long tableBytes;
    } cases[] = {{"/FULL", 126, 4096}, {"/", 128, 4096}, {"/FULL", 254, 8192}, {"/FULL", 510, 16384}};
    // The counts fill the table exactly: 126 files and the two dot entries are 128 entries, times
    // 32 is 4096 bytes; 254 and 510 files give 8192 and 16384 in the same way.
    for (const auto& c : cases) {
        SimulatedDisk full;
        const std::string folder = c.folder;
        const std::string prefix = folder == "/" ? "/" : folder + "/";
        if (folder != "/") full.addFolder(folder, t0);
        // Starting at 1000 keeps the numbers four digits wide for up to 510 files.
        for (int i = 0; i < c.files; ++i) full.addFile(prefix + "L" + std::to_string(1000 + i) + ".KXL", "x", t0);
        // Sits in the root behind the full folder, so it is found only if the walk returns from
        // that folder and carries on.
        if (folder != "/") full.addFile("/B.TXT", "b", t0);
        // Cuts the table right behind its last entry, so no blank entry marks the end and the walk
        // has to conclude it from reads that bring no bytes.
        full.endTableAtLastEntry(folder);
        DiskReader fullReader(full);
        auto tree = FolderParser(SimulatedDisk::measurementRoot, fullReader).parseFolder();
        const FolderTree* level = folder == "/" ? tree.get() : tree->folder(folder.substr(1));
        ASSERT_TRUE(level) << folder;
        EXPECT_EQ(static_cast<int>(level->files.size()), c.files) << folder << " " << c.files;
        // Checks the last entry by name, since a count alone would not show which one was read:
        // with 126 files it is L1125.KXL.
        EXPECT_EQ(level->files.back().name, "L" + std::to_string(1000 + c.files - 1) + ".KXL");
        // The walk went on past the full table: the files after it are there too.
        if (folder != "/") {
            EXPECT_EQ(tree->files.size(), 1u);
        }
        // The walk has to ask once at the table's end to learn that nothing follows, so the
        // highest offset equals the table size and must not exceed it.
        long long furthest = 0;
        for (const auto& r : fullReader.reads) furthest = std::max(furthest, r.offset);
        EXPECT_EQ(furthest, c.tableBytes) << "no read beyond the table's end";
    }
    // Before the first entry, nothing is no folder: that still fails; and failed reads after
    // entries are no end of the table.
    reader.script = {0, 0, 0};
    EXPECT_THROW(parser().parseFolder(), std::runtime_error);
    for (int i = 0; i < 300; ++i) disk.addFile("/F" + std::to_string(i) + ".KXL", "x", t0);
    // The same three fruitless reads as in the next case, but two of them are absent values. Those
    // count as failed reads, so the walk throws rather than return a tree cut off at 128 files.
    reader.script = {4096, std::nullopt, 0, std::nullopt};
    EXPECT_THROW(parser().parseFolder(), std::runtime_error);
    // Here 4096 bytes bring 128 whole entries and three present but empty answers follow, so the
    // result is those 128 files although the disk holds 300.
    reader.script = {4096, 0, 0, 0};
    EXPECT_EQ(parser().parseFolder()->files.size(), 128u) << "no bytes after whole entries: the table ends";
}

TEST_F(FolderParserTest, ThreeEmptyBlocksInARowFailAndCacheNothing) {
    standardTree();
    parser().parseFolder();
    auto before = FolderParser::cachedTree("12345");
    disk.addFile("/NEW.TXT", "n", t0);
    // Absent and empty answers are mixed to show that they share one count of reads without data.
    reader.script = {std::nullopt, 0, std::nullopt};
    try {
        parser().parseFolder();
        FAIL() << "the walk went on without data";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Folder read failed: no data");
    }
    // Compares the pointers: the failed walk must leave the very same tree in the cache, not an
    // equal one built anew.
    EXPECT_EQ(FolderParser::cachedTree("12345"), before);
    // Two fruitless reads are still within the limit. The third one delivers, and the tree now
    // includes NEW.TXT.
    reader.script = {std::nullopt, 0};
    EXPECT_EQ(parser().parseFolder()->files.size(), 3u);
}

TEST_F(FolderParserTest, DamagedDisksEndTheWalk) {
    struct Case {
        const char* what;
        std::function<void(SimulatedDisk&)> damage;
    };
    const Case cases[] = {
        {"folders nested deeper than the bound",
         [](SimulatedDisk& d) {
             std::string path;
             // The path grows inside the call, so each round nests one folder deeper: /D0, then
             // /D0/D1. One level more than maxDepth must be refused.
             for (int i = 0; i < FolderParser::maxDepth + 1; ++i) d.addFolder(path += "/D" + std::to_string(i), t0);
         }},
    };
    for (const Case& c : cases) {
        SimulatedDisk d;
        c.damage(d);
        DiskReader r(d);
        try {
            FolderParser(SimulatedDisk::measurementRoot, r).parseFolder();
            ADD_FAILURE() << c.what;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Folder structure corrupted") << c.what;
        }
    }
    // Exactly at the bound the walk completes.
    SimulatedDisk d;
    std::string path;
    for (int i = 0; i < FolderParser::maxDepth; ++i) d.addFolder(path += "/D" + std::to_string(i), t0);
    DiskReader r(d);
    EXPECT_NO_THROW(FolderParser(SimulatedDisk::measurementRoot, r).parseFolder());
}

// A folder entry that loops back to a folder above (or to its own folder) is skipped with one
// warning: every other file of the meter stays reachable.
TEST_F(FolderParserTest, EntriesThatLoopBackAreSkipped) {
    const auto sub = disk.addFolder("/SUB", t0);
    disk.addFile("/A.TXT", "a", t0);
    disk.addFile("/SUB/C.TXT", "c", t0);
    // Raw entries let a folder name an address that is already in use, here the root from inside
    // SUB; the next two lines point SUB and the root at themselves.
    disk.addRawEntry("/SUB", SimulatedDisk::encodeEntry("LOOP", true, SimulatedDisk::measurementRoot, 0, t0, false));
    disk.addRawEntry("/SUB", SimulatedDisk::encodeEntry("SELF", true, sub, 0, t0, false));
    disk.addRawEntry("/", SimulatedDisk::encodeEntry("ROOT", true, SimulatedDisk::measurementRoot, 0, t0, false));
    // Placed behind the looping entries, so it appears only if the walk skips those entries and
    // not the rest of the folder.
    disk.addFile("/SUB/D.TXT", "d", t0);
    test::LogCapture log;
    auto tree = parser().parseFolder();
    ASSERT_EQ(tree->folders.size(), 1u);
    EXPECT_EQ(tree->folders[0].first, "SUB");
    ASSERT_EQ(tree->files.size(), 1u);
    EXPECT_EQ(tree->files[0].name, "A.TXT");
    const FolderTree* inner = tree->folder("SUB");
    ASSERT_NE(inner, nullptr);
    EXPECT_TRUE(inner->folders.empty());
    std::vector<std::string> names;
    for (const auto& f : inner->files) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"C.TXT", "D.TXT"}));
    int lines = 0;
    for (const auto& m : log.messages("WARNING")) lines += m.find("loops back to a folder above it") != std::string::npos;
    // Three entries loop back, yet one warning is expected for the whole walk, so a damaged disk
    // cannot flood the log.
    EXPECT_EQ(lines, 1);
    EXPECT_TRUE(FolderParser::isFileAvailable("12345", "/SUB/D.TXT"));
}

// A meter whose every folder names its subfolder twice would double the walk at each level.
TEST_F(FolderParserTest, EachFolderIsReadOncePerWalk) {
    // With two names per folder, following both would reach the deepest level 2^20 times, about a
    // million, instead of once.
    const int levels = 20;
    std::string path;
    for (int i = 0; i < levels; ++i) {
        const std::string parent = path.empty() ? "/" : path;
        path += "/D" + std::to_string(i);
        const auto address = disk.addFolder(path, t0);
        disk.addFile(path + "/F.TXT", "f", t0);
        // The second name goes into the parent behind the first and carries the same address, so
        // the address is what tells the walk that the folder is known.
        disk.addRawEntry(parent, SimulatedDisk::encodeEntry("AGAIN", true, address, 0, t0, false));
    }
    test::LogCapture log;
    auto tree = parser().parseFolder();
    std::map<long long, int> firstReads;
    // Counting reads at offset 0 counts the starts of a folder, whatever number of blocks it
    // takes. No script is set, so retries do not add to it.
    for (const auto& r : reader.reads)
        if (r.offset == 0) ++firstReads[r.address];
    // The working folder itself is the one more: 20 levels give 21 addresses.
    EXPECT_EQ(firstReads.size(), static_cast<std::size_t>(levels + 1));
    for (const auto& [address, count] : firstReads) EXPECT_EQ(count, 1) << address;
    // The tree names each folder once, under its first name.
    const FolderTree* level = tree.get();
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(level->folders.size(), 1u) << i;
        EXPECT_EQ(level->folders[0].first, "D" + std::to_string(i));
        level = level->folders[0].second.get();
        EXPECT_EQ(level->files.size(), 1u);
    }
    int lines = 0;
    for (const auto& m : log.messages("WARNING")) lines += m.find("is named more than once") != std::string::npos;
    EXPECT_EQ(lines, 1);
}

// A working folder of `files` file entries and `folders` (empty) folder entries, made up as
// it is read: walks of any size without building a disk.
class ManyEntries : public DeviceFileInterface {
public:
    // File entries come first and folder entries behind them. An entry's index is also part of its
    // name and address, so none of them looks like a repeat of another.
    ManyEntries(long long files, long long folders) : files_(files), folders_(folders) {}
    std::optional<std::string> readFolderData(long long folderAddress, long long offset, long long length) override {
        // Any address but the root counts zero entries, so the made-up subfolders end at their
        // first entry.
        const long long count = folderAddress == SimulatedDisk::measurementRoot ? files_ + folders_ : 0;
        std::string out;
        // Turns the byte range into entry indexes, 32 bytes each: offset 8192 and length 8192
        // cover entries 256 to 511.
        for (long long i = offset / 32; i < (offset + length) / 32; ++i) {
            if (i >= count) {
                // One blank entry marks the end of the folder. The answer may then be shorter than
                // requested, and the walk needs no further read.
                out += std::string(32, '\0');
                break;
            }
            const bool folder = i >= files_;
            out += SimulatedDisk::encodeEntry((folder ? "D" : "F") + std::to_string(i), folder,
                                              static_cast<std::uint32_t>(100 + i), 0, t0, false);
        }
        return out;
    }
    std::string get_serial() override { return "12345"; }

private:
    long long files_, folders_;
};

TEST_F(FolderParserTest, AWalkOverItsBoundsIsCorrupted) {
    struct Case {
        const char* what;
        long long files, folders;
        bool corrupted;
    };
    const long long entries = FolderParser::maxEntriesPerWalk;
    const long long folders = FolderParser::maxFoldersPerWalk;
    const Case cases[] = {
        // The working folder is one of the walk's folders.
        {"folders at the bound", 0, folders - 1, false},
        {"one folder more", 0, folders, true},
        {"entries at the bound", entries - 10, 10, false},
        {"one entry more", entries - 9, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ManyEntries r(c.files, c.folders);
        if (!c.corrupted) {
            EXPECT_NO_THROW(FolderParser(SimulatedDisk::measurementRoot, r).parseFolder());
            continue;
        }
        try {
            FolderParser(SimulatedDisk::measurementRoot, r).parseFolder();
            ADD_FAILURE() << "the walk passed its bound";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Folder structure corrupted");
        }
    }
}

TEST_F(FolderParserTest, SkipsWhatIsNoFile) {
    disk.addFile("/A.TXT", "a", t0);
    std::string longName = SimulatedDisk::encodeEntry("LONGNAME.TXT", false, 77, 5, t0, false);
    // Byte 11 of a FAT directory entry holds its attributes, and 0x0F there marks a piece of a
    // long name rather than a file.
    longName[11] = 0x0F;
    disk.addRawEntry("/", longName);
    std::string label = SimulatedDisk::encodeEntry("VOLUME", false, 0, 0, t0, false);
    label[11] = 0x08;
    disk.addRawEntry("/", label);
    std::string archivedLabel = label;
    // The volume label bit 0x08 together with the archive bit 0x20. The label must be recognised
    // by its bit, not by comparing the whole byte.
    archivedLabel[11] = 0x28;
    disk.addRawEntry("/", archivedLabel);
    std::string badDate = SimulatedDisk::encodeEntry("BAD.TXT", false, 78, 5, t0, false);
    // A FAT date of zero has month 0 and day 0, which is no calendar day. The entry is dropped
    // with an error in the log, and B.TXT behind it must still be read.
    badDate[16] = badDate[17] = 0;
    disk.addRawEntry("/", badDate);
    disk.addFile("/B.TXT", "b", t0);
    disk.addFile("/GONE.TXT", "g", t0);
    disk.deleteEntry(SimulatedDisk::measurementRoot, "GONE.TXT");
    test::LogCapture capture;
    auto tree = parser().parseFolder();
    std::vector<std::string> got;
    for (const auto& f : tree->files) got.push_back(f.name);
    EXPECT_EQ(got, (std::vector<std::string>{"A.TXT", "B.TXT"}));
    EXPECT_TRUE(capture.contains("ERROR", "Error parsing file in folder at address 2 with error: "));
}

TEST_F(FolderParserTest, LookupsOnTheCachedTree) {
    // Without a cached tree for the serial the look-up throws, so a caller can tell an unread
    // meter from a missing file.
    EXPECT_THROW(FolderParser::isFileAvailable("12345", "/A.TXT"), std::out_of_range);
    standardTree();
    parser().parseFolder();
    struct Case {
        const char* path;
        bool available;
    };
    // A match needs the leading slash, the exact case and a file as the last part. The dot is the
    // key of a folder's own files in the JSON tree, but not a folder name in a path.
    const Case cases[] = {{"/SUB/C.TXT", true}, {"/A.TXT", true},     {"/SUB/DEEP/D.TXT", true}, {"/sub/c.txt", false},
                          {"/SUB/", false},     {"/SUB", false},      {"/NONE/C.TXT", false},    {"/./A.TXT", false},
                          {"A.TXT", false},     {"/B.TXT/X", false}};
    for (const Case& c : cases) EXPECT_EQ(FolderParser::isFileAvailable("12345", c.path), c.available) << c.path;

    EXPECT_EQ(FolderParser::getFileFolder("12345", "/A.TXT"), std::nullopt);
    // Only the folders on the way are checked, not the file: a missing name in the root gives no
    // folder, and X in DEEP still gives DEEP.
    EXPECT_EQ(FolderParser::getFileFolder("12345", "/NOPE.TXT"), std::nullopt);
    EXPECT_EQ(FolderParser::getFileFolder("12345", "/SUB/C.TXT"), "SUB");
    EXPECT_EQ(FolderParser::getFileFolder("12345", "/SUB/DEEP/X"), "DEEP");
    // In these paths a part before the last is no folder of the tree: a dot, an unknown name, and
    // a file used as a folder.
    for (const char* bad : {"/./A.TXT", "/NONE/C.TXT", "/A.TXT/X"}) {
        try {
            FolderParser::getFileFolder("12345", bad);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Folder structure corrupted") << bad;
        }
    }

    FolderListing listing;
    // FolderListing answers false for a serial without a tree, where isFileAvailable throws.
    EXPECT_FALSE(listing.isFileListed("99999", "/A.TXT"));
    EXPECT_TRUE(listing.isFileListed("12345", "/SUB/DEEP/D.TXT"));
    EXPECT_EQ(listing.folderAddressOf("12345", "/A.TXT"), std::nullopt);
    EXPECT_EQ(listing.folderAddressOf("12345", "/SUB/DEEP/D.TXT"), disk.addressOf("/SUB/DEEP"));

    auto tree = FolderParser::cachedTree("12345");
    EXPECT_EQ(FolderParser::findFile(*tree, "/SUB/C.TXT")->size, 2);
    // A folder as the last part is simply not found, while an unknown folder on the way throws, as
    // the next line shows.
    EXPECT_EQ(FolderParser::findFile(*tree, "/SUB"), std::nullopt);
    EXPECT_THROW(FolderParser::findFile(*tree, "/NOSUCH/X.TXT"), std::out_of_range);
}

TEST_F(FolderParserTest, SerialsKeepTheirOwnTreesAndAFailedWalkKeepsTheOld) {
    standardTree();
    parser().parseFolder();
    SimulatedDisk other;
    other.addFile("/Z.TXT", "z", t0);
    DiskReader otherReader(other, "777");
    // A second meter's walk adds its tree beside the first one; the checks below would fail if the
    // cache held a single tree.
    FolderParser(SimulatedDisk::measurementRoot, otherReader).parseFolder();
    EXPECT_TRUE(FolderParser::isFileAvailable("12345", "/A.TXT"));
    EXPECT_FALSE(FolderParser::isFileAvailable("777", "/A.TXT"));
    EXPECT_TRUE(FolderParser::isFileAvailable("777", "/Z.TXT"));

    reader.failWith = "link lost";
    EXPECT_THROW(parser().parseFolder(), std::runtime_error);
    EXPECT_TRUE(FolderParser::isFileAvailable("12345", "/A.TXT"));

    SimulatedDisk blank;
    DiskReader noSerial(blank, "");
    EXPECT_THROW(FolderParser(SimulatedDisk::measurementRoot, noSerial).parseFolder(), std::runtime_error);
    EXPECT_EQ(FolderParser::cachedTree(""), nullptr);
}

// A meter that leaves while its folder is being read (the walk runs on its own thread) must not
// get its tree back from that walk; the next walk caches again.
TEST_F(FolderParserTest, AWalkThatOutlivesItsMetersLeavingCachesNothing) {
    standardTree();
    parser().parseFolder();
    // The hook runs inside the walk's first read, so the meter is forgotten after the walk began
    // and before it could store its tree.
    reader.onRead = [] { FolderParser::forget("12345"); };
    const parseResultType tree = parser().parseFolder();
    ASSERT_NE(tree, nullptr);
    // The caller still gets the full result, A.TXT and B.TXT; only the storing is left out.
    EXPECT_EQ(tree->files.size(), 2u);
    EXPECT_EQ(FolderParser::cachedTree("12345"), nullptr);

    // Another meter leaving takes nothing from this one's walk.
    reader.onRead = [] { FolderParser::forget("777"); };
    parser().parseFolder();
    EXPECT_TRUE(FolderParser::isFileAvailable("12345", "/A.TXT"));
}

}  // namespace
}  // namespace tavrix
