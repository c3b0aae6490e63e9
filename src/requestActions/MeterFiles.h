#pragma once
// What the meter file actions share: the meter's working folder, the value of "device" as
// text, and the downloader and store that the service installed.
#include <memory>
#include <optional>
#include <string>

#include "files/Downloader.h"
#include "files/StoreLookupInterface.h"
#include "foundation/JsonText.h"

namespace tavrix {

class connectionHelper;

namespace meterFiles {

// The address of the meter's working folder; fails when the meter does not say.
long long workingFolderAddress(connectionHelper& connection);
// A serial given as text or as a whole number, written as text; other values as JSON text.
std::string deviceText(const Json& device);
// The part of a path after its last "/".
std::string lastPart(const std::string& path);
// The installed services, or stand-ins: a downloader of its own and a store without copies.
FileServices servicesOr(FileServices given);

}  // namespace meterFiles
}  // namespace tavrix
