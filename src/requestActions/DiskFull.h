#pragma once
// Writes of request actions whose failure the client should understand: a full disk is
// answered as such, every other failure passes unchanged.
#include <system_error>
#include <utility>

#include "sessions/requestException.h"

namespace tavrix {

template <class F>
void writeTellingDiskFull(F&& write) {
    try {
        std::forward<F>(write)();
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_space_on_device) throw requestException("No disk space left.");
        throw;
    }
}

}  // namespace tavrix
