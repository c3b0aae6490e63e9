// The telemetry line from readings of a fake /proc, temperature file and firmware tool.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "support/LogCapture.h"
#include "support/TestFolder.h"
#include "support/UpdateServer.h"
#include "upkeep/systemMetrics.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The word is read as hexadecimal, with or without 0x. Bits 0 to 3 give the figures before the
// slashes and bits 16 to 19 those after them. In 0xa0002, bit 1 and bit 17 make freq=1/1 and bit
// 19 makes tcap=0/1. A word that is missing or does not parse gives question marks in every place.
TEST(SystemMetrics, ThrottleWordsDecode) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"0x0", "uv=0/0 freq=0/0 throt=0/0 tcap=0/0"},   {"0x1", "uv=1/0 freq=0/0 throt=0/0 tcap=0/0"},
        {"0x10000", "uv=0/1 freq=0/0 throt=0/0 tcap=0/0"}, {"0xa0002", "uv=0/0 freq=1/1 throt=0/0 tcap=0/1"},
        {"50005", "uv=1/1 freq=0/0 throt=1/1 tcap=0/0"},   {"zz", "uv=?/? freq=?/? throt=?/? tcap=?/?"},
        {"0x", "uv=?/? freq=?/? throt=?/? tcap=?/?"},      {std::nullopt, "uv=?/? freq=?/? throt=?/? tcap=?/?"},
    };
    for (const auto& [word, text] : cases) EXPECT_EQ(systemMetrics::_decode_throttled(word), text) << word.value_or("none");
}

// A fake /proc and unit files in a temporary folder.
struct FakeUnit {
    test::TestFolder dir;
    systemMetrics::Sources sources;
    FakeUnit() {
        fs::create_directories(dir / "proc" / "self");
        fs::create_directories(dir / "data");
        fs::create_directories(dir / "bin");
        test::writeFile(dir / "proc" / "meminfo",
                        "MemTotal: 4000000 kB\nMemFree: 204800 kB\nMemAvailable: 1048576 kB\nSwapTotal: 1024000 kB\n"
                        "SwapFree: 512000 kB\n");
        setCpu(100, 300);
        // The process name holds a blank and parentheses, so the fields can be counted only from
        // the last ")". Counted so, the user and system times are 100 and 50.
        test::writeFile(dir / "proc" / "self" / "stat", "42 (tavrix (x)) S 1 2 3 4 5 6 7 8 9 10 100 50 0 0\n");
        // The second number is the resident size, in pages.
        test::writeFile(dir / "proc" / "self" / "statm", "5000 2600 100 1 0 100 0\n");
        test::writeFile(dir / "temp", "62437\n");
        tool("echo throttled=0x50005");
        sources.basePath = dir / "data";
        sources.proc = dir / "proc";
        sources.temperatureFile = dir / "temp";
        sources.throttleCommand = {(dir / "bin" / "vcgencmd").string(), "get_throttled"};
        // Short, so that the case with a hanging tool ends soon.
        sources.throttleTimeout = 300ms;
    }
    // user, nice, system, idle, iowait, irq, softirq, steal in jiffies: busy and idle halves.
    void setCpu(int busy, int idle) {
        // The cpu0 line carries other figures than the total above it, so reading the wrong line
        // would change the result.
        test::writeFile(dir / "proc" / "stat", "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) +
                                                    " 0 0 0 0 0 0\ncpu0 1 2 3 4\n");
    }
    // Overwrites the script at the same path, so a metrics object made earlier runs the new body
    // at its next reading.
    void tool(const std::string& body) { test::writeScript(dir / "bin" / "vcgencmd", body + "\n"); }
};

TEST(SystemMetrics, ALineCarriesEveryReadingInItsPlace) {
    FakeUnit unit;
    // One byte short of 1 MiB, which prints as db=0M: sizes are rounded down. The 1024 bytes of
    // the second file print as wal=1K.
    test::writeFile(unit.dir / "data" / "buffer.db", std::string(1048575, 'x'));
    test::writeFile(unit.dir / "data" / "buffer.db-wal", std::string(1024, 'x'));
    systemMetrics metrics(unit.sources);
    // The CPU share is worked out between two readings, and this is the first of them.
    metrics.prime();
    unit.setCpu(100 + 73, 300 + 27);  // 73 % busy since the priming
    const std::string line = metrics._format_sample();
    // Depends on the page size of the machine: 2600 pages are 10 MiB with pages of 4 KiB and 40
    // MiB with pages of 16 KiB.
    const long rss = 2600L * sysconf(_SC_PAGESIZE) / 1048576;
    // Swap is what is in use: 1024000 - 512000 = 512000 kB, which is 500M and 50 % of the total.
    // The process's own share is 0 % because its stat file did not change after the priming.
    EXPECT_EQ(line, "cpu=73% mem_avail=1024M mem_free=200M swap=500M(50%) tavrix_rss=" + std::to_string(rss) +
                        "M tavrix_cpu=0% temp=62.4C throttled=0x50005 uv=1/1 freq=0/0 throt=1/1 tcap=0/0 db=0M wal=1K");
}

// Each source fails in its own way: two files are missing, one is empty and the tool exits with an
// error. Nothing was primed either, so the CPU share prints 0% and the process's own -1%. The
// fields stay in their places, so a reader of the line can still split it.
TEST(SystemMetrics, FailedReadingsPrintTheirFallbacksAndKeepTheFields) {
    FakeUnit unit;
    fs::remove(unit.dir / "proc" / "meminfo");
    fs::remove(unit.dir / "proc" / "self" / "statm");
    test::writeFile(unit.dir / "temp", "");
    unit.tool("exit 1");
    systemMetrics metrics(unit.sources);
    EXPECT_EQ(metrics._format_sample(),
              "cpu=0% mem_avail=-1M mem_free=-1M swap=-1M(-1%) tavrix_rss=-1M tavrix_cpu=-1% temp=?C throttled=? "
              "uv=?/? freq=?/? throt=?/? tcap=?/? db=0M wal=0K");
}

// The word after "throttled=" is handed on unchecked, so "zz" counts as an answer here. An exit
// code other than 0 discards even a well-formed one.
TEST(SystemMetrics, TheFirmwareToolIsBoundedAndReadOnlyWhenItAnswersWell) {
    FakeUnit unit;
    systemMetrics metrics(unit.sources);
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"echo throttled=zz", "zz"}, {"echo nothing", std::nullopt}, {"echo throttled=0x1; exit 2", std::nullopt},
        {"exec sleep 30", std::nullopt}};
    // With exec, the sleep takes the place of the shell, so ending the child ends the sleep too.
    // The 3 s leave room above the 300 ms time-out and stay far below the 30 s of the sleep.
    for (const auto& [body, word] : cases) {
        unit.tool(body);
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(metrics._read_throttled_flags(), word) << body;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << body;
    }
}

// The whole text must be a number, apart from a line end: "12a" gives no value rather than 12.
TEST(SystemMetrics, TemperatureReadsMillidegrees) {
    FakeUnit unit;
    systemMetrics metrics(unit.sources);
    const std::pair<std::string, std::optional<double>> cases[] = {
        {"62437\n", 62.437}, {"-5000", -5.0}, {"", std::nullopt}, {"12a", std::nullopt}};
    for (const auto& [text, value] : cases) {
        test::writeFile(unit.dir / "temp", text);
        EXPECT_EQ(metrics._read_cpu_temperature_c(), value) << text;
    }
}

// Each of these serials counts as none, and each call logs its own line, hence the 3 at the end.
TEST(SystemMetrics, NoUnitSerialStartsNothing) {
    FakeUnit unit;
    test::LogCapture log;
    for (std::optional<std::string> serial : {std::optional<std::string>{}, std::optional<std::string>{""},
                                              std::optional<std::string>{"UNKNOWN"}})
        EXPECT_FALSE(start_system_metrics_logger(serial, unit.sources));
    // The refusal comes before any log folder is made.
    EXPECT_FALSE(fs::exists(unit.dir / "data" / "logs"));
    int lines = 0;
    for (const auto& m : log.messages("INFO")) lines += m == "system_metrics: no device serial detected \xe2\x80\x94 telemetry disabled";
    EXPECT_EQ(lines, 3);
}

}  // namespace
}  // namespace tavrix
