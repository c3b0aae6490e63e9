#pragma once
// A measurement store of one input, in a folder of its own, on a clock that stands still: it
// replays its hour at once and writes nothing on its own between the input's steps.
#include <chrono>
#include <filesystem>

#include "Measurement/LastValueContainer.h"

namespace tavrix::fuzz {

inline constexpr double harnessNow = 1.7e9;

inline LastValueContainer::Options harnessStoreOptions(const std::filesystem::path& folder) {
    using namespace std::chrono_literals;
    LastValueContainer::Options options;
    options.dataFolder = folder;
    options.localClock = [] { return harnessNow; };
    options.trustedClock = [] { return harnessNow; };
    options.replayDelay = 0ms;
    options.flushInterval = std::chrono::hours(1);
    options.cleanupInterval = std::chrono::hours(1);
    options.windowWaitLimit = 10s;
    return options;
}

}  // namespace tavrix::fuzz
