// The built program's console status lines and its end on SIGTERM and SIGINT.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <sstream>

#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "support/TestFolder.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::ServiceProcess;

// Runs the built program and checks the status lines it prints, their copies in the log, and how
// it ends on a signal. Small helpers split the captured output into lines and turn each expected
// line into its position, so that order is checked by comparing numbers. Each test finishes by
// stopping its service with a signal, which must give exit status 0.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Matches the whole line. A missing line gives -1, which is below every real position, so an order
// check with it on the right-hand side fails.
long indexOf(const std::vector<std::string>& lines, const std::string& line) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == line) return static_cast<long>(i);
    return -1;
}

// `rfind` with position 0 tests only the start of the line, so whatever follows the prefix, such
// as the rest of an address, may vary.
long indexOfPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
    return -1;
}

// The version as the installation states it.
std::string installedVersion(const ServiceProcess& service) {
    std::string version = test::readFile(service.folder() / "assets" / "version");
    auto commit = service.folder() / "assets" / "commitID";
    // With version "1.2" and commit "ab" the result is "1.2.ab"; without a commit file it stays
    // "1.2".
    if (std::filesystem::exists(commit)) version += "." + test::readFile(commit);
    return version;
}

bool stillRuns(pid_t pid) {
    int status = 0;
    // With WNOHANG, `waitpid` returns 0 only for a child that has not ended. It collects the
    // status of one that has, so a later wait for that child would find nothing.
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Stops with `signal` and checks the end: status 0 within 5 s, "Exiting Tavrix" logged.
void expectCleanEnd(ServiceProcess& service, int signal) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(service.stopWith(signal, 5s), 0) << "signal " << signal;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_NE(service.log().find(" - WARNING - Exiting Tavrix\n"), std::string::npos) << "signal " << signal;
}

TEST(StatusLinesE2E, StartUpLinesArePrintedWholeInOrderWhileItRunsAndLogged) {
    ServiceProcess service(TAVRIX_EXECUTABLE);
    service.start();
    // Read while the service still runs: each line must have been flushed as it came.
    ASSERT_TRUE(stillRuns(service.pid()));
    const std::string out = service.standardOutput();
    ASSERT_FALSE(out.empty());
    // Checked on the raw text, because `getline` yields a cut-off last line just like a finished
    // one.
    EXPECT_EQ(out.back(), '\n') << "only whole lines";
    const auto lines = linesOf(out);

    const std::string version = "Tavrix version: " + installedVersion(service);
    const long starting = indexOf(lines, "Tavrix is starting...");
    const long versionAt = indexOf(lines, version);
    const long address = indexOfPrefix(lines, "Tavrix's UI is available at address: http");
    const long port = indexOf(lines, "TCP port: " + std::to_string(service.tcpPort()));
    const long ready = indexOf(lines, "Tavrix is ready!");
    // Position 0: nothing may be printed before this line.
    EXPECT_EQ(starting, 0) << out;
    EXPECT_LT(starting, versionAt) << out;
    EXPECT_LT(versionAt, address) << out;
    EXPECT_LT(address, port) << out;
    EXPECT_LT(port, ready) << out;

    const std::string log = service.log();
    // `at` throws if a position is -1, since that converts to a huge index, so a missing line
    // cannot cause a read outside the vector.
    for (const std::string& line : {std::string("Tavrix is starting..."), version, lines.at(address),
                                    lines.at(port), std::string("Tavrix is ready!")})
        EXPECT_NE(log.find(" - INFO - " + line + "\n"), std::string::npos) << line;

    expectCleanEnd(service, SIGTERM);
}

TEST(StatusLinesE2E, SigintEndsItLikeSigterm) {
    ServiceProcess service(TAVRIX_EXECUTABLE, {.settings = {{"activeUI", false}}, .environment = {}});
    service.start();
    EXPECT_EQ(test::readFile(service.folder() / "stdout.txt").find("Tavrix's UI"), std::string::npos);
    expectCleanEnd(service, SIGINT);
}

TEST(StatusLinesE2E, SigtermDuringStartUpEndsItRightAfterStartUp) {
    ServiceProcess service(TAVRIX_EXECUTABLE);
    service.launch();
    // Polls every 5 ms so that the signal goes out soon after the first line, while start-up is
    // likely still running.
    ASSERT_TRUE(test::eventually([&] { return service.standardOutput().find("Tavrix is starting...\n") != std::string::npos; },
                                 30s, 5ms))
        << service.standardError();
    // Sampled before the signal is sent; if start-up had already finished, the order check against
    // the ready line is skipped.
    const bool duringStartUp = service.standardOutput().find("Tavrix is ready!") == std::string::npos;
    EXPECT_EQ(service.stopWith(SIGTERM, 30s), 0);
    const std::string log = service.log();
    const auto requested = log.find("Exit requested");
    const auto exiting = log.find(" - WARNING - Exiting Tavrix\n");
    ASSERT_NE(requested, std::string::npos);
    // Must hold before the comparison: `npos` is the largest value, so a missing exit line would
    // pass as coming later.
    ASSERT_NE(exiting, std::string::npos);
    EXPECT_LT(requested, exiting);
    if (duringStartUp) {
        // The exit came before the main loop existed, and still ended it.
        EXPECT_LT(requested, log.find(" - INFO - Tavrix is ready!\n"));
    }
}

}  // namespace
}  // namespace tavrix
