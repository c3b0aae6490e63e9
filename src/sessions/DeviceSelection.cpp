/*
 * Filters a list of entries by a client's request: each meter session is tested with matches()
 * against the requested items in turn until one fits.
 */
#include "sessions/DeviceSelection.h"

#include <stdexcept>

#include "foundation/JsonTruth.h"
#include "sessions/Device.h"

namespace tavrix {

std::vector<std::shared_ptr<disConnectable>> selectDevices(const std::vector<std::shared_ptr<disConnectable>>& entries,
                                                           const Json& requestedDevices) {
    if (!jsonTruth(requestedDevices)) return entries;
    std::vector<std::shared_ptr<disConnectable>> out;
    for (const auto& entry : entries) {
        if (!requestedDevices.is_array())
            throw std::invalid_argument("the requested devices must be a list");
        const auto* session = dynamic_cast<const Device*>(entry.get());
        // Other entries, such as weather stations, are returned only when the request is empty.
        if (!session) continue;
        for (const Json& item : requestedDevices) {
            if (session->matches(item)) {
                out.push_back(entry);
                // Without the break, a request naming one meter twice would return it twice.
                break;
            }
        }
    }
    return out;
}

}  // namespace tavrix
