// Lines peers can make repeat: one a second of each kind, the rest counted in the next one.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/RepeatedLines.h"
#include "support/LogCapture.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;

TEST(RepeatedLines, OneLineASecondOfEachKindWithTheCountLeftOut) {
    test::TestLog t;
    auto now = std::chrono::steady_clock::time_point{};
    RepeatedLines lines(t.log, [&] { return now; });
    // A flood: 100,000 refusals and 100,000 time-outs within 10 s.
    for (int i = 0; i < 100000; ++i) {
        lines.write(LogLevel::WARNING, "refused", "refused " + std::to_string(i));
        lines.write(LogLevel::WARNING, "timed out", "timed out " + std::to_string(i));
        if (i % 10000 == 9999) now += 1s;
    }
    const auto messages = t.capture.messages("WARNING");
    std::vector<std::string> expected;
    for (int second = 0; second < 10; ++second) {
        const std::string left = second == 0 ? "" : " (and 9999 more like it since the last such line)";
        expected.push_back("refused " + std::to_string(second * 10000) + left);
        expected.push_back("timed out " + std::to_string(second * 10000) + left);
    }
    EXPECT_EQ(messages, expected);
    // Just under a second later, still counted; at a second, written with the count.
    now = std::chrono::steady_clock::time_point{} + 9s + 999ms;
    lines.write(LogLevel::ERROR, "refused", "late");
    EXPECT_TRUE(t.capture.messages("ERROR").empty());
    now += 1ms;
    lines.write(LogLevel::ERROR, "refused", "later");
    EXPECT_EQ(t.capture.messages("ERROR"),
              (std::vector<std::string>{"later (and 10000 more like it since the last such line)"}));
}

}  // namespace
}  // namespace tavrix
