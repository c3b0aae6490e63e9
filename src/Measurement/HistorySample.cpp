#include "Measurement/HistorySample.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>

#include "Measurement/HistoryColumns.h"
#include "Measurement/Measurement.h"

namespace tavrix {
namespace {

// A number as the history stores it; NaN for anything without a float64 form.
double numberOf(const Json& n) {
    if (n.is_boolean()) return n.get<bool>() ? 1.0 : 0.0;
    if (n.is_number()) return n.get<double>();
    return deviceBuffer::NaN;
}

// Fills out[used] from v, growing out only past the entries it already holds.
void putEntry(std::vector<HistoryEntry>& out, std::size_t& used, const Value& v) {
    if (used == out.size()) out.emplace_back();
    HistoryEntry::readInto(v, out[used]);
    ++used;
}

template <class Read>
void readEntries(std::vector<HistoryEntry>& out, Read read) {
    std::size_t used = 0;
    try {
        for (const auto& v : read()) putEntry(out, used, *v);
    } catch (...) {
        // Whatever this part could not give is missing from this second.
    }
    out.resize(used);
}

// The results of a profile map as Measurement::getValues gives them (the first of equal
// values, in profile order, stably sorted by name), read in place instead of from clones.
void readUnique(const ProfileMap& values, std::vector<HistoryEntry>& out) {
    // Only the history writer's thread reads here; the list keeps its room between seconds.
    thread_local std::vector<const Value*> kept;
    kept.clear();
    std::size_t used = 0;
    try {
        for (const auto& [profile, list] : values) {
            for (const auto& v : list) {
                bool seen = std::any_of(kept.begin(), kept.end(), [&](const Value* k) { return *k == *v; });
                if (!seen) kept.push_back(v.get());
            }
        }
        // Insertion sort: stable like std::stable_sort, without its scratch buffer.
        for (std::size_t i = 1; i < kept.size(); ++i) {
            const Value* v = kept[i];
            std::size_t j = i;
            for (; j > 0 && v->name < kept[j - 1]->name; --j) kept[j] = kept[j - 1];
            kept[j] = v;
        }
        for (const Value* v : kept) putEntry(out, used, *v);
    } catch (...) {
        // Whatever this part could not give is missing from this second.
    }
    out.resize(used);
}

bool sameNumbers(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
    return true;
}

}  // namespace

HistoryEntry HistoryEntry::of(const Value& v) {
    HistoryEntry e;
    readInto(v, e);
    return e;
}

void HistoryEntry::readInto(const Value& v, HistoryEntry& e) {
    e.name = v.name;
    e.unit = v._originalUnit.empty() ? v.unit : v._originalUnit;
    e.numbers.clear();
    const Json& number = v._originalValue;
    e.perAxis = number.is_array();
    if (e.perAxis) {
        for (std::size_t i = 0; i < number.size() && i < deviceBuffer::AXES.size(); ++i)
            e.numbers.push_back(numberOf(number[i]));
    } else {
        e.numbers.push_back(numberOf(number));
    }
}

bool HistoryEntry::operator==(const HistoryEntry& o) const {
    return name == o.name && unit == o.unit && perAxis == o.perAxis && sameNumbers(numbers, o.numbers);
}

HistorySample HistorySample::of(const Measurement& m) {
    HistorySample s;
    readInto(m, s);
    return s;
}

void HistorySample::readInto(const Measurement& m, HistorySample& s) {
    s.header.reset();
    s.contextType.reset();
    s.deviceType.reset();
    try {
        s.header = m.header();
        s.contextType = m.context.type;
        s.deviceType = m.context.deviceInfo.type;
    } catch (...) {
    }
    readUnique(m.values, s.results);
    readUnique(m.avergaedvalues, s.averaged);
    readEntries(s.spectrum, [&] { return m.spectrumResults(); });
}

bool HistorySample::operator==(const HistorySample& o) const {
    return header == o.header && contextType == o.contextType && deviceType == o.deviceType &&
           results == o.results && averaged == o.averaged && spectrum == o.spectrum;
}

}  // namespace tavrix
