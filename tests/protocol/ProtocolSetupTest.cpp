// Setup transfer: reading the meter's setup into a setup file, and uploading one.
#include <gtest/gtest.h>

#include "protocol/FileHeader.h"
#include "support/ProtocolTestLink.h"
#include "support/LogCapture.h"

namespace tavrix::test {
namespace {

using R = ProtocolTestLink;

// A setup answer: the 9-byte head and `length` setup bytes.
std::string setupAnswer(std::size_t length) {
    // The letters repeat every 26 bytes, so a piece that is lost or joined at the wrong place
    // changes the text and not just its size. A length of 1 gives "#4,4,0000a", ten bytes.
    std::string body;
    for (std::size_t i = 0; i < length; ++i) body += static_cast<char>('a' + i % 26);
    return "#4,4,0000" + body;
}

class ProtocolSetupTest : public ProtocolTest {};

// The announced length decides what is read and for how long: beyond a setup's size it is
// refused before the setup is asked, and no read waits longer than a bulk read however long.
TEST_F(ProtocolSetupTest, AnnouncedLengthsBeyondASetupAreRefusedBeforeReading) {
    auto h = makeHelper();
    // The first two are the largest signed 32-bit and 64-bit numbers, which leave no room for
    // adding the 9 head bytes in those types. The last, 65537, is one past the limit and pins the
    // exact boundary.
    for (const char* length : {"2147483647", "9223372036854775807", "65537"}) {
        SCOPED_TRACE(length);
        LogCapture log;
        link->forget();
        link->answer("#4,4," + std::string(length) + ";");
        EXPECT_EQ(h->loadSetup(), std::nullopt);
        // The length question is the sole command on the line, so the refusal came before the
        // meter was asked for setup data.
        EXPECT_EQ(link->commands(), (std::vector<std::string>{"#4,4,?;"}));
        EXPECT_TRUE(log.contains("ERROR", "is beyond the largest setup of 65536 bytes"));
        // A good read between the cases keeps every failure a first one.
        link->answer("#4,4,1;").answer(setupAnswer(1));
        EXPECT_TRUE(h->loadSetup());
    }
    link->forget();
    // A length given by the caller skips the question to the meter, so 1048576 has to be refused
    // without a single command.
    EXPECT_EQ(h->loadSetup(0, CommandNumber(1 << 20)), std::nullopt);
    EXPECT_TRUE(link->commands().empty());

    link->forget();
    // 65536 is the limit itself and must still be read; loadSetup keeps the 9-byte head in its
    // result, hence the extra 9.
    link->answer("#4,4,65536;").answer(setupAnswer(65536));
    EXPECT_EQ(h->loadSetup()->size(), 65536u + 9);
    // At the rate ChunkTimeOutGrowsWithTheSetup shows, 10000 ms plus 1000 ms for each whole 1024
    // bytes, this setup would reach 74000 ms. The cap of 15000 must win for it.
    for (const auto& r : link->reads()) EXPECT_LE(r.timeout, 15000);
}

TEST_F(ProtocolSetupTest, DownloadAsksTheLengthThenReadsTheSetup) {
    auto h = makeHelper();
    const std::string answer = setupAnswer(120);
    // The answer has 9 + 120 = 129 bytes and arrives as pieces of 64 and 65, so the download has
    // to go on reading until the whole count is there.
    link->answer("#4,4,120;").answer(answer.substr(0, 64)).answer(answer.substr(64));
    auto file = h->downloadSetup();
    ASSERT_TRUE(file);
    // The 9 head bytes are cut off and the file header takes their place: 32 + 120 = 152 bytes.
    EXPECT_EQ(*file, FileHeader::bytes() + answer.substr(9));
    EXPECT_EQ(file->size(), 152u);
    EXPECT_EQ(link->commands(), (std::vector<std::string>{"#4,4,?;", "#4,4,0,120;"}));
    std::vector<int> timeouts;
    for (const auto& e : link->events()) timeouts.push_back(e.timeout);
    // Events hold writes and reads in the order they happened: the length question and its answer,
    // the data request, then one read for each of the two pieces.
    EXPECT_EQ(timeouts, (std::vector<int>{4000, 5000, 4000, 10000, 10000}));
}

TEST_F(ProtocolSetupTest, ChunkTimeOutGrowsWithTheSetup) {
    auto h = makeHelper();
    // The time-out steps up at whole multiples of 1024: 1023 still gives 10000 ms, 1024 gives
    // 11000 and 2048 gives 12000.
    for (auto [length, timeout] : {std::pair{1023, 10000}, {1024, 11000}, {2048, 12000}}) {
        SCOPED_TRACE(length);
        LogCapture log;
        link->forget();
        link->answer("#4,4," + std::to_string(length) + ";").answer(setupAnswer(length));
        EXPECT_EQ(h->loadSetup()->size(), static_cast<std::size_t>(length) + 9);
        // The first read belongs to the length question and has its own time-out, so the last one
        // is checked.
        EXPECT_EQ(link->reads().back().timeout, timeout);
        EXPECT_TRUE(log.contains("INFO", "loadSetup: downloading " + std::to_string(length) +
                                             " bytes from offset 0 (chunk timeout=" + std::to_string(timeout) + "ms)"));
    }
}

TEST_F(ProtocolSetupTest, GivenOffsetAndLengthSkipTheLengthQuestion) {
    auto h = makeHelper();
    struct Case {
        CommandNumber offset;
        std::optional<CommandNumber> length;
        std::vector<std::string> commands;
    };
    // Offset and length may come as text or as numbers and give the same command. A length of 0 or
    // an empty one counts as not given, so the meter is asked and its answer of 250 is used.
    const std::vector<Case> cases = {
        {"10", CommandNumber("250"), {"#4,4,10,250;"}},
        {10, CommandNumber(250), {"#4,4,10,250;"}},
        {0, CommandNumber(0), {"#4,4,?;", "#4,4,0,250;"}},
        {0, CommandNumber(""), {"#4,4,?;", "#4,4,0,250;"}},
    };
    for (const auto& c : cases) {
        link->forget();
        // Replies are handed out in the order they were queued, so the length answer must stand
        // before the data, and just in the cases that ask for it.
        if (c.commands.size() == 2) link->answer("#4,4,250;");
        link->answer(setupAnswer(250));
        EXPECT_TRUE(h->loadSetup(c.offset, c.length));
        EXPECT_EQ(link->commands(), c.commands);
    }
}

TEST_F(ProtocolSetupTest, NumbersThatAreNotCanonicalAreRefusedBeforeSending) {
    auto h = makeHelper();
    // Signs, leading zeros, exponents, blanks and an empty offset are refused, though an empty
    // length is taken as not given. The text goes into the command as it is: "10;#D,e" would end
    // the read command and begin a delete command.
    const std::vector<std::pair<CommandNumber, std::optional<CommandNumber>>> cases = {
        {"-1", std::nullopt}, {"012", std::nullopt},         {"1e3", std::nullopt},
        {-5, std::nullopt},   {"10;#D,e", std::nullopt},     {"", std::nullopt},
        {0, CommandNumber("25 ")}, {0, CommandNumber(-250)}, {0, CommandNumber("+250")},
    };
    for (const auto& [offset, length] : cases) {
        EXPECT_EQ(h->loadSetup(offset, length), std::nullopt);
        // Nothing is forgotten between the cases, so this also shows that none of the earlier ones
        // sent a command.
        EXPECT_TRUE(link->commands().empty());
    }
}

TEST_F(ProtocolSetupTest, BytesBeyondTheSetupAreDropped) {
    auto h = makeHelper();
    LogCapture log;
    const std::string answer = setupAnswer(120);
    // 134 bytes arrive where 9 + 120 = 129 are due. The last 5 are cut off with a warning and the
    // download still succeeds.
    link->answer("#4,4,120;").answer(answer + "12345");
    EXPECT_EQ(h->downloadSetup(), FileHeader::bytes() + answer.substr(9));
    EXPECT_TRUE(log.contains("WARNING", "loadSetup: dropped 5 bytes"));
    EXPECT_TRUE(log.contains("INFO", "loadSetup: complete, received 129 bytes"));
}

TEST_F(ProtocolSetupTest, FailedReads) {
    auto h = makeHelper();
    struct Case {
        const char* what;
        std::vector<R::Reply> replies;
        // The text expected behind 'loadSetup': in one of the error lines.
        std::string guardLine;
    };
    // "#4,4,?;" has a third field that is no number, while "#4;" has no third field. With no reply
    // queued the link times out. In the empty data read the 9 head bytes had come, which gives
    // 9/129.
    const std::vector<Case> cases = {
        {"refused length", {R::bytes("#4,4,?;")}, "invalid literal for int() with base 10: '?'"},
        {"length answer too short", {R::bytes("#4;")}, "list index out of range"},
        {"empty length answer", {R::bytes("")}, "loadSetup: no response to setup length query"},
        {"silent", {}, "read timeout"},
        {"empty data read", {R::bytes("#4,4,120;"), R::bytes("#4,4,0000"), R::bytes("")},
         "Download setup fail at 9/129 bytes"},
        {"data time-out", {R::bytes("#4,4,120;"), R::timeout()}, "read timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        for (const auto& r : c.replies) link->reply(r);
        EXPECT_EQ(h->downloadSetup(), std::nullopt);
        EXPECT_TRUE(log.contains("ERROR", "downloadSetup: loadSetup returned None"));
        auto lines = log.messages("ERROR");
        bool found = false;
        // The line may carry more text around this part, so a match anywhere in any error line is
        // enough.
        for (const auto& m : lines) found |= m.find("'loadSetup': " + c.guardLine) != std::string::npos;
        EXPECT_TRUE(found) << ::testing::PrintToString(lines);
        // loadSetup has already reported the failure under its own name; downloadSetup sees just
        // the missing result, so no such line may carry its name.
        EXPECT_FALSE(log.contains("ERROR", "'downloadSetup'"));
        // A good read between the cases keeps every failure a first one.
        link->answer("#4,4,1;").answer(setupAnswer(1));
        EXPECT_TRUE(h->loadSetup());
    }
    LogCapture log;
    link->answer("#4,4,120;").answer("#4,4,0000").answer("");
    h->loadSetup();
    EXPECT_TRUE(log.contains("ERROR", "loadSetup: read returned empty data at 9/129 bytes"));
}

TEST_F(ProtocolSetupTest, ALostMeterPassesThroughTheDownload) {
    auto h = makeHelper();
    // A time-out ends in an empty result, as FailedReads shows, but a lost link must reach the
    // caller as an exception so that it can tell the two apart.
    link->answer("#4,4,120;").reply(R::lost());
    EXPECT_THROW(h->downloadSetup(), Disconnected);
}

TEST_F(ProtocolSetupTest, OddSetupsAreMadeEven) {
    auto h = makeHelper();
    const std::string even = "ABCDEF";
    // An even setup stays as it is, even with a blank fourth from the end. An odd one loses its
    // last three bytes: after a blank, the blank goes too and 00 FF FF follows (7 bytes become 6);
    // otherwise 20 00 FF FF is added (7 become 8). Three bytes alone leave nothing before that
    // tail, so there is no result.
    EXPECT_EQ(h->prepareSetupBytes(even), even);
    EXPECT_EQ(h->prepareSetupBytes("xx\x20" "ABC"), "xx\x20" "ABC");
    EXPECT_EQ(h->prepareSetupBytes("xxx\x20" "ABC"), "xxx" + std::string("\x00\xFF\xFF", 3));
    EXPECT_EQ(h->prepareSetupBytes("xxxABCD"), "xxxA" + std::string("\x20\x00\xFF\xFF", 4));
    EXPECT_EQ(h->prepareSetupBytes("ABC"), std::nullopt);
}

TEST_F(ProtocolSetupTest, UploadDropsTheHeaderAndSendsOneWrite) {
    link = std::make_shared<ProtocolTestLink>(1000);
    auto h = makeHelper();
    // Without the 32-byte header 1001 bytes remain, an odd number. Padding drops three and adds
    // four, so 1002 bytes go out, and the 10-byte command in front makes 1012.
    std::string file = FileHeader::bytes() + std::string(1001, 'S');
    ASSERT_EQ(file.size(), 1033u);
    for (bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite);
        LogCapture log;
        link->forget();
        link->answer("#9;");
        EXPECT_EQ(h->writeSetup(file, overwrite), true);
        const auto events = link->events();
        ASSERT_EQ(events.size(), 2u);
        // The length in the command is the one after padding, not the size of the file's setup;
        // overwrite changes the second field from 2 to 4.
        const std::string command = overwrite ? "#9,4,1002," : "#9,2,1002,";
        EXPECT_EQ(events[0].data, command + std::string(998, 'S') + std::string("\x20\x00\xFF\xFF", 4));
        EXPECT_EQ(events[0].data.size(), 1012u);
        EXPECT_FALSE(events[0].addToLog);
        EXPECT_EQ(events[0].timeout, 3000);
        EXPECT_EQ(events[1].timeout, 20000);
        EXPECT_TRUE(log.contains("WARNING", "Uploaded 1012 bytes of setup"));
        EXPECT_TRUE(log.contains("WARNING", "write setup response:  #9;"));
    }
}

TEST_F(ProtocolSetupTest, UploadReportsWhetherTheMeterAccepted) {
    auto h = makeHelper();
    struct Case {
        const char* what;
        std::optional<R::Reply> reply;
        bool accepted;
        int errorLines;
    };
    // A refusal and an empty answer are plain "not accepted" results without an error line. A
    // time-out gives the same result but logs two lines.
    for (const auto& c : {Case{"accepted", R::bytes("#9;"), true, 0}, Case{"refused", R::bytes("#9,?;"), false, 0},
                          Case{"empty answer", R::bytes(""), false, 0}, Case{"time-out", R::timeout(), false, 2}}) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        link->reply(*c.reply);
        // The data goes out as given, without header removal or padding. The logged length counts
        // the command too: 7 + 4 = 11 bytes.
        EXPECT_EQ(h->_writeSetup("DATA", "#9,2,4,"), c.accepted);
        EXPECT_EQ(log.messages("ERROR").size(), static_cast<std::size_t>(c.errorLines));
        if (c.errorLines) {
            EXPECT_EQ(log.messages("ERROR"),
                      (std::vector<std::string>{
                          "Error writing setup for device  connectionHelper  command:  #9,2,4, len bytes:  11",
                          "read timeout"}));
        }
    }
}

TEST_F(ProtocolSetupTest, ALostMeterDuringTheUploadIsLoggedAndPassed) {
    auto h = makeHelper();
    LogCapture log;
    link->reply(R::lost());
    // Four setup bytes are even and need no padding, hence the length 4 in the command. The error
    // line has to be written before the exception leaves writeSetup.
    EXPECT_THROW(h->writeSetup(FileHeader::bytes() + "ABCD"), Disconnected);
    EXPECT_TRUE(log.contains("ERROR", "Error writing setup for device  connectionHelper  command:  #9,2,4,"));
}

}  // namespace
}  // namespace tavrix::test
