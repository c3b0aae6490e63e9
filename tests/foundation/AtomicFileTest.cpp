/*
 * Checks that a file is replaced as a whole or not at all, and that temporary files of an ended
 * process are cleared away. The tests work on real files in a TestFolder of their own and read
 * back contents, modes and names. Counting the folder's entries after a write shows whether a
 * temporary file remained.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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
    // The length must be given: a plain literal would end at the NUL after three characters, while
    // these are 3 + 1 + 5 = 9 bytes.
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
    // A folder that is not empty stands at the target, so the new file cannot take its place. The
    // count below is not recursive: it sees "taken" and would also see a leftover temporary file
    // beside it.
    fs::create_directory(dir / "taken");
    writeFile(dir / "taken" / "inside", "keep");
    EXPECT_THROW(AtomicFile::write(dir / "taken", "x"), std::system_error);
    EXPECT_EQ(readFile(dir / "taken" / "inside"), "keep");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1) << "temporary file left behind";
}

TEST(AtomicFile, LeftoversOfAnEndedWriterGoAndEverythingElseStays) {
    TestFolder dir;
    const std::string own = std::to_string(::getpid());
    // The pattern is a dot, the target's name, ".tmp.", a process number, a dot and a counter.
    // Number 1 belongs to a running process on Linux, so what counts here is that the number is
    // not our own.
    const std::vector<std::string> leftovers = {".config.json.tmp.4242.0", ".password.tmp.1.17",
                                                ".debug.log.1.gz.tmp.99999.3"};
    const std::vector<std::string> kept = {
        "config.json",        ".config.json.tmp." + own + ".0",  // a write of this process in progress
        "config.json.tmp.4242.0",                                // no leading dot: not ours
        ".config.json.tmp.42x.0", ".config.json.tmp..0", ".config.json.tmp.4242.", ".tmp.4242.0",
        ".config.json.bak.4242.0", "buffer.db.bad"};
    for (const auto& name : leftovers) writeFile(dir / name, "torn");
    for (const auto& name : kept) writeFile(dir / name, "keep");
    fs::create_directories(dir / ".folder.tmp.4242.1");  // only files are removed
    fs::create_directories(dir / "sub");
    writeFile(dir / "sub" / ".inner.tmp.4242.0", "not this folder");

    auto removed = AtomicFile::removeLeftovers(dir.path());
    std::vector<std::string> names;
    for (const auto& p : removed) names.push_back(p.filename().string());
    // A folder is listed in no fixed order, so both sides are sorted before they are compared.
    std::sort(names.begin(), names.end());
    auto expected = leftovers;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const auto& name : kept) EXPECT_EQ(readFile(dir / name), "keep") << name;
    EXPECT_TRUE(fs::exists(dir / ".folder.tmp.4242.1"));
    EXPECT_TRUE(fs::exists(dir / "sub" / ".inner.tmp.4242.0"));
    // A missing folder is no error.
    EXPECT_TRUE(AtomicFile::removeLeftovers(dir / "missing").empty());
}
