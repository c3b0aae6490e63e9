// The process runner: argument vectors reach the program unchanged, output is captured, and a
// time-out ends the whole process group.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include "foundation/ProcessRunner.h"
#include "support/TestFolder.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;

TEST(ProcessRunner, PassesEachArgumentUnchangedAndCapturesBothStreams) {
    // The argument after the script becomes the shell's own name and the rest fill "$@". printf
    // repeats its format for each one, so every argument ends in a bar and the empty last one
    // shows as the second of two bars.
    auto r = ProcessRunner::run({"sh", "-c", "printf '%s|' \"$@\"; echo oops >&2; exit 4", "sh", "-x", "a b", "'q\";$(id)", ""},
                                5s);
    EXPECT_EQ(r.out, "-x|a b|'q\";$(id)||");
    EXPECT_EQ(r.err, "oops\n");
    EXPECT_EQ(r.exitStatus, 4);
    EXPECT_FALSE(r.timedOut);
    EXPECT_FALSE(r.ok());
}

// The state letter of a process in /proc, or 0 when it is gone.
char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The program name stands in parentheses and may itself contain a closing one, so the last is
    // taken. The state letter follows it after one space.
    auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

TEST(ProcessRunner, ATimeOutKillsTheProgramAndWhatItStarted) {
    test::TestFolder dir;
    const auto pidFile = dir / "child";
    auto started = std::chrono::steady_clock::now();
    // The shell stores the pid of its background sleep and then waits, so both processes outlast
    // the 300 ms limit.
    auto r = ProcessRunner::run({"sh", "-c", "sleep 30 & echo $! > \"$1\"; wait", "sh", pidFile.string()}, 300ms);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.ok());
    // Far below the 30 seconds of the sleep, so returning in time shows that the run was cut
    // short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    pid_t child = std::stoi(test::readFile(pidFile));
    // Gone, or a zombie waiting for its new parent.
    for (int i = 0; i < 100 && processState(child) != 0 && processState(child) != 'Z'; ++i) std::this_thread::sleep_for(10ms);
    char state = processState(child);
    EXPECT_TRUE(state == 0 || state == 'Z') << state;
}

TEST(ProcessRunner, AMissingProgramCannotStart) {
    // A failed start is an exception, not a result with an exit status.
    EXPECT_THROW(ProcessRunner::run({"/nonexistent/program"}, 1s), std::system_error);
    EXPECT_FALSE(ProcessRunner::findProgram("surely-no-such-program-here"));
    EXPECT_TRUE(ProcessRunner::findProgram("sh"));
}

TEST(ProcessRunner, ADetachedProgramReportsHowItEnded) {
    test::TestFolder dir;
    pid_t pid = ProcessRunner::startDetached({"sh", "-c", "echo out; echo err >&2; exit 7"}, dir / "log.txt");
    std::optional<int> status;
    for (int i = 0; i < 500 && !status; ++i) {
        // Empty while the program still runs, so the loop asks up to 500 times with 10 ms between,
        // about 5 seconds, and stops at the first status.
        status = ProcessRunner::endedStatus(pid);
        if (!status) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(status, 7);
    // Both streams share the one log file, in the order they were written.
    EXPECT_EQ(test::readFile(dir / "log.txt"), "out\nerr\n");
}

}  // namespace
}  // namespace tavrix
