// The runner of the desktop's outside commands, with real processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

#include "shell/DesktopProcessRunner.h"
#include "support/Eventually.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;

TEST(PosixProcessRunner, ExitStatusAndStandardOutput) {
    PosixProcessRunner runner;
    auto r = runner.run({"sh", "-c", "printf 'a b\\n'; echo err >&2; exit 3"}, 10s);
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_EQ(r.output, "a b\n") << "standard error is not part of the output";
    // Arguments reach the program as they are: no shell splits or expands them.
    r = runner.run({"printf", "%s|", "two words", "$HOME", "*"}, 10s);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.output, "two words|$HOME|*|");
    // Standard input is empty, so a program that reads it does not wait.
    r = runner.run({"cat"}, 10s);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.output, "");
}

TEST(PosixProcessRunner, AProgramThatCannotStartThrows) {
    PosixProcessRunner runner;
    EXPECT_THROW(runner.run({"/nonexistent/osascript", "-e", "x"}, 10s), std::system_error);
    EXPECT_THROW(runner.run({}, 10s), std::invalid_argument);
}

// Gone, or a zombie that only waits for its new parent to reap it.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(PosixProcessRunner, ATimeOutKillsTheWholeGroup) {
    PosixProcessRunner runner;
    const auto start = std::chrono::steady_clock::now();
    // The shell starts a second sleeper in the background and names it.
    auto r = runner.run({"sh", "-c", "sleep 60 & echo $!; wait"}, 500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_NE(r.exitStatus, 0);
    ASSERT_FALSE(r.output.empty());
    const pid_t background = std::stoi(r.output);
    EXPECT_TRUE(test::eventually([&] { return ended(background); }, 5s, 20ms))
        << "the background sleeper was killed with its group";
}

}  // namespace
}  // namespace tavrix
