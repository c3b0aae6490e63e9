// Bulk reads: the head of a bulk answer, file pieces, folder data and a directory entry's size.
#include <gtest/gtest.h>

#include "support/ProtocolTestLink.h"
#include "support/LogCapture.h"

namespace tavrix::test {
namespace {

using namespace std::chrono_literals;
using R = ProtocolTestLink;

// Letters in a repeating run of 26 make a lost or shifted piece visible, and they hold no "#",
// comma or semicolon that could be taken for part of a head.
std::string data(std::size_t n, char from = 'a') {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(from + i % 26);
    return out;
}

// Runs the bulk reads against the scripted link while the link notes the state of the log switch
// at each read. The tests use this to show that logging is on for the head, off for the data and
// on again however the read ends.
class ProtocolBulkTest : public ProtocolTest {
protected:
    // The link must know the switch before the first read, or the recorded states would say
    // nothing about the helper.
    void SetUp() override { link->watched = logSwitch; }
    // Whether the log switch was on at each read.
    std::vector<bool> logOnAtReads() const {
        std::vector<bool> out;
        for (const auto& r : link->reads()) out.push_back(r.logOn);
        return out;
    }
};

TEST_F(ProtocolBulkTest, CommandBuilders) {
    auto h = makeHelper();
    // The arguments are number, length and position, but the command puts the position before the
    // length. Left out, the position is 0; fat_command has a fixed length of 32 and uses folder 5
    // by default.
    EXPECT_EQ(h->construct_load_file_command(5123, 32768, "65536"), "#D,r,0,5123,65536,32768;");
    EXPECT_EQ(h->construct_load_file_command(5123, 32768), "#D,r,0,5123,0,32768;");
    EXPECT_EQ(h->fat_command(1184, "7"), "#D,r,0,7,1184,32;");
    EXPECT_EQ(h->fat_command(96), "#D,r,0,5,96,32;");
    // Anything that is not a plain number gives no command, so text cannot slip a second command
    // in behind a semicolon. Negative lengths and leading zeros are refused as well.
    EXPECT_EQ(h->construct_load_file_command("5;#D,e", 1), std::nullopt);
    EXPECT_EQ(h->construct_load_file_command(5, -1), std::nullopt);
    EXPECT_EQ(h->construct_load_file_command(5, 1, "007"), std::nullopt);
    EXPECT_EQ(h->fat_command(96, "7;"), std::nullopt);
    // This is 2^64 - 1, which as a signed 64-bit number would turn into -1; it has to be refused,
    // not converted.
    EXPECT_EQ(h->fat_command(96, 18446744073709551615ULL), std::nullopt);
}

TEST_F(ProtocolBulkTest, ParseFirst) {
    auto h = makeHelper();
    const std::string answer = "#D,r,0,7,0,64;" + data(64);
    struct Case {
        std::string data;
        int dataCountId;
        long long position;
        std::variant<long long, std::string> count;
    };
    // The second argument picks the field that holds the count, with negative numbers counting
    // from the end. The answer has six fields, so -1 gives 64, -2 gives 0, and -7 and 6 are out of
    // range. The position is that of the semicolon. Without one it is -1 and the last character is
    // lost, so 64 reads as 6: a caller must check the position before it uses the count.
    for (const auto& c : {Case{answer, -1, 13, 64LL}, Case{answer, -2, 13, 0LL}, Case{answer, 2, 13, 0LL},
                          Case{"#D,r,0,7,0,6x;", -1, 13, std::string("6x")}, Case{"#D,R,7,64,1;", -2, 11, 64LL},
                          Case{"#D,r,0,7,0,64", -1, -1, 6LL}}) {
        SCOPED_TRACE(c.data);
        auto head = h->parse_first(c.data, c.dataCountId);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->commandposition, c.position);
        EXPECT_EQ(head->incoming_bytes, c.count);
    }
    EXPECT_EQ(h->parse_first(answer, -7), std::nullopt);
    EXPECT_EQ(h->parse_first(answer, 6), std::nullopt);
}

TEST_F(ProtocolBulkTest, ABadCountIsLogged) {
    auto h = makeHelper();
    LogCapture log;
    // No field is named here, and the text 6x shows that the last one is used by default.
    h->parse_first("#D,r,0,7,0,6x;");
    EXPECT_TRUE(log.contains("ERROR", "Error parsing parse first invalid literal for int() with base 10: '6x'"));
}

TEST_F(ProtocolBulkTest, FilePieceArrivesInChunks) {
    auto h = makeHelper();
    LogCapture log;
    const std::string bytes = data(64);
    // The 64 bytes come as 10 behind the head, then 30, then 24.
    link->answer("#D,r,0,7,0,64;" + bytes.substr(0, 10)).answer(bytes.substr(10, 30)).answer(bytes.substr(40));
    EXPECT_EQ(h->_download_part("#D,r,0,7,0,64;"), bytes);
    EXPECT_EQ(link->commands(), std::vector<std::string>{"#D,r,0,7,0,64;"});
    // Logging is on for the read that brings the head and off for the two that bring nothing but
    // data.
    EXPECT_EQ(logOnAtReads(), (std::vector<bool>{true, false, false}));
    EXPECT_TRUE(logSwitch->isEnabled());
    for (const auto& r : link->reads()) EXPECT_EQ(r.timeout, 15000);
    EXPECT_TRUE(log.contains("INFO", "Received  64"));
}

TEST_F(ProtocolBulkTest, FilePieceEnds) {
    auto h = makeHelper();
    const std::string bytes = data(64);
    struct Case {
        const char* what;
        std::vector<R::Reply> replies;
        std::optional<std::string> result;
    };
    // Three endings are told apart. A time-out or an empty read keeps what has arrived, even if
    // that is nothing. A count of zero, an unreadable count or a broken link gives no value. Bytes
    // after the count are cut off, so "TAIL" does not become part of the piece.
    const std::vector<Case> cases = {
        {"time-out after 40 bytes", {R::bytes("#D,r,0,7,0,64;" + bytes.substr(0, 40)), R::timeout()}, bytes.substr(0, 40)},
        {"empty read after 40 bytes", {R::bytes("#D,r,0,7,0,64;" + bytes.substr(0, 40)), R::bytes("")}, bytes.substr(0, 40)},
        {"time-out at once", {R::timeout()}, std::string()},
        {"nothing at once", {R::bytes("")}, std::string()},
        {"head in pieces", {R::bytes("#D,r,0,"), R::bytes("7,0,64"), R::bytes(";" + bytes)}, bytes},
        {"head never completed", {R::bytes("#D,r,0,"), R::timeout()}, std::string()},
        {"more than counted", {R::bytes("#D,r,0,7,0,64;" + bytes + "TAIL")}, bytes},
        {"zero count", {R::bytes("#D,r,0,7,0,0;")}, std::nullopt},
        {"count not a number", {R::bytes("#D,r,0,7,0,6x;")}, std::nullopt},
        {"broken link", {R::bytes("#D,r,0,7,0,64;"), R::error("usb error")}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        link->forget();
        for (const auto& r : c.replies) link->reply(r);
        EXPECT_EQ(h->_download_part("#D,r,0,7,0,64;"), c.result);
        EXPECT_TRUE(logSwitch->isEnabled());
        // Nothing may be left unread, or the next case would start with an old reply.
        EXPECT_EQ(link->unreadReplies(), 0u);
    }
}

// A link whose peer has closed gives empty reads at once: the piece must end, not spin.
TEST_F(ProtocolBulkTest, AnEmptyReadEndsThePiece) {
    auto h = makeHelper();
    const std::string bytes = data(64);
    link->answer("#D,r,0,7,0,64;" + bytes.substr(0, 40)).answer("").answer(bytes.substr(40));
    EXPECT_EQ(h->_download_part("#D,r,0,7,0,64;"), bytes.substr(0, 40));
    // The 24 bytes after the empty read were not asked for, which proves that the piece ended
    // there.
    EXPECT_EQ(link->unreadReplies(), 1u);
    // Takes that last reply off the link within a transaction of its own.
    link->begin_transaction();
    link->read(0);
    link->end_transaction();
}

TEST_F(ProtocolBulkTest, BytesBeyondThePieceAreDroppedWithAWarning) {
    auto h = makeHelper();
    LogCapture log;
    // The head counts 4 bytes and 6 follow, so E and F are the 2 dropped.
    link->answer("#D,r,0,7,0,4;ABCDEF");
    EXPECT_EQ(h->_download_part("#D,r,0,7,0,4;"), "ABCD");
    EXPECT_TRUE(log.contains("WARNING", "_download_part: dropped 2 bytes"));
}

TEST_F(ProtocolBulkTest, TheHeadMustBeCompleteWithinTheReadTimeOut) {
    auto h = makeHelper();
    // Each read moves the test clock on by 10 seconds. The first read may wait the full 15000 ms,
    // the second gets the 5000 ms that remain, and after it the time is used up. The third reply,
    // which would complete the head, is therefore never asked for.
    link->onRead = [&] { *clock.now += 10s; };
    link->answer("#D,r,").answer("0,7,").answer("0,64;");
    EXPECT_EQ(h->_download_part("#D,r,0,7,0,64;"), "");
    std::vector<int> timeouts;
    for (const auto& r : link->reads()) timeouts.push_back(r.timeout);
    EXPECT_EQ(timeouts, (std::vector<int>{15000, 5000}));
    link->onRead = nullptr;
    link->begin_transaction();
    link->read(0);
    link->end_transaction();
}

TEST_F(ProtocolBulkTest, ALostMeterDuringAPieceSwitchesLoggingBackOn) {
    auto h = makeHelper();
    // The head and three bytes are in by then, so logging is already off when the meter is lost
    // and has to be restored while the exception passes.
    link->answer("#D,r,0,7,0,64;abc").reply(R::lost());
    EXPECT_THROW(h->_download_part("#D,r,0,7,0,64;"), Disconnected);
    EXPECT_TRUE(logSwitch->isEnabled());
}

TEST_F(ProtocolBulkTest, FolderData) {
    auto h = makeHelper();
    const std::string bytes = data(64);
    struct Case {
        const char* what;
        std::string command;
        std::vector<R::Reply> replies;
        std::optional<std::string> result;
    };
    // Unlike a file piece, folder data is returned with its head and is all or nothing: a time-out
    // or an empty read gives no value even after 20 good bytes. For an R command the count is the
    // field before the last, so "64,1" announces 64 bytes.
    const std::vector<Case> cases = {
        {"head split", "#D,r,0,7,0,64;", {R::bytes("#D,r,0,7,"), R::bytes("0,64;" + bytes.substr(0, 20)), R::bytes(bytes.substr(20))},
         "#D,r,0,7,0,64;" + bytes},
        {"count before the last field", "#D,R,0,7,0,0;", {R::bytes("#D,R,0,7,0,64,1;" + bytes)}, "#D,R,0,7,0,64,1;" + bytes},
        {"z read", "#D,z,0,7,0,64;", {R::bytes("#D,z,0,7,0,64;" + bytes)}, "#D,z,0,7,0,64;" + bytes},
        {"time-out in the data", "#D,r,0,7,0,64;", {R::bytes("#D,r,0,7,0,64;" + bytes.substr(0, 20)), R::timeout()}, std::nullopt},
        {"empty read in the data", "#D,r,0,7,0,64;", {R::bytes("#D,r,0,7,0,64;" + bytes.substr(0, 20)), R::bytes("")}, std::nullopt},
        {"empty read in the head", "#D,r,0,7,0,64;", {R::bytes("#D,r,0"), R::bytes("")}, std::nullopt},
        // Bytes past the announced count are no listing: they would read as entries.
        {"extra bytes with the data", "#D,r,0,7,0,64;", {R::bytes("#D,r,0,7,0,64;" + bytes + "#1,N9;")},
         "#D,r,0,7,0,64;" + bytes},
        {"extra bytes in the last chunk", "#D,R,0,7,0,0;",
         {R::bytes("#D,R,0,7,0,64,1;" + bytes.substr(0, 60)), R::bytes(bytes.substr(60) + "stray")},
         "#D,R,0,7,0,64,1;" + bytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        link->forget();
        for (const auto& r : c.replies) link->reply(r);
        EXPECT_EQ(h->_readFolderData(c.command), c.result);
        EXPECT_EQ(link->commands(), std::vector<std::string>{c.command});
        EXPECT_TRUE(logSwitch->isEnabled());
        for (const auto& r : link->reads()) EXPECT_EQ(r.timeout, 9000);
    }
}

// A meter may announce far more than was asked. Folder data keeps only the length asked; a
// file piece is refused, as its bytes are not the file's. Either way the rest is read off until
// the meter pauses and dropped, never counted against the announced length, so a meter that
// announces without end cannot hold its link and nothing of it reaches the next exchange.
TEST_F(ProtocolBulkTest, NoMoreThanTheLengthAskedIsReadOrKept) {
    auto h = makeHelper();
    const std::string flood = data(1 << 20);
    struct Case {
        const char* what;
        std::string command;
        std::string answer;
        std::optional<std::string> kept;  // none: refused
        bool folder;
        std::size_t announced;
        std::size_t asked;
    };
    // The limit comes from the command sent, not from the answer. It is exact: 65 bytes announced
    // for 64 asked is already refused. From position 1 the limit is one higher, 65 for a length of
    // 64. For folder data the head is kept as the meter sent it, with the large count, and 64
    // bytes follow it.
    const std::vector<Case> cases = {
        {"file piece", "#D,r,0,7,0,64;", "#D,r,0,7,0,1048576;" + flood, std::nullopt, false, 1 << 20, 64},
        {"file piece one byte beyond", "#D,r,0,7,0,64;", "#D,r,0,7,0,65;" + flood.substr(0, 65), std::nullopt, false, 65, 64},
        {"file piece from an odd position", "#D,r,0,7,1,64;", "#D,r,0,7,1,1048576;" + flood, std::nullopt, false, 1 << 20, 65},
        {"folder data", "#D,r,0,7,0,64;", "#D,r,0,7,0,1048576;" + flood, "#D,r,0,7,0,1048576;" + flood.substr(0, 64), true, 1 << 20, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        link->forget();
        // In link-sized pieces, as a meter sends them.
        for (std::size_t at = 0; at < c.answer.size(); at += 4096) link->answer(c.answer.substr(at, 4096));
        const std::string why = "announced " + std::to_string(c.announced) + " bytes, more than the " + std::to_string(c.asked) + " asked";
        if (c.kept) {
            const auto got = c.folder ? h->_readFolderData(c.command) : h->_download_part(c.command);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->size(), c.kept->size());
            // Compared as a plain condition, since EXPECT_EQ would print both strings on failure,
            // and a wrong result could be a megabyte long.
            EXPECT_TRUE(*got == *c.kept);
            EXPECT_TRUE(log.contains("WARNING", "_readFolderData: " + why));
        } else {
            try {
                h->_download_part(c.command);
                // Reached if no exception came; ADD_FAILURE records the failure without throwing,
                // so the handler below does not see it.
                ADD_FAILURE() << "the piece was taken";
            } catch (const RefusedAnswer& e) {
                EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
            }
            EXPECT_TRUE(logSwitch->isEnabled());
        }
        // The whole flood has been read off, so nothing of it is left to pass for the answer to a
        // later command.
        EXPECT_EQ(link->unreadReplies(), 0u);
    }
}

// A head that never ends is not gathered without bound.
TEST_F(ProtocolBulkTest, AHeadWithoutEndFailsAtItsBound) {
    auto h = makeHelper();
    for (bool folder : {false, true}) {
        SCOPED_TRACE(folder);
        link->forget();
        // These are 64 replies of 64 digits, 4096 bytes without a semicolon.
        for (int i = 0; i < 64; ++i) link->answer(std::string(64, '7'));
        const auto got = folder ? h->_readFolderData("#D,r,0,7,0,64;") : h->_download_part("#D,r,0,7,0,64;");
        // Both ways of failing are accepted, no value and an empty string, as a file piece can end
        // with either.
        EXPECT_FALSE(got && !got->empty());
        // With at least 40 of the 64 replies unread, no more than 24 * 64 = 1536 bytes were
        // gathered.
        EXPECT_GE(link->unreadReplies(), 40u);
        link->dropReplies();
    }
}

TEST_F(ProtocolBulkTest, FolderDataSwitchesLoggingOffOnceTheHeadIsIn) {
    auto h = makeHelper();
    const std::string bytes = data(64);
    link->answer("#D,r,0,7,").answer("0,64;" + bytes.substr(0, 20)).answer(bytes.substr(20));
    h->_readFolderData("#D,r,0,7,0,64;");
    // The second read already carries 20 data bytes, but it started while the head was incomplete,
    // so logging was still on; just the third runs with it off.
    EXPECT_EQ(logOnAtReads(), (std::vector<bool>{true, true, false}));
}

TEST_F(ProtocolBulkTest, AnythingButAReadCommandIsNotSent) {
    auto h = makeHelper();
    LogCapture log;
    EXPECT_EQ(h->_readFolderData("#D,d,?;"), std::nullopt);
    // The command is checked before the link is used. Sent unchecked, "#D,d,?;" would be answered
    // by something that is not a bulk answer.
    EXPECT_TRUE(link->commands().empty());
    EXPECT_TRUE(log.contains("ERROR", "'_readFolderData': unknown command for read folder data"));
}

TEST_F(ProtocolBulkTest, ReadFolderDataGivesTheBytesAfterTheHead) {
    auto h = makeHelper();
    const std::string bytes = data(8192);
    link->answer("#D,r,0,7,8192,8192;" + bytes);
    // The length here is 8192 in both the command and the head, so the result is complete once the
    // head has been removed.
    EXPECT_EQ(h->readFolderData(7, 8192, 8192), bytes);
    EXPECT_EQ(link->commands(), std::vector<std::string>{"#D,r,0,7,8192,8192;"});
    link->reply(R::timeout());
    EXPECT_EQ(h->readFolderData(7, 8192, 8192), std::nullopt);
    // A negative folder number gives no command, so no reply is scripted for this call.
    EXPECT_EQ(h->readFolderData(-7, 0, 8192), std::nullopt);
}

TEST_F(ProtocolBulkTest, DirectoryEntrySize) {
    auto h = makeHelper();
    // A directory entry has 32 bytes with the size in the last four, hence 28 bytes of filler
    // before them.
    auto entry = [](std::initializer_list<int> size) {
        std::string e(28, 'e');
        for (int b : size) e += static_cast<char>(b);
        return e;
    };
    struct Case {
        std::string folderAnswer;
        std::string entryAnswer;
        std::optional<long long> size;
    };
    // The size is stored low byte first and is unsigned: 00 10 00 00 is 0x1000 = 4096, and four FF
    // bytes are 4294967295, not -1. Three size bytes make the entry one byte short and give no
    // value, as does a failed folder query.
    for (const auto& c : {Case{"#D,d,0,7,1;", "#D,r,0,7,96,32;" + entry({0x00, 0x10, 0x00, 0x00}), 4096},
                          Case{"#D,d,0,7,1;", "#D,r,0,7,96,32;" + entry({0xFF, 0xFF, 0xFF, 0xFF}), 4294967295LL},
                          Case{"#D,d,0,7,1;", "#D,r,0,7,96,32;" + entry({0x00, 0x10, 0x00}), std::nullopt},
                          Case{"#D,!;", "", std::nullopt}}) {
        link->forget();
        link->answer(c.folderAnswer);
        if (!c.entryAnswer.empty()) link->answer(c.entryAnswer);
        EXPECT_EQ(h->read_fat_size(96), c.size);
        if (!c.entryAnswer.empty()) {
            // The folder number 7 in the second command comes from the first answer, so the
            // working folder has to be asked before the entry can be read.
            EXPECT_EQ(link->commands(), (std::vector<std::string>{"#D,d,?;", "#D,r,0,7,96,32;"}));
            for (const auto& r : link->reads()) EXPECT_EQ(r.timeout, 1000);
        }
    }
    link->forget();
    // A position that is not a number is refused before the folder query, so not even that is
    // sent.
    EXPECT_EQ(h->read_fat_size("96;"), std::nullopt);
    EXPECT_TRUE(link->commands().empty());
}

}  // namespace
}  // namespace tavrix::test
