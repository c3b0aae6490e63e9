#include <gtest/gtest.h>

#include <string>

#include "foundation/JsonText.h"
#include "foundation/Utf8.h"

namespace tavrix {
namespace {

// Whether the JSON writer takes the text: every part that checked UTF-8 by writing it as JSON
// must keep its answer.
bool writerTakes(const std::string& s) {
    try {
        (void)Json(s).dump();
        return true;
    } catch (const Json::type_error&) {
        return false;
    }
}

TEST(Utf8, FaultsWithTheSequenceAndTheByteThatBreaksIt) {
    using K = Utf8Fault::Kind;
    struct Case {
        std::string text;
        K kind;
        std::size_t start, at;
    };
    const Case cases[] = {
        {"ab\x80", K::InvalidStart, 2, 2},              // a lone continuation byte
        {"\xC0\x80", K::InvalidStart, 0, 0},            // overlong two-byte form
        {"\xC1\xBF", K::InvalidStart, 0, 0},
        {"\xF5\x80\x80\x80", K::InvalidStart, 0, 0},    // above U+10FFFF by its lead
        {"\xFF", K::InvalidStart, 0, 0},
        {"x\xE0\x80\x80", K::InvalidContinuation, 1, 2},  // overlong three-byte form
        {"\xED\xA0\x80", K::InvalidContinuation, 0, 1},   // a surrogate
        {"\xF0\x80\x80\x80", K::InvalidContinuation, 0, 1},
        {"\xF4\x90\x80\x80", K::InvalidContinuation, 0, 1},  // above U+10FFFF
        {"\xE2\x82\x41", K::InvalidContinuation, 0, 2},
        {"\xC3" "A", K::InvalidContinuation, 0, 1},
        {"ok\xE2\x82", K::Truncated, 2, 4},
        {"\xF0\x9F\x98", K::Truncated, 0, 3},
        {"\xC3", K::Truncated, 0, 1},
    };
    for (const Case& c : cases) {
        const auto fault = utf8Fault(c.text);
        ASSERT_TRUE(fault.has_value()) << testing::PrintToString(c.text);
        EXPECT_EQ(fault->kind, c.kind) << testing::PrintToString(c.text);
        EXPECT_EQ(fault->start, c.start) << testing::PrintToString(c.text);
        EXPECT_EQ(fault->at, c.at) << testing::PrintToString(c.text);
        EXPECT_FALSE(isUtf8(c.text));
    }
}

TEST(Utf8, TakesEveryWellFormedCharacterAtItsBounds) {
    const std::string texts[] = {"", "plain", "\x7F", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF",
                                 "\xEE\x80\x80", "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF",
                                 "x\xC3\xA9y\xF0\x9F\x98\x80z"};
    for (const std::string& t : texts) EXPECT_TRUE(isUtf8(t)) << testing::PrintToString(t);
}

TEST(Utf8, AgreesWithTheJsonWriterOnEveryShortSequence) {
    // Every one- and two-byte text, and every lead with every second byte before two fixed
    // endings: the check has to answer as the writer's own did.
    for (int a = 0; a < 256; ++a) {
        const std::string one(1, static_cast<char>(a));
        ASSERT_EQ(isUtf8(one), writerTakes(one)) << a;
        for (int b = 0; b < 256; ++b) {
            std::string two{static_cast<char>(a), static_cast<char>(b)};
            ASSERT_EQ(isUtf8(two), writerTakes(two)) << a << ' ' << b;
            if (a < 0xE0) continue;
            for (const char* tail : {"\x80", "\xBF\xBF", "\x80\x41", "\x7F"}) {
                const std::string longer = two + tail;
                ASSERT_EQ(isUtf8(longer), writerTakes(longer)) << a << ' ' << b << ' ' << tail;
            }
        }
    }
}

}  // namespace
}  // namespace tavrix
