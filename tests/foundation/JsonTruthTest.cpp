/*
 * Checks which JSON values count as on, with one table of values and expected answers.
 */
#include <gtest/gtest.h>

#include <limits>

#include "foundation/JsonTruth.h"

namespace tavrix {
namespace {

TEST(JsonTruth, OffForNullFalseZeroAndEmptyOnForTheRest) {
    struct Case {
        Json value;
        bool on;
    };
    // Only emptiness counts for text and containers, not what they hold: "0", "false", [0] and
    // {"a": false} are all on. NaN is on too, as it does not equal zero.
    const Case cases[] = {
        {Json(), false},           {Json(false), false},         {Json(true), true},
        {Json(0), false},          {Json(0u), false},            {Json(0.0), false},
        {Json(-0.0), false},       {Json(1), true},              {Json(-1), true},
        {Json(0.25), true},        {Json(18446744073709551615u), true},
        {Json(""), false},         {Json("0"), true},            {Json("false"), true},
        {Json::array(), false},    {Json::array({0}), true},     {Json::object(), false},
        {Json{{"a", false}}, true}, {Json(std::numeric_limits<double>::quiet_NaN()), true},
    };
    for (const Case& c : cases) EXPECT_EQ(jsonTruth(c.value), c.on) << c.value.dump();
}

}  // namespace
}  // namespace tavrix
