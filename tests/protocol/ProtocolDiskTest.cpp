// Disk, folder and file commands: folder change, file deletion with its folder round trip, erase.
#include <gtest/gtest.h>

#include "support/ProtocolTestLink.h"
#include "support/LogCapture.h"

namespace tavrix::test {
namespace {

using namespace std::chrono_literals;
using R = ProtocolTestLink;
using Commands = std::vector<std::string>;

// Scripted answer to "#D,d,?;": disk 0, then folder address 7, then a last field the helper drops.
// The tests below therefore expect "#D,d,0,7;" whenever the helper goes back to the working
// folder.
const std::string workingAnswer = "#D,d,0,7,1;";

// Deletion consults a folder listing besides the meter, so the fixture installs a fake one for
// each test and takes it away afterwards.
class ProtocolDiskTest : public ProtocolTest {
protected:
    void SetUp() override {
        listing->listed = {"/A.KXL", "/B/F.KXL"};
        // By default a fresh parse finds the same files as before. A test that wants a parse to
        // matter sets the two lists apart.
        listing->listedAfterParse = listing->listed;
        // Folder address 12 is given for the subfolder file alone. "/A.KXL" has no entry, so
        // deleting it costs one more "#D,d,?;" to learn the folder, which comes out as 7.
        listing->folders = {{"/B/F.KXL", 12}};
        // The listing is set on the class, not on one helper, so it reaches helpers that a test
        // builds later, whichever way they are built.
        connectionHelper::setFolderListing(listing);
    }
    void TearDown() override {
        // The setting outlives the fixture. Left in place, it would hand this test's listing to
        // whatever test runs next in the same process.
        connectionHelper::setFolderListing(nullptr);
        ProtocolTest::TearDown();
    }
    std::shared_ptr<FakeListing> listing = std::make_shared<FakeListing>();
};

// Follows a plain deletion from start to end: three separate queries, then change folder, delete
// and change back as one unit, so that no other exchange can slip in while the folder is changed.
TEST_F(ProtocolDiskTest, DeletionRunsItsFolderRoundTripInOneTransaction) {
    auto h = makeHelper("12345");
    link->answer(workingAnswer).answer(workingAnswer).answer(workingAnswer);
    link->answer("#D,d;").answer("#D,e;").answer("#D,d;");
    // Taken after makeHelper, because only the transactions of the deletion itself are to be
    // counted.
    const int begins = link->begins();
    EXPECT_EQ(h->deleteFile("/A.KXL"), true);
    EXPECT_EQ(link->commands(),
              (Commands{"#D,d,?;", "#D,d,?;", "#D,d,?;", "#D,d,0,7;", "#D,e,A.KXL;", "#D,d,0,7;"}));
    // Six commands but four transactions: were the last three exchanged singly, the count would
    // rise by 6.
    EXPECT_EQ(link->begins(), begins + 4);  // three single exchanges, then one transaction
    // The file was already in the listing, so no parse was started.
    EXPECT_TRUE(listing->parsedAddresses.empty());
    // The listing is looked up by the serial the helper was built with, which keeps the files of
    // different meters apart.
    EXPECT_EQ(listing->lookedUpSerials.at(0), "12345");
    for (const auto& r : link->reads()) EXPECT_EQ(r.timeout, 5000);
}

// Tells the three results apart: true for a confirmed deletion, false for a "?" refusal, and no
// value when the answers leave the outcome open. The way back to the folder is tried in each case,
// even after a failed change, since the meter may have moved without saying so.
TEST_F(ProtocolDiskTest, DeletionOutcomes) {
    auto h = makeHelper();
    struct Case {
        const char* what;
        std::vector<R::Reply> transaction;  // answers to change, deletion, restore
        std::optional<bool> result;
        Commands sent;                      // after the three queries
    };
    // The same text serves as the change and as the restore, because the file lies in the working
    // folder 7. {change, change} thus means that the deletion was skipped and the folder still
    // restored.
    const std::string change = "#D,d,0,7;", del = "#D,e,A.KXL;";
    // A failed change must suppress the deletion, or a file of the same name could be removed from
    // another folder. In the last case the deletion itself was confirmed, yet there is no value,
    // because the restore went unanswered.
    const std::vector<Case> cases = {
        {"deleted", {R::bytes("#D,d;"), R::bytes("#D,e;"), R::bytes("#D,d;")}, true, {change, del, change}},
        {"change refused", {R::bytes("#D,d,?;"), R::bytes("#D,d;")}, false, {change, change}},
        {"deletion refused", {R::bytes("#D,d;"), R::bytes("#D,e,?;"), R::bytes("#D,d;")}, false, {change, del, change}},
        {"busy at the change", {R::bytes("#D,!;"), R::bytes("#D,d;")}, std::nullopt, {change, change}},
        {"odd deletion answer", {R::bytes("#D,d;"), R::bytes("#D,x;"), R::bytes("#D,d;")}, std::nullopt,
         {change, del, change}},
        {"change unanswered", {R::timeout(), R::bytes("#D,d;")}, std::nullopt, {change, change}},
        {"restore unanswered", {R::bytes("#D,d;"), R::bytes("#D,e;"), R::timeout()}, std::nullopt,
         {change, del, change}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One helper and one link serve all cases, so the recorded commands are emptied before the
        // next comparison.
        link->forget();
        link->answer(workingAnswer).answer(workingAnswer).answer(workingAnswer);
        for (const auto& r : c.transaction) link->reply(r);
        EXPECT_EQ(h->deleteFile("/A.KXL"), c.result);
        Commands expected{"#D,d,?;", "#D,d,?;", "#D,d,?;"};
        expected.insert(expected.end(), c.sent.begin(), c.sent.end());
        EXPECT_EQ(link->commands(), expected);
        // A leftover reply would mean that the helper read less often than the case scripts, and
        // it would answer the first query of the next case.
        EXPECT_EQ(link->unreadReplies(), 0u);
    }
}

// Loss of the meter is thrown to the caller instead of becoming an empty result. The last command
// is the deletion: with the link gone, no restore is attempted.
TEST_F(ProtocolDiskTest, ALostMeterEndsTheDeletionWithoutARestore) {
    auto h = makeHelper();
    link->answer(workingAnswer).answer(workingAnswer).answer(workingAnswer);
    link->answer("#D,d;").reply(R::lost());
    EXPECT_THROW(h->deleteFile("/A.KXL"), Disconnected);
    EXPECT_EQ(link->commands().back(), "#D,e,A.KXL;");
}

// The listing already gives folder 12, so two queries are enough. The command carries the bare
// name F.KXL without its path, which is why the folder must be changed first, and the restore
// returns to 7, not to 12.
TEST_F(ProtocolDiskTest, AFileInASubfolderIsDeletedFromThatFolder) {
    auto h = makeHelper();
    link->answer(workingAnswer).answer(workingAnswer);
    link->answer("#D,d;").answer("#D,e;").answer("#D,d;");
    EXPECT_EQ(h->deleteFile("/B/F.KXL"), true);
    EXPECT_EQ(link->commands(), (Commands{"#D,d,?;", "#D,d,?;", "#D,d,0,12;", "#D,e,F.KXL;", "#D,d,0,7;"}));
}

// An absent file is not refused at once, as the listing may be out of date. One parse follows, and
// the list is then searched again.
TEST_F(ProtocolDiskTest, AFileMissingFromTheListingIsLookedForInAFreshParse) {
    auto h = makeHelper();
    listing->listed = {};
    link->answer(workingAnswer).answer(workingAnswer).answer(workingAnswer);
    link->answer("#D,d;").answer("#D,e;").answer("#D,d;");
    EXPECT_EQ(h->deleteFile("/A.KXL"), true);
    // The parse starts from 7, the folder address in the working answer.
    EXPECT_EQ(listing->parsedAddresses, std::vector<long long>{7});

    // Still missing after the parse: nothing is changed or deleted.
    listing->listed = {};
    // Both lists must be empty here, or the parse would bring the file back. The result is false,
    // not an empty value, because the absence is certain after a fresh parse.
    listing->listedAfterParse = {};
    link->forget();
    link->answer(workingAnswer).answer(workingAnswer);
    EXPECT_EQ(h->deleteFile("/A.KXL"), false);
    EXPECT_EQ(link->commands(), (Commands{"#D,d,?;", "#D,d,?;"}));
}

// The second query is the one that meets "#D,!;". The helper sleeps once and goes on without
// repeating it: the third answer already serves the folder query, and the total stays at three
// queries.
TEST_F(ProtocolDiskTest, ABusyMeterIsGivenOneSecond) {
    auto h = makeHelper();
    link->answer(workingAnswer).answer("#D,!;").answer(workingAnswer);
    link->answer("#D,d;").answer("#D,e;").answer("#D,d;");
    EXPECT_EQ(h->deleteFile("/A.KXL"), true);
    EXPECT_EQ(*clock.sleeps, std::vector<std::chrono::milliseconds>{1000ms});
}

// Two kinds of refusal: a working folder that cannot be read gives no value after one query, while
// an unfit file name gives false before anything is sent. Without a known folder there would be
// nothing to restore to.
TEST_F(ProtocolDiskTest, NothingIsSentWhenTheStartIsUnclear) {
    auto h = makeHelper();
    struct Case {
        const char* what;
        std::string path;
        std::optional<std::string> workingAnswer;  // none: not even the first query may be sent
        std::optional<bool> result;
    };
    // "#D,d,0,7;" lacks the last field, so the address comes out as "7;", which is no number. The
    // name "X;#D,e" would make "#D,e,X;#D,e;", whose second half is the command that erases the
    // disk. A comma would split the name into two fields.
    const std::vector<Case> cases = {
        {"busy at the first query", "/A.KXL", "#D,!;", std::nullopt},
        {"folder address with the final ;", "/A.KXL", "#D,d,0,7;", std::nullopt},
        {"refused working folder", "/A.KXL", "#D,d,?;", std::nullopt},
        {"command in the file name", "/X;#D,e", std::nullopt, false},
        {"comma in the file name", "/B/A,B.KXL", std::nullopt, false},
        {"control character in the file name", "/A\r.KXL", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        link->forget();
        if (c.workingAnswer) link->answer(*c.workingAnswer);
        EXPECT_EQ(h->deleteFile(c.path), c.result);
        // Exactly one query, so the helper stops at the first unclear answer and neither waits nor
        // asks again.
        EXPECT_EQ(link->commands(), c.workingAnswer ? Commands{"#D,d,?;"} : Commands{});
    }
}

TEST_F(ProtocolDiskTest, ARefusedFileNameIsLogged) {
    auto h = makeHelper();
    LogCapture log;
    EXPECT_EQ(h->deleteFile("/X;#D,e"), false);
    // The name is logged as a quoted byte string, and without its leading slash.
    EXPECT_TRUE(log.contains("ERROR", "deleteFile: refused file name b'X;#D,e'"));
}

// Both the listing and the serial are required before the first command. When either is lacking
// the result is empty, not false, because nothing was learnt about the file.
TEST_F(ProtocolDiskTest, DeletionNeedsTheListingAndTheSerial) {
    auto h = makeHelper();
    connectionHelper::setFolderListing(nullptr);
    EXPECT_EQ(h->deleteFile("/A.KXL"), std::nullopt);
    connectionHelper::setFolderListing(listing);
    // This timeout is used up by the serial question in the constructor, so the helper built next
    // has no serial.
    link->reply(R::timeout());
    connectionHelper noSerial(link, logSwitch, clock.timing());
    // Drops the constructor's question from the record, so that the check below sees the deletion
    // alone.
    link->forget();
    EXPECT_EQ(noSerial.deleteFile("/A.KXL"), std::nullopt);
    EXPECT_TRUE(link->commands().empty());
}

// The query before the erase serves to detect a busy meter. Busy costs one pause, after which the
// erase is sent regardless, and its own answer decides the result: still busy gives no value,
// "#D,e;" gives true.
TEST_F(ProtocolDiskTest, Erase) {
    auto h = makeHelper();
    struct Case {
        std::string busyAnswer;
        R::Reply reply;
        std::optional<bool> result;
        int pauses;
    };
    for (const auto& c : {Case{workingAnswer, R::bytes("#D,e;"), true, 0},
                          Case{workingAnswer, R::bytes("#D,e,?;"), false, 0},
                          Case{workingAnswer, R::timeout(), std::nullopt, 0},
                          Case{"#D,!;", R::bytes("#D,!;"), std::nullopt, 1},
                          Case{"#D,!;", R::bytes("#D,e;"), true, 1}}) {
        link->forget();
        clock.sleeps->clear();
        link->answer(c.busyAnswer).reply(c.reply);
        EXPECT_EQ(h->eraseDisk(), c.result);
        EXPECT_EQ(link->commands(), (Commands{"#D,d,?;", "#D,e;"}));
        // The last read belongs to the erase, which is given 15 seconds, three times the 5000 ms
        // that a deletion waits for each answer.
        EXPECT_EQ(link->reads().back().timeout, 15000);
        EXPECT_EQ(clock.sleeps->size(), static_cast<std::size_t>(c.pauses));
    }
}

// Folder and disk may be given as numbers or as text. Anything that is not a plain non-negative
// number is turned away unsent, since "12;#D,e" would otherwise add a second command.
TEST_F(ProtocolDiskTest, ChangeWorkingFolder) {
    auto h = makeHelper();
    struct Case {
        CommandNumber folder;
        CommandNumber disk;
        std::optional<std::string> answer;  // none: nothing may be sent
        std::optional<bool> result;
    };
    const std::vector<Case> cases = {
        {12, 1, "#D,d;", true},
        {"12", 0, "#D,d;", true},
        {"12", 0, "#D,d,?;", false},
        {"12", 0, "#D,!;", std::nullopt},
        {"12;#D,e", 0, std::nullopt, std::nullopt},
        {"12", -1, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        link->forget();
        if (c.answer) link->answer(*c.answer);
        EXPECT_EQ(h->changeWorkingFolder(c.folder, c.disk), c.result);
        if (c.answer) {
            // The disk comes first on the wire although it is the second argument: folder 12 on
            // disk 1 becomes "#D,d,1,12;".
            EXPECT_EQ(link->commands(), Commands{"#D,d," + c.disk.text() + "," + c.folder.text() + ";"});
        } else {
            EXPECT_TRUE(link->commands().empty());
        }
    }
}

// The last field decides: 0 means the file is still being recorded, 1 that it is finished. In
// "#D,R,0,5123,0,0,2048,0;" the field before it, 2048, plays no part. A bare "#D,R;" counts as not
// current, while a missing or foreign answer gives no value.
TEST_F(ProtocolDiskTest, TheCurrentFileProbeReadsTheLastFieldOfItsAnswer) {
    auto h = makeHelper();
    struct Case {
        const char* what;
        CommandNumber address;
        std::optional<R::Reply> reply;
        std::optional<bool> current;
        Commands sent;
    };
    const std::vector<Case> cases = {
        {"being recorded", 5123, R::bytes("#D,R,0,5123,0,0,2048,0;"), true, {"#D,R,0,5123,0,0;"}},
        {"finished", 5123, R::bytes("#D,R,0,5123,0,0,2048,1;"), false, {"#D,R,0,5123,0,0;"}},
        {"a bare answer", 7, R::bytes("#D,R;"), false, {"#D,R,0,7,0,0;"}},
        {"unanswered", 7, R::timeout(), std::nullopt, {"#D,R,0,7,0,0;"}},
        {"another command's answer", 7, R::bytes("#1,N,12345;"), std::nullopt, {"#D,R,0,7,0,0;"}},
        {"an address that is no number", "7;#D,e", std::nullopt, std::nullopt, {}},
        {"a negative address", -1, std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        link->forget();
        // Replies that one case left unread must not answer the next.
        link->dropReplies();
        if (c.reply) link->reply(*c.reply);
        EXPECT_EQ(h->isCurrentFile(c.address), c.current);
        EXPECT_EQ(link->commands(), c.sent);
    }
    link->forget();
    link->reply(R::lost());
    // Loss must stay distinct from an unanswered probe, so it is thrown and not returned as an
    // empty value.
    EXPECT_THROW(h->isCurrentFile(7), Disconnected);
}

}  // namespace
}  // namespace tavrix::test
