// The system report of the log bundle: its sections on fixed machine facts, the network
// section's own guard, the optional frequency line, the fallback report and the number forms.
#include <gtest/gtest.h>

#include <stdexcept>

#include "service/web/WebHostSystemFacts.h"
#include "service/web/WebSystemReport.h"
#include "WebFixedFacts.h"

namespace tavrix {
namespace {

using test::FixedFacts;

// Splits at line feeds and drops them. The feed at the end of the text opens no further entry, so
// "a\n\nb\n" gives "a", "" and "b", and the number of entries is the number of lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto end = text.find('\n', pos);
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Gives the position of the first equal line, or all.size() when there is none; callers test for
// absence by comparing with the size.
std::size_t indexOf(const std::vector<std::string>& all, const std::string& line) {
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] == line) return i;
    return all.size();
}

// The report is compared in three stretches: the fixed block from the operating system to the C++
// heading, the metrics block found by its heading, and the run-time lines, of which only the
// beginning is fixed because their values depend on the build.
TEST(WebSystemReport, WritesEverySectionInOrder) {
    FixedFacts facts;
    const std::string text = WebSystemReport(facts).text();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto all = lines(text);
    // The memory figures agree with one another: 16 GB less 1.5 GB available is 14.5 / 16 = 90.625
    // %, shown as 90.6%.
    const std::vector<std::string> inOrder = {
        "=== System Information ===",
        "",
        "Operating System: Linux 6.1.0 #1 SMP",
        "Machine: aarch64",
        "Architecture: 64bit",
        "System Type: 64-bit",
        "Processor: Cortex-A72",
        "",
        "=== Memory Information ===",
        "Total Memory: 16.00 GB",
        "Available Memory: 1.50 GB",
        "Memory Usage: 90.6%",
        "Swap Memory Total: 0.00 GB",
        "",
        "=== Network Information ===",
        "Local IP Address: 192.0.2.10",
        "",
        "",
        "Interface: lo",
        "  IPv4 Address: 127.0.0.1",
        "  IPv6 Address: ::1",
        "  Speed: 0 Mb/s",
        "  MTU: 65536",
        "  Status: Up",
        "",
        "Interface: eth0",
        "  IPv4 Address: 192.0.2.10",
        "  Speed: 1000 Mb/s",
        "  MTU: 1500",
        "  Status: Up",
        "",
        "=== C++ Information ===",
    };
    // The lines follow one another from "Operating System" on (the date comes between).
    const std::size_t os = indexOf(all, inOrder[2]);
    // Must stop the test here, because the positions below are counted from os.
    ASSERT_LT(os, all.size());
    EXPECT_EQ(all[0], inOrder[0]);
    EXPECT_EQ(all[1], inOrder[1]);
    EXPECT_TRUE(all[2].starts_with("Date and Time: "));
    // Entry 2 of the list lies at os, so entry i lies at os + i - 2; the memory heading, entry 8,
    // is expected at os + 6. at() throws when the report is too short instead of reading past its
    // end.
    for (std::size_t i = 2; i < inOrder.size(); ++i) EXPECT_EQ(all.at(os + i - 2), inOrder[i]) << i;
    const std::size_t metrics = indexOf(all, "=== System Metrics ===");
    ASSERT_LT(metrics, all.size());
    EXPECT_EQ(all.at(metrics + 1), "CPU Count (Physical): 4");
    EXPECT_EQ(all.at(metrics + 2), "CPU Count (Logical): 8");
    EXPECT_EQ(all.at(metrics + 3), "CPU Frequency: Current=1500.00MHz, Min=600.00MHz, Max=1800.00MHz");
    EXPECT_EQ(all.at(metrics + 4), "CPU Usage: 12.3%");
    EXPECT_EQ(all.at(metrics + 5), "");
    EXPECT_TRUE(all.at(metrics + 6).starts_with("System Boot Time: "));
    // The uptime stands for 86400 + 3600 + 60 + 1 = 90061 seconds.
    EXPECT_EQ(all.at(metrics + 7), "System Uptime: 1 day, 1:01:01");
    // The uptime is the last line: eight lines from the metrics heading on, with nothing after
    // them.
    EXPECT_EQ(all.size(), metrics + 8);
    // The facts note the span they were asked to measure processor use over; the report has to ask
    // for one full second.
    EXPECT_EQ(facts.measuredOver, std::chrono::seconds(1));
    // The run-time section's four lines carry the run time's name.
    const std::size_t runtime = indexOf(all, "=== C++ Information ===");
    for (std::size_t i = 1; i <= 4; ++i) EXPECT_TRUE(all.at(runtime + i).starts_with("C++ ")) << all.at(runtime + i);
}

// An interface whose details cannot be had breaks off the network section at that point. What was
// already written stays, the error line names the interface, and the report goes on with the next
// section.
TEST(WebSystemReport, NetworkFailureEndsOnlyItsSection) {
    FixedFacts facts;
    // Placed between lo and eth0, so that one interface comes before the failure and one after it.
    // The entry brings an address and nothing else.
    facts.interfacesList.insert(facts.interfacesList.begin() + 1, {"wlan9", {{WebSystemFacts::Address::Family::ipv4, "198.51.100.4"}}});
    // Without a frequency the whole line is left out, rather than written with empty values.
    facts.freq.reset();
    const auto all = lines(WebSystemReport(facts).text());
    const std::size_t wlan = indexOf(all, "Interface: wlan9");
    ASSERT_LT(wlan, all.size());
    EXPECT_EQ(all.at(wlan + 1), "  IPv4 Address: 198.51.100.4");
    EXPECT_EQ(all.at(wlan + 2), "Error retrieving network information: 'wlan9'");
    EXPECT_EQ(all.at(wlan + 3), "");
    EXPECT_EQ(all.at(wlan + 4), "=== C++ Information ===");
    // A position equal to the size means the line is absent: eth0 comes after the failing
    // interface and is no longer reached.
    EXPECT_EQ(indexOf(all, "Interface: eth0"), all.size());
    for (const auto& line : all) EXPECT_FALSE(line.starts_with("CPU Frequency")) << line;
}

TEST(WebSystemReport, FallbackNamesTheErrorAndThePlatform) {
    FixedFacts facts;
    const auto all = lines(WebSystemReport(facts).fallback("listing failed"));
    // The checks below index up to 5, so a different count has to end the test first.
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[0], "Error collecting system information: listing failed");
    EXPECT_EQ(all[1], "Basic OS info: Linux-6.1.0-aarch64-with-glibc2.36");
    EXPECT_EQ(all[2], "Architecture: 64bit");
    EXPECT_EQ(all[3], "Machine: aarch64");
    EXPECT_TRUE(all[4].starts_with("C++ "));
    EXPECT_EQ(all[5], "Executable Path: /opt/tavrix/tavrix");
}

TEST(WebSystemReport, NumberForms) {
    // The day part appears from 86400 seconds on and is singular for one day. Hours are not
    // padded, minutes and seconds are: 18367 = 5 * 3600 + 6 * 60 + 7 gives "5:06:07", and 259209 =
    // 3 * 86400 + 9 gives "3 days, 0:00:09".
    const std::vector<std::pair<long long, std::string>> uptimes = {
        {0, "0:00:00"}, {18367, "5:06:07"}, {86399, "23:59:59"}, {86400, "1 day, 0:00:00"},
        {93784, "1 day, 2:03:04"}, {90061, "1 day, 1:01:01"}, {259209, "3 days, 0:00:09"}};
    for (const auto& [seconds, text] : uptimes) EXPECT_EQ(WebSystemReport::uptimeText(seconds), text) << seconds;
    // A gigabyte is 2^30 bytes here, so 3 * 2^30 / 2 bytes come out as exactly 1.50.
    EXPECT_EQ(WebSystemReport::gigabytes(16ull * 1073741824), "16.00");
    EXPECT_EQ(WebSystemReport::gigabytes(3ull * 1073741824 / 2), "1.50");
    EXPECT_EQ(WebSystemReport::gigabytes(0), "0.00");
}

// This machine's own facts can be read and make a report.
TEST(WebSystemReport, ReportOfThisMachine) {
    WebHostSystemFacts facts([] { return std::string("127.0.0.1"); });
    const std::string text = WebSystemReport(facts).text();
    EXPECT_NE(text.find("Operating System: Linux "), std::string::npos);
    // Loopback is expected to list its IPv4 address first, directly under its name; this ties the
    // test to a Linux host with loopback configured.
    EXPECT_NE(text.find("Interface: lo\n  IPv4 Address: 127.0.0.1\n"), std::string::npos);
    EXPECT_EQ(text.find("Error retrieving network information"), std::string::npos);
}

}  // namespace
}  // namespace tavrix
