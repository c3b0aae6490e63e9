// The gateway unit's system-file fixes on files in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/TestFolder.h"
#include "upkeep/legacyHandler.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;

// One unit file text and what must become of it; the first field names the row when it fails.
struct KillModeCase {
    const char* what;
    std::string before;
    std::string after;
};

// Works on strings alone, without a file. The line goes to the end of the first service section,
// just before the next header or at the end of the text.
TEST(LegacyHandler, KillModeGoesOnceIntoTheFirstServiceSection) {
    // Any mention of KillMode in the section, even in a comment or with another value, leaves the
    // text as it was. A service header directly after another does not end the section, so the
    // line lands after B=2 there. The added line ends in a bare LF even among CR LF lines, and a
    // last line without its end gets one first.
    const KillModeCase cases[] = {
        {"before the next header, after the blank line", "[Unit]\nA=1\n[Service]\nB=2\n\n[Install]\nC=3\n",
         "[Unit]\nA=1\n[Service]\nB=2\n\nKillMode=process\n[Install]\nC=3\n"},
        {"last section", "[Unit]\n[Service]\nB=2\n", "[Unit]\n[Service]\nB=2\nKillMode=process\n"},
        {"last line without its end", "[Service]\nB=2", "[Service]\nB=2\nKillMode=process\n"},
        {"mentioned in a comment", "[Service]\n#KillMode=mixed\n[Install]\n", "[Service]\n#KillMode=mixed\n[Install]\n"},
        {"another value", "[Service]\nKillMode=control-group\n", "[Service]\nKillMode=control-group\n"},
        {"no service section", "[Unit]\nA=1\n", "[Unit]\nA=1\n"},
        {"two service sections", "[Service]\nA=1\n[X]\n[Service]\nB=2\n",
         "[Service]\nA=1\nKillMode=process\n[X]\n[Service]\nB=2\n"},
        {"two headers in a row", "[Service]\n[Service]\nB=2\n[Install]\n", "[Service]\n[Service]\nB=2\nKillMode=process\n[Install]\n"},
        {"lower case header", "[service]\nB=2\n", "[service]\nB=2\n"},
        {"indented headers", "  [Service]\nB=2\n  [Install]\n", "  [Service]\nB=2\nKillMode=process\n  [Install]\n"},
        {"CR LF lines", "[Service]\r\nB=2\r\n[Install]\r\n", "[Service]\r\nB=2\r\nKillMode=process\n[Install]\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(legacyHandler::withKillMode(c.before), c.after) << c.what;
}

// Blanks around a line are ignored in the comparison and lost in the replacement, but those inside
// it count: two spaces between the ciphers, or the ciphers in the other order, leave the line
// alone. The last line has no end in the input and gets one in the output.
TEST(LegacyHandler, OnlyTheExactTkipLineIsReplaced) {
    EXPECT_EQ(legacyHandler::withoutTkip("a=1\n \twpa_pairwise=TKIP CCMP  \nwpa_pairwise=CCMP TKIP\nwpa_pairwise=TKIP  CCMP\n"
                                         "#wpa_pairwise=TKIP CCMP\nrsn_pairwise=TKIP CCMP\nwpa_pairwise=TKIP CCMP"),
              "a=1\nwpa_pairwise=CCMP\nwpa_pairwise=CCMP TKIP\nwpa_pairwise=TKIP  CCMP\n"
              "#wpa_pairwise=TKIP CCMP\nrsn_pairwise=TKIP CCMP\nwpa_pairwise=CCMP\n");
}

TEST(LegacyHandler, AChangedFileKeepsItsModeAndAnUnchangedOneIsNotRewritten) {
    test::TestFolder dir;
    const auto unit = dir / "tavrix.service";
    test::writeFile(unit, "[Service]\nB=2\n");
    // A mode that the usual umasks do not give to a new file, so a rewrite that forgot to copy the
    // mode would show.
    fs::permissions(unit, fs::perms(0604), fs::perm_options::replace);
    legacyHandler::ensure_killmode_process(unit);
    EXPECT_EQ(test::readFile(unit), "[Service]\nB=2\nKillMode=process\n");
    EXPECT_EQ(fs::status(unit).permissions() & fs::perms::all, fs::perms(0604));

    // Taken after the first change, so it is the second call that must leave the file alone. The
    // inode number is compared because a file renamed into place has another one even when its
    // text is the same.
    struct stat before{}, after{};
    ::stat(unit.c_str(), &before);
    legacyHandler::ensure_killmode_process(unit);
    const auto conf = dir / "hostapd.conf";
    // Already holds the wanted line, so there is nothing to replace.
    test::writeFile(conf, "wpa_pairwise=CCMP\n");
    struct stat confBefore{}, confAfter{};
    ::stat(conf.c_str(), &confBefore);
    legacyHandler::disable_TKIP(conf);
    ::stat(unit.c_str(), &after);
    ::stat(conf.c_str(), &confAfter);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(confBefore.st_ino, confAfter.st_ino);
    // Nothing but the two files: no temporary file left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// Renaming a new file onto the link's own path would turn the link into a plain file and leave the
// target with its old text. The checks therefore look at both ends: the links and the files they
// lead to.
TEST(LegacyHandler, ALinkedFileIsChangedInItsTargetAndStaysALink) {
    test::TestFolder dir;
    fs::create_directories(dir / "lib");
    fs::create_directories(dir / "etc" / "more");
    const auto target = dir / "lib" / "tavrix.service";
    test::writeFile(target, "[Service]\nB=2\n");
    fs::permissions(target, fs::perms(0640), fs::perm_options::replace);
    test::writeFile(dir / "lib" / "hostapd.conf", "wpa_pairwise=TKIP CCMP\n");
    // An absolute link, and a relative link to a relative link.
    const auto unit = dir / "etc" / "tavrix.service";
    fs::create_symlink(target, unit);
    // A relative link counts from the folder that holds it, not from the working folder:
    // etc/hostapd.conf leads to etc/more/hop.conf, and from etc/more the two steps up lead to
    // lib/hostapd.conf.
    fs::create_symlink("../../lib/hostapd.conf", dir / "etc" / "more" / "hop.conf");
    const auto conf = dir / "etc" / "hostapd.conf";
    fs::create_symlink("more/hop.conf", conf);

    legacyHandler::ensure_killmode_process(unit);
    legacyHandler::disable_TKIP(conf);
    EXPECT_TRUE(fs::is_symlink(unit));
    // read_symlink gives the stored text without following it, so this also catches a link made
    // anew with another path.
    EXPECT_EQ(fs::read_symlink(unit), target);
    EXPECT_TRUE(fs::is_symlink(conf));
    EXPECT_EQ(fs::read_symlink(conf), "more/hop.conf");
    EXPECT_TRUE(fs::is_symlink(dir / "etc" / "more" / "hop.conf"));
    EXPECT_EQ(test::readFile(target), "[Service]\nB=2\nKillMode=process\n");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_EQ(test::readFile(dir / "lib" / "hostapd.conf"), "wpa_pairwise=CCMP\n");
    // No temporary file left beside the link or the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "lib"), fs::directory_iterator()), 2);
    // The two links and the folder "more"; the iterator does not go down into it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "etc"), fs::directory_iterator()), 3);
}

TEST(LegacyHandler, MissingFilesChangeNothing) {
    test::TestFolder dir;
    // The whole output is compared, so this also checks that disable_TKIP prints nothing about its
    // missing file.
    testing::internal::CaptureStdout();
    legacyHandler::ensure_killmode_process(dir / "none.service");
    legacyHandler::disable_TKIP(dir / "none.conf");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: " + (dir / "none.service").string() + " no service file found.\n");
    // Neither call may create the file it did not find.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace tavrix
