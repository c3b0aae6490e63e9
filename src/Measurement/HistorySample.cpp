#include "Measurement/HistorySample.h"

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

template <class Read>
void readEntries(std::vector<HistoryEntry>& out, Read read) {
    try {
        for (const auto& v : read()) out.push_back(HistoryEntry::of(*v));
    } catch (...) {
        // Whatever this part could not give is missing from this second.
    }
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
    e.name = v.name;
    e.unit = v._originalUnit.empty() ? v.unit : v._originalUnit;
    const Json& number = v._originalValue;
    if (number.is_array()) {
        e.perAxis = true;
        for (std::size_t i = 0; i < number.size() && i < deviceBuffer::AXES.size(); ++i)
            e.numbers.push_back(numberOf(number[i]));
    } else {
        e.numbers.push_back(numberOf(number));
    }
    return e;
}

bool HistoryEntry::operator==(const HistoryEntry& o) const {
    return name == o.name && unit == o.unit && perAxis == o.perAxis && sameNumbers(numbers, o.numbers);
}

HistorySample HistorySample::of(const Measurement& m) {
    HistorySample s;
    try {
        s.header = m.header();
        s.contextType = m.context.type;
        s.deviceType = m.context.deviceInfo.type;
    } catch (...) {
    }
    readEntries(s.results, [&] { return Measurement::getValues(m.values, {}); });
    readEntries(s.averaged, [&] { return Measurement::getValues(m.avergaedvalues, {}); });
    readEntries(s.spectrum, [&] {
        ResultMap spectrum = m.get_spectrum();
        return spectrum.empty() ? ValueList{} : std::move(spectrum.results);
    });
    return s;
}

bool HistorySample::operator==(const HistorySample& o) const {
    return header == o.header && contextType == o.contextType && deviceType == o.deviceType &&
           results == o.results && averaged == o.averaged && spectrum == o.spectrum;
}

}  // namespace tavrix
