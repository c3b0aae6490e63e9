#pragma once
// What the request actions on the local store use of the automatic-download engine, and where
// they find the service's engine.
#include <memory>
#include <optional>
#include <string>

#include "autoFileDownload/CopiesBeingWritten.h"
#include "autoFileDownload/File.h"
#include "files/DeviceFile.h"

namespace tavrix {

class AutoDownloadStore;

class LocalStore {
public:
    virtual ~LocalStore() = default;
    // The store's "database.db".
    virtual const std::string& databasePath() const = 0;
    // Why the store can never take the meter's file; none when it can.
    virtual std::optional<std::string> refusalOf(const DeviceFile& file, const std::string& serial) = 0;
    // A claim on the file's copy; none while another writer holds it.
    virtual std::optional<CopiesBeingWritten::Claim> claimCopy(const CopyKey& key) = 0;
    // Copies the file into the store in a thread of its own under the claim.
    virtual void queueDownload(const std::string& serial, const DeviceFile& file, CopiesBeingWritten::Claim claim) = 0;
    // Removes the store copy the row stands for and keeps the books.
    virtual void removeCopy(const File& row, const std::string& serial) = 0;
};

// The service's engine as the request actions see it (`actions`) and as its store (`store`:
// its size, its announcements). Both none before an engine was built or when it could not be.
struct ServiceStore {
    std::shared_ptr<LocalStore> actions;
    std::shared_ptr<AutoDownloadStore> store;
};
// Kept weakly: the engine goes with its owners.
void installServiceStore(const std::shared_ptr<LocalStore>& actions, const std::shared_ptr<AutoDownloadStore>& store);
ServiceStore serviceStore();

}  // namespace tavrix
