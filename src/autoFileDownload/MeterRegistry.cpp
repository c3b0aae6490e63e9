/*
 * Keeps the registered meters and their latest listings in two maps under one mutex. A listing is
 * constant once built: a change builds a new one and swaps the pointer, so readers go on with the
 * one they hold without the lock. Removal drops both entries and setListing refuses an
 * unregistered serial, so no listing outlives its meter's entry.
 */
#include "autoFileDownload/MeterRegistry.h"

#include <algorithm>
#include <stdexcept>

#include "files/FolderParser.h"

namespace tavrix {

std::shared_ptr<const afdDevice> MeterRegistry::device(const std::string& serial) const {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(serial);
    return it == devices_.end() ? nullptr : it->second;
}

std::shared_ptr<const std::vector<DeviceFile>> MeterRegistry::listing(const std::string& serial) const {
    std::lock_guard lock(mutex_);
    const auto it = listings_.find(serial);
    if (it == listings_.end()) return nullptr;
    // Points at the files but shares ownership of the whole Listing, which lives as long as the
    // caller holds the result.
    return std::shared_ptr<const std::vector<DeviceFile>>(it->second, &it->second->files);
}

void MeterRegistry::add(const std::string& serial, std::shared_ptr<const afdDevice> record) {
    std::lock_guard lock(mutex_);
    devices_[serial] = std::move(record);
}

bool MeterRegistry::remove(const std::string& serial, const connectionHelper* link) {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(serial);
    // Compares the link by address, so a late removal for an old link leaves a meter alone that
    // has registered again with a new one.
    if (it == devices_.end() || it->second->connectionHelper.get() != link) return false;
    devices_.erase(it);
    listings_.erase(serial);
    return true;
}

std::shared_ptr<const MeterRegistry::Listing> MeterRegistry::makeListing(std::vector<DeviceFile> files) {
    auto list = std::make_shared<Listing>();
    list->files = std::move(files);
    for (const DeviceFile& f : list->files) list->index.add(f);
    return list;
}

bool MeterRegistry::setListing(const std::string& serial, std::vector<DeviceFile> files) {
    // Built before locking, so indexing a long listing does not hold up other callers.
    auto list = makeListing(std::move(files));
    std::lock_guard lock(mutex_);
    if (devices_.find(serial) == devices_.end()) return false;
    listings_[serial] = std::move(list);
    return true;
}

std::optional<bool> MeterRegistry::listingHolds(const std::string& serial, const File& row) const {
    std::shared_ptr<const Listing> list;
    {
        std::lock_guard lock(mutex_);
        const auto it = listings_.find(serial);
        if (it == listings_.end()) return std::nullopt;
        list = it->second;
    }
    return list->index.holds(row);
}

void MeterRegistry::removeFromListing(const std::string& serial, const std::string& filePath) {
    std::lock_guard lock(mutex_);
    const auto it = listings_.find(serial);
    if (it == listings_.end()) throw std::out_of_range("No listing of device " + serial);
    std::vector<DeviceFile> copy = it->second->files;
    const auto found = std::find_if(copy.begin(), copy.end(), [&](const DeviceFile& f) {
        // Accepts the path in the store's form with forward slashes, or any form that DeviceFile's
        // own comparison takes.
        return storeMeterPath(f) == filePath || f == filePath;
    });
    if (found == copy.end()) return;
    copy.erase(found);
    // The index is rebuilt with the files, so both lose the entry together.
    it->second = makeListing(std::move(copy));
}

std::function<bool(const File&)> MeterRegistry::readFullListing(const std::string& serial) const {
    const auto dev = device(serial);
    if (!dev) throw std::out_of_range("Device " + serial + " is not registered");
    // Reads the directory without holding mutex_; dev keeps the record alive if the meter is
    // removed meanwhile. The result does not replace the stored listing.
    auto files = makeListing(dev->FolderParser->FolderFlat());
    return [files](const File& row) { return files->index.holds(row); };
}

}  // namespace tavrix
