// The streaming ZIP writer: layout arithmetic, CRCs across chunks, and archives that unzip and
// Python's zipfile accept.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "files/StreamingZipWriter.h"
#include "support/TestFolder.h"

namespace tavrix {
namespace {

struct Sink {
    std::vector<std::string> blocks;
    std::string all() const {
        std::string out;
        for (const auto& b : blocks) out += b;
        return out;
    }
};

std::uint32_t le32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v * 256 + static_cast<unsigned char>(s.at(at + i));
    return v;
}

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
    zip.write_chunk("");
    zip.write_chunk(d1.substr(5));
    zip.end_file();
    zip.start_file("B.TXT");
    zip.end_file();
    zip.close();
    const std::string a = sink.all();
    const std::size_t first = 30 + n1.size() + d1.size() + 16;
    const std::size_t second = 30 + 5 + 0 + 16;
    const std::size_t central = 46 + n1.size() + 46 + 5;
    ASSERT_EQ(a.size(), first + second + central + 22);
    EXPECT_EQ(zip.files()[1].header_offset, first);
    // The descriptor of the first entry: CRC of the whole data, and both sizes.
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(d1.data()), d1.size()));
    EXPECT_EQ(le32(a, 30 + n1.size() + d1.size()), StreamingZipWriter::DATA_DESCRIPTOR_SIG);
    EXPECT_EQ(le32(a, 30 + n1.size() + d1.size() + 4), crc);
    EXPECT_EQ(le32(a, 30 + n1.size() + d1.size() + 8), d1.size());
    // The end record points at the central directory.
    EXPECT_EQ(le32(a, a.size() - 22 + 12), central);
    EXPECT_EQ(le32(a, a.size() - 22 + 16), first + second);
    EXPECT_EQ(static_cast<unsigned char>(a[6]), 8);  // data descriptor flag only
    EXPECT_EQ(static_cast<unsigned char>(a[7]), 0);
}

TEST(StreamingZipWriter, NamesTooLongForTheFormatAreRefusedBeforeAnyByte) {
    Sink sink;
    StreamingZipWriter zip([&](std::string b) { sink.blocks.push_back(std::move(b)); });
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
    for (int i = 0; i < 300000; ++i) big += static_cast<char>((i * 7) & 0xFF);
    zip.start_file("L0001.KXL");
    for (std::size_t at = 0; at < big.size(); at += 32768) zip.write_chunk(big.substr(at, 32768));
    zip.end_file();
    zip.start_file("SUB/\xC3\xA9T\xC3\xA9.TXT");
    zip.write_chunk("summer");
    zip.end_file();
    zip.start_file("EMPTY.TXT");
    zip.write_chunk("");
    zip.end_file();
    zip.close();
    out.close();

    const std::string unzip = run("unzip -t " + path.string() + " 2>&1");
    EXPECT_NE(unzip.find("No errors detected"), std::string::npos) << unzip;
    const std::string py = run("python3 -c \"import zipfile,sys,zlib; z=zipfile.ZipFile(sys.argv[1]); "
                               "print(z.testzip()); print([ (i.filename.encode('cp437').decode('utf-8'), i.file_size) for i in z.infolist()]); "
                               "print(zlib.crc32(z.read('L0001.KXL')))\" " +
                               path.string());
    EXPECT_NE(py.find("None\n"), std::string::npos) << py;
    EXPECT_NE(py.find("('L0001.KXL', 300000)"), std::string::npos) << py;
    EXPECT_NE(py.find("('EMPTY.TXT', 0)"), std::string::npos) << py;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(big.data()), static_cast<uInt>(big.size()));
    EXPECT_NE(py.find(std::to_string(crc)), std::string::npos) << py;
    EXPECT_NE(py.find("rc=0"), std::string::npos) << py;
}

}  // namespace
}  // namespace tavrix
