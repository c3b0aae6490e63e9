#pragma once
// The stored form of one history second in "buffer.db": CBOR of a small versioned record.
// Reading back can only ever give a HistorySample or "no value"; anything else is refused.
#include <optional>
#include <string>
#include <string_view>

#include "Measurement/HistorySample.h"

namespace tavrix {

class HistoryCodec {
public:
    static constexpr int VERSION = 1;

    // The stored form of a second without data.
    static std::string encodeNone();
    static std::string encode(const HistorySample& sample);
    // std::nullopt for a second without data. Throws std::runtime_error, with a text saying
    // what is wrong, for bytes that are not a stored value of this version.
    static std::optional<HistorySample> decode(std::string_view bytes);
};

}  // namespace tavrix
