// The Wi-Fi actions over a recording command runner.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "UserInterface/requests/Request.h"
#include "support/LogCapture.h"
#include "support/TestFolder.h"
#include "support/UpdateServer.h"
#include "upkeep/WifiActions.h"

namespace tavrix {
namespace {

using Command = ProcessRunner::Command;

// Answers each command by its first words; records every command and wait.
struct FakeNmcli {
    std::vector<Command> commands;
    std::vector<std::chrono::milliseconds> waits;
    // Two networks are active here, so a test can tell that the first "yes" line wins: "no:Office"
    // is passed over, Lab is taken and Guest is ignored. The third member is the command's output.
    ProcessRunner::Result list{0, false, "no:Office\nyes:Lab\nyes:Guest\n", ""};
    // The outer blanks and the newline must be trimmed, while the space inside the key must
    // survive.
    ProcessRunner::Result key{0, false, "  s3cret key \n", ""};
    ProcessRunner::Result rescan{0, false, "", ""};
    ProcessRunner::Result join{0, false, "ok\n", ""};

    // Both lambdas hold `this`, so the fake must outlive the runner and any action built from it.
    // Results are read at call time, so a test may change them between runs.
    WifiRunner runner() {
        WifiRunner r;
        r.run = [this](const Command& cmd, std::chrono::milliseconds) {
            commands.push_back(cmd);
            // The order matters: the sudo command has "nmcli" as its second word, so it is picked
            // out by its first. The listing is known by "-t"; of the rest, "nmcli dev wifi rescan"
            // and "nmcli dev wifi connect" differ first at index 3, so a command reaching that
            // test needs at least four words.
            if (cmd[0] == "sudo") return key;
            if (cmd[1] == "-t") return list;
            if (cmd[3] == "rescan") return rescan;
            return join;
        };
        r.sleep = [this](std::chrono::milliseconds d) { waits.push_back(d); };
        return r;
    }
};

// Runs an action through a whole request. Null params leave "Params" out of the command
// altogether, and the response is read only after process_response().
Json run(Action& action, const Json& params = nullptr) {
    Json command{{"Request", action.name}};
    if (!params.is_null()) command["Params"] = params;
    Request request(command);
    action.execute(request, {});
    request.process_response();
    return request.get_response();
}

TEST(WifiActions, GetWifiReportsTheFirstActiveNetworkAndItsKey) {
    FakeNmcli nmcli;
    getWifiAction action(nmcli.runner());
    Json answer = run(action);
    EXPECT_EQ(answer["Response"], (Json{{"ssid", "Lab"}, {"password", "s3cret key"}}));
    ASSERT_EQ(nmcli.commands.size(), 2u);
    EXPECT_EQ(nmcli.commands[1],
              (Command{"sudo", "nmcli", "-s", "-g", "802-11-wireless-security.psk", "connection", "show", "Lab"}));

    nmcli.commands.clear();
    // Only the first colon separates the fields, so the SSID keeps its own: "yes:a:b" gives "a:b".
    nmcli.list.out = "yes:a:b\n";
    EXPECT_EQ(run(action)["Response"]["ssid"], "a:b");
}

TEST(WifiActions, GetWifiAnswersEmptyWhenNothingIsActiveOrACommandFails) {
    // An active entry with an empty name, no active entry, and no output at all.
    const char* noActive[] = {"yes:\n", "no:Office\n", ""};
    for (const char* out : noActive) {
        FakeNmcli nmcli;
        nmcli.list.out = out;
        getWifiAction action(nmcli.runner());
        Json answer = run(action);
        EXPECT_EQ(answer["Status"], "ok");
        EXPECT_EQ(answer["Response"], (Json{{"ssid", ""}, {"password", ""}})) << out;
        EXPECT_EQ(nmcli.commands.size(), 1u) << "the key command runs only for an SSID";
    }
    // The SSID Lab is found here, but a failed key command blanks it too, so a caller never gets a
    // name without its key.
    FakeNmcli failingKey;
    failingKey.key = {1, false, "", "denied"};
    getWifiAction action(failingKey.runner());
    EXPECT_EQ(run(action)["Response"], (Json{{"ssid", ""}, {"password", ""}}));
    FakeNmcli stalled;
    stalled.list = {-1, true, "", ""};
    getWifiAction stalledAction(stalled.runner());
    EXPECT_EQ(run(stalledAction)["Response"], (Json{{"ssid", ""}, {"password", ""}}));
}

TEST(WifiActions, SetWifiPassesSsidAndKeyAsSingleArgumentsAndNeverLogsTheKey) {
    FakeNmcli nmcli;
    setWifiAction action(nmcli.runner());
    test::LogCapture log;
    // Leading dashes, quotes, spaces and semicolons would be split or interpreted if the command
    // went through a shell as one string.
    Json answer = run(action, {{"ssid", "-x \"my; net'"}, {"password", "--key with 'quotes'; rm"}});
    EXPECT_EQ(answer["Status"], "ok");
    ASSERT_EQ(nmcli.commands.size(), 2u);
    EXPECT_EQ(nmcli.commands[0], (Command{"nmcli", "dev", "wifi", "rescan"}));
    EXPECT_EQ(nmcli.commands[1],
              (Command{"nmcli", "dev", "wifi", "connect", "-x \"my; net'", "password", "--key with 'quotes'; rm"}));
    EXPECT_EQ(nmcli.waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)}));
    // Searching for just the start of the key also catches a line that holds only part of it.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("--key with"), std::string::npos) << line;
}

TEST(WifiActions, SetWifiRefusesMissingParametersBeforeAnyCommand) {
    struct Case {
        // Null stands for a request without "Params"; a null member inside an object counts as
        // missing, like an absent one.
        Json params;
        const char* error;
    } cases[] = {
        {{{"ssid", ""}, {"password", "k"}}, "The \"ssid\" parameter is missing"},
        {{{"password", "k"}}, "The \"ssid\" parameter is missing"},
        {{{"ssid", "Lab"}, {"password", nullptr}}, "The \"password\" parameter is missing"},
        {{{"ssid", nullptr}}, "The \"ssid\" parameter is missing"},
        {nullptr, "The \"ssid\" parameter is missing"},
    };
    for (const auto& c : cases) {
        FakeNmcli nmcli;
        setWifiAction action(nmcli.runner());
        Json answer = run(action, c.params);
        EXPECT_EQ(answer["StatusMessage"], c.error) << c.params;
        EXPECT_TRUE(nmcli.commands.empty());
    }
}

TEST(WifiActions, SetWifiReportsFailedAndStalledCommands) {
    FakeNmcli rescanFails;
    // A failed rescan ends the action: no wait, no connect, and the error output is passed on
    // unchanged, newline included.
    rescanFails.rescan = {1, false, "", "Error: no Wi-Fi device.\n"};
    setWifiAction a(rescanFails.runner());
    EXPECT_EQ(run(a, {{"ssid", "Lab"}, {"password", "k"}})["StatusMessage"],
              "Failed to connect to WiFi network: Error: no Wi-Fi device.\n");
    EXPECT_EQ(rescanFails.commands.size(), 1u);
    EXPECT_TRUE(rescanFails.waits.empty());

    FakeNmcli joinStalls;
    // A stalled command has no error text to pass on, so the message names the command instead.
    joinStalls.join = {-1, true, "", ""};
    setWifiAction b(joinStalls.runner());
    EXPECT_EQ(run(b, {{"ssid", "Lab"}, {"password", "k"}})["StatusMessage"],
              "Error configuring WiFi: nmcli dev wifi connect timed out");

    FakeNmcli wrongType;
    setWifiAction c(wrongType.runner());
    // The number 5 is present but not a string, so the request fails before the rescan.
    EXPECT_EQ(run(c, {{"ssid", 5}, {"password", "k"}})["Status"], "error");
    EXPECT_TRUE(wrongType.commands.empty());
}

// Real processes: fake nmcli and sudo first on PATH record every argument on a line of its own.
TEST(WifiActions, RealCommandsReceiveEachValueAsOneArgument) {
    test::TestFolder dir;
    const auto log = dir / "args";
    // Each call adds one line with every argument in brackets, so a value containing spaces shows
    // up as a single "[...]" and a split one would not.
    const std::string record = "for a in \"$@\"; do printf '[%s]' \"$a\" >> \"" + log.string() + "\"; done; echo >> \"" +
                               log.string() + "\"\n";
    // Only the "-t" call prints the list. For the others the bracket test is false, and "exit 0"
    // keeps that from becoming the script's exit status.
    test::writeScript(dir / "nmcli", record + "[ \"$1\" = -t ] && printf 'no:Other\\nyes:Lab Net\\n'\nexit 0\n");
    // This sudo never starts nmcli; it logs its arguments and prints a padded key, hence the
    // logged line that begins with "[nmcli]".
    test::writeScript(dir / "sudo", record + "echo ' k3y '\n");
    const char* oldPath = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    const std::string saved = oldPath ? oldPath : "/usr/bin:/bin";
    ::setenv("PATH", (dir.path().string() + ":" + saved).c_str(), 1);
    WifiRunner runner = WifiRunner::process();
    // Replaces the real pause between rescan and connect, so the test does not sit through it.
    runner.sleep = [](std::chrono::milliseconds) {};
    getWifiAction get(runner);
    setWifiAction set(runner);
    Json got = run(get);
    // "$HOME" must reach the log literally, which shows that no shell expanded the value. Both
    // actions have to run while PATH still leads to the fakes.
    Json setAnswer = run(set, {{"ssid", "-n Lab \"x\"; y"}, {"password", "--pw 'q' $HOME"}});
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(got["Response"], (Json{{"ssid", "Lab Net"}, {"password", "k3y"}}));
    EXPECT_EQ(setAnswer["Status"], "ok");
    EXPECT_EQ(test::readFile(log),
              "[-t][-f][ACTIVE,SSID][dev][wifi]\n"
              "[nmcli][-s][-g][802-11-wireless-security.psk][connection][show][Lab Net]\n"
              "[dev][wifi][rescan]\n"
              "[dev][wifi][connect][-n Lab \"x\"; y][password][--pw 'q' $HOME]\n");
}

}  // namespace
}  // namespace tavrix
