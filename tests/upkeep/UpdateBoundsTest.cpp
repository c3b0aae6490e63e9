// What an update mirror can make the service hold or write: listings and packages cut at
// their bounds, trickling transfers ended, archives refused before they unpack too much, and
// every write of a download or an unpacking checked.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "support/TestFolder.h"
#include "support/UpdateServer.h"
#include "upkeep/UpdateArchive.h"
#include "upkeep/UpdateHttp.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The peak resident size of this process so far.
long peakKiB() {
    // VmHWM is the high-water mark, in kB. It does not fall when memory is freed, so a difference
    // between two calls shows growth even if the memory is gone again by the second.
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    // No such line was found.
    return -1;
}

// The CA file is set through a static function and would outlast the server, so the destructor
// sets it again and the next test does not inherit the path of this server's file.
struct Mirror {
    test::UpdateServer server;
    Mirror() { UpdateHttp::useCaFile(server.caFile().string()); }
    ~Mirror() { UpdateHttp::useCaFile(""); }
};

// Turns the outcome into text that can be compared. Only UpdateFetchError is caught; another
// exception leaves the helper and fails the test.
std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const UpdateFetchError& e) {
        return e.what();
    }
    return "no failure";
}

TEST(UpdateHttp, AListingIsCutAtItsBoundAndMemoryStaysFlat) {
    Mirror m;
    m.server.serve("/exact", std::string(1000, 'a'));
    m.server.serve("/over", std::string(1001, 'a'));
    // The bound itself is still allowed: 1000 bytes pass and 1001 do not.
    EXPECT_EQ(UpdateHttp::get(m.server.url("/exact"), 4s, 1000).size(), 1000u);
    EXPECT_EQ(failure([&] { UpdateHttp::get(m.server.url("/over"), 4s, 1000); }), "the answer is larger than 1000 bytes");

    // A listing that never ends is dropped at the bound, long before its time-out.
    m.server.endless("/endless");
    // Read after the two small fetches, so what a first fetch takes for itself is already in the
    // peak.
    const long before = peakKiB();
    const auto started = std::chrono::steady_clock::now();
    // No bound is passed, so the default listLimit is the one that applies.
    EXPECT_EQ(failure([&] { UpdateHttp::get(m.server.url("/endless"), 20s); }),
              "the answer is larger than " + std::to_string(UpdateHttp::listLimit) + " bytes");
    // Half the time-out, so a pass shows that the bound ended the transfer and not the clock.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_LT(peakKiB() - before, 32 * 1024) << "KiB more at the peak";
}

// The defaults are wide, so a test narrows only the limits it is about.
UpdateHttp::Bounds bounds(std::uint64_t maxBytes, std::chrono::seconds total = 60s, std::uint32_t minRate = 1,
                          std::chrono::seconds window = 10s) {
    return UpdateHttp::Bounds{maxBytes, total, minRate, window};
}

TEST(UpdateHttp, APackageIsCutAtItsBound) {
    Mirror m;
    test::TestFolder dir;
    m.server.serve("/p.zip", std::string(5000, 'p'));
    EXPECT_EQ(UpdateHttp::download(m.server.url("/p.zip"), dir / "exact", bounds(5000)), 5000u);
    EXPECT_EQ(test::readFile(dir / "exact"), std::string(5000, 'p'));

    // Announced larger than allowed: refused before the body.
    EXPECT_EQ(failure([&] { UpdateHttp::download(m.server.url("/p.zip"), dir / "announced", bounds(4999)); }),
              "the package is larger than 4999 bytes");
    // The target file has already been created by the time of the refusal, but it is empty.
    EXPECT_EQ(fs::file_size(dir / "announced"), 0u);

    // No length announced, no end: cut at the bound, nothing beyond it written.
    m.server.endless("/endless.zip");
    EXPECT_EQ(failure([&] { UpdateHttp::download(m.server.url("/endless.zip"), dir / "endless", bounds(1 << 20)); }),
              "the package is larger than 1048576 bytes");
    // At most the bound, not exactly: a block that would cross it need not be written in part.
    EXPECT_LE(fs::file_size(dir / "endless"), 1u << 20);
}

TEST(UpdateHttp, ATricklingTransferEndsAtTheRateOrTheWholeTime) {
    Mirror m;
    test::TestFolder dir;
    m.server.trickle("/slow.zip", 2);
    auto started = std::chrono::steady_clock::now();
    // The whole time is 60 s here, so ending within 6 s must come from the rate rule: under 1024
    // bytes a second over a window of 2 s. The message is left open; only a failure is required.
    EXPECT_NE(failure([&] { UpdateHttp::download(m.server.url("/slow.zip"), dir / "a", bounds(1 << 20, 60s, 1024, 2s)); }),
              "no failure");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);

    // Above the rate but going on for good: the whole time ends it.
    m.server.trickle("/steady.zip", 4000);
    started = std::chrono::steady_clock::now();
    EXPECT_NE(failure([&] { UpdateHttp::download(m.server.url("/steady.zip"), dir / "b", bounds(1 << 20, 3s, 1024, 2s)); }),
              "no failure");
    const auto took = std::chrono::steady_clock::now() - started;
    // The rate rule could strike once its window of 2 s is over. Lasting at least 2.5 s shows that
    // the transfer met the rate and ran into the whole time of 3 s.
    EXPECT_GE(took, 2500ms);
    EXPECT_LT(took, 7s);
}

TEST(UpdateHttp, AWriteThatFailsFailsTheDownload) {
    Mirror m;
    m.server.serve("/p.zip", std::string(200000, 'p'));
    // On Linux every write to /dev/full fails as on a full disk. The 200000 bytes are below the
    // bound of 1048576, so the write is the only thing that can fail.
    EXPECT_EQ(failure([&] { UpdateHttp::download(m.server.url("/p.zip"), "/dev/full", bounds(1 << 20)); }),
              "cannot write /dev/full");
}

// Both bounds are tried at the exact value and one below it. The two members hold 1 + 1048577 =
// 1048578 bytes, so a limit of (1 << 20) + 2 passes and (1 << 20) + 1 is refused; likewise 2
// entries pass and 1 does not.
TEST(UpdateArchive, AnArchiveOverItsBoundsIsRefusedBeforeAnythingIsWritten) {
    test::TestFolder dir;
    test::writeFile(dir / "bomb.zip", test::makeZip({{"updater", "u"}, {"lib/big.bin", "", false, (1 << 20) + 1}}));
    EXPECT_LT(fs::file_size(dir / "bomb.zip"), 64u * 1024) << "a small archive";
    // The bounds are given as the number of entries, then the number of bytes.
    struct Case {
        UpdateArchive::Bounds bounds;
        const char* refusal;  // null: unpacked
    } cases[] = {{{10, (1 << 20) + 2}, nullptr},
                 {{10, (1 << 20) + 1}, "Update package refused: unpacks to more than 1048577 bytes"},
                 {{2, 1 << 30}, nullptr},
                 {{1, 1 << 30}, "Update package refused: more than 1 entries"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bounds.maxBytes);
        // A new folder for each row, so the check for emptiness does not see what an earlier row
        // unpacked.
        test::TestFolder out;
        UpdateArchive archive(dir / "bomb.zip");
        if (!c.refusal) {
            archive.extractTo(out.path(), [](const std::string&) {}, c.bounds);
            EXPECT_EQ(fs::file_size(out / "lib" / "big.bin"), (1u << 20) + 1);
            continue;
        }
        try {
            archive.extractTo(out.path(), [](const std::string&) {}, c.bounds);
            ADD_FAILURE() << "not refused";
        } catch (const UpdatePackageRefused& e) {
            EXPECT_STREQ(e.what(), c.refusal);
        }
        // Even the one-byte member, which comes first and would fit, is not there: the limits are
        // checked for the whole archive before the first write.
        EXPECT_TRUE(fs::is_empty(out.path()));
    }
}

TEST(UpdateArchive, AWriteThatFailsFailsTheUnpacking) {
    test::TestFolder dir;
    test::writeFile(dir / "p.zip", test::makeZip({{"updater", "u"}, {"payload.bin", "", false, 200000}}));
    // The member lands on a file system that is full.
    fs::create_directories(dir / "out");
    // The link stands where the member is to be written, so opening that path for writing leads to
    // /dev/full.
    fs::create_symlink("/dev/full", dir / "out" / "payload.bin");
    UpdateArchive archive(dir / "p.zip");
    try {
        archive.extractTo(dir / "out", [](const std::string&) {});
        ADD_FAILURE() << "the failed write passed";
    } catch (const std::runtime_error& e) {
        // The message names the path in the output folder, not what the link points to.
        EXPECT_EQ(std::string(e.what()), "cannot write " + (dir / "out" / "payload.bin").string());
    }
}

}  // namespace
}  // namespace tavrix
