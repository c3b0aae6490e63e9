// "setAfdConfig" over a settings store of its own and a real store database: the checks that
// refuse a request before anything changes (types, units, the size limit against the store's
// size), the values stored as sent, and the free-space warning.
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "UserInterface/requests/InterpretInterface.h"
#include "UserInterface/requests/Request.h"
#include "autoFileDownload/AutoDownloadStore.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/LoggerClass.h"
#include "requestActions/setAfdConfig.h"
#include "requestActions/setConfig.h"
#include "foundation/EventManager.h"
#include "support/LogCapture.h"
#include "support/TestFolder.h"

namespace tavrix {
namespace afdSettingsTest {

namespace fs = std::filesystem;

// The engine's store with no meter listings: only its size matters here.
class SizedStore : public AutoDownloadStore {
public:
    using AutoDownloadStore::AutoDownloadStore;

    // Set: the database cannot be read any more.
    std::atomic<bool> unreadable{false};
    CatalogueShelf::Lease catalogue() override {
        if (unreadable) throw SQLite::Exception("unable to open database file", SQLITE_CANTOPEN);
        return AutoDownloadStore::catalogue();
    }
    void queueDownload(const std::string&, const DeviceFile&, CopiesBeingWritten::Claim) override {
        throw std::runtime_error("no meter");
    }

protected:
    std::optional<bool> listingHolds(const std::string&, const File&) override { return std::nullopt; }
    void removeFromListing(const std::string&, const std::string&) override {}
    std::function<bool(const File&)> readFullListing(const std::string&) override {
        throw std::runtime_error("no meter");
    }
};

struct AfdSettingsRig {
    AfdSettingsRig()
        : files{home.dir / "config.json", home.dir / "websocketConfig.json", home.dir / "mqttConfig.json"},
          settings(std::make_unique<Config>(files, makeDefaultConfig(home.dir.path()), home.log)) {
        settings->edit([&](Json& tree) { tree["app"]["autoDownload"]["path"] = (home.dir / "afd").string(); });
        store = std::make_shared<SizedStore>(Json((home.dir / "afd").string()), dbPath.string(), *settings);
        action = std::make_shared<setAfdConfigAction>(store, *settings);
        interpreter = std::make_unique<InterpretInterface>([a = action] { return InterpretInterface::ActionList{a}; });
    }
    // A complete copy of `bytes` bytes in the store (its row only: the size is what counts).
    void addDownloaded(std::int64_t bytes, const std::string& status = "downloaded") {
        SQLite::Database db(dbPath.string(), SQLite::OPEN_READWRITE);
        SQLite::Statement q(db,
                            "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, afdPath, "
                            "onDeviceSize, status, dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) "
                            "VALUES (?, '2024-05-06 07:08:10', '12345', 'SV 971', ?, ?, ?, NULL, 7, 0)");
        const std::string path = "/F" + std::to_string(++rows);
        q.bind(1, path);
        q.bind(2, (home.dir / "afd" / "12345" / path.substr(1)).string());
        q.bind(3, bytes);
        q.bind(4, status);
        q.exec();
    }
    Json send(const Json& params, const std::string& from = "127.0.0.1") {
        Json command{{"Request", "setAfdConfig"}};
        if (!params.is_null()) command["Params"] = params;
        Request request(command, from);
        interpreter->interpret_Request(request);
        return request.get_response();
    }
    Json afdSettings() const { return settings->getAll()["app"]["autoDownload"]; }

    test::TestLog home;
    std::filesystem::path dbPath = home.dir / "database.db";
    Config::Files files;
    std::unique_ptr<Config> settings;
    std::shared_ptr<SizedStore> store;
    std::shared_ptr<setAfdConfigAction> action;
    std::unique_ptr<InterpretInterface> interpreter;
    int rows = 0;
};

const std::string wrongType = " parameter has the wrong type";

TEST(SetAfdConfig, RefusalsChangeNothing) {
    AfdSettingsRig rig;
    rig.addDownloaded(700);
    rig.addDownloaded(5000, "downloading");  // only complete copies count
    const Json before = rig.afdSettings();
    struct Case {
        Json params;
        std::string message;
    };
    const std::vector<Case> cases{
        {{{"enabled", "yes"}, {"path", "/x"}}, "The \"enabled\"" + wrongType},
        {{{"path", 5}}, "The \"path\"" + wrongType},
        {{{"deleteAfterDownload", 1}}, "The \"deleteAfterDownload\"" + wrongType},
        {{{"filters", Json::array()}}, "The \"filters\"" + wrongType},
        {{{"enableStorageClearing", "true"}}, "The \"enableStorageClearing\"" + wrongType},
        {{{"enableDateClearing", 0}}, "The \"enableDateClearing\"" + wrongType},
        {{{"storageLimit", "5"}, {"storageLimitUnit", "gb"}}, "The \"storageLimit\"" + wrongType},
        {{{"storageLimit", 5}, {"storageLimitUnit", Json::array({"gb"})}}, "The \"storageLimitUnit\"" + wrongType},
        {{{"storageTimeLimit", true}, {"storageTimeUnit", "days"}}, "The \"storageTimeLimit\"" + wrongType},
        {{{"storageTimeLimit", 3}, {"storageTimeUnit", 3}}, "The \"storageTimeUnit\"" + wrongType},
        {{{"storageLimit", 5}, {"storageLimitUnit", "tb"}, {"enabled", true}},
         "The \"storageLimitUnit\" parameter must be \"gb\", \"mb\" or \"kb\""},
        {{{"storageLimitUnit", "bytes"}}, "The \"storageLimitUnit\" parameter must be \"gb\", \"mb\" or \"kb\""},
        {{{"storageTimeLimit", 3}, {"storageTimeUnit", "months"}, {"enabled", true}},
         "The \"storageTimeUnit\" parameter must be \"days\""},
        // A negative age would clear the whole store, a negative size limit is no limit.
        {{{"storageTimeLimit", -1}, {"storageTimeUnit", "days"}, {"enabled", true}},
         "The \"storageTimeLimit\" parameter is not valid"},
        {{{"storageTimeLimit", -0.5}}, "The \"storageTimeLimit\" parameter is not valid"},
        {{{"storageLimit", -5}, {"storageLimitUnit", "gb"}}, "The \"storageLimit\" parameter is not valid"},
        // A store folder that resolves to nothing would put the copies beside the settings;
        // one that climbs above its root would leave the folder the user chose.
        {{{"path", ".."}}, "The \"path\" parameter is not valid"},
        {{{"path", "../x"}}, "The \"path\" parameter is not valid"},
        {{{"path", "a/../.."}, {"enabled", true}}, "The \"path\" parameter is not valid"},
        {{{"path", "."}}, "The \"path\" parameter is not valid"},
        {{{"path", "a/./..//"}}, "The \"path\" parameter is not valid"},
        {{{"path", "/../afd"}}, "The \"path\" parameter is not valid"},
        {{{"path", "/x/../../afd"}}, "The \"path\" parameter is not valid"},
        // The limit as sent, the store's bytes; every other parameter of the request waits too.
        {{{"storageLimit", 0.5}, {"storageLimitUnit", "kb"}, {"enabled", true}, {"path", "/elsewhere"}},
         "The selected size limit 0.5 kb is smaller than the size of the downloaded files 700 bytes. Please remove "
         "files first to change the limit."},
        // Units compare without regard to case: "MB" counts in MiB, not as "gb".
        {{{"storageLimit", 0.0005}, {"storageLimitUnit", "MB"}},
         "The selected size limit 0.0005 MB is smaller than the size of the downloaded files 700 bytes. Please "
         "remove files first to change the limit."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toJsonText(c.params));
        Json answer = rig.send(c.params);
        EXPECT_EQ(answer["Status"], "error");
        EXPECT_EQ(answer["StatusMessage"], c.message);
        EXPECT_FALSE(answer.contains("Warnings"));
        EXPECT_EQ(rig.afdSettings(), before);
        EXPECT_FALSE(fs::exists(rig.files.config)) << "nothing saved";
    }
}

TEST(SetAfdConfig, StoresTheValuesAsSentAndSavesThem) {
    AfdSettingsRig rig;
    rig.addDownloaded(512);
    // A limit equal to the store's size passes; the unit keeps the case it was sent in.
    Json answer = rig.send({{"storageLimit", 0.5},
                            {"storageLimitUnit", "KB"},
                            {"enabled", false},
                            {"path", ""},
                            {"deleteAfterDownload", true},
                            {"filters", {{"fileTypes", {"KXL"}}}},
                            {"enableStorageClearing", true},
                            {"enableDateClearing", false},
                            {"storageTimeLimit", 30},
                            {"storageTimeUnit", "Days"}});
    ASSERT_EQ(answer["Status"], "ok") << toJsonText(answer);
    Json afd = rig.afdSettings();
    EXPECT_EQ(afd["enabled"], false) << "false is applied";
    EXPECT_EQ(afd["path"], (rig.home.dir / "afd").string()) << "an empty path is not";
    EXPECT_EQ(afd["deleteAfterDownload"], true);
    EXPECT_EQ(afd["filters"], Json::parse(R"({"fileTypes": ["KXL"]})")) << "replaced whole";
    EXPECT_EQ(toJsonText(afd["storageClearing"]),
              R"({"storage": {"value": 0.5, "unit": "KB", "enabled": true}, "date": {"value": 30, "unit": "Days", "enabled": false}})");
    EXPECT_EQ(parseJson(test::readFile(rig.files.config))["app"]["autoDownload"], afd);

    // A limit or an age without its unit, or a zero limit, leaves the stored ones alone.
    for (const Json& params : {Json{{"storageLimit", 7}}, Json{{"storageLimit", 0}, {"storageLimitUnit", "gb"}},
                               Json{{"storageTimeLimit", 9}}, Json::object(),
                               Json{{"enabled", nullptr}, {"filters", nullptr}}}) {
        SCOPED_TRACE(toJsonText(params));
        EXPECT_EQ(rig.send(params)["Status"], "ok");
        EXPECT_EQ(rig.afdSettings(), afd);
    }
    // Without "Params" the client gets the general failure and nothing changes.
    EXPECT_EQ(rig.send(nullptr)["StatusMessage"], "An unhandled error occurred during execution. Please try again!");
    EXPECT_EQ(rig.afdSettings(), afd);
}

// Copies are named under the store folder's canonical form: a folder sent with "." or empty
// segments or ".." that stays below its root is stored in that form.
TEST(SetAfdConfig, StoresTheStoreFolderInItsCanonicalForm) {
    AfdSettingsRig rig;
    const std::string home = rig.home.dir.path().string();
    const std::pair<std::string, std::string> cases[] = {
        {home + "/./afd", home + "/afd"},
        {home + "//x/../afd2/", home + "/afd2"},
        {"./afd", "afd"},
        {"a/../afd", "afd"},
        {"/", "/"},
    };
    for (const auto& [sent, stored] : cases) {
        SCOPED_TRACE(sent);
        EXPECT_EQ(rig.send({{"path", sent}})["Status"], "ok");
        EXPECT_EQ(rig.afdSettings()["path"], stored);
        EXPECT_EQ(parseJson(test::readFile(rig.files.config))["app"]["autoDownload"]["path"], stored);
    }
}

TEST(SetAfdConfig, AStoreSizeThatCannotBeReadRefusesOnlyANewLimit) {
    AfdSettingsRig rig;
    rig.store->unreadable = true;
    EXPECT_EQ(rig.send({{"storageLimit", 5}, {"storageLimitUnit", "gb"}})["StatusMessage"],
              "An unhandled error occurred during execution. Please try again!");
    EXPECT_EQ(rig.afdSettings()["storageClearing"]["storage"]["value"], 10);
    // Without a new limit the settings change; the failed free-space check is only logged.
    test::LogCapture log;
    Json answer = rig.send({{"enabled", true}});
    EXPECT_EQ(answer["Status"], "ok");
    EXPECT_FALSE(answer.contains("Warnings"));
    EXPECT_EQ(rig.afdSettings()["enabled"], true);
    EXPECT_TRUE(log.contains("ERROR", "Error checking storage space:  ")) << "two pieces, two spaces";

    // No engine at all: the same.
    setAfdConfigAction noEngine(nullptr, *rig.settings);
    Request request(Json{{"Request", "setAfdConfig"}, {"Params", {{"storageLimit", 1}, {"storageLimitUnit", "kb"}}}});
    EXPECT_THROW(noEngine.execute(request, {}), std::runtime_error);
}

TEST(SetAfdConfig, WarnsWhenTheDiskHasLessRoomThanTheLimitLeaves) {
    AfdSettingsRig rig;
    rig.addDownloaded(2048);
    const double freeBytes = static_cast<double>(fs::space(rig.home.dir.path()).available);
    // A limit far beyond the free space, then one that the disk holds easily.
    Json answer = rig.send({{"storageLimit", freeBytes / 1024 * 4}, {"storageLimitUnit", "kb"}});
    ASSERT_EQ(answer["Status"], "ok") << toJsonText(answer);
    EXPECT_EQ(answer["Warnings"], Json::array({"Storage clearing may be required to free up space for downloads."}));
    answer = rig.send({{"storageLimit", 3}, {"storageLimitUnit", "kb"}});
    EXPECT_FALSE(answer.contains("Warnings")) << toJsonText(answer);
    // The stored limit counts whether or not the request changes it.
    rig.settings->edit([](Json& tree) { tree["app"]["autoDownload"]["storageClearing"]["storage"]["value"] = 1e12; });
    EXPECT_TRUE(rig.send(Json::object()).contains("Warnings"));

    // A store folder that does not exist is stored; the check fails, is logged, and warns of nothing.
    test::LogCapture log;
    answer = rig.send({{"path", (rig.home.dir / "missing" / "afd").string()}});
    EXPECT_EQ(answer["Status"], "ok");
    EXPECT_FALSE(answer.contains("Warnings"));
    EXPECT_EQ(rig.afdSettings()["path"], (rig.home.dir / "missing" / "afd").string());
    EXPECT_TRUE(log.contains("ERROR", "Error checking storage space:  "));
}

TEST(SetAfdConfig, NeedsATokenFromOutsideThisMachine) {
    AfdSettingsRig rig;
    EXPECT_EQ(rig.send({{"enabled", true}}, "10.1.2.3")["StatusMessage"], "Invalid or missing token");
    EXPECT_EQ(rig.send({{"enabled", true}}, "192.168.5.20")["StatusMessage"], "Invalid or missing token");
    EXPECT_EQ(rig.afdSettings()["enabled"], false);
}

TEST(SetAfdConfig, ConcurrentSettingsWritersLoseNoChange) {
    AfdSettingsRig rig;
    auto bus = std::make_shared<EventManager>();
    auto general = std::make_shared<setConfigAction>(bus, *rig.settings);
    InterpretInterface both([&] { return InterpretInterface::ActionList{rig.action, general}; });
    std::thread afdWriter([&] {
        for (int i = 1; i <= 40; ++i) {
            Request request(Json{{"Request", "setAfdConfig"}, {"Params", {{"storageTimeLimit", i}, {"storageTimeUnit", "days"}}}},
                            "127.0.0.1");
            both.interpret_Request(request);
        }
    });
    std::thread generalWriter([&] {
        for (int i = 1; i <= 40; ++i) {
            Request request(Json{{"Request", "setConfig"}, {"Params", {{"app", {{"marker" + std::to_string(i), i}}}}}},
                            "127.0.0.1");
            both.interpret_Request(request);
        }
    });
    afdWriter.join();
    generalWriter.join();
    const Json saved = parseJson(test::readFile(rig.files.config));
    EXPECT_EQ(saved["app"]["autoDownload"]["storageClearing"]["date"]["value"], 40);
    for (int i = 1; i <= 40; ++i) EXPECT_EQ(saved["app"]["marker" + std::to_string(i)], i);
}

}  // namespace afdSettingsTest
}  // namespace tavrix
