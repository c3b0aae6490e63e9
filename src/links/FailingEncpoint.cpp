/*
 * Throws std::runtime_error from both calls, with one text for writing and another for reading.
 */
#include "links/FailingEncpoint.h"

#include <stdexcept>

namespace tavrix {

void FailingEncpoint::write(std::string_view, std::optional<int>) {
    throw std::runtime_error("Test write exception");
}

std::string FailingEncpoint::read(int, std::optional<int>) {
    throw std::runtime_error("Test read exception");
}

}  // namespace tavrix
