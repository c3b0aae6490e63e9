// Spectrum reads: the binary answer gathered from the link's chunks and decoded.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/ProtocolTestLink.h"
#include "support/LogCapture.h"

namespace tavrix::test {
namespace {

using R = ProtocolTestLink;

// Builds text from numbers, so that zero bytes and values above 127 can stand in an answer; a
// string literal would end at the first zero.
std::string bytesOf(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// 10.0 and -10.0: 1000 and -1000 hundredths.
const std::string twoBands = bytesOf({0x23, 0x33, 0x3B, 0x01, 0x04, 0x00, 0xE8, 0x03, 0x18, 0xFC});

// The last chunk may be shorter. The 10 bytes of twoBands in chunks of 2 give five.
std::vector<std::string> chunksOf(const std::string& answer, std::size_t size) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < answer.size(); i += size) out.push_back(answer.substr(i, size));
    return out;
}

// Compares whole messages and counts them, so that a line logged twice is noticed.
long countOf(const LogCapture& log, const std::string& level, const std::string& message) {
    auto entries = log.entries();
    return std::count_if(entries.begin(), entries.end(),
                         [&](const auto& e) { return e.level == level && e.message == message; });
}

class ProtocolSpectrumTest : public ProtocolTest {};

TEST_F(ProtocolSpectrumTest, AnswersDecode) {
    auto h = makeHelper();
    struct Case {
        const char* what;
        std::vector<R::Reply> replies;
        std::optional<std::vector<double>> values;  // none: read_spectrum gives no value
    };
    std::vector<R::Reply> inPairs;
    for (const auto& c : chunksOf(twoBands, 2)) inPairs.push_back(R::bytes(c));
    // An answer that says there are no bands, by its marker, a zero count or a refusal, gives an
    // empty list. A damaged one gives no value at all: three bytes cannot be whole 16-bit values,
    // and the extra "X" makes 11 bytes where 6 + 4 were announced.
    const std::vector<Case> cases = {
        {"two bands in one chunk", {R::bytes(twoBands)}, std::vector<double>{10.0, -10.0}},
        {"two bands in 2-byte chunks", inPairs, std::vector<double>{10.0, -10.0}},
        {"blank marker", {R::bytes("#3; ")}, std::vector<double>{}},
        {"zero marker", {R::bytes(bytesOf({0x23, 0x33, 0x3B, 0x00}))}, std::vector<double>{}},
        {"no bands", {R::bytes(bytesOf({0x23, 0x33, 0x3B, 0x01, 0x00, 0x00}))}, std::vector<double>{}},
        {"not a spectrum answer", {R::bytes("#3,?;")}, std::vector<double>{}},
        {"odd count", {R::bytes(bytesOf({0x23, 0x33, 0x3B, 0x01, 0x03, 0x00, 1, 2, 3}))}, std::nullopt},
        {"more than counted", {R::bytes(twoBands + "X")}, std::nullopt},
        {"silent", {}, std::nullopt},
        {"cut short by an empty read", {R::bytes(twoBands.substr(0, 7)), R::bytes("")}, std::nullopt},
        {"cut short by a time-out", {R::bytes(twoBands.substr(0, 7)), R::timeout()}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        link->forget();
        for (const auto& r : c.replies) link->reply(r);
        auto spectrum = h->read_spectrum();
        EXPECT_EQ(link->commands(), std::vector<std::string>{"#3,A?;"});
        if (!c.values) {
            EXPECT_EQ(spectrum, std::nullopt);
            continue;
        }
        ASSERT_TRUE(spectrum);
        EXPECT_EQ(*spectrum, (SpectrumList{*c.values, 0.0, false}));
        // In the cases that decode, every queued chunk must have been used, or the rest would be
        // taken for the next answer.
        EXPECT_EQ(link->unreadReplies(), 0u);
    }
}

TEST_F(ProtocolSpectrumTest, ReadsWaitForTheWholeCount) {
    auto h = makeHelper();
    for (const auto& c : chunksOf(twoBands, 2)) link->answer(c);
    // Bytes 4 and 5 hold the count, so it is known after the third 2-byte chunk. The 4 band bytes
    // it announces then take two more reads.
    EXPECT_EQ(h->_read_spectrumBytes(true, 700), twoBands);
    std::vector<int> timeouts;
    for (const auto& r : link->reads()) timeouts.push_back(r.timeout);
    // Head and count with the caller's time-out, the band values with 1000 ms.
    EXPECT_EQ(timeouts, (std::vector<int>{700, 700, 700, 1000, 1000}));
}

TEST_F(ProtocolSpectrumTest, LogLines) {
    auto h = makeHelper();
    {
        LogCapture log;
        link->answer(twoBands);
        h->read_spectrum();
        EXPECT_EQ(countOf(log, "INFO", "data[4]: 4, data[5]: 0"), 1);
        EXPECT_EQ(countOf(log, "INFO", "spectrum:  [10.0, -10.0]"), 1);
    }
    {
        LogCapture log;
        link->forget();
        link->answer(twoBands);
        // Passing false drops the line with the values and keeps the command out of the log, while
        // the line with the count bytes stays.
        h->read_spectrum(false);
        EXPECT_EQ(countOf(log, "INFO", "data[4]: 4, data[5]: 0"), 1);
        EXPECT_FALSE(log.contains("INFO", "spectrum: "));
        EXPECT_FALSE(link->events().at(0).addToLog);
    }
    {
        LogCapture log;
        link->answer("#3; ");
        h->read_spectrum();
        // The blank marker is reported by two warnings. The zero count further down is a valid
        // answer instead: it logs an empty list and no warning.
        EXPECT_EQ(countOf(log, "WARNING", "no spectrum"), 2);
    }
    {
        LogCapture log;
        link->answer(bytesOf({0x23, 0x33, 0x3B, 0x01, 0x00, 0x00}));
        h->read_spectrum();
        EXPECT_EQ(countOf(log, "INFO", "spectrum:  []"), 1);
        EXPECT_EQ(countOf(log, "WARNING", "no spectrum"), 0);
    }
}

TEST_F(ProtocolSpectrumTest, OwnCommandGivesTheRawAnswer) {
    auto h = makeHelper();
    link->answer(twoBands);
    // The third argument replaces the usual "#3,A?;", and the result is the undecoded answer with
    // its head.
    EXPECT_EQ(h->_read_spectrumBytes(true, 5000, "#3;"), twoBands);
    EXPECT_EQ(link->commands(), std::vector<std::string>{"#3;"});
}

TEST_F(ProtocolSpectrumTest, ALostMeterPassesThroughAllReads) {
    auto h = makeHelper();
    // The link breaks after four bytes, before the count is complete. Unlike a time-out at such a
    // point, this must not turn into an empty result.
    link->answer(twoBands.substr(0, 4)).reply(R::lost());
    EXPECT_THROW(h->read_spectrum(), Disconnected);
}

TEST_F(ProtocolSpectrumTest, MarkerTest) {
    auto h = makeHelper();
    // True stands for a blank or zero fourth byte, the markers that AnswersDecode turns into an
    // empty list. Any other fourth byte gives false, and three bytes give no verdict.
    EXPECT_EQ(h->isSpectrumInResponse("#3; "), true);
    EXPECT_EQ(h->isSpectrumInResponse(bytesOf({0x23, 0x33, 0x3B, 0})), true);
    EXPECT_EQ(h->isSpectrumInResponse("#3;A"), false);
    EXPECT_EQ(h->isSpectrumInResponse("#3;"), std::nullopt);
}

}  // namespace
}  // namespace tavrix::test
