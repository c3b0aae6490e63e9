#pragma once
// The meters the automatic download serves, and each one's latest listing with its index:
// what the passes, the copies and the store's removals read of the meters.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "autoFileDownload/File.h"
#include "autoFileDownload/PassChoice.h"
#include "files/DeviceFile.h"

namespace tavrix {

class connectionHelper;
class FolderParser;

// What the engine keeps of a registered meter; replaced whole by every new registration.
struct afdDevice {
    std::shared_ptr<tavrix::connectionHelper> connectionHelper;
    std::shared_ptr<tavrix::FolderParser> FolderParser;
    std::string deviceName;
};

class MeterRegistry {
public:
    std::shared_ptr<const afdDevice> device(const std::string& serial) const;
    // The meter's latest listing; none before its first or after its removal.
    std::shared_ptr<const std::vector<DeviceFile>> listing(const std::string& serial) const;

    // The meter's entry from now on.
    void add(const std::string& serial, std::shared_ptr<const afdDevice> record);
    // Drops the entry and the listing when the entry is still the one registered with `link`;
    // false (nothing changed) when it is not.
    bool remove(const std::string& serial, const connectionHelper* link);
    // Keeps `files` as the meter's listing while the meter is registered: a pass that outlives
    // the meter's leaving brings nothing back.
    bool setListing(const std::string& serial, std::vector<DeviceFile> files);

    // Whether the meter's latest listing holds a file equal to `row`; none without a listing.
    std::optional<bool> listingHolds(const std::string& serial, const File& row) const;
    // Takes the first file of `filePath` out of the meter's listing; throws without a listing.
    void removeFromListing(const std::string& serial, const std::string& filePath);
    // Reads the meter's whole directory afresh; the answer tells whether it holds a row's file.
    // Throws when the meter is not registered or cannot be listed.
    std::function<bool(const File&)> readFullListing(const std::string& serial) const;

private:
    struct Listing {
        std::vector<DeviceFile> files;
        FileIndex index;
    };
    static std::shared_ptr<const Listing> makeListing(std::vector<DeviceFile> files);

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const afdDevice>> devices_;
    std::map<std::string, std::shared_ptr<const Listing>> listings_;
};

}  // namespace tavrix
