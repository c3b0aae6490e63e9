// The scripted link: answers served in 64-byte pieces or whole, commands recorded.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "links/LinkErrors.h"
#include "support/links/ScriptedConnection.h"

namespace tavrix {
namespace {

// Keeps only the text of each recorded command, in the order written, so one comparison covers
// both order and content. The isBytes mark is lost here and has to be checked on written_commands
// itself.
std::vector<std::string> commandsOf(const FakeConnection& link) {
    std::vector<std::string> out;
    for (const auto& c : link.written_commands) out.push_back(c.data);
    return out;
}

TEST(ScriptedLink, ServesAnswersInPiecesOf64) {
    FakeConnection link(std::vector<std::string>{std::string(150, 'a'), std::string(64, 'b'), "", "#1,N5;"});
    EXPECT_EQ(link.read(), std::string(64, 'a'));
    EXPECT_EQ(link.returnValues[0], std::string(86, 'a'));  // the caller sees the list consumed
    EXPECT_EQ(link.read(), std::string(64, 'a'));
    // 150 letters make pieces of 64, 64 and 22; the index stands at 1 once the last one is out.
    EXPECT_EQ(link.read(), std::string(22, 'a'));
    EXPECT_EQ(link.current_response_index, 1u);
    EXPECT_EQ(link.read(), std::string(64, 'b'));  // a 64-byte answer comes whole and moves on
    EXPECT_EQ(link.current_response_index, 2u);
    EXPECT_EQ(link.read(), "");                    // the empty entry: one empty read
    EXPECT_EQ(link.read(), "#1,N5;");
    // Past the last entry reads stay empty and the index rests at 4, the number of entries.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(link.read(), "");
    EXPECT_EQ(link.current_response_index, 4u);
}

TEST(ScriptedLink, ReadSingleTakesWhatIsLeftOfTheCurrentAnswer) {
    FakeConnection link(std::vector<std::string>{std::string(150, 'a'), "#1,N5;"});
    link.read();
    link.read();
    EXPECT_EQ(link.read_single("#1,N?;"), std::string(22, 'a'));
    EXPECT_EQ(link.read_single("#1,U?;"), "#1,N5;");
    // The script is used up, so this throws, yet the command is still recorded: "#7,NS;" ends the
    // list below.
    try {
        link.read_single("#7,NS;");
        FAIL();
    } catch (const std::out_of_range&) {
    }
    EXPECT_EQ(commandsOf(link), (std::vector<std::string>{"#1,N?;", "#1,U?;", "#7,NS;"}));
}

TEST(ScriptedLink, RecordsWritesAndExchangesInOrder) {
    FakeConnection link("#1,U677;");
    link.write("#1,S1;");
    // The length 2 is given because the text starts with a zero byte, where a plain literal would
    // end.
    link.write(LinkData::ofBytes(std::string("\x00\x01", 2)));
    EXPECT_EQ(link.read_singleStr("#1,U?;"), "#1,U677;");
    EXPECT_EQ(commandsOf(link), (std::vector<std::string>{"#1,S1;", std::string("\x00\x01", 2), "#1,U?;"}));
    EXPECT_TRUE(link.written_commands[1].isBytes);
    EXPECT_EQ(link.bufferSize(), 64);
    EXPECT_EQ(link.defaultTimeout(), 1000);
    EXPECT_EQ(link.con_type(), connectionEnum::UNDEFINED);
}

TEST(ScriptedLink, ReadSingleStrChecksTheScriptedAnswer) {
    // read_single hands on even a run of letters, as above; read_singleStr refuses this answer to
    // "#1,N?;" with a ChainedError.
    FakeConnection link(std::vector<std::string>{"#7,NS,1;"});
    EXPECT_THROW(link.read_singleStr("#1,N?;"), ChainedError);
}

}  // namespace
}  // namespace tavrix
