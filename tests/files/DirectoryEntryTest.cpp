// Directory entries, file records and the file filter.
#include <gtest/gtest.h>

#include <string>

#include "files/DeviceFile.h"
#include "files/FileFactory.h"
#include "files/FileFilter.h"

namespace tavrix {
namespace {

// The worked example entry: L0001.WAV, 123456 bytes, 2024-01-05 14:30:44, address 66051.
std::string exampleEntry() {
    // Multi-byte fields are little-endian, so the low byte comes first. Bytes 14-15 form 0x73D6:
    // hour 14, minute 30 and 22 two-second units, giving 44 seconds. Bytes 16-17 form 0x5825: year
    // 1980 + 44, month 1, day 5.
    std::string e(32, '\0');
    const std::string name = "L0001   WAV";
    for (int i = 0; i < 11; ++i) e[i] = name[i];
    e[11] = 0x20;
    e[14] = '\xD6';
    e[15] = 0x73;
    e[16] = 0x25;
    e[17] = 0x58;
    // The address is split in two: bytes 20-21 hold the high half and 26-27 the low half, so
    // 0x0001 and 0x0203 join to 65536 + 515 = 66051.
    e[20] = 0x01;
    e[21] = 0x00;
    e[26] = 0x03;
    e[27] = 0x02;
    e[28] = 0x40;
    e[29] = '\xE2';
    e[30] = 0x01;
    e[31] = 0x00;
    return e;
}

// Overwrites just the name field and keeps the attribute, date, address and size. The text must
// hold at least 11 characters, because the index is not range-checked.
std::string withName(std::string e, const std::string& eleven) {
    for (std::size_t i = 0; i < 11; ++i) e[i] = eleven[i];
    return e;
}

TEST(FileFactory, WorkedExampleEntry) {
    auto f = FileFactory().parseBytes(exampleEntry());
    EXPECT_TRUE(f->exists());
    EXPECT_EQ(f->name, "L0001.WAV");
    EXPECT_EQ(f->size, 123456);
    EXPECT_EQ(meterTimeText(f->creationDate), "2024-01-05 14:30:44");
    EXPECT_EQ(f->_address, 66051);
    EXPECT_FALSE(f->isFolder());
    EXPECT_EQ(f->extension, "WAV");
}

TEST(FileFactory, DeletedEntryIsNoneFileWhateverItsDate) {
    std::string e = exampleEntry();
    e[0] = '\xE5';
    // Month 0 and day 0 make the parser throw for a live entry, so this passes only if the
    // deletion mark in byte 0 is handled before the date is converted.
    e[16] = e[17] = 0;  // a date that could not be read
    auto f = FileFactory().parseBytes(e);
    EXPECT_FALSE(f->exists());
    EXPECT_EQ(f->displayText(), "None file");
}

TEST(FileFactory, NamesAndFlags) {
    struct Case {
        std::string eleven;
        unsigned char attribute;
        unsigned size;
        std::string name;
        bool folder;
    };
    // Name bytes are read as Latin-1 and come out as UTF-8, so 0xE9 becomes C3 A9. Blanks inside
    // the name are dropped, and so are 0x85 and 0xA0. A folder ignores its extension field.
    const Case cases[] = {
        {"DATA       ", 0x10, 0, "DATA", true},
        {"DATA    XYZ", 0x10, 0, "DATA", true},
        {".          ", 0x10, 0, ".", true},
        {"..         ", 0x10, 0, "..", true},
        {"FOO     TXT", 0x20, 0, "FOO", false},     // empty file: no dot
        {"README     ", 0x20, 10, "README.", false},  // blank extension keeps the dot
        {"MY FILE TXT", 0x20, 10, "MYFILE.TXT", false},
        {"A\x85\xA0     TXT", 0x20, 10, "A.TXT", false},
        {"\xE9T\xC9     TXT", 0x20, 10, "\xC3\xA9T\xC3\x89.TXT", false},
        {"SUB      ", 0x30, 0, "SUB", false},  // folder with the archive bit reads as a file
    };
    for (const Case& c : cases) {
        // Padding first and cutting afterwards gives exactly 11 bytes, even for the shorter "SUB"
        // text, so withName never reads past the end.
        std::string e = withName(exampleEntry(), (c.eleven + std::string(11, ' ')).substr(0, 11));
        e[11] = static_cast<char>(c.attribute);
        // Spreads the size over bytes 28-31, low byte first. It must be written for each case
        // because a zero size is what leaves out the dot and extension of "FOO".
        for (int i = 0; i < 4; ++i) e[28 + i] = static_cast<char>((c.size >> (8 * i)) & 0xFF);
        auto f = FileFactory().parseBytes(e);
        EXPECT_EQ(f->name, c.name) << c.eleven;
        EXPECT_EQ(f->isFolder(), c.folder) << c.eleven;
    }
    // The explicit lengths keep the embedded zero bytes, where a plain literal would end at "AB".
    // Zeros are not blanks to the parser: 2 letters, 6 zeros, the dot and 3 letters make 12.
    std::string padded = withName(exampleEntry(), std::string("AB\0\0\0\0\0\0WAV", 11));
    EXPECT_EQ(FileFactory().parseBytes(padded)->name, std::string("AB\0\0\0\0\0\0.WAV", 12));
}

TEST(FileFactory, DatesOutsideTheCalendarFailAndLimitsHold) {
    std::string e = exampleEntry();
    e[16] = e[17] = 0;
    EXPECT_THROW(FileFactory().parseBytes(e), std::invalid_argument);
    e = exampleEntry();
    // The low five bits count two-second units, so 30 means second 60. The mask keeps the upper
    // three bits, which belong to the minute.
    e[14] = static_cast<char>((e[14] & 0xE0) | 30);  // second 60
    EXPECT_THROW(FileFactory().parseBytes(e), std::invalid_argument);
    e = exampleEntry();
    // The year fills the upper seven bits and 1980 + 127 = 2107. Bit 0 is the top bit of the month
    // and has to survive.
    e[17] = static_cast<char>(0xFE | (e[17] & 1));  // year field 127
    EXPECT_EQ(meterTimeText(FileFactory().parseBytes(e)->creationDate).substr(0, 4), "2107");
    e = exampleEntry();
    // With all bits set, both values must come out as 2^32 - 1 and not wrap to -1, which is the
    // address of a blank DeviceFile.
    for (int i : {20, 21, 26, 27, 28, 29, 30, 31}) e[i] = '\xFF';
    auto f = FileFactory().parseBytes(e);
    EXPECT_EQ(f->size, 4294967295LL);
    EXPECT_EQ(f->_address, 4294967295LL);
    // Twenty bytes still contain the name and the date but end before the address and size, so a
    // truncated entry is refused instead of being read past its end.
    EXPECT_THROW(FileFactory().parseBytes(exampleEntry().substr(0, 20)), std::out_of_range);
}

TEST(DeviceFile, ExtensionPathsAndEquality) {
    EXPECT_EQ(DeviceFile("FILE.TXT").extension, "TXT");
    EXPECT_EQ(DeviceFile("FOLDER").extension, "");
    // An extension is recognised only when the name has a single dot with text after it.
    EXPECT_EQ(DeviceFile("A.B.C").extension, "");
    EXPECT_EQ(DeviceFile("README.").extension, "");
    DeviceFile blank;
    EXPECT_EQ(blank._address, -1);
    EXPECT_EQ(meterTimeText(blank.creationDate), "1900-01-01 00:00:00");

    DeviceFile x("X.TXT", 1234, makeMeterTime(2024, 5, 6, 7, 8, 10), 9);
    EXPECT_EQ(x.displayText(), "File: X.TXT size: 1234, created at: 2024-05-06 07:08:10");
    // A text matches either the bare name or the path joined to the name with a slash. The leading
    // slash counts, so "SUB" and "/SUB" are different paths.
    x.path = "SUB";
    EXPECT_TRUE(x == std::string("SUB/X.TXT"));
    EXPECT_FALSE(x == std::string("/SUB/X.TXT"));
    x.path = "/SUB";
    EXPECT_TRUE(x == std::string("/SUB/X.TXT"));
    EXPECT_TRUE(x == std::string("X.TXT"));
    EXPECT_FALSE(x == std::string("SUB/X.TXT"));
    // Two files are equal here despite different sizes, dates and paths; the next check shows that
    // a different address is enough to make them unequal.
    EXPECT_TRUE(x == DeviceFile("X.TXT", 1, DeviceFile::defaultDate(), 9));
    EXPECT_FALSE(x == DeviceFile("X.TXT", 1234, x.creationDate, 10));
    EXPECT_EQ(x.asDict("/SUB/")["name"], "/SUB/X.TXT");
    EXPECT_EQ(x.asDict()["name"], "X.TXT");
    // The prefix is put before the name as it stands, so the caller has to supply the slash.
    EXPECT_EQ(x.asDict("SUB")["name"], "SUBX.TXT");
    EXPECT_EQ(toJsonText(x.asDict()), R"({"name": "X.TXT", "size": 1234, "dateCreated": "2024-05-06 07:08:10", "type": "TXT"})");
}

TEST(FileFilter, DateTexts) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // One-digit months and days pass only together with a full time. A trailing blank after a bare
    // date is accepted, a leading one is not, and the calendar is checked: 30 February fails while
    // 29 February 2024 passes.
    const Case cases[] = {
        {"2024-01-05", true},          {"2024-1-5 7:30:0", true},     {"2024-01-05 ", true},
        {" 2024-01-05", false},        {"2024-1-5", false},           {"2024-01-05 10:30", false},
        {"2024-01-05\t10:30:00", true}, {"2024-01-05   10:30:00", true}, {"2024-01-05 10:30:60", false},
        {"2024-01-05 24:00:00", false}, {"2024-02-30 00:00:00", false}, {"2024/05/02 00:00:00", false},
        {"24-01-05 00:00:00", false},  {"2024-01-05 00:00:00x", false}, {"2024-02-29 23:59:59", true},
    };
    for (const Case& c : cases) {
        if (c.accepted) EXPECT_NO_THROW(FileFilter(Json::array(), c.text)) << c.text;
        else EXPECT_THROW(FileFilter(Json::array(), c.text), std::invalid_argument) << c.text;
    }
    EXPECT_THROW(FileFilter(Json::array({"kxl"}), 5), std::invalid_argument);
    EXPECT_THROW(FileFilter(Json(nullptr)), std::invalid_argument);
    EXPECT_THROW(FileFilter(Json::array({1})), std::invalid_argument);
}

TEST(FileFilter, TypesAndWindow) {
    const DeviceFile wav("A.WAV", 1, makeMeterTime(2024, 1, 5, 9, 0, 0));
    const DeviceFile lower("b.wav", 1, makeMeterTime(2024, 1, 5, 0, 0, 0));
    const DeviceFile plain("README", 1, makeMeterTime(2024, 1, 5, 0, 0, 0));
    EXPECT_TRUE(FileFilter()(wav));
    EXPECT_TRUE(FileFilter()(plain));
    EXPECT_TRUE(FileFilter(Json::array({"WAV"}))(lower));
    EXPECT_TRUE(FileFilter(Json::array({"wav"}))(wav));
    // Types are compared with the extension without regard to case but are not trimmed, so a
    // leading dot matches nothing. An empty type selects files that have no extension.
    EXPECT_FALSE(FileFilter(Json::array({".wav"}))(wav));
    EXPECT_FALSE(FileFilter(Json::array({"kxl"}))(wav));
    EXPECT_TRUE(FileFilter(Json::array({""}))(plain));
    EXPECT_FALSE(FileFilter(Json::array({""}))(wav));
    // A bare end date means its midnight: later files of that day fall out.
    EXPECT_FALSE(FileFilter(Json::array(), "2024-01-05", "2024-01-05")(wav));
    EXPECT_TRUE(FileFilter(Json::array(), "2024-01-05", "2024-01-05")(lower));
    // Both ends of the window are inclusive: a file stamped 09:00:00 passes a window that starts
    // and ends at that second.
    EXPECT_TRUE(FileFilter(Json::array(), "2024-01-05 09:00:00", "2024-01-05 09:00:00")(wav));
    EXPECT_TRUE(FileFilter(Json::array(), "2024-01-05", "2024-01-05 23:59:59")(wav));
    // A window whose start lies after its end is not an error; it just matches no file.
    EXPECT_FALSE(FileFilter(Json::array(), "2024-01-06", "2024-01-05")(wav));
    // Case folding reaches beyond ASCII: the type holds a capital E with acute accent, C3 89 in
    // UTF-8, and the file name the small one, C3 A9.
    EXPECT_TRUE(FileFilter(Json::array({"\xC3\x89T"}))(DeviceFile("A.\xC3\xA9t")));
}

}  // namespace
}  // namespace tavrix
