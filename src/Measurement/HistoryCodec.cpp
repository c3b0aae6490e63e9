#include "Measurement/HistoryCodec.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Measurement/HistoryColumns.h"

namespace tavrix {
namespace {

// Limits of a stored record; far above what a meter sends, low enough that a damaged row
// cannot make the replay build something absurd.
constexpr std::size_t MAX_ENTRIES = 100000;
constexpr std::size_t MAX_TEXT = 4096;
constexpr std::size_t MAX_HEADER_MEMBERS = 64;

[[noreturn]] void refuse(const std::string& what) {
    throw std::runtime_error("not a stored history value: " + what);
}

const std::string& textAt(const Json& j, const char* what) {
    if (!j.is_string()) refuse(std::string(what) + " is not text");
    const auto& s = j.get_ref<const std::string&>();
    if (s.size() > MAX_TEXT) refuse(std::string(what) + " is too long");
    return s;
}

double numberAt(const Json& j) {
    if (!j.is_number()) refuse("a sample is not a number");
    return j.get<double>();
}

Json encodeEntries(const std::vector<HistoryEntry>& entries) {
    Json list = Json::array();
    for (const auto& e : entries) {
        Json number;
        if (e.perAxis) {
            number = Json::array();
            for (double x : e.numbers) number.push_back(x);
        } else {
            number = e.numbers.empty() ? deviceBuffer::NaN : e.numbers.front();
        }
        list.push_back(Json::array({e.name, e.unit, std::move(number)}));
    }
    return list;
}

std::vector<HistoryEntry> decodeEntries(const Json& record, const char* key) {
    std::vector<HistoryEntry> out;
    auto it = record.find(key);
    if (it == record.end()) return out;
    if (!it->is_array()) refuse(std::string(key) + " is not a list");
    if (it->size() > MAX_ENTRIES) refuse(std::string(key) + " has too many entries");
    out.reserve(it->size());
    for (const auto& item : *it) {
        if (!item.is_array() || item.size() != 3) refuse("an entry is not [name, unit, number]");
        HistoryEntry e;
        e.name = textAt(item[0], "a name");
        e.unit = textAt(item[1], "a unit");
        const Json& number = item[2];
        if (number.is_array()) {
            if (number.size() > deviceBuffer::AXES.size()) refuse("an axis list is too long");
            e.perAxis = true;
            for (const auto& x : number) e.numbers.push_back(numberAt(x));
        } else {
            e.numbers.push_back(numberAt(number));
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::string toBytes(const Json& j) {
    std::vector<std::uint8_t> cbor = Json::to_cbor(j);
    return std::string(cbor.begin(), cbor.end());
}

}  // namespace

std::string HistoryCodec::encodeNone() { return toBytes(Json()); }

std::string HistoryCodec::encode(const HistorySample& s) {
    Json record = Json::object();
    record["v"] = VERSION;
    if (s.header) record["h"] = *s.header;
    if (s.contextType) record["ct"] = std::string(measurementTypeText(*s.contextType));
    if (s.deviceType) record["dt"] = *s.deviceType;
    record["r"] = encodeEntries(s.results);
    record["a"] = encodeEntries(s.averaged);
    record["s"] = encodeEntries(s.spectrum);
    return toBytes(record);
}

std::optional<HistorySample> HistoryCodec::decode(std::string_view bytes) {
    // Nested no deeper than any other JSON the service reads, so that a damaged row cannot
    // exhaust the reader's stack; lists as long as a record may hold.
    JsonLimits limits;
    limits.maxMembers = MAX_ENTRIES;
    limits.maxValues = std::numeric_limits<std::size_t>::max();
    Json record;
    try {
        record = parseCbor(bytes, limits);
    } catch (const Json::exception& e) {
        refuse(e.what());
    } catch (const JsonTooLarge& e) {
        refuse(e.what());
    }
    if (record.is_null()) return std::nullopt;
    if (!record.is_object()) refuse("not a record");
    auto version = record.find("v");
    if (version == record.end() || !version->is_number_integer() || version->get<std::int64_t>() != VERSION)
        refuse("unknown version");
    for (const auto& [key, _] : record.items())
        if (key != "v" && key != "h" && key != "ct" && key != "dt" && key != "r" && key != "a" && key != "s")
            refuse("unknown member " + key);

    HistorySample s;
    if (auto h = record.find("h"); h != record.end()) {
        if (!h->is_object() || h->size() > MAX_HEADER_MEMBERS) refuse("the header is not a small map");
        for (const auto& [key, value] : h->items()) {
            if (key.size() > MAX_TEXT) refuse("a header key is too long");
            textAt(value, "a header value");
        }
        s.header = *h;
    }
    if (auto ct = record.find("ct"); ct != record.end()) {
        const std::string& text = textAt(*ct, "the kind");
        for (auto type : {MeasurementType::SOUND, MeasurementType::VIBRATION, MeasurementType::METEO})
            if (measurementTypeText(type) == text) s.contextType = type;
        if (!s.contextType) refuse("unknown kind " + text);
    }
    if (auto dt = record.find("dt"); dt != record.end()) s.deviceType = textAt(*dt, "the meter type");
    s.results = decodeEntries(record, "r");
    s.averaged = decodeEntries(record, "a");
    s.spectrum = decodeEntries(record, "s");
    return s;
}

}  // namespace tavrix
