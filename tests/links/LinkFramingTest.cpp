// The command/answer exchange every link inherits: where an answer ends, how it is checked and
// turned into text, and that the transaction is always closed.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "links/Disconnected.h"
#include "links/LinkErrors.h"
#include "support/FakeLink.h"

namespace tavrix {
namespace {

using test::FakeLink;

// `n` must be at least 1, because `back()` on an empty string is undefined. The last byte matters
// since a full chunk is treated differently when it ends in a semicolon.
std::string bytesOf(std::size_t n, char last) {
    std::string s(n, 'x');
    s.back() = last;
    return s;
}

// One scripted exchange on a link with a buffer of 64 bytes. The chunks are handed out in order,
// one per read, and the list of time-outs fixes both how many reads are made and how long each may
// wait.
struct FramingCase {
    const char* name;
    std::vector<std::string> chunks;  // what successive reads return
    std::size_t answerSize;           // 0: "no readsingle data"
    std::vector<int> readTimeouts;
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

// The checks after the branch run for answers and for the "no readsingle data" error alike, so a
// failed exchange must also have opened and closed exactly one transaction and written its command
// once.
TEST_P(Framing, EndsTheAnswerWhereTheChunksSay) {
    const FramingCase& c = GetParam();
    FakeLink link(64);
    for (const auto& chunk : c.chunks) link.serve(chunk);
    link.serve("#unread;");  // never reached by a correct framing

    if (c.answerSize == 0) {
        try {
            link.read_single("#1,N?;", true, 5000);
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "no readsingle data");
        }
    } else {
        std::string answer = link.read_single("#1,N?;", true, 5000);
        std::string expected;
        for (const auto& chunk : c.chunks) expected += chunk;
        EXPECT_EQ(answer.size(), c.answerSize);
        EXPECT_EQ(answer, expected);
    }
    // One read too many would add a time-out here, even where the answer itself still looked
    // right.
    EXPECT_EQ(link.readTimeouts, c.readTimeouts);
    EXPECT_EQ(link.begins, 1);
    EXPECT_EQ(link.ends, 1);
    EXPECT_EQ(link.readsOutsideTransaction, 0);
    ASSERT_EQ(link.writes.size(), 1u);
    EXPECT_EQ(link.writes[0].data, "#1,N?;");
    EXPECT_EQ(link.writes[0].timeout, 5000);
    // The command goes out with `add_to_Log` false although the call passes true as its second
    // argument.
    EXPECT_FALSE(link.writes[0].add_to_Log);
}

// A non-empty chunk shorter than 64 bytes ends an ordinary read. A full one ending in a semicolon
// gets a trailing read of 1 ms, and whatever that brings is appended untested before an ordinary
// read follows: 64 bytes, then "abcde", then nothing give 69 bytes with waits of 5000, 1 and 5000.
// An empty first read is tried once more, and two in a row are an error, while an empty read after
// the answer began simply ends it.
INSTANTIATE_TEST_SUITE_P(
    LinkChunks, Framing,
    ::testing::Values(
        FramingCase{"ShortChunk", {"#1,N12345;"}, 10, {5000}},
        FramingCase{"FullChunkEndingInSemicolonThenNothing", {bytesOf(64, ';'), ""}, 64, {5000, 1}},
        FramingCase{"FullChunkThenShortChunk", {bytesOf(64, 'x'), bytesOf(20, ';')}, 84, {5000, 5000}},
        FramingCase{"TrailingReadBringsMore", {bytesOf(64, ';'), "abcde", ""}, 69, {5000, 1, 5000}},
        FramingCase{"TrailingBytesAreNotTested", {bytesOf(64, ';'), bytesOf(64, ';'), ""}, 128, {5000, 1, 5000}},
        FramingCase{"FirstReadEmptySecondBrings", {"", "#1,N123456;"}, 11, {5000, 5000}},
        FramingCase{"FirstReadEmptySecondFull", {"", bytesOf(64, 'x'), "tail;"}, 69, {5000, 5000, 5000}},
        FramingCase{"BothFirstReadsEmpty", {"", ""}, 0, {5000, 5000}},
        FramingCase{"FullChunkThenEmpty", {bytesOf(64, 'x'), ""}, 64, {5000, 5000}},
        FramingCase{"EmptyAfterAnswerBegan", {bytesOf(64, 'x'), bytesOf(64, 'x'), ""}, 128, {5000, 5000, 5000}}),
    [](const auto& info) { return std::string(info.param.name); });

// With a buffer of 4, "#1,N" fills a chunk without a closing semicolon, so reading goes on. "12;"
// has 3 bytes and ends the answer, and both reads get the caller's 300.
TEST(LinkFraming, ChunkSizeIsTheLinksBufferSize) {
    FakeLink link(4);
    link.serve("#1,N").serve("12;");
    EXPECT_EQ(link.read_single("#1,N?;", false, 300), "#1,N12;");
    EXPECT_EQ(link.readTimeouts, (std::vector<int>{300, 300}));
}

// The exchange can break in three places: while reading, while writing and while beginning. The
// original exception type must come through each time, since callers tell a lost link from a
// timed-out one by it.
TEST(LinkFraming, FailuresEndTheTransactionAndPassUnchanged) {
    {
        // The first chunk must not end the answer, so that the second read fails with part of an
        // answer already collected. That part is dropped.
        FakeLink link;
        link.serve(bytesOf(64, 'x')).fail(std::make_exception_ptr(Disconnected()));
        EXPECT_THROW(link.read_single("#1,N?;"), Disconnected);
        EXPECT_EQ(link.ends, 1);
    }
    {
        FakeLink link;
        // A command that could not be written is not followed by a read, yet the transaction was
        // open and has to be closed.
        link.writeError = std::make_exception_ptr(TimeoutError("timed out"));
        EXPECT_THROW(link.read_single("#1,N?;"), TimeoutError);
        EXPECT_EQ(link.ends, 1);
        EXPECT_TRUE(link.readTimeouts.empty());
    }
    {
        FakeLink link;
        // Here no transaction was opened, so there is none to end and nothing may be written.
        link.beginError = std::make_exception_ptr(std::runtime_error("lock broken"));
        EXPECT_THROW(link.read_single("#1,N?;"), std::runtime_error);
        EXPECT_EQ(link.ends, 0);
        EXPECT_TRUE(link.writes.empty());
    }
}

// The framing recognises a short chunk by comparing it with the buffer size, so a size of 0 or
// less is refused on construction. One byte is the smallest size accepted.
TEST(LinkFraming, BufferSizeMustBePositive) {
    for (int size : {0, -1}) {
        try {
            FakeLink link(size);
            FAIL() << size;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "bufferSize must be positive");
        }
    }
    FakeLink one(1);
    EXPECT_EQ(one.bufferSize(), 1);
    EXPECT_EQ(one.defaultTimeout(), 1000);
    EXPECT_EQ(one.con_type(), connectionEnum::UNDEFINED);
}

// Both sides are cut to at most two characters before they are compared, so "#" matches "#" but
// not "#1". Characters are not bytes: in the last case the first two bytes agree, and only the
// second character, x against y, tells the strings apart.
TEST(LinkFraming, CheckResponseComparesTheFirstTwoCharacters) {
    FakeLink link;
    struct Case {
        const char* command;
        const char* response;
        bool expected;
    } cases[] = {
        {"#1,N?;", "#1,N12345;", true},
        {"#1,N?;", "#7,NS,1;", false},
        {"#1,N?;", "", false},
        {"#1,N?;", "#", false},
        {"#", "#", true},
        {"#1,N?;", "#1", true},
        {"\xc3\xa4x", "\xc3\xa4x;", true},
        {"\xc3\xa4x", "\xc3\xa4y;", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(link.checkResponse(c.command, c.response), c.expected) << c.command << " / " << c.response;
}

// `clears` counts how often the input queue is emptied. A null `causeKind` marks an answer that is
// returned, and then `causeText` is not looked at.
struct StrCase {
    const char* name;
    std::string answer;
    int clears;
    const char* causeKind;  // nullptr: the answer comes back
    const char* causeText;
};

class ReadSingleStr : public ::testing::TestWithParam<StrCase> {};

TEST_P(ReadSingleStr, ChecksAndDecodesTheAnswer) {
    const StrCase& c = GetParam();
    FakeLink link;
    link.serve(c.answer);
    if (!c.causeKind) {
        EXPECT_EQ(link.read_singleStr("#1,N?;"), c.answer);
    } else {
        try {
            link.read_singleStr("#1,N?;");
            FAIL() << "no error";
        } catch (const ChainedError& e) {
            EXPECT_EQ(e.marker(), "reading single");
            try {
                // Rethrowing gives back the cause with its own type, which `errorKindName` needs
                // to name it.
                e.rethrowCause();
            } catch (const std::exception& cause) {
                EXPECT_EQ(errorKindName(cause), c.causeKind);
                EXPECT_NE(std::string(cause.what()).find(c.causeText), std::string::npos) << cause.what();
                // The text names the marker, the cause's kind and its message.
                std::string text = e.what();
                EXPECT_NE(text.find("reading single"), std::string::npos);
                EXPECT_NE(text.find(c.causeKind), std::string::npos);
                EXPECT_NE(text.find(c.causeText), std::string::npos);
            }
        }
    }
    EXPECT_EQ(link.clears, c.clears);
    // The exchange itself succeeded, so its transaction is closed once, whatever the check or the
    // decoding makes of the answer.
    EXPECT_EQ(link.ends, 1);
}

// A wrong command clears once when the check fails and again while the error is wrapped.
// Undecodable text meets only the second of these. Decoding is strict UTF-8: a lead byte without
// its continuation, an encoded surrogate and an overlong form are all refused, and the message
// names the first offending byte.
INSTANTIATE_TEST_SUITE_P(
    LinkAnswers, ReadSingleStr,
    ::testing::Values(StrCase{"Matching", "#1,N12345;", 0, nullptr, nullptr},
                      StrCase{"OtherCommand", "#7,NS,1;", 2, "Error", "checkResponse failed"},
                      StrCase{"InvalidUtf8", "#1,N\xff;", 1, "DecodeError", "0xff"},
                      StrCase{"TruncatedUtf8", "#1,N\xc3", 1, "DecodeError", "0xc3"},
                      StrCase{"Surrogate", "#1,\xed\xa0\x80;", 1, "DecodeError", "0xed"},
                      StrCase{"Overlong", "#1,\xc0\xaf;", 1, "DecodeError", "0xc0"},
                      StrCase{"MultiByteText", "#1,N\xc3\xa4\xf0\x9f\x98\x80;", 0, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The message of the plain error that read_singleStr raised, unwrapped.
std::string plainErrorOf(FakeLink& link) {
    // The wrapped form is caught first and marked with a prefix, so a comparison with the bare
    // message fails if the error came wrapped.
    try {
        link.read_singleStr("#1,N?;");
    } catch (const ChainedError& e) {
        return std::string("wrapped: ") + e.what();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

// Only errors of the check and the decoding are wrapped as "reading single". Those of the exchange
// keep their type and leave the queue alone. The second link has nothing to serve, so both its
// first reads come back empty.
TEST(LinkFraming, ReadSingleStrLetsExchangeErrorsPassWithoutClearing) {
    FakeLink lost;
    lost.fail(std::make_exception_ptr(Disconnected()));
    EXPECT_THROW(lost.read_singleStr("#1,N?;"), Disconnected);
    EXPECT_EQ(lost.clears, 0);

    FakeLink silent;
    EXPECT_EQ(plainErrorOf(silent), "no readsingle data");
    EXPECT_EQ(silent.clears, 0);
}

// The first clear works and the second throws while the failed check is being wrapped, so "port
// gone" replaces the chained error, and the caller no longer sees the mismatch.
TEST(LinkFraming, AFailingSecondClearReachesTheCaller) {
    FakeLink link;
    link.serve("#7,NS;");
    link.clearError = std::make_exception_ptr(std::runtime_error("port gone"));
    link.clearErrorFrom = 2;
    EXPECT_EQ(plainErrorOf(link), "port gone");
    EXPECT_EQ(link.clears, 2);
}

TEST(LinkFraming, AFailingFirstClearIsWrappedLikeTheCheck) {
    FakeLink link;
    link.serve("#7,NS;");
    link.clearError = std::make_exception_ptr(std::runtime_error("port busy"));
    link.clearErrorFrom = 1;
    // The first clear's failure is the cause, and the second clear's failure reaches the caller.
    EXPECT_THROW(link.read_singleStr("#1,N?;"), std::runtime_error);
    // The second clear is attempted even though the first one threw.
    EXPECT_EQ(link.clears, 2);
}

// The text is the bare name, while the JSON value puts it in an array of one, so TCP is serialised
// as ["TCP"] and not as a plain string.
TEST(LinkFraming, ConnectionEnumValuesAreOneElementSequences) {
    EXPECT_EQ(connectionEnumText(connectionEnum::UNDEFINED), "Undefined");
    EXPECT_EQ(connectionEnumText(connectionEnum::USB), "USB");
    EXPECT_EQ(connectionEnumText(connectionEnum::TCP), "TCP");
    EXPECT_EQ(connectionEnumValue(connectionEnum::USB), Json::array({"USB"}));
    EXPECT_EQ(toJsonText(connectionEnumValue(connectionEnum::TCP)), "[\"TCP\"]");
}

}  // namespace
}  // namespace tavrix
