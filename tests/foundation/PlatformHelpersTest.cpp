/*
 * Pins down answers that depend on the host: a setting from a file or the process environment, the
 * class of a client address, the outgoing address, a serial port and the program's own paths.
 * Rules with many cases sit in tables, and the own address and the port listing are passed in as
 * lambdas, so the tests can fix the answers and count the calls. The remaining tests use the real
 * machine and the running test program. The environment variable and the assets path are
 * process-wide state that these tests change.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "foundation/PlatformHelpers.h"
#include "support/TestFolder.h"

using tavrix::test::TestFolder;
using tavrix::test::writeFile;
namespace fs = std::filesystem;

// An assignment in the file wins over the process even when its value is empty, while a line
// without an equals sign falls through to the process. The value ends at a second equals sign, so
// "a=b" gives "a". Quotes stay, surrounding blanks and the carriage return go, and the first of
// two assignments counts.
TEST(GetEnvVariable, AssignmentLinesOfExactlyThatName) {
    struct Case { const char* file; const char* process; const char* result; };
    const Case cases[] = {
        {"HB642_SERIAL=1234\n", nullptr, "1234"},
        {"HB642_SERIAL=\"1234\"\n", nullptr, "\"1234\""},
        {"HB642_SERIAL=\n", "fromenv", ""},
        {"HB642_SERIAL\n", "fromenv", "fromenv"},
        {"HB642_SERIAL_OLD=1\nHB642_SERIAL=2\n", nullptr, "2"},
        {"  HB642_SERIAL=3\n", nullptr, "3"},
        {"export HB642_SERIAL=4\n", nullptr, "4"},
        {"\texport  HB642_SERIAL=5\n", nullptr, "5"},
        {"exportHB642_SERIAL=6\n", nullptr, ""},
        {"HB642_SERIAL = 7\n", nullptr, ""},
        {"HB642_SERIAL=a=b\n", nullptr, "a"},
        {"HB642_SERIAL=  spaced \r\n", nullptr, "spaced"},
        {"#HB642_SERIAL=8\n", nullptr, ""},
        {"OTHER=1\n", "fromenv", "fromenv"},
        {nullptr, "fromenv", "fromenv"},
        {nullptr, "", ""},
        {nullptr, nullptr, ""},
        {"HB642_SERIAL=first\nHB642_SERIAL=second\n", nullptr, "first"},
    };
    for (const auto& c : cases) {
        // A new folder each round means that a case with a null file really has no file to read.
        TestFolder dir;
        if (c.file) writeFile(dir / "environment", c.file);
        // Both branches are needed, since a value set by the previous case would otherwise still
        // be there. Null means unset, which differs from an empty value.
        if (c.process) ::setenv("HB642_SERIAL", c.process, 1);
        else ::unsetenv("HB642_SERIAL");
        EXPECT_EQ(tavrix::get_env_variable("HB642_SERIAL", dir / "environment"), c.result)
            << (c.file ? c.file : "no file") << " / " << (c.process ? c.process : "unset");
    }
    ::unsetenv("HB642_SERIAL");
}

TEST(ClassifyClient, RulesInOrder) {
    struct Case {
        const char* ip;
        bool authenticated;
        bool disabledExternalLogin;
        const char* gatewaySerial;
        const char* result;
    };
    const Case cases[] = {
        {"10.0.0.7", true, false, "", "local"},
        {"", true, false, "", "local"},
        {"", false, false, "", "remote"},
        {"", false, true, "", "hotspot"},
        {"127.0.0.1", false, false, "", "local"},
        {"127.0.1.1", false, false, "", "local"},
        {"127.0.0.2", false, false, "", "remote"},
        {"127.0.0.2", false, true, "", "hotspot"},
        {"::1", false, false, "", "remote"},
        {"10.1.2.3", false, false, "", "local"},  // the machine's own address
        {"10.0.0.7", false, false, "", "remote"},
        {"10.0.0.7", false, true, "", "hotspot"},
        // The access point exists only on the gateway unit.
        {"192.168.5.1", false, false, "HB1", "local"},
        {"192.168.5.23", false, false, "HB1", "hotspot"},
        {"192.168.5.1", false, false, "", "remote"},
        {"192.168.5.23", false, false, "", "remote"},
        {"192.168.5.23", false, true, "", "hotspot"},
        {"192.168.50.1", false, false, "HB1", "remote"},
    };
    for (const auto& c : cases) {
        int asked = 0;
        auto local = [&] {
            ++asked;
            return std::string("10.1.2.3");
        };
        EXPECT_EQ(tavrix::classify_client(c.ip, c.authenticated, c.disabledExternalLogin, c.gatewaySerial, local),
                  c.result)
            << c.ip << " auth=" << c.authenticated << " del=" << c.disabledExternalLogin << " serial=" << c.gatewaySerial;
    }
    // The outgoing address is asked only when the fixed rules do not settle it.
    int asked = 0;
    auto counting = [&] {
        ++asked;
        return std::string("10.1.2.3");
    };
    tavrix::classify_client("127.0.0.1", false, false, "", counting);
    tavrix::classify_client("", false, false, "", counting);
    EXPECT_EQ(asked, 0);
    // This address matches no fixed rule, so it has to be compared with the machine's own, and the
    // counter goes from 0 to 1.
    tavrix::classify_client("10.9.9.9", false, false, "", counting);
    EXPECT_EQ(asked, 1);
}

TEST(LocalAddress, AlwaysADottedIpv4Address) {
    // The result for the first probe depends on the network of the machine, so only its form is
    // checked. A probe that cannot be parsed must fall back to loopback.
    for (const char* probe : {"8.8.8.8", "not an address"}) {
        std::string address = tavrix::get_local_address(probe);
        in_addr parsed{};
        EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
    }
    EXPECT_EQ(tavrix::get_local_address("not an address"), "127.0.0.1");
}

TEST(FindFtdiPort, FirstMatchingPortOverRounds) {
    using tavrix::SerialPortInfo;
    // The first round has no full match: one port lacks both ids, the other its product id. In the
    // second round ttyUSB1 has the wrong product, and ttyUSB2 comes before the equally good
    // ttyUSB3.
    std::vector<std::vector<SerialPortInfo>> rounds = {
        {{"/dev/ttyS0", std::nullopt, std::nullopt}, {"/dev/ttyACM0", 0x0403, std::nullopt}},
        {{"/dev/ttyUSB1", 0x0403, 0x6015}, {"/dev/ttyUSB2", 0x0403, 0x6001}, {"/dev/ttyUSB3", 0x0403, 0x6001}},
    };
    int listings = 0, pauses = 0;
    // The index is taken before the increment and capped at 1, so the first call gets round 0 and
    // later calls get round 1, without running past the end.
    auto lister = [&] { return rounds[static_cast<std::size_t>(std::min(listings++, 1))]; };
    auto pause = [&] { ++pauses; };
    EXPECT_EQ(tavrix::find_ftdi_port("0403", "6001", 3, lister, pause), "/dev/ttyUSB2");
    EXPECT_EQ(listings, 2);
    EXPECT_EQ(pauses, 1);

    listings = pauses = 0;
    auto empty = [&] {
        ++listings;
        return std::vector<SerialPortInfo>{};
    };
    EXPECT_EQ(tavrix::find_ftdi_port("0403", "6001", 3, empty, pause), std::nullopt);
    EXPECT_EQ(listings, 3);
    // Pauses fall between rounds and not after the last one, so three failed rounds make two.
    EXPECT_EQ(pauses, 2);
    listings = 0;
    // With zero rounds the ports are not listed even once.
    EXPECT_EQ(tavrix::find_ftdi_port("0403", "6001", 0, empty, pause), std::nullopt);
    EXPECT_EQ(listings, 0);

    // Ids compare as at least four lower-case hex digits.
    std::vector<SerialPortInfo> odd = {{"/dev/a", 0xABC, 0x1}};
    auto oddLister = [&] { return odd; };
    // 0xABC becomes "0abc" and the wanted id is lowered to match it. The wanted id is not padded,
    // so "abc" in the next check finds nothing.
    EXPECT_EQ(tavrix::find_ftdi_port("0ABC", "0001", 1, oddLister, pause), "/dev/a");
    EXPECT_EQ(tavrix::find_ftdi_port("abc", "1", 1, oddLister, pause), std::nullopt);
}

TEST(ExecutedPath, BundleOnMacOtherwiseTheExecutable) {
    // The system name is a parameter, so the bundle rule can be checked on Linux too. Here the
    // result drops the three parts below the .app folder.
    EXPECT_EQ(tavrix::executedPathFor("darwin", "/Applications/Tavrix.app/Contents/MacOS/Tavrix"),
              fs::path("/Applications/Tavrix.app"));
    EXPECT_EQ(tavrix::executedPathFor("linux", "/opt/app/tavrix"), fs::path("/opt/app/tavrix"));
    // The running program takes the Linux rule: its own file, not a bundle above it.
    EXPECT_EQ(tavrix::getExecutedPath(), tavrix::realExecutablePath());
    // This test program lies in a folder named "tests", which does not matter.
    EXPECT_EQ(tavrix::realExecutablePath().filename(), "test_foundation");
    EXPECT_EQ(tavrix::systemName(), "linux");
}

TEST(ExecutedPath, RealExecutableThroughASymbolicLink) {
    // A program started through a link keeps its data beside the real file.
    TestFolder dir;
    fs::create_symlink(tavrix::realExecutablePath(), dir / "linked");
    // Runs this same test program through the link and collects both output streams in one file.
    std::string cmd = (dir / "linked").string() + " --print-real-path > " +
                      (dir / "out").string() + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string out = tavrix::test::readFile(dir / "out");
    // Other output may surround the line, so it is searched for. The newline in the pattern makes
    // the match reach the end of the path.
    EXPECT_NE(out.find("real=" + tavrix::realExecutablePath().string() + "\n"), std::string::npos) << out;
}

TEST(AssetsPath, SetForTestsOtherwiseBesideTheExecutable) {
    // The default has to be checked before the override, which is not undone and stays in force
    // for the rest of the process.
    EXPECT_EQ(tavrix::getAssetsPath(), tavrix::realExecutablePath().parent_path() / "assets");
    tavrix::setAssetsPath(TAVRIX_SOURCE_DIR "/assets");
    EXPECT_EQ(tavrix::getAssetsPath(), fs::path(TAVRIX_SOURCE_DIR "/assets"));
}
