#pragma once
// What the meter file actions share: the meter's working folder, the value of "device" as
// text, and the downloader and store that the service installed.
#include <functional>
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

// The chunk sink of a file answer. Once the client has gone it throws, so the transfer stops
// within one chunk and gives back its turn at the meter.
Downloader::Callback toAnswer(const std::shared_ptr<Request>& request);
// Runs `transfer` on a thread of its own for the file answer `request` has begun, then marks
// the answer ready. Whatever it throws, and a thread that cannot start, end the answer failed
// (with the failure as its error), never leave it waiting. `what` names it in log lines.
void runFileAnswer(const std::shared_ptr<Request>& request, const std::string& what, std::function<void()> transfer);

}  // namespace meterFiles
}  // namespace tavrix
