// "setConfig" on the built service: the running services follow the new settings at once, and
// the settings file keeps them. "setNewPassword" and the login throttle on the built service.
// "setAfdConfig" against the automatic download's real store database.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "e2e/WholeServiceHelpers.h"
#include "foundation/JsonText.h"
#include "support/ServiceProcess.h"
#include "support/TestFolder.h"
#include "support/WebSocketTestClient.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::ServiceProcess;
using test::WebSocketTestClient;
using test::WsMessage;

using test::eventually;

// The answer of the request port at `port`; {"Status": "no answer"} when nothing listens there.
Json ask(int port, const Json& request) { return e2e::answerOrNone(port, request, std::chrono::seconds(10)); }

// "Reload" sits at the top level of the request, beside "Params", and is left out entirely when
// false.
Json setConfig(int port, const Json& app, bool reload = false) {
    Json request{{"Request", "setConfig"}, {"Params", {{"app", app}}}};
    if (reload) request["Reload"] = true;
    return ask(port, request);
}

// A port without a listener yields the status "no answer" and so false, which lets callers poll a
// port that is not open yet.
bool answersOn(int port) { return ask(port, Json{{"Request", "getVersion"}})["Status"] == "ok"; }

// Makes a new client at every call, so a polling loop tests the listener afresh and not a
// connection opened earlier.
bool webSocketOpensOn(int port) {
    WebSocketTestClient probe;
    return probe.connect(port);
}

// The complete success answer. It has no "Echo" key, so it matches only a service started with
// "echo" off.
const Json ok{{"Request", "setConfig"}, {"Status", "ok"}};

TEST(SettingsE2E, TheRunningServiceFollowsSetConfig) {
    const int wsPort = test::freeTcpPort();
    ServiceProcess service(TAVRIX_EXECUTABLE, {.settings = {{"activeUI", false}, {"wsEnabled", true},
                                                            {"wsPort", wsPort}, {"echo", false}},
                                               .environment = {}});
    service.start();

    // A channel subscriber is told to reload its interface.
    WebSocketTestClient subscriber;
    // Subscribing is an empty request list with a channel name. The test waits for the answer
    // first, so that the subscription stands before the reload is sent.
    ASSERT_TRUE(subscriber.connect(wsPort)) << subscriber.error();
    subscriber.sendText(R"({"Requests": [], "Channel": "x"})");
    ASSERT_TRUE(subscriber.receive(5s).isText(
        R"({"Channel": "x", "Status": "ok", "Response": {"message": "Configuration applied successfully"}})"));
    // Empty "Params" set nothing; "Reload" alone is enough to make the service tell the subscriber
    // to reload.
    EXPECT_EQ(ask(service.tcpPort(), Json{{"Request", "setConfig"}, {"Params", Json::object()}, {"Reload", true}}), ok);
    EXPECT_TRUE(subscriber.receive(5s).isText(R"({"Request": "reloadUI", "Status": "ok"})"));

    // The request port moves; the answer still comes over the old port's connection.
    const int oldPort = service.tcpPort();
    const int newPort = test::freeTcpPort();
    EXPECT_EQ(setConfig(oldPort, {{"tcpPort", newPort}}), ok);
    // The answer can arrive before the new port listens, so the new port is polled. The old port
    // is then asked once, so it must be closed by the time the new one answers.
    EXPECT_TRUE(eventually([&] { return answersOn(newPort); }, 10s, 50ms));
    EXPECT_FALSE(answersOn(oldPort));

    // The WebSocket listener closes, and opens again on its port.
    EXPECT_EQ(setConfig(newPort, {{"wsEnabled", false}}), ok);
    // Other messages or a plain timeout may come before the close, so receive is repeated until it
    // reports CLOSED.
    EXPECT_TRUE(eventually([&] { return subscriber.receive(1s).kind == WsMessage::Kind::CLOSED; }, 10s, 50ms));
    EXPECT_TRUE(eventually([&] { return !webSocketOpensOn(wsPort); }, 10s, 50ms));
    EXPECT_EQ(setConfig(newPort, {{"wsEnabled", true}}), ok);
    EXPECT_TRUE(eventually([&] { return webSocketOpensOn(wsPort); }, 10s, 50ms));

    // A value the service could not start with again is refused and changes nothing.
    Json refused = setConfig(newPort, {{"tcpPort", "8000"}});
    EXPECT_EQ(refused["StatusMessage"], "\"tcpPort\" must be a whole number from 1 to 65535");
    EXPECT_TRUE(answersOn(newPort));

    // The file must hold the moved port and not the refused "8000", and "wsEnabled" as it was last
    // set.
    Json saved = parseJson(test::readFile(service.folder() / "config.json"));
    EXPECT_EQ(saved["app"]["tcpPort"], newPort);
    EXPECT_EQ(saved["app"]["wsEnabled"], true);
    EXPECT_EQ(service.stop(), 0);
}

// The answer of the request port to a caller at `from` (127.0.0.1 is this machine; any other
// loopback address is a caller from another network).
Json askFrom(int port, const std::string& from, const Json& request) {
    // `from` is the address the connection is made from. The tests use it to be a local caller,
    // who needs no token, or a remote one, who does.
    return parseJson(test::answerBody(test::rawExchange(port, test::postRequest(toJsonText(request)), from).bytes));
}

// The token goes beside "Params", not inside. An empty string stands for a caller without a token.
Json passwordChangeRequest(const std::string& oldPassword, const std::string& newPassword,
                           const std::string& newPassword2, const std::string& token) {
    return Json{{"Request", "setNewPassword"},
                {"token", token},
                {"Params", {{"oldPassword", oldPassword}, {"newPassword", newPassword}, {"newPassword2", newPassword2}}}};
}

// Folds an answer into one string, "ok" or the error text, so one comparison checks both the
// status and the message. An error without a text gives "no message".
std::string statusText(const Json& answer) {
    return answer.value("Status", "") == "ok" ? "ok" : answer.value("StatusMessage", "no message");
}

// Handed to the service through its environment, so the tests know a password that works while no
// password file exists.
const std::string factoryPassword = "Fact0ryE2e";
const std::string tooManyAttempts = "Too many login attempts. Please try again later.";

TEST(SettingsE2E, SetNewPasswordChangesThePasswordAndEndsEverySession) {
    const int wsPort = test::freeTcpPort();
    ServiceProcess service(TAVRIX_EXECUTABLE, {.settings = {{"activeUI", false}, {"wsEnabled", true},
                                                            {"wsPort", wsPort}, {"echo", false}},
                                               .environment = {{"TAVRIX_DEFAULT_PASSWORD", factoryPassword}}});
    service.start();
    const int port = service.tcpPort();
    const std::string remote = "127.0.0.2";
    const std::filesystem::path passwordFile = service.folder() / "password";

    WebSocketTestClient subscriber;
    ASSERT_TRUE(subscriber.connect(wsPort)) << subscriber.error();
    subscriber.sendText(R"({"Requests": [], "Channel": "x"})");
    // Waits for the subscription's answer, so that the "tokenInvalid" message sent later cannot be
    // missed.
    ASSERT_EQ(subscriber.receive(5s).kind, WsMessage::Kind::TEXT);

    Json login = askFrom(port, remote, Json{{"Request", "login"}, {"Params", {{"password", factoryPassword}}}});
    ASSERT_EQ(statusText(login), "ok");
    const std::string session = login["Response"]["token"].get<std::string>();
    // A second login, to show that the password change ends other sessions too and not just the
    // one that asked for it.
    const std::string otherSession =
        askFrom(port, remote, Json{{"Request", "login"}, {"Params", {{"password", factoryPassword}}}})["Response"]["token"]
            .get<std::string>();

    // Refusals: without a token, a wrong current password, differing or weak new passwords.
    EXPECT_EQ(statusText(askFrom(port, remote, passwordChangeRequest(factoryPassword, "N3wE2ePass", "N3wE2ePass", ""))),
              "Invalid or missing token");
    EXPECT_EQ(statusText(askFrom(port, remote, passwordChangeRequest("not it", "N3wE2ePass", "N3wE2ePass", session))),
              "Wrong password");
    // The two new passwords differ in the last letter alone, and the token and current password
    // are right, so the mismatch is what gets refused.
    EXPECT_EQ(statusText(askFrom(port, remote, passwordChangeRequest(factoryPassword, "N3wE2ePass", "N3wE2ePasz", session))),
              "New passwords does not match");
    // "weakpass" has the required 8 characters but no capital and no digit, so the length is not
    // what fails.
    EXPECT_EQ(statusText(askFrom(port, remote, passwordChangeRequest(factoryPassword, "weakpass", "weakpass", session))),
              "Password needs at least 1 a-z 1 A-Z 1 digit and 8 characters");
    EXPECT_FALSE(std::filesystem::exists(passwordFile)) << "nothing written by a refusal";

    Json changed = askFrom(port, remote, passwordChangeRequest(factoryPassword, "N3wE2ePass", "N3wE2ePass", session));
    ASSERT_EQ(statusText(changed), "ok") << toJsonText(changed);
    // The new token stands at the top level of this answer, unlike the one from "login", which is
    // inside "Response".
    const std::string fresh = changed.value("token", "");
    EXPECT_EQ(fresh.size(), 64u);
    EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(subscriber.receive(5s).isText(R"({"Request": "tokenInvalid", "Status": "ok"})"));

    // The file holds the digest of the new password, for the owner's eyes only.
    EXPECT_EQ(test::readFile(passwordFile), "6a6e0ac7d324149caaa1406872a0b221557479dc31570235da0758374b189c6c");  // SHA-256 of "N3wE2ePass"
    struct stat info {};
    ASSERT_EQ(::stat(passwordFile.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The earlier sessions are over for a caller from another network; the fresh one works.
    for (const std::string& old : {session, otherSession})
        EXPECT_EQ(statusText(askFrom(port, remote, Json{{"Request", "logout"}, {"token", old}})), "Invalid or missing token");
    // Shows that the caller's address is still accepted with a valid token, so the refusals above
    // come from the old tokens.
    EXPECT_EQ(statusText(askFrom(port, remote, Json{{"Request", "getConfig"}, {"token", fresh}})), "ok");

    // The new password logs in, the old one no longer does.
    EXPECT_EQ(statusText(askFrom(port, remote, Json{{"Request", "login"}, {"Params", {{"password", factoryPassword}}}})),
              "Wrong password");
    EXPECT_EQ(statusText(askFrom(port, remote, Json{{"Request", "login"}, {"Params", {{"password", "N3wE2ePass"}}}})), "ok");

    // Read after all the requests, so it covers the logins, the refusals and the change.
    const std::string log = service.log();
    for (const std::string& secret : {std::string("N3wE2ePass"), fresh, session})
        EXPECT_EQ(log.find(secret), std::string::npos) << "a secret in the log";
    EXPECT_EQ(service.stop(), 0);
}

// A small disk of the test's own for the service's data folder: a tmpfs in a mount namespace
// that only this test (and the service it starts) sees, so it can be filled to the last byte.
class SmallDataDisk {
public:
    // Makes the namespace, then the mount. If a step fails, for example for lack of rights, it
    // records the reason in `why_` and returns, so the caller can skip the test.
    SmallDataDisk() {
        // Making the whole tree private keeps the later mount from spreading to the machine's
        // namespace. The service is started from here and inherits this view.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_ = std::string("no mount namespace of its own: ") + std::strerror(errno);
            return;
        }
        // The program and its assets, and room for its start.
        std::uintmax_t size = std::filesystem::file_size(TAVRIX_EXECUTABLE) + (16u << 20);
        const auto assets = std::filesystem::path(TAVRIX_EXECUTABLE).parent_path() / "assets";
        // Each file adds 4096 bytes to its size because a tmpfs stores whole pages: a 10-byte file
        // takes up a full page.
        if (std::filesystem::exists(assets))
            for (const auto& e : std::filesystem::recursive_directory_iterator(assets))
                if (e.is_regular_file()) size += e.file_size() + 4096;
        const std::string options = "size=" + std::to_string(size) + ",mode=0755";
        // The tmpfs covers the test folder's own path, so what is created under that path from
        // here on lands on the small disk.
        if (::mount("tavrix-full", disk_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
            why_ = std::string("no tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    // Runs before `disk_` is destroyed, so the folder is no longer a mount point by then.
    // MNT_DETACH takes the mount away even if something on it is still in use.
    ~SmallDataDisk() {
        if (mounted_) ::umount2(disk_.path().c_str(), MNT_DETACH);
    }
    // A copy would unmount the same path a second time.
    SmallDataDisk(const SmallDataDisk&) = delete;
    SmallDataDisk& operator=(const SmallDataDisk&) = delete;

    // Empty when the disk is there.
    const std::string& unavailable() const { return why_; }

    // A service whose folder (its data folder) lies on this disk.
    std::unique_ptr<ServiceProcess> service(ServiceProcess::Options options) {
        // Copied before setenv, which may invalidate the pointer from getenv. Afterwards `before`
        // serves only to tell whether the variable was set.
        const char* before = std::getenv("TMPDIR");
        const std::string saved = before ? before : "";
        ::setenv("TMPDIR", disk_.path().c_str(), 1);
        // TMPDIR points at the small disk just while the object is made, since that is when its
        // folder is chosen. It is then put back, or removed if it was not set before.
        auto made = std::make_unique<ServiceProcess>(TAVRIX_EXECUTABLE, std::move(options));
        if (before) ::setenv("TMPDIR", saved.c_str(), 1);
        else ::unsetenv("TMPDIR");
        return made;
    }
    // Takes every free byte of the disk; false when it could not.
    bool fill() {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        // Writes 64 KiB pieces until the disk is full, then halves the piece: 65536, 32768 and so
        // on down to 1. The disk counts as full when even a single byte is refused.
        const std::string block(1 << 16, 'f');
        std::size_t piece = block.size();
        int error = 0;
        for (;;) {
            const ssize_t n = ::write(fd, block.data(), piece);
            // A short write is progress too, so the loop simply goes on with the same piece size.
            if (n > 0) continue;
            // A write of 0 bytes sets no errno, so it is recorded as 0, which ends the loop and
            // makes the result false.
            error = n < 0 ? errno : 0;
            if (error == ENOSPC && piece > 1) {
                piece /= 2;  // down to the last byte
                continue;
            }
            break;
        }
        ::close(fd);
        // True only when the loop ended for lack of space; another error means the disk may still
        // have room.
        return error == ENOSPC;
    }
    // Removing the file gives its space back. It does nothing when there is no filler.
    void makeRoom() { std::filesystem::remove(filler()); }

private:
    // Lies beside the service's folder and not in it, so the service's directory listing never
    // shows it.
    std::filesystem::path filler() const { return disk_.path() / "filler"; }

    test::TestFolder disk_;
    // Set after a successful mount, so the destructor does not unmount something this object never
    // mounted.
    bool mounted_ = false;
    std::string why_;
};

// On a full disk "setConfig" and "setNewPassword" say that the disk is full, and the files
// they would have replaced stay as they were; with room again both work.
TEST(SettingsE2E, AFullDiskIsAnsweredAsSuch) {
    // Declared before the service, so the service is destroyed first and the disk it lives on
    // afterwards.
    SmallDataDisk disk;
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    auto service = disk.service({.settings = {{"activeUI", false}, {"echo", false}},
                                 .environment = {{"TAVRIX_DEFAULT_PASSWORD", factoryPassword}}});
    service->start();
    const int port = service->tcpPort();
    const auto configFile = service->folder() / "config.json";
    const auto passwordFile = service->folder() / "password";
    const std::string configBefore = test::readFile(configFile);
    // An empty file here would make the later comparison pass even if the refused write had
    // emptied the settings.
    ASSERT_FALSE(configBefore.empty());

    // Filled after the start, since the service needs room for the files it makes while starting.
    ASSERT_TRUE(disk.fill());
    const Json refusedConfig = setConfig(port, Json{{"echo", true}});
    EXPECT_EQ(statusText(refusedConfig), "No disk space left.") << toJsonText(refusedConfig);
    const Json refusedPassword = ask(port, passwordChangeRequest(factoryPassword, "N3wE2ePass", "N3wE2ePass", ""));
    EXPECT_EQ(statusText(refusedPassword), "No disk space left.") << toJsonText(refusedPassword);
    EXPECT_TRUE(test::readFile(configFile) == configBefore);
    EXPECT_FALSE(std::filesystem::exists(passwordFile));
    // A refused write must also clear away its temporary file, recognised by ".tmp." in the name.
    for (const auto& entry : std::filesystem::directory_iterator(service->folder()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path() << " was left";

    // The same two requests as above now succeed, so the refusals came from the full disk and left
    // nothing behind that blocks later writes.
    disk.makeRoom();
    EXPECT_EQ(statusText(setConfig(port, Json{{"echo", true}})), "ok");
    // The default is false, so a missing "echo" key fails the check as well as a wrong value.
    EXPECT_EQ(parseJson(test::readFile(configFile))["app"].value("echo", false), true);
    EXPECT_EQ(statusText(ask(port, passwordChangeRequest(factoryPassword, "N3wE2ePass", "N3wE2ePass", ""))), "ok");
    EXPECT_TRUE(std::filesystem::exists(passwordFile));
    EXPECT_EQ(service->stop(), 0);
}

TEST(SettingsE2E, ParallelWrongLoginsFromOneAddressGetFivePasswordChecks) {
    ServiceProcess service(TAVRIX_EXECUTABLE, {.settings = {{"activeUI", false}, {"echo", false}},
                                               .environment = {{"TAVRIX_DEFAULT_PASSWORD", factoryPassword}}});
    service.start();
    const int port = service.tcpPort();
    const std::string attacker = "127.0.0.3";
    std::atomic<int> wrongAnswers{0}, blockedAnswers{0}, otherAnswers{0};
    // Holds the threads back until all twelve exist, so their logins overlap instead of arriving
    // one after another.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i)
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            const std::string result =
                statusText(askFrom(port, attacker, Json{{"Request", "login"}, {"Params", {{"password", "not it"}}}}));
            (result == "Wrong password" ? wrongAnswers : result == tooManyAttempts ? blockedAnswers : otherAnswers)++;
        });
    go = true;
    for (auto& thread : threads) thread.join();
    // 5 checked and 7 blocked make up the 12 requests. Were an attempt counted only after its
    // password check, overlapping logins could get more than five checks.
    EXPECT_EQ(wrongAnswers, 5);
    EXPECT_EQ(blockedAnswers, 7);
    EXPECT_EQ(otherAnswers, 0);

    // The block holds for the right password and for a password change from that address alike;
    // another address is not blocked.
    EXPECT_EQ(statusText(askFrom(port, attacker, Json{{"Request", "login"}, {"Params", {{"password", factoryPassword}}}})),
              tooManyAttempts);
    // This login shows that the other address is free, and it supplies a valid token for the next
    // request.
    Json other = askFrom(port, "127.0.0.4", Json{{"Request", "login"}, {"Params", {{"password", factoryPassword}}}});
    ASSERT_EQ(statusText(other), "ok");
    // Token and current password are both right here, so the block is the one reason left for the
    // refusal.
    EXPECT_EQ(statusText(askFrom(port, attacker,
                                 passwordChangeRequest(factoryPassword, "N3wE2ePass", "N3wE2ePass", other["Response"]["token"].get<std::string>()))),
              tooManyAttempts);
    EXPECT_FALSE(std::filesystem::exists(service.folder() / "password"));
    // A local caller may change the password with an empty token, and the block on the other
    // address does not touch it.
    EXPECT_EQ(statusText(askFrom(port, "127.0.0.1", passwordChangeRequest(factoryPassword, "N3wE2ePass", "N3wE2ePass", ""))),
              "ok");
    EXPECT_EQ(statusText(askFrom(port, "127.0.0.4", Json{{"Request", "login"}, {"Params", {{"password", "N3wE2ePass"}}}})),
              "ok");
    EXPECT_EQ(service.stop(), 0);
}

// Complete copies of `sizes` bytes, and one copy still being written, as rows of the running
// service's store database.
void addStoreRows(const std::filesystem::path& db, const std::vector<std::int64_t>& sizes) {
    // A second connection to the database the service has open. Without OPEN_CREATE a missing file
    // is an error rather than a new, empty database.
    SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
    // Waits up to 5 seconds for a lock held by the service instead of failing at once.
    conn.setBusyTimeout(5000);
    int n = 0;
    auto insert = [&](std::int64_t size, const char* status) {
        SQLite::Statement q(conn,
                            "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, afdPath, "
                            "onDeviceSize, status, dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) "
                            "VALUES (?, '2024-05-06 07:08:10', '12345', 'SV 971', ?, ?, ?, NULL, 7, 0)");
        // Numbered names keep the rows distinct: /F1.KXL, /F2.KXL and so on.
        const std::string path = "/F" + std::to_string(++n) + ".KXL";
        q.bind(1, path);
        // The leading slash is cut off because joining an absolute path would discard everything
        // to its left. Only the path is stored; no such file is created.
        q.bind(2, (db.parent_path() / "afd" / "12345" / path.substr(1)).string());
        q.bind(3, size);
        q.bind(4, status);
        q.exec();
    };
    for (auto size : sizes) insert(size, "downloaded");
    // Far larger than the complete copies, so counting it by mistake would turn the expected 3072
    // bytes into 103072.
    insert(100000, "downloading");
}

TEST(SettingsE2E, SetAfdConfigChecksTheLimitAgainstTheStoreAndStoresWhatWasSent) {
    ServiceProcess service(TAVRIX_EXECUTABLE, {.settings = {{"activeUI", false}, {"echo", false}}, .environment = {}});
    service.start();
    const int port = service.tcpPort();
    const auto db = service.folder() / "database.db";
    ASSERT_TRUE(std::filesystem::exists(db)) << "the automatic download made its database at start";
    addStoreRows(db, {1000, 1000, 1072});  // 3 KiB complete
    // Sends as the local caller, who needs no token, unless another address is given.
    auto setAfd = [&](const Json& params, const std::string& from = "127.0.0.1") {
        return statusText(askFrom(port, from, Json{{"Request", "setAfdConfig"}, {"Params", params}}));
    };
    const std::string settingsBefore = test::readFile(service.folder() / "config.json");

    // 2 KB is 2048 bytes, less than the 1000 + 1000 + 1072 = 3072 bytes of the complete copies.
    EXPECT_EQ(setAfd({{"storageLimit", 2}, {"storageLimitUnit", "KB"}, {"enabled", true}}),
              "The selected size limit 2 KB is smaller than the size of the downloaded files 3072 bytes. "
              "Please remove files first to change the limit.");
    EXPECT_EQ(setAfd({{"storageTimeLimit", 6}, {"storageTimeUnit", "months"}, {"enabled", true}}),
              "The \"storageTimeUnit\" parameter must be \"days\"");
    EXPECT_EQ(setAfd({{"storageLimit", 5}, {"storageLimitUnit", "tb"}}),
              "The \"storageLimitUnit\" parameter must be \"gb\", \"mb\" or \"kb\"");
    EXPECT_EQ(setAfd({{"enabled", "yes"}}), "The \"enabled\" parameter has the wrong type");
    // The parameters are valid, so the refusal comes from the missing token of a remote caller.
    EXPECT_EQ(setAfd({{"enabled", true}}, "127.0.0.2"), "Invalid or missing token");
    EXPECT_EQ(test::readFile(service.folder() / "config.json"), settingsBefore) << "a refusal changes nothing";

    // A limit equal to the store's size passes; everything is stored as it was sent.
    const Json filters{{"fileTypes", {"KXL"}}, {"devices", Json::array()}, {"startDate", "2024-01-01"}};
    // 3 KB counts as 3 * 1024 = 3072 bytes, exactly the store's size; with 1000 bytes to the KB it
    // would be refused. The upper-case units are accepted and must be stored in that spelling.
    EXPECT_EQ(setAfd({{"storageLimit", 3},
                      {"storageLimitUnit", "KB"},
                      {"enableStorageClearing", true},
                      {"storageTimeLimit", 30},
                      {"storageTimeUnit", "DAYS"},
                      {"deleteAfterDownload", true},
                      {"filters", filters}}),
              "ok");
    const Json saved = parseJson(test::readFile(service.folder() / "config.json"))["app"]["autoDownload"];
    // Compared as text, so the order of the keys counts too. "enableStorageClearing" switches on
    // the size limit, while the "date" part stays off although its value and unit are stored.
    EXPECT_EQ(toJsonText(saved["storageClearing"]),
              R"({"storage": {"value": 3, "unit": "KB", "enabled": true}, "date": {"value": 30, "unit": "DAYS", "enabled": false}})");
    EXPECT_EQ(saved["filters"], filters);
    EXPECT_EQ(saved["deleteAfterDownload"], true);
    // The accepted request did not send "enabled", so false also shows that the true in the
    // refused requests was not kept.
    EXPECT_EQ(saved["enabled"], false);
    // The running service must report the same settings as the file, not just have written them.
    EXPECT_EQ(askFrom(port, "127.0.0.1", Json{{"Request", "getConfig"}})["Response"]["app"]["autoDownload"], saved);
    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace tavrix
