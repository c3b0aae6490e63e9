/*
 * Plays the library by filling a HexlaneLibrary table with lambdas that take their answers from
 * the queues here and note their arguments. Each call uses up one scripted entry and falls back to
 * a plain success once its queue is empty. The lambdas capture this object, so it must outlive
 * each table that library() returns, and all those tables share the same scripts and records.
 */
#pragma once
// The Windows USB library's function table filled with scripted functions that record their
// calls. Header-only so that test programs link it with the link library themselves.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "links/platform/HexlaneLibrary.h"

namespace tavrix::test {

struct FakeHexlane {
    // The arguments of one ReadData call; buffer is kept as an address to compare, not as a copy
    // of its contents.
    struct ReadCall {
        const std::uint8_t* buffer;
        std::int32_t size;
        std::int32_t countBefore;
        std::int32_t timeout;
        std::int32_t device;
    };
    // With bytes "abc", the default count reports 3, while a count of 0 or -5 is reported as given
    // although the three bytes are still stored.
    struct ReadResult {
        std::int32_t status;
        std::string bytes;       // stored at the buffer's start
        std::int32_t count = -1;  // reported count; -1: the length of bytes
    };

    // Device list: the slots the library fills, its result and the count it reports.
    std::vector<std::uint32_t> slots;
    std::int32_t listResult = 0;
    // Set apart from slots, so the two may disagree: two slots with a listCount of 0 report no
    // device.
    std::int32_t listCount = 0;
    std::uint32_t listCapacitySeen = 0;

    std::deque<std::int32_t> writeStatuses;  // empty: 0
    std::deque<ReadResult> readResults;      // empty: status 0, no bytes
    std::deque<std::int32_t> extendedErrors; // empty: 0

    // Guards the scripts and records; hold it when reading them while another thread still uses
    // the library.
    std::mutex mutex;
    std::vector<std::string> written;
    std::vector<std::int32_t> writeDevices;
    std::vector<ReadCall> reads;
    int extendedErrorCalls = 0;

    std::shared_ptr<HexlaneLibrary> library() {
        auto lib = std::make_shared<HexlaneLibrary>();
        lib->GetDevicesList = [this](std::uint32_t* list, std::uint32_t capacity, std::int32_t* count) {
            std::lock_guard lock(mutex);
            listCapacitySeen = capacity;
            for (std::size_t i = 0; i < slots.size() && i < 128; ++i) list[i] = slots[i];
            *count = listCount;
            return listResult;
        };
        lib->WriteData = [this](const std::uint8_t* data, std::int32_t length, std::int32_t device) {
            std::lock_guard lock(mutex);
            written.emplace_back(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
            writeDevices.push_back(device);
            // The front is copied before the pop destroys it.
            std::int32_t s = writeStatuses.empty() ? 0 : writeStatuses.front();
            if (!writeStatuses.empty()) writeStatuses.pop_front();
            return s;
        };
        lib->ReadData = [this](std::uint8_t* buffer, std::int32_t size, std::int32_t* count, std::int32_t timeout,
                               std::int32_t device) {
            std::lock_guard lock(mutex);
            // Recorded before the count is overwritten, so countBefore is what the caller passed
            // in.
            reads.push_back({buffer, size, *count, timeout, device});
            ReadResult r = readResults.empty() ? ReadResult{0, ""} : readResults.front();
            if (!readResults.empty()) readResults.pop_front();
            // Never stores more than size bytes: 70 scripted bytes into a 64-byte buffer store 64,
            // while the default count still says 70.
            std::memcpy(buffer, r.bytes.data(), std::min<std::size_t>(r.bytes.size(), static_cast<std::size_t>(size)));
            *count = r.count >= 0 || r.count < -1 ? r.count : static_cast<std::int32_t>(r.bytes.size());
            return r.status;
        };
        lib->GetExtendedError = [this] {
            std::lock_guard lock(mutex);
            ++extendedErrorCalls;
            std::int32_t e = extendedErrors.empty() ? 0 : extendedErrors.front();
            if (!extendedErrors.empty()) extendedErrors.pop_front();
            return e;
        };
        // Succeeds without being recorded or taking the lock.
        lib->ResetUSB = [](std::int32_t) { return 0; };
        return lib;
    }
};

}  // namespace tavrix::test
