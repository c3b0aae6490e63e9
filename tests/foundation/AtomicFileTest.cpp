#include <gtest/gtest.h>

#include <sys/stat.h>

#include "foundation/AtomicFile.h"
#include "support/TestFolder.h"

using tavrix::AtomicFile;
using tavrix::test::readFile;
using tavrix::test::TestFolder;
using tavrix::test::writeFile;
namespace fs = std::filesystem;

TEST(AtomicFile, ReplacesTheWholeFileAndLeavesNoTemporaryFile) {
    TestFolder dir;
    writeFile(dir / "f.json", "a much longer old content");
    AtomicFile::write(dir / "f.json", std::string("new\0bytes", 9));
    EXPECT_EQ(readFile(dir / "f.json"), std::string("new\0bytes", 9));
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, SecretsGetTheirMode) {
    TestFolder dir;
    AtomicFile::write(dir / "password", "digest", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(dir / "password").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AtomicFile, AFailedWriteKeepsTheOldFile) {
    TestFolder dir;
    EXPECT_THROW(AtomicFile::write(dir / "missing" / "f", "x"), std::system_error);
    fs::create_directory(dir / "taken");
    writeFile(dir / "taken" / "inside", "keep");
    EXPECT_THROW(AtomicFile::write(dir / "taken", "x"), std::system_error);
    EXPECT_EQ(readFile(dir / "taken" / "inside"), "keep");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1) << "temporary file left behind";
}
