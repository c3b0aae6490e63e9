#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/JsonText.h"
#include "foundation/LogText.h"

using tavrix::Json;

TEST(JsonText, FloatsInShortestRoundTripForm) {
    struct Case { double v; const char* text; };
    const Case cases[] = {{45.0, "45.0"}, {1e-05, "1e-05"}, {1e16, "1e+16"}, {0.1, "0.1"},
                          {100000.0, "100000.0"}, {-2.5, "-2.5"}, {1234.5678, "1234.5678"},
                          {0.0001, "0.0001"}, {123456789012345.0, "123456789012345.0"},
                          {1.5e300, "1.5e+300"}, {0.0, "0.0"}};
    for (const auto& c : cases) EXPECT_EQ(tavrix::formatFloat(c.v), c.text) << c.text;
}

TEST(JsonText, OneLineWithSpacedSeparatorsAndAsciiEscapes) {
    Json j = Json::object();
    j["b"] = 1;
    j["a"] = {1.0, "x\u00e9\U0001F600", nullptr, true};
    j["n"] = std::numeric_limits<double>::quiet_NaN();
    j["i"] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(tavrix::toJsonText(j),
              R"({"b": 1, "a": [1.0, "x\u00e9\ud83d\ude00", null, true], "n": null, "i": null})");
}

TEST(JsonText, FileFormIndentedFourWithoutFinalNewline) {
    Json j = Json::object();
    j["app"] = {{"x", 1}, {"e", Json::object()}, {"l", Json::array()}};
    EXPECT_EQ(tavrix::toJsonFileText(j),
              "{\n    \"app\": {\n        \"x\": 1,\n        \"e\": {},\n        \"l\": []\n    }\n}");
}

TEST(LogText, PythonLikeTextForms) {
    EXPECT_EQ(tavrix::joinPieces("a", 5, true, std::optional<int>{}, 2.0), "a 5 True None 2.0");
    EXPECT_EQ(tavrix::bytesRepr(std::string("#1,U?;\r\n\x01\xff", 10)), "b'#1,U?;\\r\\n\\x01\\xff'");
    EXPECT_EQ(tavrix::bytesRepr("it's"), "b\"it's\"");
    EXPECT_EQ(tavrix::joinPieces(), "");
}
