/*
 * Checks the JSON writer, the bounded JSON reader and the text forms used in log lines. Written
 * text is compared with literals or with the text of an equal plain value, and what is read is
 * compared with the library's own parser. The reader refuses input beyond limits on depth, members
 * and total values, while the writer must cope with any depth. The last tests cover values that
 * carry text already written, which must come out as if the original value had been put there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/JsonText.h"
#include "foundation/JsonTextLength.h"
#include "foundation/LogText.h"
#include "support/ThreadCpuTime.h"

using tavrix::Json;

TEST(JsonText, FloatsInShortestRoundTripForm) {
    struct Case { double v; const char* text; };
    // Whole numbers keep their .0, so they stay floats when read back. The cases sit around the
    // change of form: 0.0001 is written out but 1e-05 is not, and 1e16 takes an exponent.
    const Case cases[] = {{45.0, "45.0"}, {1e-05, "1e-05"}, {1e16, "1e+16"}, {0.1, "0.1"},
                          {100000.0, "100000.0"}, {-2.5, "-2.5"}, {1234.5678, "1234.5678"},
                          {0.0001, "0.0001"}, {123456789012345.0, "123456789012345.0"},
                          {1.5e300, "1.5e+300"}, {0.0, "0.0"}};
    for (const auto& c : cases) EXPECT_EQ(tavrix::formatFloat(c.v), c.text) << c.text;
}

TEST(JsonText, OneLineWithSpacedSeparatorsAndAsciiEscapes) {
    Json j = Json::object();
    // Put in before "a" and expected before it: keys keep the order of insertion and are not
    // sorted.
    j["b"] = 1;
    // The second character lies beyond U+FFFF, so its ASCII escape is a surrogate pair, d83d and
    // de00.
    j["a"] = {1.0, "x\u00e9\U0001F600", nullptr, true};
    // JSON has no NaN or infinity, so both are written as null.
    j["n"] = std::numeric_limits<double>::quiet_NaN();
    j["i"] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(tavrix::toJsonText(j),
              R"({"b": 1, "a": [1.0, "x\u00e9\ud83d\ude00", null, true], "n": null, "i": null})");
}

TEST(JsonText, FileFormIndentedFourWithoutFinalNewline) {
    Json j = Json::object();
    // Empty objects and lists stay on one line even in the indented form.
    j["app"] = {{"x", 1}, {"e", Json::object()}, {"l", Json::array()}};
    EXPECT_EQ(tavrix::toJsonFileText(j),
              "{\n    \"app\": {\n        \"x\": 1,\n        \"e\": {},\n        \"l\": []\n    }\n}");
}

TEST(LogText, PythonLikeTextForms) {
    EXPECT_EQ(tavrix::joinPieces("a", 5, true, std::optional<int>{}, 2.0), "a 5 True None 2.0");
    // Ten bytes: six printable ones stay, the carriage return and newline get their short escapes,
    // and the last two are written in hexadecimal.
    EXPECT_EQ(tavrix::bytesRepr(std::string("#1,U?;\r\n\x01\xff", 10)), "b'#1,U?;\\r\\n\\x01\\xff'");
    // Text with a single quote is put in double quotes, so the quote inside needs no backslash.
    EXPECT_EQ(tavrix::bytesRepr("it's"), "b\"it's\"");
    EXPECT_EQ(tavrix::joinPieces(), "");
}

namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

// Gives distinct keys in rising order: a count of 2 gives {"k0":1,"k1":1}.
std::string objectWithKeys(std::size_t count) {
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    return text + "}";
}

std::string listOf(std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += i ? ",0" : "0";
    return text + "]";
}

}  // namespace

TEST(JsonText, ReadingIsBoundedInDepthMembersAndValues) {
    struct Case {
        std::string name;
        std::string text;
        bool accepted;
    };
    // Each inner list holds exactly the 10,000 items allowed and the outer one only 101, so only
    // the total can refuse this text: 1,010,000 numbers, 101 lists and the outer list make
    // 1,010,102 values.
    std::string manyValues = "[";
    for (int i = 0; i < 101; ++i) manyValues += (i ? "," : "") + listOf(10000);
    manyValues += "]";
    // Each limit is tried at its last accepted value and one above it. The object inside 64 lists
    // shows that lists and objects count towards the same depth.
    const Case cases[] = {
        {"64 levels of lists", nested(64), true},
        {"65 levels of lists", nested(65), false},
        {"65 levels of objects", std::string(64, '[') + "{\"a\":1}" + std::string(64, ']'), false},
        {"50,000 levels", nested(50000), false},
        {"10,000 members", objectWithKeys(10000), true},
        {"10,001 members", objectWithKeys(10001), false},
        {"10,000 items", listOf(10000), true},
        {"10,001 items", listOf(10001), false},
        {"1,010,102 values", manyValues, false},
    };
    for (const auto& c : cases) {
        if (c.accepted) {
            EXPECT_NO_THROW(tavrix::parseJson(c.text)) << c.name;
        } else {
            // Written out by hand to check the message too. An exception of another type is not
            // caught here and fails the test.
            try {
                tavrix::parseJson(c.text);
                ADD_FAILURE() << c.name << " was accepted";
            } catch (const tavrix::JsonTooLarge& e) {
                EXPECT_STREQ(e.what(), "The request is too large or too deeply nested");
            }
        }
    }
    // Larger limits can be asked for (the service's own answers).
    EXPECT_NO_THROW(tavrix::parseJson(listOf(20000), tavrix::JsonLimits{64, 50000, 1000000}));
}

TEST(JsonText, AnObjectOfManyKeysIsReadAndRefusedQuickly) {
    // Processor time, which other work on the machine does not stretch: a reading that looked
    // members up one by one would take seconds of it.
    const auto started = tavrix::test::threadCpuTime();
    // Refusing must be quick as well, so this call is inside the measured time.
    EXPECT_THROW(tavrix::parseJson(objectWithKeys(100000)), tavrix::JsonTooLarge);
    Json taken = tavrix::parseJson(objectWithKeys(10000));
    EXPECT_LT(tavrix::test::threadCpuTime() - started, std::chrono::seconds(1));
    ASSERT_EQ(taken.size(), 10000u);
    // First and last key show that the order of the text is kept in a large object.
    EXPECT_EQ(taken.begin().key(), "k0");
    EXPECT_EQ((--taken.end()).key(), "k9999");
}

TEST(JsonText, ReadsValuesAsTheLibraryParserDoes) {
    const char* texts[] = {
        R"({"b": 1, "a": [1.5, -2, 18446744073709551615, "x\u00e9", null, true, {}], "c": {"d": []}})",
        R"({"a": 1, "b": 2, "a": 3})",
        R"("text")",
        "12",
    };
    for (const char* text : texts) EXPECT_EQ(tavrix::parseJson(text), Json::parse(text)) << text;
    // A key repeated in a large object keeps its first place and its last value.
    std::string text = objectWithKeys(40);
    // Replaces the closing brace, so that a second "k3" can follow "k39" before the object is
    // closed again.
    text.back() = ',';
    text += "\"k3\": \"again\"}";
    EXPECT_EQ(tavrix::parseJson(text), Json::parse(text));
    // Broken text gives the library's own parse error, not JsonTooLarge, so callers can tell the
    // two apart. Text after a complete value and empty text count as broken.
    for (const char* bad : {"{", "[1,]", "{\"a\" 1}", "[1] 2", ""})
        EXPECT_THROW(tavrix::parseJson(bad), Json::parse_error) << bad;
}

TEST(JsonText, WritesAValueOfAnyDepthWithoutExhaustingTheStack) {
    constexpr std::size_t depth = 200000;
    Json value = Json::array();
    // Each round wraps the value in a new list of two, followed by 1 in even rounds and {} in odd
    // ones. The last round, 199,999, is odd, so the text ends in "], 1], {}]".
    for (std::size_t i = 0; i < depth; ++i) value = Json::array({std::move(value), i % 2 ? Json::object() : Json(1)});
    const std::string text = tavrix::toJsonText(value);
    // One bracket for each round and one for the empty list at the core.
    EXPECT_EQ(std::count(text.begin(), text.end(), '['), static_cast<long>(depth + 1));
    EXPECT_EQ(std::count(text.begin(), text.end(), ']'), static_cast<long>(depth + 1));
    EXPECT_EQ(text.substr(0, 8), "[[[[[[[[");
    EXPECT_EQ(text.substr(text.size() - 10), "], 1], {}]");
    EXPECT_EQ(tavrix::jsonDepth(value), depth + 1);
    const std::string file = tavrix::toJsonFileText(Json::array({Json::array({1}), Json::object({{"a", Json::array()}})}));
    EXPECT_EQ(file, "[\n    [\n        1\n    ],\n    {\n        \"a\": []\n    }\n]");
}

// A value that carries its own text is written exactly as the value it was written from, in
// answers, in their counted length and in indented files; other binary values stay null.
TEST(JsonText, PreWrittenValuesAreWrittenAsTheValueTheyCameFrom) {
    Json inner = Json::object();
    inner["name"] = "LAeq";
    inner["values"] = {45.0, 1e-05, nullptr, "x\u00e9"};
    inner["unit"] = Json::object();
    const Json cases[] = {inner, Json::array(), Json(2.5), Json("text")};
    for (const Json& value : cases) {
        Json plain = Json::object();
        plain["Response"] = {value, value};
        plain["Status"] = "ok";
        Json spliced = Json::object();
        const Json written = tavrix::preWrittenJson(tavrix::toJsonText(value));
        spliced["Response"] = {written, written};
        spliced["Status"] = "ok";
        const Json copy = spliced;  // a copy carries the text too
        EXPECT_EQ(tavrix::toJsonText(copy), tavrix::toJsonText(plain));
        // The counted length has to match to the byte, with escapes at their written size: the
        // accented letter takes six characters.
        EXPECT_EQ(tavrix::jsonTextLength(spliced), tavrix::toJsonText(plain).size());
        // The carried text is in the one-line form, so an object inside it has to be laid out
        // again with the indentation of its place in the file.
        EXPECT_EQ(tavrix::toJsonFileText(spliced), tavrix::toJsonFileText(plain));
        ASSERT_TRUE(tavrix::preWrittenText(written).has_value());
        EXPECT_EQ(*tavrix::preWrittenText(written), tavrix::toJsonText(value));
    }
    // Binary data not made by preWrittenJson() is not taken for text, even though it is the same
    // kind of value.
    const Json other = Json::binary({1, 2, 3});
    EXPECT_FALSE(tavrix::preWrittenText(other).has_value());
    EXPECT_EQ(tavrix::toJsonText(Json::array({other})), "[null]");
    EXPECT_FALSE(tavrix::preWrittenText(Json("text")).has_value());
}

// A list joined from pre-written texts is written as the list of their values, whatever its
// length; an answer that holds a large one is written without growing past it again.
TEST(JsonText, AJoinedListIsWrittenAsTheListOfItsValues) {
    Json inner = Json::object();
    inner["serial"] = "00123";
    inner["results"] = {Json{{"name", "LAeq"}, {"value", 45.0}, {"unit", "dB"}}};
    // No item, one item and several: the separators and the brackets of an empty list are where
    // joined text could differ.
    const std::vector<std::vector<Json>> cases{{}, {inner}, {inner, Json::array(), Json("x\u00e9"), inner}};
    for (const auto& items : cases) {
        std::vector<std::string> texts;
        for (const auto& item : items) texts.push_back(tavrix::toJsonText(item));
        // The views point into texts, so they are taken only after that vector has stopped
        // growing, and it has to outlive them.
        const std::vector<std::string_view> parts(texts.begin(), texts.end());
        Json plain = Json::object();
        plain["Response"] = Json(items);
        plain["Status"] = "ok";
        Json joined = Json::object();
        joined["Response"] = tavrix::preWrittenList(parts);
        joined["Status"] = "ok";
        EXPECT_EQ(tavrix::toJsonText(joined), tavrix::toJsonText(plain)) << items.size();
        EXPECT_EQ(tavrix::jsonTextLength(joined), tavrix::toJsonText(plain).size()) << items.size();
        EXPECT_EQ(tavrix::toJsonFileText(joined), tavrix::toJsonFileText(plain)) << items.size();
    }

    // Fifty meters' worth of text: written once into room made for it and what follows.
    const std::string one = tavrix::toJsonText(inner);
    // A thousand views of the same string, which is enough as the list only reads them.
    const std::vector<std::string_view> many(1000, one);
    Json answer = Json::object();
    answer["Request"] = "getResults";
    answer["Response"] = tavrix::preWrittenList(many);
    answer["Status"] = "ok";
    const std::string text = tavrix::toJsonText(answer);
    // A string that has to grow usually gets far more room than it needs, often double. Spare room
    // under a quarter shows that the space was made in advance, including that for the "Status"
    // member after the list.
    EXPECT_LT(text.capacity(), text.size() + text.size() / 4) << "the text grew past the list again";
}
