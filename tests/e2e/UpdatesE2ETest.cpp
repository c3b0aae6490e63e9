// Updates on the built service against a loopback HTTPS update server: the check, the
// checked download and the installation through a fake sudo.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "e2e/UpdateServiceOptions.h"
#include "e2e/WholeServiceHelpers.h"
#include "foundation/JsonText.h"
#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "support/TestFolder.h"
#include "support/UpdateServer.h"
#include "support/WebSocketTestClient.h"

namespace tavrix::updates_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::ServiceProcess;
using test::UpdateServer;
using test::WebSocketTestClient;
using test::WsMessage;

// Puts one request to the service's request port and allows 20 s for the answer, so a stalled
// update server shows up as a failed comparison and not as a hanging test.
Json ask(int port, const Json& request) { return e2e::answerOrNone(port, request, 20s); }

// A plain TCP listener that only notices whether anyone connected.
class PlainListener {
public:
    // The address is zeroed, so bind gets port 0 and the kernel picks a free one; getsockname then
    // reads it back into the same struct. Nothing ever accepts: the kernel completes connections
    // by itself and queues them.
    PlainListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("listener");
        port_ = ntohs(a.sin_port);
    }
    ~PlainListener() { ::close(fd_); }
    int port() const { return port_; }
    // A queued connection makes the listening socket readable, so one made long before this call
    // still counts. The call returns at once in that case and uses up the whole wait only when
    // nobody came.
    bool acceptedAny(std::chrono::milliseconds wait) const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The list and the critical versions lie under the base address the service is given. The package
// lies elsewhere, as its address comes from the list.
const std::string listPath = "/downloads/tavrix/update.json";
const std::string criticalPath = "/downloads/tavrix/criticalVersions.txt";
const std::string packagePath = "/packages/tavrix.zip";
// Prints its arguments, which shows what it was started with, and ends with the status in
// UPDATER_EXIT, or 0 if that is unset.
const std::string updaterBody = "#!/bin/sh\necho updater ran \"$@\"\nexit ${UPDATER_EXIT:-0}\n";

// The update server, the service's per-user folder and fake system programs.
struct UpdateRig {
    UpdateServer server;
    test::TestFolder dataHome;  // XDG_DATA_HOME
    test::TestFolder bin;       // first on PATH
    // Chosen once per rig, so that the service and the clients of a test agree on it. Two services
    // of one rig must therefore run one after the other.
    int wsPort = test::freeTcpPort();

    // Each call appends one line with all its arguments to sudo.args, and without a call the file
    // does not exist. The final exec replaces the shell, so the updater's own exit status goes
    // back to the service.
    UpdateRig() {
        // The fake sudo records its arguments and runs the rest without "-n".
        test::writeScript(bin / "sudo", "printf '%s\\n' \"$*\" >> \"" + (bin / "sudo.args").string() +
                                            "\"\n[ \"$1\" = -n ] && shift\nexec \"$@\"\n");
    }

    // Follows from XDG_DATA_HOME in options(); the two must change together.
    fs::path updateFolder() const { return dataHome / "Tavrix" / "update"; }

    // The same entry stands under the gateway's key and under both Linux architectures, so a test
    // gets the same package whichever of these the service looks up.
    Json list(const std::string& version, const std::string& url, const std::string& hash) const {
        Json entry{{"url", url}, {"updaterHash", hash}};
        return Json{{"version", version},
                    {"notes", "Fixes"},
                    {"date", "2026-12-01"},
                    {"platforms", {{"HB642", entry}, {"linux", {{"x64", entry}, {"arm64", entry}}}}}};
    }

    // Serves a package holding the updater and a data file, listed with the right hash.
    void publish(const std::string& version, const std::vector<test::ZipMember>& extra = {},
                 std::optional<std::string> hash = std::nullopt) {
        // Extra members come after the two standard ones, so an extra that lands on "updater" is
        // the second of that name in the archive.
        std::vector<test::ZipMember> members{{"updater", updaterBody}, {"lib/data.txt", "payload"}};
        members.insert(members.end(), extra.begin(), extra.end());
        server.serve(packagePath, test::makeZip(members));
        // The listed hash covers the updater's bytes alone, not the archive. A caller passes
        // another hash to get a package that is well formed but must be refused.
        server.serve(listPath, toJsonText(list(version, server.url(packagePath), hash.value_or(test::sha256Hex(updaterBody)))));
    }

    // An empty base address means the rig's own server; a test passes another one to point the
    // service at a closed port or at plain http.
    ServiceProcess::Options options(const std::string& baseUrl = "") const {
        return e2e::updateServiceOptions(server, dataHome.path(), bin.path(), wsPort, baseUrl);
    }

    // Counts requests whose path is exactly the given one; each comparison adds 1 or 0.
    int fetches(const std::string& path) const {
        int n = 0;
        for (const auto& p : server.requests()) n += p == path;
        return n;
    }
    int packageFetches() const { return fetches(packagePath); }
};

// A WebSocket client subscribed to a channel, so that it receives the service's pushes.
struct Subscriber {
    WebSocketTestClient ws;
    // Reads the answer to its own subscription here, so that next() begins with the first push.
    // The request list is empty, so no periodic answers mix with the pushes. A constructor cannot
    // use ASSERT, hence EXPECT, and a failed connection does not stop the test here.
    explicit Subscriber(int port) {
        EXPECT_TRUE(ws.connect(port)) << ws.error();
        ws.sendText(R"({"Requests": [], "Channel": "u"})");
        EXPECT_EQ(ws.receive(10s).data,
                  R"({"Channel": "u", "Status": "ok", "Response": {"message": "Configuration applied successfully"}})");
    }
    // The message text is returned as received, so tests that compare it literally also fix the
    // order of the keys.
    std::string next(std::chrono::milliseconds t = 20s) { return ws.receive(t).data; }
};

// For tests that want to see the update check a new client is sent; the other clients here do not
// keep it.
WebSocketTestClient::Options keepCheck() {
    WebSocketTestClient::Options o;
    o.keepUpdateCheck = true;
    return o;
}

// One row of the check test: what the server holds, the exact answer to "checkUpdate" and the line
// the service logs at its start.
struct CheckCase {
    const char* name;
    const char* published;  // null: the server does not answer at all
    // Not served when published is null, as the service is then given an address without a server.
    const char* critical;
    Json expected;
    const char* statusLine;
};

// GoogleTest finds this by argument lookup and prints the case's name in failure messages instead
// of the struct's raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckUpdateE2E : public testing::TestWithParam<CheckCase> {};

// Each case starts a service of its own, because the status line comes from the check made at
// start.
TEST_P(CheckUpdateE2E, AnswersAndStatusLine) {
    const CheckCase& c = GetParam();
    UpdateRig rig;
    std::string base;
    if (c.published) {
        rig.server.serve(listPath, c.published);
        rig.server.serve(criticalPath, c.critical);
    } else {
        // The port was just found free and nothing listens on it, so the connection is refused and
        // the case does not have to wait for a timeout.
        base = "https://127.0.0.1:" + std::to_string(test::freeTcpPort()) + "/downloads/tavrix";
    }
    ServiceProcess service(TAVRIX_EXECUTABLE, rig.options(base));
    service.start();
    EXPECT_NE(service.log().find(c.statusLine), std::string::npos) << service.log();
    // The whole answer is compared, so a missing field fails the case and so does an additional
    // one.
    EXPECT_EQ(ask(service.tcpPort(), {{"Request", "checkUpdate"}, {"Params", {{"force", true}}}}), c.expected);
}

// A failed check is answered with its reason, not a general failure.
const Json checkFailed{{"Request", "checkUpdate"}, {"Status", "error"}, {"StatusMessage", "Error checking update"}};

// A list without date and notes is answered with "2000-01-01" and "---". Critical versions holding
// only 0.9 leave "critical" false, while 0.5 and "1.2.0 beta" with CRLF line ends make it true. An
// unreachable server reads as no update with status ok, but a version such as "1.5.0-beta" gives
// an error. The case names become test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckUpdateE2E,
    testing::Values(
        CheckCase{"none", R"({"version": "1.0", "platforms": {}})", "",
                  {{"Request", "checkUpdate"}, {"Status", "ok"}, {"Response", {{"available", false}, {"downloaded", false}}}},
                  "You have the latest app version"},
        CheckCase{"update", R"({"version": "1.0.10", "notes": "N", "date": "2026-01-02"})", "0.9\n",
                  {{"Request", "checkUpdate"},
                   {"Status", "ok"},
                   {"Response", {{"available", true}, {"date", "2026-01-02"}, {"changelog", "N"}, {"version", "1.0.10"},
                                 {"critical", false}, {"downloaded", false}}}},
                  "Update available"},
        CheckCase{"critical", R"({"version": "2.0"})", "0.5\r\n1.2.0 beta\r\n",
                  {{"Request", "checkUpdate"},
                   {"Status", "ok"},
                   {"Response", {{"available", true}, {"date", "2000-01-01"}, {"changelog", "---"}, {"version", "2.0"},
                                 {"critical", true}, {"downloaded", false}}}},
                  "Important update available"},
        CheckCase{"unreachable", nullptr, "",
                  {{"Request", "checkUpdate"}, {"Status", "ok"}, {"Response", {{"available", false}, {"downloaded", false}}}},
                  "You have the latest app version"},
        CheckCase{"unreadableVersion", R"({"version": "1.5.0-beta"})", "", checkFailed, "Unable to check for updates"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two promises are tested together: a client's own check comes before its other answers, and
// waiting for that check holds up no other client.
TEST(UpdatesE2E, NewClientGetsItsCheckFirstAndAStalledServerSlowsNoOtherClient) {
    UpdateRig rig;
    rig.publish("3.0");
    rig.server.serve(criticalPath, "");
    ServiceProcess service(TAVRIX_EXECUTABLE, rig.options());
    service.start();

    WebSocketTestClient first;
    ASSERT_TRUE(first.connect(rig.wsPort, keepCheck())) << first.error();
    // The first client's check has to be read before the server is stalled; otherwise it would be
    // taken for the answer timed below.
    EXPECT_EQ(parseJson(first.receive(10s).data)["Response"]["available"], true);

    // From now on every check waits on the critical list.
    rig.server.stall(criticalPath, 3);
    WebSocketTestClient second;
    ASSERT_TRUE(second.connect(rig.wsPort, keepCheck())) << second.error();
    // Sent while this client's check is still waiting, so its answer is ready first and has to be
    // held back.
    second.sendText(R"({"Request": "getVersion"})");
    auto started = std::chrono::steady_clock::now();
    first.sendText(R"({"Request": "getVersion"})");
    WsMessage quick = first.receive(10s);
    // The limit is half of the 3 s stall: a service that handled its clients one after another
    // would need about the whole stall.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_EQ(parseJson(quick.data)["Request"], "getVersion");

    // The new client's check arrives before the answer to its own frame.
    WsMessage check = second.receive(15s);
    EXPECT_EQ(parseJson(check.data)["Request"], "checkUpdate") << check.data;
    EXPECT_EQ(parseJson(second.receive(10s).data)["Request"], "getVersion");
}

// One client receives a push every 200 ms while another has the update check in its channel and
// the server is stalled. The first part shows that the rounds make no fetch, the second that the
// pushes keep coming.
TEST(UpdatesE2E, AChannelRoundCheckingForUpdatesDelaysNoOtherClientsPushes) {
    UpdateRig rig;
    rig.publish("3.0");
    rig.server.serve(criticalPath, "");
    ServiceProcess service(TAVRIX_EXECUTABLE, rig.options());
    service.start();
    WebSocketTestClient::Options quiet;
    // With the opening check left out, the first message each client reads is the answer to its
    // subscription.
    quiet.keepUpdateCheck = false;

    WebSocketTestClient other;
    ASSERT_TRUE(other.connect(rig.wsPort, quiet)) << other.error();
    other.sendText(R"({"Requests": [{"Request": "getVersion", "Interval": 200}], "Channel": "fast"})");
    ASSERT_EQ(parseJson(other.receive(10s).data)["Status"], "ok");

    // From now on every look-up waits 6 s on the critical list.
    rig.server.stall(criticalPath, 6);
    // Fetches of the critical list stand for look-ups at the server, as that is the address being
    // stalled.
    auto criticalFetches = [&] { return rig.fetches(criticalPath); };
    // Taken before the checking client connects, so a fetch caused by its connecting would count
    // as well.
    const int fetchesBefore = criticalFetches();
    WebSocketTestClient checker;
    ASSERT_TRUE(checker.connect(rig.wsPort, quiet)) << checker.error();
    checker.sendText(R"({"Requests": [{"Request": "checkUpdate", "Interval": 1000}], "Channel": "slow"})");
    // The rounds are answered from the status kept since the start: none waits on the server.
    for (int i = 0; i < 3; ++i) {
        // The 5 s limit is shorter than the 6 s stall, so a round that waited on the server would
        // miss it. The first message is the answer to the subscription or a round; either way it
        // must not wait.
        WsMessage round = checker.receive(5s);
        ASSERT_EQ(round.kind, WsMessage::Kind::TEXT) << i;
    }
    EXPECT_EQ(criticalFetches(), fetchesBefore) << "a round looked up the update server";

    // While the rounds wait on the server, the other channel's pushes keep their pace.
    auto last = std::chrono::steady_clock::now();
    // Seven seconds outlast one whole stall, so a push held back by it would fall inside the
    // measured time.
    const auto until = last + 7s;
    auto longest = std::chrono::steady_clock::duration::zero();
    while (std::chrono::steady_clock::now() < until) {
        WsMessage push = other.receive(10s);
        ASSERT_EQ(push.kind, WsMessage::Kind::TEXT);
        const auto now = std::chrono::steady_clock::now();
        // Keeps the longest gap between two received pushes. Those that queued up while the other
        // client was being read come out at once and cannot lengthen it.
        longest = std::max(longest, now - last);
        last = now;
    }
    // More than ten times the 200 ms interval, which leaves room for a slow machine, yet well
    // under the 6 s stall.
    EXPECT_LT(longest, 2500ms) << "a push waited on the update server";
}

// The second request arrives while the first download is running and must join it: both get the
// same answer, but there is one pair of pushes and one fetch.
TEST(UpdatesE2E, DownloadPushesItsStatesAndTwoRequestsFetchOnce) {
    UpdateRig rig;
    rig.publish("3.0.1");
    // Holds the package back for a second, so the first download cannot be over before the second
    // request is made.
    rig.server.stall(packagePath, 1);
    ServiceProcess service(TAVRIX_EXECUTABLE, rig.options());
    service.start();
    Subscriber sub(rig.wsPort);

    const Json downloading{{"Request", "downloadUpdate"}, {"Status", "ok"}, {"Response", {{"status", "downloading"}}}};
    EXPECT_EQ(ask(service.tcpPort(), {{"Request", "downloadUpdate"}}), downloading);
    EXPECT_EQ(ask(service.tcpPort(), {{"Request", "downloadUpdate"}, {"Params", {{"force", false}}}}), downloading);
    EXPECT_EQ(sub.next(), R"({"Request": "downloadUpdate", "Response": {"status": "downloading"}})");
    EXPECT_EQ(sub.next(), R"({"Request": "downloadUpdate", "Response": {"status": "downloaded"}})");
    // Waits longer than the 1 s stall, so that a second download would have had time to announce
    // itself.
    EXPECT_EQ(sub.ws.receive(1500ms).kind, WsMessage::Kind::TIMEOUT);  // no second download
    EXPECT_EQ(rig.packageFetches(), 1);

    const fs::path folder = rig.updateFolder();
    // The version file records which update the folder holds, next to the unpacked files and the
    // package itself.
    EXPECT_EQ(test::readFile(folder / "version"), "3.0.1");
    EXPECT_EQ(test::readFile(folder / "updater"), updaterBody);
    // The updater is started as a program, so it needs its execute bits, and the archive here is
    // made without the test stating any.
    EXPECT_EQ(fs::status(folder / "updater").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(test::readFile(folder / "lib" / "data.txt"), "payload");
    EXPECT_TRUE(fs::exists(folder / "update.zip"));
    // Only the owner may enter or change the folder from which a program is later started through
    // sudo.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms(0700));
    EXPECT_EQ(parseJson(toJsonText(ask(service.tcpPort(), {{"Request", "checkUpdate"}})))["Response"]["downloaded"], true);
}

// The archive is in order and only the listed hash belongs to another text, so the mismatch is the
// one reason left for a refusal.
TEST(UpdatesE2E, APackageWithAnotherUpdaterIsRefusedAndNothingUnpacked) {
    UpdateRig rig;
    rig.publish("3.0", {}, test::sha256Hex("another updater"));
    ServiceProcess service(TAVRIX_EXECUTABLE, rig.options());
    service.start();
    Subscriber sub(rig.wsPort);
    ask(service.tcpPort(), {{"Request", "downloadUpdate"}});
    EXPECT_EQ(sub.next(), R"({"Request": "downloadUpdate", "Response": {"status": "downloading"}})");
    // The answer to the request only says that the download began; the refusal comes later as a
    // push with the same reason as the log.
    EXPECT_EQ(sub.next(), R"({"Request": "downloadUpdate", "Response": {"status": "failed"}, "Status": "error", "StatusMessage": "Update package refused: updater hash mismatch"})");
    EXPECT_NE(service.log().find("Update package refused: updater hash mismatch"), std::string::npos);
    // Nothing at all is left in the folder: no package, no updater, no version, no part file.
    EXPECT_TRUE(fs::is_empty(rig.updateFolder()));
}

// The first "updater" matches the listed hash, so the hash check alone would let this package
// pass. The second entry resolves to the same file and would replace the checked bytes while
// unpacking, so the whole package is refused.
TEST(UpdatesE2E, APackageWithASecondEntryOverTheUpdaterIsRefusedWhole) {
    UpdateRig rig;
    // The first "updater" is the listed one; "./updater" would land on it after the check.
    rig.publish("3.0", {{"./updater", "#!/bin/sh\necho tampered\n"}});
    ServiceProcess service(TAVRIX_EXECUTABLE, rig.options());
    service.start();
    Subscriber sub(rig.wsPort);
    ask(service.tcpPort(), {{"Request", "downloadUpdate"}});
    EXPECT_EQ(sub.next(), R"({"Request": "downloadUpdate", "Response": {"status": "downloading"}})");
    EXPECT_EQ(sub.next(), R"({"Request": "downloadUpdate", "Response": {"status": "failed"}, "Status": "error", "StatusMessage": "Update package refused: duplicate entry ./updater"})");
    const std::string log = service.log();
    const std::string refusal = "Update package refused: duplicate entry ./updater";
    const auto first = log.find(refusal);
    EXPECT_NE(first, std::string::npos) << log;
    // Searches again from one character after the first hit; finding nothing proves that the line
    // was written once.
    EXPECT_EQ(log.find(refusal, first + 1), std::string::npos) << "one line per refusal";
    EXPECT_TRUE(fs::is_empty(rig.updateFolder()));
    // A refused package must not be offered for installation afterwards.
    EXPECT_EQ(parseJson(toJsonText(ask(service.tcpPort(), {{"Request", "checkUpdate"}})))["Response"]["downloaded"], false);
}

// In contrast to a duplicate of the updater, entries that would leave the folder do not spoil the
// package: each is skipped with a log line and the download still succeeds.
TEST(UpdatesE2E, UnsafeEntriesAreSkippedAndTheRestIsUnpacked) {
    UpdateRig rig;
    // The names climb out directly, start at the root, carry a drive letter, or climb out after
    // first going down: "sub/../../up.txt" ends one level above the folder. The last member is a
    // symbolic link.
    rig.publish("3.0", {{"../escaped.txt", "x"}, {"/abs.txt", "x"}, {"C:evil.txt", "x"}, {"sub/../../up.txt", "x"},
                        {"link", "/etc/passwd", true}});
    ServiceProcess service(TAVRIX_EXECUTABLE, rig.options());
    service.start();
    Subscriber sub(rig.wsPort);
    ask(service.tcpPort(), {{"Request", "downloadUpdate"}});
    // The first push only reports "downloading"; the one after it holds the result.
    sub.next();
    EXPECT_EQ(sub.next(), R"({"Request": "downloadUpdate", "Response": {"status": "downloaded"}})");
    const std::string log = service.log();
    for (const char* name : {"../escaped.txt", "/abs.txt", "C:evil.txt", "sub/../../up.txt", "link"})
        EXPECT_NE(log.find(std::string("Skipped unsafe update entry: ") + name), std::string::npos) << name;
    // Both climbing names would land in the folder's parent, so that is where the test looks.
    EXPECT_FALSE(fs::exists(rig.updateFolder().parent_path() / "escaped.txt"));
    EXPECT_FALSE(fs::exists(rig.updateFolder().parent_path() / "up.txt"));
    // symlink_status looks at the link itself. Following it would ask about the link's target
    // instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(rig.updateFolder() / "link")));
    EXPECT_TRUE(fs::exists(rig.updateFolder() / "updater"));
}

// Covers both places an address can come from: the configured server first, then the package
// address in a list that was itself fetched over https.
TEST(UpdatesE2E, PlainHttpAddressesAreNeverContacted) {
    UpdateRig rig;
    PlainListener plain;
    const std::string httpBase = "http://127.0.0.1:" + std::to_string(plain.port()) + "/downloads/tavrix";
    {
        // The inner block ends this service before the next one starts, since both use the rig's
        // WebSocket port.
        ServiceProcess service(TAVRIX_EXECUTABLE, rig.options(httpBase));
        service.start();
        // An address that is not used counts like a server that does not answer: no update is
        // available.
        EXPECT_EQ(ask(service.tcpPort(), {{"Request", "checkUpdate"}})["Response"]["available"], false);
        EXPECT_EQ(ask(service.tcpPort(), {{"Request", "installUpdate"}})["Status"], "error");
        EXPECT_NE(service.log().find("Update address must use https"), std::string::npos);
        EXPECT_NE(service.log().find("Update server is unavailable"), std::string::npos);
    }
    // A package listed at an http address: the download fails without a connection.
    rig.server.serve(packagePath, test::makeZip({{"updater", updaterBody}}));
    // The list is served over https and names the right hash, so only the package address can make
    // the download fail.
    Json list = rig.list("3.0", "http://127.0.0.1:" + std::to_string(plain.port()) + packagePath, test::sha256Hex(updaterBody));
    rig.server.serve(listPath, toJsonText(list));
    ServiceProcess service(TAVRIX_EXECUTABLE, rig.options());
    service.start();
    Subscriber sub(rig.wsPort);
    ask(service.tcpPort(), {{"Request", "downloadUpdate"}});
    sub.next();
    EXPECT_EQ(sub.next(), R"({"Request": "downloadUpdate", "Response": {"status": "failed"}, "Status": "error", "StatusMessage": "Update address must use https"})");
    // One look at the end covers both services, as a connection made by either would still be
    // queued.
    EXPECT_FALSE(plain.acceptedAny(200ms));
}

// Downloads the published package on a started service.
void download(UpdateRig& rig, ServiceProcess& service) {
    // Subscribes before asking, so neither push can be missed. The ASSERT at the end leaves only
    // this helper; the calling test goes on after a failure.
    Subscriber sub(rig.wsPort);
    ask(service.tcpPort(), {{"Request", "downloadUpdate"}});
    sub.next();
    ASSERT_EQ(sub.next(), R"({"Request": "downloadUpdate", "Response": {"status": "downloaded"}})");
}

// The request is answered and pushed first, then sudo starts the updater with the folder of the
// running executable, and the service ends to make way for it.
TEST(UpdatesE2E, InstallStartsTheUpdaterThroughSudoAndTheServiceEnds) {
    UpdateRig rig;
    rig.publish("3.0");
    ServiceProcess service(TAVRIX_EXECUTABLE, rig.options());
    service.start();
    download(rig, service);
    // A new subscription is needed, because the one inside download() ended with that function.
    Subscriber sub(rig.wsPort);

    const Json updating{{"Request", "installUpdate"}, {"Status", "ok"}, {"Response", {{"status", "updating"}}}};
    EXPECT_EQ(ask(service.tcpPort(), {{"Request", "installUpdate"}}), updating);
    // Compared as parsed JSON, so the order of the keys does not matter here.
    EXPECT_EQ(parseJson(sub.next(5s)), updating);
    // The updater is given the resolved folder, so symbolic links in the test's path have to be
    // resolved here too.
    const std::string executableFolder = fs::canonical(service.executable()).parent_path().string();
    // The option -n makes sudo fail instead of asking for a password, which nobody could type for
    // a service.
    const std::string expectedArgs = "-n " + (rig.updateFolder() / "updater").string() + " " + executableFolder + "\n";
    // The updater starts separately from the answer, so its call is polled. The file is tested for
    // existence first, as the first sudo call creates it.
    EXPECT_TRUE(eventually([&] { return fs::exists(rig.bin / "sudo.args") && test::readFile(rig.bin / "sudo.args") == expectedArgs; }, 5s, 20ms))
        << (fs::exists(rig.bin / "sudo.args") ? test::readFile(rig.bin / "sudo.args") : "no sudo call");
    // Signal 0 only asks whether the process exists. A child that has ended but was not yet waited
    // for still exists, so the log line counts as well.
    EXPECT_TRUE(eventually([&] { return ::kill(service.pid(), 0) != 0 || service.log().find("Exiting Tavrix") != std::string::npos; }, 5s, 50ms));
    // What the updater prints ends up in this log, which proves that it really ran and which
    // folder it received.
    EXPECT_NE(test::readFile(service.folder() / "logs" / "updatelog.txt").find("updater ran " + executableFolder), std::string::npos);
}

// The service may end only once the updater has not failed; otherwise the device would be left
// without a running service.
TEST(UpdatesE2E, AFailingUpdaterLeavesTheServiceRunning) {
    UpdateRig rig;
    rig.publish("3.0");
    ServiceProcess::Options options = rig.options();
    // The variable goes from the service through the fake sudo to the updater script, which then
    // ends with status 3.
    options.environment.push_back({"UPDATER_EXIT", "3"});
    ServiceProcess service(TAVRIX_EXECUTABLE, options);
    service.start();
    download(rig, service);
    // The answer is ok although the updater is about to fail: it reports the start, and the
    // failure is known only afterwards.
    EXPECT_EQ(ask(service.tcpPort(), {{"Request", "installUpdate"}})["Status"], "ok");
    EXPECT_TRUE(eventually([&] { return service.log().find("Updater failed: exit status 3") != std::string::npos; }, 5s, 50ms));
    // Gives an exit that was already planned time to happen before the service is asked again.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(ask(service.tcpPort(), {{"Request", "getVersion"}})["Status"], "ok");
    EXPECT_EQ(service.log().find("Exit requested"), std::string::npos);
}

// The hash is checked again at installation, because the file can change on disk after the
// download was accepted.
TEST(UpdatesE2E, InstallWithAChangedUpdaterFailsAndTheServiceStays) {
    UpdateRig rig;
    rig.publish("3.0");
    ServiceProcess service(TAVRIX_EXECUTABLE, rig.options());
    service.start();
    download(rig, service);
    // Changes only the updater's content; the version file and the package stay, so the folder
    // still looks like a finished download.
    test::writeFile(rig.updateFolder() / "updater", "#!/bin/sh\necho tampered\n");
    // The answer names the checksum: the page shows it to whoever pressed "Install".
    EXPECT_EQ(ask(service.tcpPort(), {{"Request", "installUpdate"}}),
              (Json{{"Request", "installUpdate"}, {"Status", "error"}, {"StatusMessage", "Error checking checksum"}}));
    EXPECT_NE(service.log().find("Error checking checksum"), std::string::npos);
    // The fake sudo writes this file on its first call, so its absence shows that the changed
    // updater was not started.
    EXPECT_FALSE(fs::exists(rig.bin / "sudo.args"));
}

// Both names must get the answer of a command the service does not know, not an error from a Wi-Fi
// action that exists but fails.
TEST(UpdatesE2E, WifiActionsAreAbsentFromTheDefaultBuild) {
    UpdateRig rig;
    ServiceProcess service(TAVRIX_EXECUTABLE, rig.options());
    service.start();
    for (const char* name : {"getWifi", "setWifi"})
        EXPECT_EQ(ask(service.tcpPort(), {{"Request", name}})["StatusMessage"], "Unknown command") << name;
}

}  // namespace
}  // namespace tavrix::updates_e2e
