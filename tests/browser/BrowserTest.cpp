// The pages in Debian's chromium, driven headless by playwright-core (drive.mjs), against the
// built service with two simulated meters dialled in: live values that change, a threshold
// colour that changes, a screenshot of the main page kept in the build folder, logging in and
// out from another network, the settings tab (with its password change), and the files page
// with the automatic-download settings and the update notice, and a refused installation.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "support/WebTestPeers.h"
#include "foundation/JsonText.h"
#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "support/SimulatedMeter.h"
#include "support/TestFolder.h"
#include "support/UpdateServer.h"

namespace tavrix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const int orangeFrom = 61;
const int redFrom = 65;
const std::string password = "Browser4711";

std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
    return "";
}

struct ProgramRun {
    int status = -1;
    std::string output;
};

// Runs a program in `folder` until it ends (killed after `limit`), with its output.
ProgramRun runProgram(const std::vector<std::string>& argv, const fs::path& folder, std::chrono::seconds limit) {
    const fs::path log = folder / "output.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(out, 2);
        if (::chdir(folder.c_str()) != 0) _exit(127);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        _exit(127);
    }
    ProgramRun run;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t done = ::waitpid(pid, &run.status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &run.status, 0);
            run.output = "(killed after the time limit)\n";
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    run.output += readFile(log);
    run.status = WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
    return run;
}

// Passes the connections made to its own port on to `target`, from `from` (127.0.0.2 or
// another loopback address): to the service the browser behind it is a caller from another
// network.
class RemoteRelay {
public:
    explicit RemoteRelay(int target, std::string from = "127.0.0.2") : target_(target), from_(std::move(from)) {
        // On [::1] and the web port (the service listens on IPv4 only): the page's origin is
        // one of the service's own, as it is for a browser on the LAN.
        listen_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<std::uint16_t>(target));
        socklen_t length = sizeof a;
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 16);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin6_port);
        thread_ = std::thread([this] { accept(); });
    }
    ~RemoteRelay() {
        stopping_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        for (auto& t : pumps_) t.join();
        ::close(listen_);
    }
    int port() const { return port_; }

private:
    void accept() {
        for (;;) {
            const int browser = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (browser < 0 || stopping_) {
                if (browser >= 0) ::close(browser);
                return;
            }
            const int service = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            inet_pton(AF_INET, from_.c_str(), &from.sin_addr);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(target_));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(service, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                ::connect(service, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                ::close(service);
                ::close(browser);
                continue;
            }
            pumps_.emplace_back([this, browser, service] { pump(browser, service); });
        }
    }
    void pump(int a, int b) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        char buffer[65536];
        while (!stopping_) {
            if (::poll(fds, 2, 200) <= 0) continue;
            bool ended = false;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0 || ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) ended = true;
            }
            if (ended) break;
        }
        ::close(a);
        ::close(b);
    }

    int target_;
    std::string from_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::vector<std::thread> pumps_;
};

class BrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        chromium = findProgram("chromium");
        node = findProgram("node");
        ASSERT_FALSE(chromium.empty()) << "chromium is not installed (Debian package \"chromium\", see scripts/setup)";
        ASSERT_FALSE(node.empty()) << "node is not installed";
        const fs::path modules = fs::path(BROWSER_BUILD_DIR) / "node_modules/playwright-core/package.json";
        if (!fs::exists(modules) && std::string(BROWSER_NPM).find("NOTFOUND") == std::string::npos) {
            fs::copy_file(fs::path(BROWSER_SOURCE_DIR) / "package.json", fs::path(BROWSER_BUILD_DIR) / "package.json",
                          fs::copy_options::overwrite_existing);
            runProgram({BROWSER_NPM, "install", "--no-audit", "--no-fund", "--ignore-scripts", "--no-package-lock"},
                       BROWSER_BUILD_DIR, 300s);
        }
        ASSERT_TRUE(fs::exists(modules)) << "playwright-core is not installed in " << BROWSER_BUILD_DIR;

        dialInPort = freeTcpPort();
        ServiceProcess::Options options;
        options.settings = Json{{"deviceTcpServer", true}, {"deviceTcpPort", dialInPort}, {"wsEnabled", true},
                                {"kelvora", false}};
        options.environment = {{"TAVRIX_DEFAULT_PASSWORD", password}};
        addOptions(options);
        service = std::make_unique<ServiceProcess>(TAVRIX_EXECUTABLE, options);
        // Over https the service serves a self-signed certificate, which the browser is told
        // to take.
        if (overTls())
            writeSelfSignedCertificate(service->folder() / "certificates" / "cert.pem",
                                       service->folder() / "certificates" / "key.pem", "127.0.0.1");
        // The threshold view's settings: the simulated levels cross both thresholds.
        Json tree = parseJson(readFile(service->folder() / "config.json"));
        tree["ui"] = Json{{"thresholdView",
                           {{"thresholdOrange", orangeFrom}, {"thresholdRed", redFrom}, {"k", 2}, {"resultType", "LAF"}}}};
        writeFile(service->folder() / "config.json", toJsonFileText(tree));
        service->start();
        static const std::regex line("Starting UI with(out)? SSL on port: ([0-9]+)");
        std::smatch match;
        const std::string out = service->standardOutput();
        ASSERT_TRUE(std::regex_search(out, match, line)) << out;
        webPort = std::stoi(match[2]);
        ASSERT_EQ(match[1].matched, !overTls()) << out;
    }
    void TearDown() override {
        meters.clear();
        if (service) {
            EXPECT_EQ(service->stop(), 0);
            // What the service did says most about a failed browser step.
            if (HasFailure()) {
                const std::string log = service->log();
                std::cerr << "--- end of the service's log\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
            }
        }
    }

    // What a fixture adds to the service's settings and environment.
    virtual void addOptions(ServiceProcess::Options&) {}
    // The main page's live values and threshold colours; the settings tab's saving.
    void checkLivePage();
    void checkSettingsTab();
    // Whether the web interface serves https (with a certificate) instead of http.
    virtual bool overTls() const { return false; }
    // Where a screenshot is kept in the build folder (those over https apart).
    std::filesystem::path shot(const std::string& name) const {
        return std::filesystem::path(BROWSER_BUILD_DIR) / ((overTls() ? "https-" : "") + name);
    }
    // The address of the web interface's main page.
    std::string pageUrl() const {
        return std::string(overTls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(webPort) + "/";
    }

    // The request port's answer; the port speaks TLS too when the service has a certificate.
    Json ask(const Json& request) {
        if (overTls())
            return parseJson(httpPost(service->tcpPort(), "/", toJsonText(request), {{"Content-Type", "application/json"}},
                                      "", true)
                                 .body);
        return parseJson(answerBody(rawExchange(service->tcpPort(), postRequest(toJsonText(request))).bytes));
    }

    void dialIn(const std::vector<std::string>& serials) {
        for (const auto& serial : serials) {
            SimulatedMeterSettings s;
            s.type = "677";
            s.serial = serial;
            meters.push_back(std::make_unique<SimulatedMeter>(s));
            meters.back()->dialTcp("127.0.0.1", static_cast<std::uint16_t>(dialInPort));
        }
        const auto end = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            Json answer = ask(Json{{"Request", "getResults"}, {"Params", {{"results", {"LAF"}}}}});
            std::size_t ready = 0;
            for (const auto& entry : answer.value("Response", Json::array()))
                if (!entry["results"].empty()) ++ready;
            if (ready == serials.size()) return;
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "meters not polled";
            std::this_thread::sleep_for(200ms);
        }
    }

    // Whether the file lists of `count` meters are read within 30 s.
    bool filesListed(std::size_t count) {
        return eventually(
            [&] {
                const Json answer = ask(Json{{"Request", "getFileList"}, {"Params", {{"mode", "tree"}}}});
                return answer.value("Response", Json::array()).size() == count;
            },
            30s, 200ms);
    }

    ProgramRun drive(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {node, std::string(BROWSER_SOURCE_DIR) + "/drive.mjs"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        for (const auto& a : std::vector<std::string>{"--chromium", chromium, "--profile", (profile / "chromium").string(),
                                                      "--modules", BROWSER_BUILD_DIR})
            argv.push_back(a);
        if (overTls()) {
            argv.push_back("--insecure");
            argv.push_back("1");
        }
        fs::create_directories(profile / "chromium");
        return runProgram(argv, profile.path(), 240s);
    }

    std::string chromium, node;
    TestFolder profile;
    int dialInPort = 0;
    int webPort = 0;
    std::unique_ptr<ServiceProcess> service;
    std::vector<std::unique_ptr<SimulatedMeter>> meters;
};

void BrowserTest::checkLivePage() {
    dialIn({"11111", "22222"});
    const fs::path screenshot = shot("main-page.png");
    fs::remove(screenshot);
    const ProgramRun run = drive({"live", "--url", pageUrl(), "--serials",
                           "11111,22222", "--result", "LAF", "--orange", std::to_string(orangeFrom), "--red",
                           std::to_string(redFrom), "--screenshot", screenshot.string()});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("result: passed"), std::string::npos) << run.output;
    ASSERT_TRUE(fs::exists(screenshot));
    EXPECT_TRUE(readFile(screenshot).starts_with("\x89PNG"));
    // The page joined the pushes over the WebSocket port it was given, without leaving a
    // channel of its own in the channel store.
    EXPECT_TRUE(eventually([&] { return service->log().find("subscribing for channel main") != std::string::npos; },
                           10s, 100ms));
    const fs::path channels = service->folder() / "websocketConfig.json";
    if (fs::exists(channels)) {
        EXPECT_EQ(readFile(channels).find("webui"), std::string::npos) << readFile(channels);
    }
}

TEST_F(BrowserTest, MainPageShowsLiveValuesAndThresholdColours) { checkLivePage(); }

TEST_F(BrowserTest, LoginAndLogoutFromAnotherNetwork) {
    RemoteRelay relay(webPort);
    const ProgramRun run = drive({"login", "--url", "http://[::1]:" + std::to_string(relay.port()) + "/",
                                  "--local-url", "http://127.0.0.1:" + std::to_string(webPort) + "/", "--wrong",
                                  "not it", "--password", password, "--screenshot",
                                  (fs::path(BROWSER_BUILD_DIR) / "login-page.png").string()});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("result: passed"), std::string::npos) << run.output;
    // Neither the password nor the session token reaches the log.
    std::smatch token;
    ASSERT_TRUE(std::regex_search(run.output, token, std::regex("session token: ([0-9a-f]{64})"))) << run.output;
    const std::string log = service->log();
    EXPECT_EQ(log.find(password), std::string::npos);
    EXPECT_EQ(log.find(token[1].str()), std::string::npos);
}

TEST_F(BrowserTest, LoginPageTellsOfTooManyAttempts) {
    RemoteRelay relay(webPort, "127.0.0.3");
    const ProgramRun run = drive({"throttle", "--url", "http://[::1]:" + std::to_string(relay.port()) + "/",
                                  "--wrong", "not it", "--password", password, "--limit", "5"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("result: passed"), std::string::npos) << run.output;
}

void BrowserTest::checkSettingsTab() {
    const int newWsPort = freeTcpPort();
    const fs::path screenshot = shot("settings-panel.png");
    fs::remove(screenshot);
    const ProgramRun run = drive({"settings", "--url", pageUrl(), "--orange",
                                  std::to_string(orangeFrom), "--red", std::to_string(redFrom), "--ws-port",
                                  std::to_string(newWsPort), "--screenshot", screenshot.string()});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("result: passed"), std::string::npos) << run.output;
    EXPECT_TRUE(fs::exists(screenshot));

    // The view preferences were stored whole, with what the page does not edit ("k") kept,
    // and only the changed service settings were touched.
    const Json stored = parseJson(readFile(service->folder() / "config.json"));
    ASSERT_TRUE(stored.contains("ui") && stored.contains("app")) << toJsonText(stored);
    const Json& ui = stored["ui"];
    EXPECT_EQ(ui["darkMode"], true);
    EXPECT_EQ(ui["liveView"], (Json{{"resultTypes", "LAeq;LAF"}}));
    EXPECT_EQ(ui["thresholdView"],
              (Json{{"thresholdOrange", 50}, {"thresholdRed", 55.5}, {"k", 2}, {"resultType", "LAF"}}));
    EXPECT_EQ(ui["currentTab"], "thresholdViewTab");
    const Json& app = stored["app"];
    EXPECT_EQ(app["echo"], false);
    EXPECT_EQ(app["wsPort"], newWsPort);
    EXPECT_EQ(app["tcpPort"], service->tcpPort());
    EXPECT_EQ(app["deviceTcpPort"], dialInPort);
    EXPECT_EQ(app["kelvora"], false);
}

TEST_F(BrowserTest, SettingsTabSavesViewAndServiceSettings) { checkSettingsTab(); }

// The same pages served over https with a self-signed certificate: every script and answer
// arrives whole, whatever its size, and the pages raise no error.
class HttpsBrowserTest : public BrowserTest {
protected:
    bool overTls() const override { return true; }
};

TEST_F(HttpsBrowserTest, MainPageShowsLiveValuesAndThresholdColoursOverHttps) { checkLivePage(); }

TEST_F(HttpsBrowserTest, SettingsTabSavesViewAndServiceSettingsOverHttps) { checkSettingsTab(); }

TEST_F(BrowserTest, SettingsTabChangesThePassword) {
    const std::string newPassword = "Br0wserNewPw";
    RemoteRelay relay(webPort, "127.0.0.5");
    // The page's pushes come over the WebSocket port of the host it was opened from ([::1]);
    // they reach the service from this machine, as the page's own WebSocket did when the page
    // came through a port of the relay's.
    const int wsPort = parseJson(readFile(service->folder() / "config.json"))["app"]["wsPort"].get<int>();
    RemoteRelay pushes(wsPort, "127.0.0.1");
    const ProgramRun run = drive({"password", "--url", "http://[::1]:" + std::to_string(relay.port()) + "/",
                                  "--password", password, "--new", newPassword, "--wrong", "not it", "--limit", "5"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("result: passed"), std::string::npos) << run.output;

    // The service took the new password: it logs in, the old one does not.
    EXPECT_EQ(ask(Json{{"Request", "login"}, {"Params", {{"password", password}}}})["StatusMessage"], "Wrong password");
    EXPECT_EQ(ask(Json{{"Request", "login"}, {"Params", {{"password", newPassword}}}})["Status"], "ok");
    const std::string log = service->log();
    EXPECT_EQ(log.find(newPassword), std::string::npos);
}

// Bytes that differ at every position of a file and between files.
std::string content(std::size_t size, int seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed) * 7 + i / 251) & 0xff);
    return out;
}

std::chrono::system_clock::time_point day(int d, int hour) {
    return std::chrono::sys_days(std::chrono::year(2024) / std::chrono::May / d) + std::chrono::hours(hour);
}

// A service whose update server offers a newer version with `updater` in its package.
class UpdateBrowserTest : public BrowserTest {
protected:
    void offer(ServiceProcess::Options& options, const std::string& updater) {
        const Json entry{{"url", updates.url(packagePath)}, {"updaterHash", sha256Hex(updater)}};
        updates.serve(packagePath, makeZip({{"updater", updater}, {"lib/data.txt", "payload"}}));
        updates.serve("/downloads/tavrix/update.json",
                      toJsonText(Json{{"version", newVersion},
                                      {"notes", "Fixes"},
                                      {"date", "2026-12-01"},
                                      {"platforms", {{"HB642", entry}, {"linux", {{"x64", entry}, {"arm64", entry}}}}}}));
        updates.serve("/downloads/tavrix/criticalVersions.txt", "");
        options.environment.emplace_back("TAVRIX_UPDATE_SERVER_URL", updates.baseUrl());
        options.environment.emplace_back("TAVRIX_UPDATE_CA_FILE", updates.caFile().string());
        options.environment.emplace_back("XDG_DATA_HOME", dataHome.path().string());
    }

    const std::string packagePath = "/packages/tavrix.zip";
    const std::string newVersion = "99.1.0";
    UpdateServer updates;
    TestFolder dataHome;
};

// One service with a meter that holds a few files and an update server that offers a
// version: the files page, the automatic-download settings and the update notice are checked
// in one browser run.
class FilesBrowserTest : public UpdateBrowserTest {
protected:
    void addOptions(ServiceProcess::Options& options) override {
        offer(options, "#!/bin/sh\nexit 0\n");
        // Long enough for the page to show the download under way.
        updates.stall(packagePath, 3);
    }
    // The files page, the automatic-download settings and the update notice in one run.
    void checkFilesPage();
};

void FilesBrowserTest::checkFilesPage() {
    const std::string serial = "33333";
    const std::map<std::string, std::string> files = {{"/A.KXL", content(2 * 1024 * 1024 + 17, 1)},
                                                      {"/LOGS/B.WAV", content(5001, 2)},
                                                      {"/C.TXT", content(10, 3)},
                                                      {"/BIG.KXL", content(400000, 4)}};
    SimulatedMeterSettings settings;
    settings.serial = serial;
    meters.push_back(std::make_unique<SimulatedMeter>(settings));
    SimulatedMeter& meter = *meters.back();
    const std::uint32_t big = meter.withModel([&](SimulatedMeterModel& m) {
        m.disk().addFile("/A.KXL", files.at("/A.KXL"), day(1, 10));
        m.disk().addFolder("/LOGS", day(1, 10));
        m.disk().addFile("/LOGS/B.WAV", files.at("/LOGS/B.WAV"), day(2, 12));
        m.disk().addFile("/C.TXT", files.at("/C.TXT"), day(3, 0));
        return m.disk().addFile("/BIG.KXL", files.at("/BIG.KXL"), day(4, 8));
    });
    // The big file comes slowly, so that its copy to the store is seen under way.
    for (const char* read : {"#D,r,0,", "#D,R,0,", "#D,z,0,", "#D,Z,0,"}) {
        SimulatedFault slow(SimulatedFault::Kind::Delay, read + std::to_string(big) + ",");
        slow.delay = 700ms;
        meter.addFault(slow);
    }
    meter.dialTcp("127.0.0.1", static_cast<std::uint16_t>(dialInPort));
    ASSERT_TRUE(filesListed(1));

    const fs::path downloads = profile / "downloads";
    fs::create_directories(downloads);
    const fs::path build(BROWSER_BUILD_DIR);
    const fs::path config = service->folder() / "config.json";
    const ProgramRun run = drive({"files", "--url", pageUrl(), "--serial",
                                  serial, "--downloads", downloads.string(), "--config", config.string(), "--version",
                                  newVersion, "--copy", "/BIG.KXL", "--screenshot-files",
                                  shot("files-page.png").string(), "--screenshot-narrow",
                                  shot("files-page-360px.png").string(), "--screenshot-settings",
                                  shot("settings-automatic-download.png").string(), "--screenshot-refusal",
                                  shot("automatic-download-refused.png").string()});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("result: passed"), std::string::npos) << run.output;

    // The single download and the ZIP hold the meter's bytes.
    EXPECT_TRUE(readFile(downloads / "A.KXL") == files.at("/A.KXL"));
    TestFolder unpacked;
    const ProgramRun unzip = runProgram(
        {findProgram("python3"), "-c",
         "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
         "print(','.join(sorted(z.namelist())))\nz.extractall(sys.argv[2])\n",
         (downloads / (serial + ".zip")).string(), unpacked.path().string()},
        unpacked.path(), 60s);
    ASSERT_EQ(unzip.status, 0) << unzip.output;
    EXPECT_NE(unzip.output.find("A.KXL,C.TXT,LOGS/B.WAV"), std::string::npos) << unzip.output;
    for (const char* name : {"A.KXL", "LOGS/B.WAV", "C.TXT"})
        EXPECT_TRUE(readFile(unpacked / name) == files.at(std::string("/") + name)) << name;

    // The copy left the store; its row stays, marked removed.
    const Json store = ask(Json{{"Request", "getFileListFromTavrix"}});
    std::string status;
    for (const Json& entry : store.value("Response", Json::array()))
        for (const Json& copy : entry.value("files", Json::array()))
            if (copy.value("path", "") == "/BIG.KXL") {
                status = copy.value("status", "");
                const fs::path copied(copy.value("afdPath", ""));
                EXPECT_FALSE(fs::exists(copied.is_absolute() ? copied : service->folder() / copied)) << toJsonText(copy);
            }
    EXPECT_EQ(status, "deleted") << toJsonText(store);

    // The saved automatic-download settings (switched on last); the refused limit left no trace.
    const Json afd = parseJson(readFile(config))["app"]["autoDownload"];
    EXPECT_EQ(afd["filters"], (Json{{"fileTypes", {"KXL", "wav"}}, {"devices", {"99999"}}, {"startDate", "2024-05-02 00:00:00"}}))
        << toJsonText(afd);
    EXPECT_EQ(afd["storageClearing"]["storage"]["value"], 5);
    EXPECT_EQ(afd["storageClearing"]["storage"]["unit"], "gb");
    EXPECT_EQ(afd["storageClearing"]["date"]["enabled"], true);
    EXPECT_EQ(afd["enabled"], true);
    EXPECT_TRUE(afd["path"].get<std::string>().ends_with("-next")) << toJsonText(afd);

    // The update package was fetched; the meter was erased.
    EXPECT_TRUE(fs::exists(dataHome / "Tavrix" / "update" / "update.zip"));
    const auto left = meter.withModel([](SimulatedMeterModel& m) { return m.disk().names(m.disk().rootAddress(0)); });
    for (const std::string& name : left) EXPECT_TRUE(name.starts_with("L0")) << name;
}

TEST_F(FilesBrowserTest, FilesPageAutomaticDownloadSettingsAndUpdateNotice) { checkFilesPage(); }

class FilesHttpsBrowserTest : public FilesBrowserTest {
protected:
    bool overTls() const override { return true; }
};

TEST_F(FilesHttpsBrowserTest, FilesPageAutomaticDownloadSettingsAndUpdateNoticeOverHttps) { checkFilesPage(); }

// A store with a size limit that one file exceeds, beside a meter that records: with the
// automatic download off, what the meter says marks its recording; switched on, the refusal is
// listed.
// The automatic download off, with no filters, no age clearing and `storage` as its size limit.
Json storeSettings(const Json& storage) {
    return Json{{"enabled", false},
                {"path", "store"},
                {"deleteAfterDownload", false},
                {"filters", {{"fileTypes", Json::array()}, {"devices", Json::array()}, {"startDate", ""}}},
                {"storageClearing", {{"storage", storage}, {"date", {{"enabled", false}, {"value", 365}, {"unit", "days"}}}}}};
}

class StoreCardBrowserTest : public BrowserTest {
protected:
    void addOptions(ServiceProcess::Options& options) override {
        options.settings["autoDownload"] = storeSettings({{"enabled", true}, {"value", 1}, {"unit", "mb"}});
    }
};

TEST_F(StoreCardBrowserTest, TheRecordingIsMarkedFromTheMeterAndARefusedCopyIsListed) {
    const std::string serial = "44444";
    SimulatedMeterSettings settings;
    settings.serial = serial;
    meters.push_back(std::make_unique<SimulatedMeter>(settings));
    SimulatedMeter& meter = *meters.back();
    // The address of the refused file.
    const std::uint32_t huge = meter.withModel([&](SimulatedMeterModel& m) {
        m.disk().addFile("/SMALL.KXL", content(3000, 5), day(5, 9));
        m.disk().addFile("/NOTE.TXT", content(100, 6), day(6, 9));
        const std::uint32_t refused = m.disk().addFile("/HUGE.KXL", content(1024 * 1024 + 1, 7), day(7, 9));
        m.setMeasuring(true);
        return refused;
    });
    meter.dialTcp("127.0.0.1", static_cast<std::uint16_t>(dialInPort));
    ASSERT_TRUE(filesListed(1));

    const std::string url = "http://127.0.0.1:" + std::to_string(webPort) + "/";
    const ProgramRun marked = drive({"recording", "--url", url, "--serial", serial, "--recording", "/L0001.KXL",
                                     "--copies", "/SMALL.KXL,/NOTE.TXT", "--refused", "/HUGE.KXL"});
    ASSERT_EQ(marked.status, 0) << marked.output;
    EXPECT_NE(marked.output.find("result: passed"), std::string::npos) << marked.output;

    // Stopped, the recording is a file like the others, and the automatic download (switched
    // on by the page) copies it and refuses the one too large for the store.
    meter.withModel([](SimulatedMeterModel& m) {
        m.setMeasuring(false);
        return 0;
    });
    const fs::path build(BROWSER_BUILD_DIR);
    const ProgramRun run = drive({"refused", "--url", url, "--serial", serial, "--copies", "/SMALL.KXL,/NOTE.TXT,/L0001.KXL",
                                  "--refused", "/HUGE.KXL", "--screenshot-wide", (build / "files-1280.png").string(),
                                  "--screenshot-narrow", (build / "files-360.png").string()});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("result: passed"), std::string::npos) << run.output;

    // The used size the page showed is what the store's folder holds.
    std::smatch shown;
    ASSERT_TRUE(std::regex_search(run.output, shown, std::regex("store copies: ([0-9]+) bytes"))) << run.output;
    std::uintmax_t onDisk = 0;
    for (const auto& entry : fs::recursive_directory_iterator(service->folder() / "store"))
        if (entry.is_regular_file()) onDisk += entry.file_size();
    EXPECT_EQ(std::to_string(onDisk), shown[1].str());
    EXPECT_GT(onDisk, 3100u);
    // The refused file was never read from the meter.
    for (const std::string& command : meter.commands())
        for (const char* read : {"#D,r,0,", "#D,R,0,", "#D,z,0,", "#D,Z,0,"})
            EXPECT_FALSE(command.starts_with(read + std::to_string(huge) + ",")) << command;
}

// A store without a size limit, in the dark theme.
class StoreCopiesBrowserTest : public BrowserTest {
protected:
    void addOptions(ServiceProcess::Options& options) override {
        options.settings["autoDownload"] = storeSettings({{"enabled", false}, {"value", 10}, {"unit", "gb"}});
    }
    // The store path of the complete copy of `path` of `size` bytes; empty while there is none.
    std::string copyPath(const std::string& path, long long size) {
        for (const Json& entry : ask(Json{{"Request", "getFileListFromTavrix"}}).value("Response", Json::array()))
            for (const Json& copy : entry.value("files", Json::array()))
                if (copy.value("path", "") == path && copy.value("size", 0LL) == size && copy.value("status", "") == "downloaded")
                    return copy.value("afdPath", "");
        return "";
    }
};

TEST_F(StoreCopiesBrowserTest, AnOldCopyIsSavedAsItIsAndACutArchiveIsListedFailed) {
    const std::string serial = "55555";
    SimulatedMeterSettings settings;
    settings.serial = serial;
    meters.push_back(std::make_unique<SimulatedMeter>(settings));
    SimulatedMeter& meter = *meters.back();
    const std::string old = content(20480, 1), fresh = content(1568, 2), percent = content(300, 3), big = content(2 * 1024 * 1024, 4);
    meter.withModel([&](SimulatedMeterModel& m) {
        m.disk().addFile("/A.KXL", old, day(1, 10));
        return 0;
    });
    meter.dialTcp("127.0.0.1", static_cast<std::uint16_t>(dialInPort));
    ASSERT_TRUE(filesListed(1));
    ASSERT_EQ(ask(Json{{"Request", "setConfig"}, {"Params", {{"ui", {{"darkMode", true}}}}}})["Status"], "ok");
    ASSERT_EQ(ask(Json{{"Request", "syncToTavrix"}, {"Params", {{"device", serial}, {"value", "/A.KXL"}}}})["Status"], "ok");
    std::string oldCopy;
    ASSERT_TRUE(eventually([&] { return !(oldCopy = copyPath("/A.KXL", 20480)).empty(); }, 60s, 200ms));
    // The meter is erased and reuses the name.
    ASSERT_EQ(ask(Json{{"Request", "eraseDisk"}, {"Params", {{"device", serial}}}})["Status"], "ok");
    meter.withModel([&](SimulatedMeterModel& m) {
        m.disk().addFile("/A.KXL", fresh, day(20, 10));
        m.disk().addFile("/A%20.TXT", percent, day(20, 11));
        m.disk().addFile("/BIG.KXL", big, day(20, 12));
        return 0;
    });

    const fs::path downloads = profile / "downloads";
    fs::create_directories(downloads);
    const fs::path ready = profile / "ready", cut = profile / "cut";
    // Once the page is at the archive, the meter hangs up part-way through BIG.KXL.
    std::thread cutter([&] {
        if (!eventually([&] { return fs::exists(ready); }, 200s, 100ms)) return;
        meter.closeAfterBytes(600000);
        std::ofstream(cut.string()) << "";
    });
    const ProgramRun run = drive({"copies", "--url", "http://127.0.0.1:" + std::to_string(webPort) + "/", "--serial", serial,
                                  "--downloads", downloads.string(), "--old", oldCopy, "--ready", ready.string(), "--cut",
                                  cut.string()});
    if (!fs::exists(ready)) std::ofstream(ready.string()) << "";
    cutter.join();
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("result: passed"), std::string::npos) << run.output;
    EXPECT_TRUE(readFile(downloads / "A.KXL") == old);
    EXPECT_TRUE(readFile(downloads / "A%20.TXT") == percent);
    EXPECT_NE(run.output.find("step: the cut archive is listed failed"), std::string::npos) << run.output;
}

// A service that cannot raise its rights: its PATH is an empty folder, so neither sudo nor
// pkexec can be found, and the updater it would start only leaves a mark.
class InstallRefusalBrowserTest : public UpdateBrowserTest {
protected:
    void addOptions(ServiceProcess::Options& options) override {
        offer(options, "#!/bin/sh\ntouch '" + ranMark().string() + "'\n");
        options.environment.emplace_back("PATH", emptyBin.path().string());
    }
    fs::path ranMark() const { return marks / "updater-ran"; }

    TestFolder emptyBin;
    TestFolder marks;
};

// The folders on the running service's PATH.
std::vector<fs::path> servicePath(pid_t pid) {
    const std::string environment = readFile(fs::path("/proc") / std::to_string(pid) / "environ");
    std::vector<fs::path> folders;
    for (std::size_t start = 0; start < environment.size();) {
        const std::size_t end = std::min(environment.find('\0', start), environment.size());
        const std::string entry = environment.substr(start, end - start);
        if (entry.starts_with("PATH=")) {
            std::stringstream list(entry.substr(5));
            for (std::string folder; std::getline(list, folder, ':');) folders.emplace_back(folder.empty() ? "." : folder);
        }
        start = end + 1;
    }
    return folders;
}

TEST_F(InstallRefusalBrowserTest, ARefusedInstallShowsTheServicesReasonAndTheServiceStays) {
    // Clicking Install must not reach a real sudo or pkexec.
    const std::vector<fs::path> folders = servicePath(service->pid());
    ASSERT_FALSE(folders.empty());
    for (const fs::path& folder : folders)
        for (const char* program : {"sudo", "pkexec"})
            ASSERT_FALSE(fs::exists(folder / program)) << folder / program;

    const ProgramRun run = drive({"install", "--url", "http://127.0.0.1:" + std::to_string(webPort) + "/", "--version",
                                  newVersion, "--reason", "No method to elevate privileges (need pkexec or sudo)"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("result: passed"), std::string::npos) << run.output;

    // Nothing was started, the package waits for another try, and the service goes on.
    EXPECT_FALSE(fs::exists(ranMark()));
    EXPECT_TRUE(fs::exists(dataHome / "Tavrix" / "update" / "updater"));
    EXPECT_EQ(::kill(service->pid(), 0), 0);
    EXPECT_EQ(ask(Json{{"Request", "getVersion"}})["Status"], "ok");
    EXPECT_EQ(service->log().find("Exit requested"), std::string::npos);
}

}  // namespace
}  // namespace tavrix::test
