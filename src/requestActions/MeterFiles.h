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
class Request;

namespace meterFiles {

// The address of the meter's working folder; fails when the meter does not say.
long long workingFolderAddress(connectionHelper& connection);
// A serial given as text or as a whole number, written as text; other values as JSON text.
std::string deviceText(const Json& device);
// The part of a path after its last "/".
std::string lastPart(const std::string& path);
// The installed services, or stand-ins: a downloader of its own and a store without copies.
FileServices servicesOr(FileServices given);
// A request of a channel of periodic requests asking for a file: a channel sends only the JSON
// answer, so the bytes would go nowhere while the transfer holds up the meter. Adds the error
// and answers true for such a request.
bool refusedInChannel(Request& request);

}  // namespace meterFiles
}  // namespace tavrix
