#pragma once
// What the history keeps of one measurement: its header, kind and meter type, and the
// numbers of its live results, averaged results and spectrum bands as the meter sent them.
#include <optional>
#include <string>
#include <vector>

#include "Measurement/MeasurementType.h"
#include "foundation/JsonText.h"

namespace tavrix {

class Measurement;
class Value;

// One result or band.
struct HistoryEntry {
    std::string name;
    // Unit as received.
    std::string unit;
    // True for a value with one number per axis: numbers then holds its first (up to) three
    // numbers for the "[X] ", "[Y] " and "[Z] " columns. Otherwise numbers holds one number.
    bool perAxis = false;
    // NaN where the value had no number (null, "N/A").
    std::vector<double> numbers;

    static HistoryEntry of(const Value& v);
    // The same into `e`, reusing its text and number storage.
    static void readInto(const Value& v, HistoryEntry& e);
    bool operator==(const HistoryEntry&) const;
};

struct HistorySample {
    // Each absent when it could not be read from the measurement.
    std::optional<Json> header;
    std::optional<MeasurementType> contextType;
    std::optional<std::string> deviceType;
    // What could be read of each namespace, in the order the result views give it.
    std::vector<HistoryEntry> results;
    std::vector<HistoryEntry> averaged;
    std::vector<HistoryEntry> spectrum;

    // Reads m through its result views. Never throws: a part that cannot be read keeps
    // what was read of it before the failure.
    static HistorySample of(const Measurement& m);
    // The same into `s`, reusing what its lists and entries hold: the history writer reads a
    // measurement every second per meter into one sample without allocating it anew.
    static void readInto(const Measurement& m, HistorySample& s);
    bool operator==(const HistorySample&) const;
};

}  // namespace tavrix
