#pragma once
// A store on a temporary folder with a real "database.db", a settings store of its own, a
// wall clock the test sets, and the engine's meter listings played by plain tables.
#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "autoFileDownload/StoreCatalogue.h"
#include "autoFileDownload/AutoDownloadStore.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/EventManager.h"
#include "foundation/LoggerClass.h"
#include "support/Sqlite3Cli.h"
#include "support/TestFolder.h"

namespace tavrix::test {

// A meter file as the listings hold it.
struct Listed {
    std::string path;
    std::int64_t size;
    std::string created;
    bool operator==(const Listed&) const = default;
};

inline Listed listedOf(const File& f) { return {f.onDevicePath, f.onDeviceSize, f.date_created}; }

class TestStore : public AutoDownloadStore {
public:
    using AutoDownloadStore::AutoDownloadStore;
    ~TestStore() override { stopThreads(); }

    // The engine's latest listing per meter.
    std::mutex listingMutex;
    std::map<std::string, std::vector<Listed>> devFiles;
    // What a fresh directory read of the meter finds; throws when it is not set.
    std::map<std::string, std::vector<Listed>> onMeter;
    std::atomic<int> freshReads{0};
    // Runs when a removal asks whether the listing holds its file, inside the removal's write
    // (set before the store is used from other threads).
    std::function<void()> whileListingIsAsked;

    // No meter copies into this store.
    void queueDownload(const std::string&, const DeviceFile& file, CopiesBeingWritten::Claim) override {
        throw std::logic_error("no meter to copy " + file.name + " from");
    }

protected:
    std::optional<bool> listingHolds(const std::string& serial, const File& row) override {
        if (whileListingIsAsked) whileListingIsAsked();
        std::lock_guard lock(listingMutex);
        const auto it = devFiles.find(serial);
        if (it == devFiles.end()) return std::nullopt;
        for (const Listed& l : it->second)
            if (l == listedOf(row)) return true;
        return false;
    }
    void removeFromListing(const std::string& serial, const std::string& filePath) override {
        std::lock_guard lock(listingMutex);
        auto& list = devFiles.at(serial);
        for (auto it = list.begin(); it != list.end(); ++it)
            if (it->path == filePath) {
                list.erase(it);
                return;
            }
    }
    std::function<bool(const File&)> readFullListing(const std::string& serial) override {
        std::lock_guard lock(listingMutex);
        ++freshReads;
        const auto it = onMeter.find(serial);
        if (it == onMeter.end()) throw std::runtime_error("The meter is gone");
        return [files = it->second](const File& row) {
            for (const Listed& l : files)
                if (l == listedOf(row)) return true;
            return false;
        };
    }
};

// A row of the `file` table as the tests write it.
// Written with designated initializers naming only the fields a test cares about: every
// field has a default.
struct Row {
    std::string path = "/L0001.KXL";
    std::string created = "2024-05-06 07:08:10";
    std::string serial = "12345";
    std::string afdPath{};  // made unique from the other fields when empty
    std::int64_t size = 100;
    std::string status = "downloaded";
    std::optional<std::string> downloaded = std::string("2024-05-07 10:00:00.000000");
};

struct AfdFixture {
    TestFolder dir;
    Config settings{Config::Files{dir / "config.json", dir / "websocketConfig.json", dir / "mqttConfig.json"},
                    makeDefaultConfig(dir.path()), logger()};
    std::filesystem::path store = dir / "afd";
    std::string dbPath = (dir / "database.db").string();
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

    AutoDownloadStore::Options options() { return {[this] { return now; }}; }

    std::unique_ptr<TestStore> makeStore() { return makeStore(options()); }
    std::unique_ptr<TestStore> makeStore(AutoDownloadStore::Options o) {
        return std::make_unique<TestStore>(Json(store.string()), dbPath, settings, std::move(o));
    }

    void setAutoDownload(const std::string& pointer, const Json& value) {
        settings.edit([&](Json& tree) { tree["app"]["autoDownload"][Json::json_pointer(pointer)] = value; });
    }

    // Inserts the row and returns its id; a "downloaded" row of a non-empty afdPath gets a
    // copy of `size` bytes unless `withCopy` is false.
    std::int64_t insert(Row r, bool withCopy = true) {
        if (r.afdPath.empty()) {
            std::string name = r.path;
            for (char& c : name)
                if (c == '/') c = '_';
            std::string date = r.created;
            for (char& c : date)
                if (c == ' ' || c == ':') c = '-';
            r.afdPath = (store / r.serial / (name + "_" + date)).string();
        }
        if (withCopy) {
            std::filesystem::create_directories(std::filesystem::path(r.afdPath).parent_path());
            writeFile(r.afdPath, std::string(static_cast<std::size_t>(r.size), 'x'));
        }
        SQLite::Database db(dbPath, SQLite::OPEN_READWRITE);
        SQLite::Statement q(db,
                            "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, afdPath, "
                            "onDeviceSize, status, dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) "
                            "VALUES (?, ?, ?, 'SV 971', ?, ?, ?, ?, 7, 0)");
        q.bind(1, r.path);
        q.bind(2, r.created);
        q.bind(3, r.serial);
        q.bind(4, r.afdPath);
        q.bind(5, r.size);
        q.bind(6, r.status);
        if (r.downloaded)
            q.bind(7, *r.downloaded);
        else
            q.bind(7);
        q.exec();
        return db.getLastInsertRowid();
    }

    File row(std::int64_t id) {
        SQLite::Database db(dbPath, SQLite::OPEN_READONLY);
        SQLite::Statement q(db, std::string("SELECT ") + FILE_COLUMNS + " FROM file WHERE id = ?");
        q.bind(1, id);
        if (!q.executeStep()) throw std::runtime_error("no row " + std::to_string(id));
        return File::fromRow(q);
    }

    std::optional<std::string> status(std::int64_t id) {
        const std::string s = sqlite3Cli(dbPath, "SELECT status FROM file WHERE id = " + std::to_string(id));
        if (s.empty()) return std::nullopt;
        return s;
    }
};

// Records the progress events of a store.
struct Pushes {
    EventManager bus;
    std::mutex mutex;
    std::vector<Json> files;
    explicit Pushes(AutoDownloadStore& store) {
        bus.registerCallback(EventName::AFD_DOWNLOAD_PROGRESS, [this](const Json& args) {
            std::lock_guard lock(mutex);
            files.push_back(args);
        });
        store.setEventManager(&bus);
    }
};

}  // namespace tavrix::test
