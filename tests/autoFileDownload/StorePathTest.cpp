/*
 * Checks the pure text rules that turn a meter's serial, folder and file name into the place of a
 * copy in the store; no test touches the disk. Single names are tested first, then the
 * time-stamped and numbered copy names, then whole paths built by storeCopy, which throws
 * UnsafeStoreName for a bad piece. The last tests cover paths that are already text: stored copy
 * paths are accepted or refused, while the store folder setting is rewritten into a form below
 * which copies are usable.
 */
#include <gtest/gtest.h>

#include <string>

#include "autoFileDownload/StorePath.h"

namespace tavrix {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// Month, day and all three time parts but the seconds have one digit, so the expected names also
// prove zero padding: 7h 8min becomes 07-08.
const local_time<seconds> CREATED = local_days{2024y / 5 / 6} + 7h + 8min + 10s;

TEST(StorePath, NamesThatCouldLeaveTheirFolderAreRefused) {
    // The explicit length 3 keeps the NUL inside the name; without it the string would end at "a"
    // and the case would test nothing.
    for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("/x"),
                                  std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3),
                                  std::string("a\nb"), std::string("\x1f"), std::string("a\x7f")}) {
        EXPECT_FALSE(isSafeStoreName(bad)) << bad;
    }
    // Dots are refused only when they are the whole name "." or "..". The last name is UTF-8,
    // whose bytes are negative where char is signed, so a control character check must not catch
    // them.
    for (const char* good : {"L0001.KXL", "...", ".hidden", "a b", "x..y", "\xc3\xa9t\xc3\xa9"}) {
        EXPECT_TRUE(isSafeStoreName(good)) << good;
    }
}

// The meter's name stays whole: the extension is what follows the last dot.
TEST(StorePath, CopyNamesCarryTheCreationTime) {
    // A name without a dot still gets a trailing one, so "DATA" and "DATA." would share a copy
    // name; numberedCopy's suffix can tell such copies apart.
    struct Case {
        const char* name;
        const char* copy;
    } cases[] = {
        {"L0001.KXL", "L0001_2024-05-06_07-08-10.KXL"},
        {"DATA", "DATA_2024-05-06_07-08-10."},
        {"A.B.C", "A.B_2024-05-06_07-08-10.C"},
        {"..X.TXT", "..X_2024-05-06_07-08-10.TXT"},
        {".hidden", "_2024-05-06_07-08-10.hidden"},
        {"x..y", "x._2024-05-06_07-08-10.y"},
        {"END.", "END_2024-05-06_07-08-10."},
    };
    for (const auto& c : cases) EXPECT_EQ(copyName(c.name, CREATED), c.copy) << c.name;
}

// A copy name that is taken gets a number before its extension.
TEST(StorePath, ATakenCopyNameGetsANumber) {
    EXPECT_EQ(numberedCopy("/srv/afd/1/L0001_2024-05-06_07-08-10.KXL", 1),
              fs::path("/srv/afd/1/L0001_2024-05-06_07-08-10_1.KXL"));
    EXPECT_EQ(numberedCopy("/srv/afd/1/A.B_2024-05-06_07-08-10.C", 12), fs::path("/srv/afd/1/A.B_2024-05-06_07-08-10_12.C"));
    // The empty extension keeps its dot, and a relative path stays relative.
    EXPECT_EQ(numberedCopy("afd/1/DATA_2024-05-06_07-08-10.", 2), fs::path("afd/1/DATA_2024-05-06_07-08-10_2."));
}

TEST(StorePath, CopiesLieBelowTheMetersFolder) {
    const StoreCopy sub = storeCopy("/srv/afd", "12345", "/SUB", "L0001.KXL", CREATED);
    EXPECT_EQ(sub.folder, fs::path("/srv/afd/12345/SUB"));
    EXPECT_EQ(sub.path, fs::path("/srv/afd/12345/SUB/L0001_2024-05-06_07-08-10.KXL"));
    // The meter's root folder "/" adds no piece, so the copy lies directly in the serial's folder.
    const StoreCopy root = storeCopy("/srv/afd", "12345", "/", "L0001.KXL", CREATED);
    EXPECT_EQ(root.folder, fs::path("/srv/afd/12345"));
    EXPECT_EQ(root.path, fs::path("/srv/afd/12345/L0001_2024-05-06_07-08-10.KXL"));
    EXPECT_EQ(storeCopy("afd", "1", "/A/B", "X.KXL", CREATED).path, fs::path("afd/1/A/B/X_2024-05-06_07-08-10.KXL"));
}

TEST(StorePath, UnsafePiecesOfACopyPathAreRefusedWithTheirName) {
    // A bad serial is reported without its text, whereas a bad folder piece or file name is
    // quoted. An empty piece, as in "/SUB//X", leaves nothing after the colon.
    struct Case {
        std::string serial, folder, name, message;
    } cases[] = {
        {"../x", "/", "L.KXL", "Unsafe name for the store"},
        {"", "/", "L.KXL", "Unsafe name for the store"},
        {"a/b", "/", "L.KXL", "Unsafe name for the store"},
        {"1", "/..", "L.KXL", "Unsafe name for the store: .."},
        {"1", "/SUB/../..", "L.KXL", "Unsafe name for the store: .."},
        {"1", "/SUB//X", "L.KXL", "Unsafe name for the store: "},
        {"1", "SUB", "L.KXL", "Unsafe name for the store: SUB"},
        {"1", "/S\\U", "L.KXL", "Unsafe name for the store: S\\U"},
        {"1", "/", "..", "Unsafe name for the store: .."},
        {"1", "/", "a\\b.KXL", "Unsafe name for the store: a\\b.KXL"},
        {"1", "/", "", "Unsafe name for the store: "},
    };
    for (const auto& c : cases) {
        try {
            storeCopy("/srv/afd", c.serial, c.folder, c.name, CREATED);
            // Reached only if storeCopy returned instead of throwing.
            ADD_FAILURE() << c.serial << " " << c.folder << " " << c.name;
        } catch (const UnsafeStoreName& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(StorePath, StoredCopyPathsWithDotSegmentsAreNotUsed) {
    EXPECT_TRUE(isUsableAfdPath("/srv/afd/1/L_2024-05-06_07-08-10.KXL"));
    // Only whole "." and ".." segments count, so "..x" passes.
    EXPECT_TRUE(isUsableAfdPath("afd/1/..x/L."));
    EXPECT_FALSE(isUsableAfdPath("/srv/afd/1/../../etc/passwd"));
    EXPECT_FALSE(isUsableAfdPath("/srv/afd/./1/L"));
    EXPECT_FALSE(isUsableAfdPath(".."));
    // One leading slash marks an absolute path; any other empty segment, even at the end, makes
    // the path unusable.
    for (const char* empty : {"", "/", "/srv/afd//1/L", "/srv/afd/1/L/", "afd//L", "//srv/afd/L"})
        EXPECT_FALSE(isUsableAfdPath(empty)) << empty;
}

// The store folder setting is made canonical from its text alone: copies below the result are
// usable, and ".." never leads above the root the setting names.
TEST(StorePath, TheStoreFolderIsMadeCanonicalWithinItsRoot) {
    // In "/data/../../afd" the first ".." removes "data", the second finds nothing left to remove,
    // and "/afd" remains.
    const std::pair<std::string, std::string> cases[] = {
        {"/data/./afd", "/data/afd"},    {"/data//afd/", "/data/afd"}, {"/data/x/../afd", "/data/afd"},
        {"/../afd", "/afd"},             {"/data/../../afd", "/afd"},  {"./afd", "afd"},
        {"../afd", "afd"},               {"afd/..", ""},               {"/", "/"},
        {"", ""},                        {"/srv/afd", "/srv/afd"},     {"/srv/..x/.afd", "/srv/..x/.afd"},
    };
    for (const auto& [given, canonical] : cases) {
        EXPECT_EQ(canonicalStoreFolder(given), canonical) << given;
        // Also holds for the results "" and "/", where joining must not produce an empty segment.
        EXPECT_TRUE(isUsableAfdPath(storeCopy(canonical, "1", "/SUB", "L.KXL", CREATED).path.string())) << given;
    }
}

}  // namespace
}  // namespace tavrix
