#pragma once
// The local store as the request actions on it use it, and where they find the service's store.
// The store is the one way to its rows and copies: its catalogue, the claims on copies being
// written, the removal of copies and the queueing of meter files for it.
#include <memory>
#include <optional>
#include <string>

#include "autoFileDownload/CopiesBeingWritten.h"
#include "autoFileDownload/File.h"
#include "autoFileDownload/CatalogueShelf.h"
#include "files/DeviceFile.h"

namespace tavrix {

class AutoDownloadStore;

class LocalStore {
public:
    virtual ~LocalStore() = default;
    // A catalogue of the store's rows for an operation or a few in a row, by this thread alone.
    virtual CatalogueShelf::Lease catalogue() = 0;
    // Why the store can never take the meter's file; none when it can.
    virtual std::optional<std::string> refusalOf(const DeviceFile& file, const std::string& serial) = 0;
    // A claim on the file's copy; none while another writer holds it.
    virtual std::optional<CopiesBeingWritten::Claim> claimCopy(const CopyKey& key) = 0;
    // Copies the file into the store in a thread of its own under the claim.
    virtual void queueDownload(const std::string& serial, const DeviceFile& file, CopiesBeingWritten::Claim claim) = 0;
    // Removes the store copy the row stands for and keeps the books.
    virtual void removeCopy(const File& row, const std::string& serial) = 0;
};

// The service's store as the request actions see it (`actions`) and as itself (`store`: its
// size, its announcements): one object. Both none before an engine was built or when it could
// not be.
struct ServiceStore {
    std::shared_ptr<LocalStore> actions;
    std::shared_ptr<AutoDownloadStore> store;
};
// Kept weakly: the store goes with its engine's owners.
void installServiceStore(const std::shared_ptr<AutoDownloadStore>& store);
ServiceStore serviceStore();

}  // namespace tavrix
