#pragma once
// Reads the stored history seconds of "buffer.db" one after another into one reused sample,
// without building a JSON tree for each: the start-up read of an hour of many meters decodes
// hundreds of thousands of them. A record in any form but the one the service writes is read
// by HistoryCodec::decode, so what is accepted and refused, and how, is the same.
#include <string>
#include <string_view>

#include "Measurement/HistorySample.h"

namespace tavrix {

class HistoryRowDecoder {
public:
    // Reads bytes into sample, reusing its storage; false for a second without data. Throws
    // what HistoryCodec::decode throws for bytes that are no stored value. The sample is the
    // decoder's to fill: callers read it between calls and change nothing in it.
    bool decodeInto(std::string_view bytes, HistorySample& sample);

private:
    // false: the bytes are not in the service's own form (the general decoder decides).
    bool fastInto(std::string_view bytes, HistorySample& sample);
    bool headerInto(std::string_view bytes, HistorySample& sample);

    // The header bytes of the last record read and the sample's header made from them: the
    // header of a meter changes rarely, so it is parsed only when its bytes change.
    std::string headerBytes_;
    bool headerKnown_ = false;
    const HistorySample* last_ = nullptr;
};

}  // namespace tavrix
