// The streaming ZIP writer: layout arithmetic, CRCs across chunks, and archives that unzip and
// Python's zipfile accept.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <zlib.h>

#include "files/StreamingZipWriter.h"
#include "support/TestFolder.h"

namespace tavrix {
namespace {

// Writes archives with the streaming ZIP writer and checks them in two ways: byte by byte against
// the format's layout, and by having unzip and Python read them back. The writer hands its output
// to a callback in blocks; the layout tests collect these here and join them in order of arrival,
// while the tool tests send them to a file. An entry runs through start_file, any number of
// write_chunk calls and end_file, and close then adds the central directory and the end record.
// Offsets are worked out by hand from the fixed record sizes.
struct Sink {
    std::vector<std::string> blocks;
    std::string all() const {
        std::string out;
        for (const auto& b : blocks) out += b;
        return out;
    }
};

// Reads a little-endian number from its highest byte down: bytes 01 02 00 00 give 513. The access
// through at() throws when the archive is too short, so a truncated one fails the test instead of
// reading past its end.
std::uint32_t le32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v * 256 + static_cast<unsigned char>(s.at(at + i));
    return v;
}

// Runs a shell command and returns its output with the pclose status appended. That is a wait
// status, not the plain exit code, but rc=0 still means success. Error output is included only
// where the command redirects it.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return "popen failed";
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int rc = pclose(p);
    return out + "rc=" + std::to_string(rc);
}

TEST(StreamingZipWriter, EmptyArchiveIsTheEndRecord) {
    Sink sink;
    StreamingZipWriter zip([&](std::string b) { sink.blocks.push_back(std::move(b)); });
    zip.close();
    const std::string a = sink.all();
    // The end record is 22 bytes long without a comment. The size and the offset of the central
    // directory stand at 12 and 16 and are both zero here.
    ASSERT_EQ(a.size(), 22u);
    EXPECT_EQ(le32(a, 0), StreamingZipWriter::END_CENTRAL_DIR_SIG);
    EXPECT_EQ(le32(a, 12), 0u);
    EXPECT_EQ(le32(a, 16), 0u);
}

TEST(StreamingZipWriter, LayoutOffsetsAndChunkedCrc) {
    Sink sink;
    StreamingZipWriter zip([&](std::string b) { sink.blocks.push_back(std::move(b)); });
    const std::string n1 = "SUB/A.KXL", d1 = "0123456789abcdef";
    zip.start_file(n1);
    zip.write_chunk(d1.substr(0, 5));
    // An empty chunk in the middle must change neither the running CRC nor the sizes.
    zip.write_chunk("");
    zip.write_chunk(d1.substr(5));
    zip.end_file();
    zip.start_file("B.TXT");
    zip.end_file();
    zip.close();
    const std::string a = sink.all();
    // Local header 30, name 9, data 16 and data descriptor 16 make 71 bytes. The empty second
    // entry takes 30 + 5 + 16 = 51, the central directory 46 + 9 + 46 + 5 = 106, and with the end
    // record the archive has 250.
    const std::size_t first = 30 + n1.size() + d1.size() + 16;
    const std::size_t second = 30 + 5 + 0 + 16;
    const std::size_t central = 46 + n1.size() + 46 + 5;
    ASSERT_EQ(a.size(), first + second + central + 22);
    EXPECT_EQ(zip.files()[1].header_offset, first);
    // The descriptor of the first entry: CRC of the whole data, and both sizes.
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(d1.data()), d1.size()));
    // The descriptor follows the data directly, at 30 + 9 + 16 = 55: signature, then the CRC at 59
    // and the first size at 63.
    EXPECT_EQ(le32(a, 30 + n1.size() + d1.size()), StreamingZipWriter::DATA_DESCRIPTOR_SIG);
    EXPECT_EQ(le32(a, 30 + n1.size() + d1.size() + 4), crc);
    EXPECT_EQ(le32(a, 30 + n1.size() + d1.size() + 8), d1.size());
    // The end record points at the central directory.
    EXPECT_EQ(le32(a, a.size() - 22 + 12), central);
    // The directory starts where the entries end, at 71 + 51 = 122.
    EXPECT_EQ(le32(a, a.size() - 22 + 16), first + second);
    EXPECT_EQ(static_cast<unsigned char>(a[6]), 8);  // sizes in a data descriptor
    EXPECT_EQ(static_cast<unsigned char>(a[7]), 8);  // bit 11: the name is UTF-8
}

// Every record that carries a name says it is UTF-8 and carries the entry's date.
TEST(StreamingZipWriter, NamesAreFlaggedUtf8AndEntriesDated) {
    using namespace std::chrono;
    Sink sink;
    StreamingZipWriter zip([&](std::string b) { sink.blocks.push_back(std::move(b)); });
    // The literal is split because a hex escape takes in every hex digit that follows, and the e
    // would become part of it. The name has 11 bytes, and it is bytes that the offsets below
    // count.
    const std::string name = "Gr\xC3\xBC\xC3\x9F" "e.KXL";
    zip.start_file(name, sys_days{2024y / March / 1} + 10h + 0min + 13s);
    zip.write_chunk("abc");
    zip.end_file();
    zip.start_file("B.TXT");
    zip.end_file();
    zip.close();
    const std::string a = sink.all();
    auto le16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(a.at(at)) | static_cast<unsigned char>(a.at(at + 1)) << 8);
    };
    // 10:00:12 (two-second steps, rounded down) on 2024-03-01; no date: 1980-01-01 00:00:00.
    const unsigned time = (10u << 11) | (0u << 5) | 6u, date = (44u << 9) | (3u << 5) | 1u;
    // Three bytes of data put the second local header at 30 + 11 + 3 + 16 = 60 and the central
    // directory at 60 + 30 + 5 + 16 = 111.
    const std::size_t second = 30 + name.size() + 3 + 16;
    const std::size_t central = second + 30 + 5 + 16;
    struct Record {
        std::size_t flags;
        unsigned time, date;
    };
    // The flags stand at 6 in a local header and at 8 in a central one. Time and date follow 4 and
    // 6 bytes after them in both, so one check serves the four records. The date 0x21 is year 0,
    // month 1, day 1.
    const Record records[] = {{6, time, date}, {second + 6, 0, 0x21}, {central + 8, time, date},
                              {central + 46 + name.size() + 8, 0, 0x21}};
    for (const Record& r : records) {
        SCOPED_TRACE(r.flags);
        // Bit 3 announces the data descriptor and bit 11 the UTF-8 name; together they are 0x0808.
        EXPECT_EQ(le16(r.flags), 0x0808u);
        EXPECT_EQ(le16(r.flags + 4), r.time);
        EXPECT_EQ(le16(r.flags + 6), r.date);
    }
}

TEST(StreamingZipWriter, DosDatesStayInsideTheRangeTheFormatHolds) {
    using namespace std::chrono;
    struct Case {
        sys_seconds moment;
        unsigned time, date;
    };
    // The year has 7 bits counted from 1980, so 2107 is the last one. Moments outside are moved to
    // the nearest end of the range instead of wrapping around. Seconds are halved: 59 becomes 29,
    // and 1 becomes 0.
    const Case cases[] = {
        {sys_days{1980y / January / 1}, 0, 0x21},
        {sys_days{1970y / January / 1}, 0, 0x21},  // before the format's first day
        {sys_days{2107y / December / 31} + 23h + 59min + 59s, (23u << 11) | (59u << 5) | 29u, (127u << 9) | (12u << 5) | 31u},
        {sys_days{2200y / June / 1}, (23u << 11) | (59u << 5) | 29u, (127u << 9) | (12u << 5) | 31u},
        {sys_days{2026y / December / 19} + 23h + 5min + 1s, (23u << 11) | (5u << 5) | 0u, (46u << 9) | (12u << 5) | 19u},
    };
    for (const Case& c : cases) {
        const auto [time, date] = StreamingZipWriter::dosTimeAndDate(c.moment);
        EXPECT_EQ(time, c.time) << c.moment.time_since_epoch().count();
        EXPECT_EQ(date, c.date) << c.moment.time_since_epoch().count();
    }
}

TEST(StreamingZipWriter, NamesTooLongForTheFormatAreRefusedBeforeAnyByte) {
    Sink sink;
    StreamingZipWriter zip([&](std::string b) { sink.blocks.push_back(std::move(b)); });
    // The name length is a 16-bit field, so 65535 is the longest that fits. The check has to come
    // before the header is written, as bytes handed to the callback cannot be taken back.
    EXPECT_THROW(zip.start_file(std::string(65536, 'a')), std::length_error);
    EXPECT_TRUE(sink.blocks.empty());
    EXPECT_EQ(zip.offset(), 0u);
}

TEST(StreamingZipWriter, ToolsAcceptTheArchive) {
    test::TestFolder dir;
    const auto path = dir / "out.zip";
    std::ofstream out(path, std::ios::binary);
    StreamingZipWriter zip([&](std::string b) { out.write(b.data(), static_cast<std::streamsize>(b.size())); });
    std::string big;
    // Since 7 is odd, the pattern runs through all 256 byte values, zero bytes included.
    for (int i = 0; i < 300000; ++i) big += static_cast<char>((i * 7) & 0xFF);
    zip.start_file("L0001.KXL");
    // 300000 bytes go out as nine chunks of 32768 and a last one of 5088, so the CRC has to carry
    // over from chunk to chunk.
    for (std::size_t at = 0; at < big.size(); at += 32768) zip.write_chunk(big.substr(at, 32768));
    zip.end_file();
    zip.start_file("SUB/\xC3\xA9T\xC3\xA9.TXT");
    zip.write_chunk("summer");
    zip.end_file();
    zip.start_file("EMPTY.TXT");
    zip.write_chunk("");
    zip.end_file();
    zip.close();
    // Flushes the stream; the tools open the file by its path and would otherwise miss what is
    // still buffered.
    out.close();

    const std::string unzip = run("unzip -t " + path.string() + " 2>&1");
    EXPECT_NE(unzip.find("No errors detected"), std::string::npos) << unzip;
    // testzip prints None when no entry has a wrong CRC. The CRC of the extracted data is printed
    // as well and compared below with one computed here from the original bytes.
    const std::string py = run("python3 -c \"import zipfile,sys,zlib; z=zipfile.ZipFile(sys.argv[1]); "
                               "print(z.testzip()); print([ (i.filename, i.file_size) for i in z.infolist()]); "
                               "print(zlib.crc32(z.read('L0001.KXL')))\" " +
                               path.string());
    EXPECT_NE(py.find("None\n"), std::string::npos) << py;
    EXPECT_NE(py.find("('L0001.KXL', 300000)"), std::string::npos) << py;
    EXPECT_NE(py.find("('EMPTY.TXT', 0)"), std::string::npos) << py;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(big.data()), static_cast<uInt>(big.size()));
    EXPECT_NE(py.find(std::to_string(crc)), std::string::npos) << py;
    EXPECT_NE(py.find("rc=0"), std::string::npos) << py;
}

// Debian's unzip takes a name as UTF-8 only from an archive made on Unix; from one made on
// MS-DOS it converts the name from a DOS code page, whatever the flag says.
TEST(StreamingZipWriter, UnzipExtractsNonAsciiNamesAsWrittenAndReadable) {
    test::TestFolder dir;
    const auto path = dir / "out.zip";
    // The names cover UTF-8 sequences of two, three and four bytes, one of them inside a folder.
    const std::string names[] = {"\xC3\x89T\xC3\x89.TXT", "SUB/Gr\xC3\xBC\xC3\x9F" "e.KXL", "\xE6\x97\xA5\xF0\x9F\x98\x80.TXT"};
    {
        // The enclosing block closes the file at its end, before unzip reads it.
        std::ofstream out(path, std::ios::binary);
        StreamingZipWriter zip([&](std::string b) { out.write(b.data(), static_cast<std::streamsize>(b.size())); });
        for (const auto& name : names) {
            zip.start_file(name);
            zip.write_chunk("data of " + name);
            zip.end_file();
        }
        zip.close();
    }
    const auto to = dir / "x";
    // The UTF-8 locale lets unzip create these names as they are, and -o keeps it from stopping to
    // ask about existing files.
    const std::string unzip = run("LC_ALL=C.UTF-8 unzip -o " + path.string() + " -d " + to.string() + " 2>&1");
    EXPECT_NE(unzip.find("rc=0"), std::string::npos) << unzip;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const auto file = to / std::filesystem::u8path(name);
        ASSERT_TRUE(std::filesystem::exists(file)) << unzip;
        std::ifstream in(file, std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, "data of " + name);
        // The mode the archive gives: the owner can read and write what was extracted.
        const auto perms = std::filesystem::status(file).permissions();
        EXPECT_NE(perms & std::filesystem::perms::owner_read, std::filesystem::perms::none);
        EXPECT_NE(perms & std::filesystem::perms::owner_write, std::filesystem::perms::none);
    }
    // Prints the names as hex, so the comparison does not depend on the encoding of Python's
    // output. A create_system of 3 stands for Unix.
    const std::string py = run("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                               "print(z.testzip()); print(all(i.create_system == 3 for i in z.infolist())); "
                               "print([i.filename.encode('utf-8').hex() for i in z.infolist()])\" " +
                               path.string());
    EXPECT_NE(py.find("None\nTrue\n"), std::string::npos) << py;
    for (const auto& name : names) {
        std::string hex;
        // As unsigned char the byte C3 prints as c3; a negative char would be widened with its
        // sign and give more than two digits.
        for (unsigned char c : name) {
            char b[3];
            std::snprintf(b, sizeof b, "%02x", c);
            hex += b;
        }
        // The quotes around the hex make the whole name match, not just a part of a longer one.
        EXPECT_NE(py.find("'" + hex + "'"), std::string::npos) << py;
    }
}

}  // namespace
}  // namespace tavrix
