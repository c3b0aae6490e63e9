#pragma once
// Picks the attached devices that a client request names by serial.
#include <memory>
#include <vector>

#include "foundation/JsonText.h"
#include "links/disConnectable.h"

namespace tavrix {

// The entries (in their order, each at most once) that equal an item of `requestedDevices`: a
// meter session equals a text that is its serial and a whole number that its serial reads as;
// nothing else equals anything. Null, an empty list and every other empty value select all
// entries. A value that is neither a list nor empty fails with std::invalid_argument, and so
// does a whole number compared with a serial that is not one.
std::vector<std::shared_ptr<disConnectable>> selectDevices(const std::vector<std::shared_ptr<disConnectable>>& entries,
                                                           const Json& requestedDevices);

}  // namespace tavrix
