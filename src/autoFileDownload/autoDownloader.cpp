/*
 * Assembles the download engine from its parts and ties meters to it as they come and go.
 * Registering a meter checks its serial, asks the link for the working folder, stores an entry
 * with a folder parser and then starts the sync and age-check tasks that use it. Removal takes the
 * entry out first and then stops those tasks. The parts refer to each other, so the order in which
 * they are built and shut down matters.
 */
#include "autoFileDownload/autoDownloader.h"

#include "autoFileDownload/StorePath.h"
#include "files/DownloadStepCalculator.h"
#include "files/FolderParser.h"
#include "foundation/Config.h"
#include "foundation/ErrorMessage.h"
#include "foundation/LoggerClass.h"
#include "protocol/connectionHelper.h"

namespace tavrix {

// The store over the engine's listings of the meters.
class autoDownloader::Store final : public AutoDownloadStore {
public:
    // Binding meters_ here is valid because the engine declares its meters before its store, so
    // they already exist.
    Store(const Json& path, std::string dbPath, Config& settings, AutoDownloadStore::Options options,
          autoDownloader& engine)
        : AutoDownloadStore(path, std::move(dbPath), settings, std::move(options)), engine_(engine),
          meters_(engine.meters_) {}
    // The threads have to end in this destructor, not in the base one: after it the object is no
    // longer a Store, and a virtual call from a running thread would miss the overrides below.
    ~Store() override { stopThreads(); }

    // The engine copies what a store action queues.
    void queueDownload(const std::string& serial, const DeviceFile& file, CopiesBeingWritten::Claim claim) override {
        // The claim is moved along to the copying thread, so the file stays claimed from the
        // request until that copy is done with it.
        engine_.queueDownload(serial, file, std::move(claim));
    }

protected:
    std::optional<bool> listingHolds(const std::string& serial, const File& row) override {
        return meters_.listingHolds(serial, row);
    }
    void removeFromListing(const std::string& serial, const std::string& filePath) override {
        meters_.removeFromListing(serial, filePath);
    }
    std::function<bool(const File&)> readFullListing(const std::string& serial) override {
        return meters_.readFullListing(serial);
    }

private:
    autoDownloader& engine_;
    MeterRegistry& meters_;
};

// The downloader whose wait for its transfers also waits for the engine's queued copies, which
// start transfers of their own.
class autoDownloader::QueueAwareDownloader final : public Downloader {
public:
    QueueAwareDownloader(std::shared_ptr<const DownloadStep> dsc, AfdConfigController* gate, Sleep sleep,
                         SyncScheduler& scheduler)
        : Downloader(std::move(dsc), gate, std::move(sleep)), scheduler_(scheduler) {}

    void joinTransfers() override {
        // Queued copies come first: one still running could start a transfer after the base class
        // had finished waiting.
        scheduler_.joinQueued();
        Downloader::joinTransfers();
    }

private:
    SyncScheduler& scheduler_;
};

// Members are built in the order the class declares them, so the downloader receives a reference
// to a scheduler that does not exist yet. That is allowed as long as nothing calls joinTransfers
// before construction ends.
autoDownloader::autoDownloader(const Json& path, std::string db_path, std::shared_ptr<const DownloadStep> dsc,
                               Config& settings, Options options)
    : store_(std::make_unique<Store>(path, std::move(db_path), settings, options.store, *this)),
      downloader_(std::make_unique<QueueAwareDownloader>(std::move(dsc), options.gate, std::move(options.chunkSleep),
                                                         scheduler_)),
      pipeline_(*store_, *downloader_, meters_),
      pass_(*store_, meters_, pipeline_),
      scheduler_(*store_, meters_, pipeline_, pass_, store_->tasks(), options.gate, options.passEvery) {}

autoDownloader::~autoDownloader() {
    // Sync runs can queue further copies, so they are stopped before the wait for copies and
    // transfers. All of this must happen in the body, while every part still exists: the scheduler
    // is the first member destroyed, and the downloader's wait uses it.
    scheduler_.stopAll();
    store_->stopThreads();
    joinTransfers();
}

AutoDownloadStore& autoDownloader::store() { return *store_; }

Downloader& autoDownloader::downloader() { return *downloader_; }

bool autoDownloader::ageCheckRunning(const std::string& serial) const { return store_->ageCheckRunning(serial); }

void autoDownloader::joinTransfers() { downloader_->joinTransfers(); }

// --- registration ---

bool autoDownloader::addDevice(const std::string& deviceSerial, const std::string& deviceName,
                               std::shared_ptr<connectionHelper> deviceInterface) {
    try {
        checkStoreSerial(deviceSerial);
    } catch (const std::exception& e) {
        logger().error("Auto downloader initialization failed for device: " + deviceSerial +
                       " with error: " + e.what());
        return false;
    }
    logger().infoType("afd", "Initializing auto downloader for device: " + deviceSerial + " : " + deviceName);
    // Stands outside both try blocks so that a database error reaches the caller, while a refused
    // serial or a failing link gives false.
    store_->registerDeviceRows(deviceSerial);
    try {
        if (!deviceInterface) throw std::invalid_argument("no connection to the device");
        const auto working = deviceInterface->getWorkingDisk();
        // The address is read from the second element, so a shorter answer is refused before it is
        // indexed. Text there that is not a number makes stoll throw, which also ends in false.
        if (!working || working->size() < 2) throw std::runtime_error("the device did not name its working folder");
        const long long address = std::stoll((*working)[1]);
        auto parser = std::make_shared<FolderParser>(address, *deviceInterface);
        // The entry holds the link next to the parser built on it, so a task that keeps the entry
        // keeps both.
        auto record = std::make_shared<const afdDevice>(afdDevice{deviceInterface, parser, deviceName});
        // Taken after the exchange with the meter, so a slow link does not hold up other
        // registrations or removals.
        std::lock_guard registration(registrationMutex_);
        meters_.add(deviceSerial, record);
        logger().infoType("afd", "Auto downloader initialized for device: " + deviceSerial);
        // The entry must be in place before this call, because the sync task's first run looks it
        // up and ends for good when it finds none.
        scheduler_.start(deviceSerial);
        store_->startPeriodicOldFileCheck(deviceSerial);
        return true;
    } catch (...) {
        logger().error("Auto downloader initialization failed for device: " + deviceSerial +
                       " with error: " + errorMessage(std::current_exception()));
        return false;
    }
}

void autoDownloader::removeDevice(const std::string& deviceSerial, const connectionHelper* deviceInterface) {
    // Without the shared lock, a session closing while the same meter registers again could pass
    // the check below and then stop the new session's tasks.
    std::lock_guard registration(registrationMutex_);
    if (!meters_.remove(deviceSerial, deviceInterface)) return;
    // The tasks let go of the entry (and with it the link) when they end: at once when they wait,
    // else when the run returns.
    scheduler_.stop(deviceSerial);
    store_->stopPeriodicOldFileCheck(deviceSerial);
    FolderParser::forget(deviceSerial);
    // Its copies in progress, the recording's among them, wait for its return as after a
    // hang-up mid-file.
    try {
        // A failure here is logged and goes no further, since the entry is already gone and the
        // tasks are already told to stop.
        store_->deviceDisconnected(deviceSerial);
    } catch (...) {
        logger().error("Auto downloader could not mark the copies of device " + deviceSerial +
                       " disconnected: " + errorMessage(std::current_exception()));
    }
    logger().infoType("afd", "Auto downloader stopped for device: " + deviceSerial);
}

std::shared_ptr<AutoDownloadInterface> makeAutoDownloader(const Json& path, const std::string& db_path,
                                                          const std::shared_ptr<DownloadStepCalculator>& dsc) {
    try {
        auto engine = std::make_shared<autoDownloader>(path, db_path, dsc, config());
        // The parts live as long as the engine: they are handed out with its ownership.
        const std::shared_ptr<AutoDownloadStore> store(engine, &engine->store());
        // Installed after the engine is fully built; a constructor that throws goes straight to
        // the handler and installs nothing.
        installFileServices({std::shared_ptr<Downloader>(engine, &engine->downloader()), store});
        installServiceStore(store);
        return engine;
    } catch (...) {
        logger().error("Automatic download not started: " + errorMessage(std::current_exception()));
        return nullptr;
    }
}

}  // namespace tavrix
