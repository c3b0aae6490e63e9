// GET "/download-logs": the access decision, the bundle's contents (logs, database copy,
// meters' setups, report), failures that only shorten the bundle, and the purge of old ones.
#include <gtest/gtest.h>
#include <zip.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <ctime>
#include <filesystem>
#include <map>
#include <tuple>

#include "WebFixedFacts.h"
#include "WebServerRig.h"
#include "service/web/WebLogBundle.h"
#include "sessions/Device.h"
#include "support/SessionTestPeers.h"
#include "support/LogCapture.h"

namespace tavrix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Entry name -> content of a ZIP archive.
std::map<std::string, std::string> zipEntries(const fs::path& file) {
    // Reads the archive independently of the code under test. The map sorts by name, so
    // comparisons do not depend on the order in which entries were added, and each entry is also
    // expected to be deflated, not stored.
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY, &error);
    if (!archive) throw std::runtime_error("not a ZIP archive");
    std::map<std::string, std::string> out;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
        EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
        // st.size is the unpacked size, so one read of that length fetches the whole content.
        std::string content(st.size, '\0');
        zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        zip_fread(f, content.data(), st.size);
        zip_fclose(f);
        out[st.name] = content;
    }
    zip_close(archive);
    return out;
}

std::string todaysBundle() { return WebLogBundle::bundleName(std::time(nullptr)); }

// A web server rig with fixed machine facts and simulated meters. The constructor's body runs
// after the members are initialised, so facts already exists when it is handed over. The meter
// list is read through this at the time of the call, so meters may be added at any point before a
// download, and the rig must not be moved while the server uses it.
struct BundleRig : WebRig {
    BundleRig() {
        options.systemFacts = facts;
        useShippedSubtypeMap();
        sources.meters = [this] { return meters; };
    }
    std::shared_ptr<Device> addMeter(const std::string& serial) {
        SimulatedMeterSettings s;
        s.serial = serial;
        auto link = std::make_shared<ModelLink>(s);
        // Links and meters grow together, so links[i] belongs to meters[i] and a test can
        // disconnect a chosen meter.
        links.push_back(link);
        meters.push_back(std::make_shared<Device>(link, "677"));
        return meters.back();
    }
    std::shared_ptr<FixedFacts> facts = std::make_shared<FixedFacts>();
    std::vector<std::shared_ptr<ModelLink>> links;
    std::vector<std::shared_ptr<Device>> meters;
};

TEST(WebLogBundle, BundleHoldsLogsDatabaseSetupsAndTheReport) {
    BundleRig rig;
    writeFile(rig.data / "logs/debug.log", "a log line\n");
    writeFile(rig.data / "logs/old/debug.log.1", "an older line\n");
    // An empty folder, which must leave no entry in the archive.
    fs::create_directories(rig.data / "logs/empty");
    {
        // The block closes the database before the download, so the rows are on disk and no
        // connection of the test is in the way.
        SQLite::Database db((rig.data / "database.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE files (name TEXT); INSERT INTO files VALUES ('A.KXN');");
    }
    rig.addMeter("11111");
    rig.addMeter("22222");
    // The second meter, serial 22222, can no longer be read. Its setup is left out and logged as
    // an error, while the download still succeeds.
    rig.links[1]->pullOut();
    rig.start();
    LogCapture log;
    auto reply = httpGet(rig.port, "/download-logs");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/zip");
    EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=\"" + todaysBundle() + "\"");
    EXPECT_EQ(reply.header("X-Frame-Options"), "DENY");
    ASSERT_EQ(rig.pauses.size(), 1u);
    EXPECT_EQ(rig.pauses[0], 1000ms);

    // The bundle stays in the data folder, not in the folder it archives.
    const fs::path bundle = rig.data / todaysBundle();
    ASSERT_TRUE(fs::exists(bundle));
    // What the client received is byte for byte the file that stays on disk.
    EXPECT_EQ(readFile(bundle), reply.body);
    const auto entries = zipEntries(bundle);
    std::vector<std::string> names;
    for (const auto& [name, content] : entries) names.push_back(name);
    // In the map's sorted order. The missing names matter as well: no setup of 22222, no empty
    // folder and no bundle inside itself.
    EXPECT_EQ(names, (std::vector<std::string>{"database.db", "debug.log", "device_setups/677_11111_setup.kxt",
                                                "old/debug.log.1", "system_info.txt"}));
    EXPECT_EQ(entries.at("debug.log"), "a log line\n");
    EXPECT_EQ(entries.at("old/debug.log.1"), "an older line\n");
    EXPECT_TRUE(entries.at("device_setups/677_11111_setup.kxt").starts_with("Korlip"));
    EXPECT_TRUE(entries.at("system_info.txt").starts_with("=== System Information ===\n\n"));
    EXPECT_NE(entries.at("system_info.txt").find("Total Memory: 16.00 GB"), std::string::npos);

    // The database copy is a database with the original's rows.
    SQLite::Database copy((rig.data / "logs/database.db").string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(copy.execAndGet("SELECT name FROM files").getString(), "A.KXN");

    EXPECT_TRUE(log.contains("INFO", "Saved setup file for device 11111"));
    EXPECT_TRUE(log.contains("ERROR", "Error downloading setup for device 22222: "));
    EXPECT_FALSE(log.contains("ERROR", "Error copying database file"));
}

TEST(WebLogBundle, RefusedCallerGetsTheRefusalAndNothingIsTouched) {
    BundleRig rig;
    // The caller's address and the token from its cookie must both reach the decision; the refusal
    // text returned here becomes the body of the answer.
    rig.sources.validateLogDownload = [](const std::string& ip, const std::string& token) {
        EXPECT_EQ(ip, "127.0.0.2");
        EXPECT_EQ(token, "abc");
        return std::pair<bool, std::string>(false, "Invalid or missing token");
    };
    rig.start();
    // The last argument is the address the client calls from, a second loopback address that can
    // be told from the usual 127.0.0.1.
    auto reply = httpGet(rig.port, "/download-logs", {{"Cookie", "token=abc"}}, "127.0.0.2");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "Invalid or missing token");
    EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
    // Not even the logs folder is made, so the decision comes before any work on the disk.
    EXPECT_FALSE(fs::exists(rig.data / "logs"));
    EXPECT_FALSE(fs::exists(rig.data / todaysBundle()));
}

TEST(WebLogBundle, MissingPartsOnlyShortenTheBundle) {
    BundleRig rig;
    // No database, no meters, and a meter list that cannot be read.
    rig.sources.meters = []() -> std::vector<std::shared_ptr<Device>> { throw std::runtime_error("no registry"); };
    rig.start();
    LogCapture log;
    auto reply = httpGet(rig.port, "/download-logs");
    ASSERT_EQ(reply.status, 200);
    const auto entries = zipEntries(rig.data / todaysBundle());
    EXPECT_FALSE(entries.count("database.db"));
    // The report takes the failure into its own text: the message of the exception thrown above
    // ends the first line.
    EXPECT_TRUE(entries.at("system_info.txt").starts_with("Error collecting system information: no registry\n"));
    // A database that does not exist is no error, unlike one whose copy fails.
    EXPECT_FALSE(log.contains("ERROR", "Error copying database file"));
    EXPECT_TRUE(fs::is_directory(rig.data / "logs/device_setups"));
}

TEST(WebLogBundle, SecondDownloadOfTheDayReplacesTheBundle) {
    BundleRig rig;
    rig.start();
    writeFile(rig.data / "logs/debug.log", "first\n");
    ASSERT_EQ(httpGet(rig.port, "/download-logs").status, 200);
    // The bundle's name depends on the day, so the second download meets the first one's file and
    // must replace its contents, not add to them.
    writeFile(rig.data / "logs/debug.log", "second\n");
    ASSERT_EQ(httpGet(rig.port, "/download-logs").status, 200);
    int bundles = 0;
    for (const auto& e : fs::directory_iterator(rig.data.path()))
        if (e.path().extension() == ".zip") ++bundles;
    EXPECT_EQ(bundles, 1);
    EXPECT_EQ(zipEntries(rig.data / todaysBundle()).at("debug.log"), "second\n");
}

TEST(WebLogBundle, PurgeDeletesOnlyItsOwnBundlesOlderThanThreeDays) {
    BundleRig rig;
    const auto now = fs::file_time_type::clock::now();
    struct Case {
        std::string path;
        std::chrono::hours age;
        bool stays;
    };
    // The limit is 72 hours of file age: 71 stays, 96 goes. The date in the name plays no part, as
    // "whatever" is deleted too. Prefix and extension are matched with their case, and files in
    // subfolders are left alone.
    const std::vector<Case> cases = {
        {"Tavrix_logs_250101.zip", 48h, true},
        {"Tavrix_logs_250102.zip", 96h, false},
        {"Tavrix_logs_whatever.zip", 96h, false},
        {"Tavrix_logs_250103.ZIP", 96h, true},
        {"tavrix_logs_250104.zip", 96h, true},
        {"other.zip", 96h, true},
        {"sub/Tavrix_logs_250105.zip", 96h, true},
        {"Tavrix_logs_250106.zip", 71h, true},
    };
    for (const auto& c : cases) {
        writeFile(rig.data / c.path, "x");
        // Set after the write, which would otherwise put the time back to now.
        fs::last_write_time(rig.data / c.path, now - c.age);
    }
    rig.start();
    // The purge runs with each download.
    ASSERT_EQ(httpGet(rig.port, "/download-logs").status, 200);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(rig.data / c.path), c.stays) << c.path;
    EXPECT_TRUE(fs::exists(rig.data / todaysBundle()));
}

TEST(WebLogBundle, SetupFileNamesKeepOnlySafeCharacters) {
    // Letters, digits, dots, hyphens and underscores stay, and another character becomes one
    // underscore: "../x y" turns into ".._x_y". With its slash gone the name cannot lead to
    // another folder. The last serial is given with its length, 6, so that the NUL at its end
    // belongs to it and becomes an underscore too.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"677", "34567", "677_34567_setup.kxt"},
        {"683", "A-1.b_2", "683_A-1.b_2_setup.kxt"},
        {"6/7", "../x y", "6_7_.._x_y_setup.kxt"},
        {"677", std::string("a\\b\nc\0", 6), "677_a_b_c__setup.kxt"},
    };
    for (const auto& [type, serial, name] : cases) EXPECT_EQ(WebLogBundle::setupFileName(type, serial), name) << serial;
}

TEST(WebLogBundle, DatabaseThatTheBackupCannotReadIsCopiedAsAFile) {
    TestFolder folder;
    writeFile(folder / "database.db", "not a database, but bytes support may want");
    // Access for the owner alone differs from what a new file commonly gets, so the last check
    // shows that permissions are carried over.
    fs::permissions(folder / "database.db", fs::perms::owner_read | fs::perms::owner_write);
    // One hour back, so that a time copied from the original can be told from the time of copying.
    const auto written = fs::last_write_time(folder / "database.db") - 1h;
    fs::last_write_time(folder / "database.db", written);
    WebLogBundle::copyDatabase(folder / "database.db", folder / "copy.db");
    EXPECT_EQ(readFile(folder / "copy.db"), "not a database, but bytes support may want");
    EXPECT_EQ(fs::last_write_time(folder / "copy.db"), written);
    EXPECT_EQ(fs::status(folder / "copy.db").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace tavrix::test
