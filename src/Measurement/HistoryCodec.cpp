/*
 * Turns one second of a meter's history into CBOR bytes and back. encode sends the record piece by
 * piece through CborOut into one string, while decode first parses the bytes into a JSON tree
 * under limits and then checks each member before copying it into a HistorySample. Both sides must
 * agree on the member keys, the version and the three-part entries, so a change to one needs the
 * matching change to the other. A second without data is a lone CBOR null, which decode returns as
 * std::nullopt.
 */
#include "Measurement/HistoryCodec.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "Measurement/HistoryColumns.h"

namespace tavrix {
namespace {

// Limits of a stored record; far above what a meter sends, low enough that a damaged row
// cannot make the replay build something absurd.
constexpr std::size_t MAX_ENTRIES = 100000;
// Counted in bytes; holds for names, units, the kind, the meter type, and header keys and values
// alike.
constexpr std::size_t MAX_TEXT = 4096;
constexpr std::size_t MAX_HEADER_MEMBERS = 64;

// Does not return, so the code after a failed check may rely on the check having passed.
[[noreturn]] void refuse(const std::string& what) {
    throw std::runtime_error("not a stored history value: " + what);
}

// The reference points into j, so it must be copied before the parsed record goes away; what names
// the value in the error text.
const std::string& textAt(const Json& j, const char* what) {
    if (!j.is_string()) refuse(std::string(what) + " is not text");
    const auto& s = j.get_ref<const std::string&>();
    if (s.size() > MAX_TEXT) refuse(std::string(what) + " is too long");
    return s;
}

// NaN passes, since number() stores it as a CBOR float; a null in its place is refused.
double numberAt(const Json& j) {
    if (!j.is_number()) refuse("a sample is not a number");
    return j.get<double>();
}

// The record is written straight as CBOR, every item in the form the JSON library's own writer
// gives it (the rows already stored and those written now are alike, byte for byte), without
// building the record as a JSON tree first: a meter-second's tree costs hundreds of allocations.
class CborOut {
public:
    explicit CborOut(std::string& out) : out_(out) {}

    // The head of an item of major type `major` with the number or length n, shortest first.
    void head(unsigned major, std::uint64_t n) {
        // The major type fills the top three bits. The low five hold n itself up to 23, or 24 to
        // 27 to say that 1, 2, 4 or 8 bytes follow. A text of 30 bytes gives 0x60 | 24 = 0x78,
        // then 0x1E.
        const auto lead = static_cast<char>(major << 5);
        if (n <= 0x17) {
            out_ += static_cast<char>(lead | static_cast<char>(n));
        } else if (n <= 0xFF) {
            out_ += static_cast<char>(lead | 24);
            bigEndian(n, 1);
        } else if (n <= 0xFFFF) {
            out_ += static_cast<char>(lead | 25);
            bigEndian(n, 2);
        } else if (n <= 0xFFFFFFFFu) {
            out_ += static_cast<char>(lead | 26);
            bigEndian(n, 4);
        } else {
            out_ += static_cast<char>(lead | 27);
            bigEndian(n, 8);
        }
    }
    void array(std::size_t n) { head(4, n); }
    void map(std::size_t n) { head(5, n); }
    void text(std::string_view t) {
        head(3, t.size());
        out_.append(t);
    }
    // CBOR keeps a negative number as -1 - n under major type 1: -5 is stored as 4, the single
    // byte 0x24.
    void whole(int n) {
        if (n >= 0) head(0, static_cast<std::uint64_t>(n));
        else head(1, static_cast<std::uint64_t>(-1 - static_cast<std::int64_t>(n)));
    }
    // NaN and the infinities as half floats; a single float when it holds the number exactly.
    void number(double x) {
        if (std::isnan(x)) {
            // The length is given because the last byte is zero: as a plain C string the text
            // would end before it and the item would lack a byte.
            out_.append("\xF9\x7E\x00", 3);
        } else if (std::isinf(x)) {
            out_.append(x > 0 ? std::string_view("\xF9\x7C\x00", 3) : std::string_view("\xF9\xFC\x00", 3));
        } else if (x >= static_cast<double>(std::numeric_limits<float>::lowest()) &&
                   x <= static_cast<double>(std::numeric_limits<float>::max()) &&
                   static_cast<double>(static_cast<float>(x)) == x) {
            // The range was tested before the cast, as a double beyond the range of float has no
            // defined conversion. 0.5 fits here in five bytes; 0.1 does not survive the cast and
            // takes the nine below.
            out_ += '\xFA';
            bigEndian(std::bit_cast<std::uint32_t>(static_cast<float>(x)), 4);
        } else {
            out_ += '\xFB';
            bigEndian(std::bit_cast<std::uint64_t>(x), 8);
        }
    }
    void json(const Json& j) {
        const std::vector<std::uint8_t> bytes = Json::to_cbor(j);
        out_.append(bytes.begin(), bytes.end());
    }

private:
    // CBOR wants the most significant byte first, so the shift runs down: 0x0102 in two bytes
    // gives 0x01, then 0x02.
    void bigEndian(std::uint64_t n, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) out_ += static_cast<char>((n >> (8 * i)) & 0xFF);
    }
    std::string& out_;
};

// perAxis alone decides between a list and a bare number, even for a single axis, because
// decodeEntries sets perAxis back from that shape.
void encodeEntries(CborOut& out, const std::vector<HistoryEntry>& entries) {
    out.array(entries.size());
    for (const auto& e : entries) {
        out.array(3);
        out.text(e.name);
        out.text(e.unit);
        if (e.perAxis) {
            out.array(e.numbers.size());
            for (double x : e.numbers) out.number(x);
        } else {
            // An entry without numbers goes out as NaN and so reads back with one NaN, not with an
            // empty list.
            out.number(e.numbers.empty() ? deviceBuffer::NaN : e.numbers.front());
        }
    }
}

// A little above what the record takes: one allocation per record.
std::size_t roughSize(const HistorySample& s) {
    // Nine bytes is the widest form of a number, a lead byte and a double. The header is not
    // counted; a low guess costs one more allocation and no data.
    std::size_t n = 64;
    for (const auto* list : {&s.results, &s.averaged, &s.spectrum})
        for (const auto& e : *list) n += e.name.size() + e.unit.size() + 12 + 9 * e.numbers.size();
    return n;
}

// A list that is absent reads as empty, not as an error.
std::vector<HistoryEntry> decodeEntries(const Json& record, const char* key) {
    std::vector<HistoryEntry> out;
    auto it = record.find(key);
    if (it == record.end()) return out;
    if (!it->is_array()) refuse(std::string(key) + " is not a list");
    // Tested before the reserve, so the memory set aside stays bounded.
    if (it->size() > MAX_ENTRIES) refuse(std::string(key) + " has too many entries");
    out.reserve(it->size());
    for (const auto& item : *it) {
        if (!item.is_array() || item.size() != 3) refuse("an entry is not [name, unit, number]");
        HistoryEntry e;
        e.name = textAt(item[0], "a name");
        e.unit = textAt(item[1], "a unit");
        const Json& number = item[2];
        if (number.is_array()) {
            // An empty list passes and gives a perAxis entry without numbers.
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
    std::string bytes;
    bytes.reserve(roughSize(s));
    CborOut out(bytes);
    // The map head states the member count ahead of the members, so it must match what is written
    // below: v, r, a and s are unconditional, and a sample with a header and a kind but no meter
    // type gives 6.
    out.map(4 + (s.header ? 1 : 0) + (s.contextType ? 1 : 0) + (s.deviceType ? 1 : 0));
    out.text("v");
    out.whole(VERSION);
    if (s.header) {
        out.text("h");
        out.json(*s.header);
    }
    if (s.contextType) {
        out.text("ct");
        // Stored as text and matched against the same function in decode, so a changed wording
        // would make older rows unreadable.
        out.text(measurementTypeText(*s.contextType));
    }
    if (s.deviceType) {
        out.text("dt");
        out.text(*s.deviceType);
    }
    out.text("r");
    encodeEntries(out, s.results);
    out.text("a");
    encodeEntries(out, s.averaged);
    out.text("s");
    encodeEntries(out, s.spectrum);
    return bytes;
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
        // Both kinds of parser failure leave as the std::runtime_error that callers are told to
        // expect.
        refuse(e.what());
    } catch (const JsonTooLarge& e) {
        refuse(e.what());
    }
    // Has to come before the object test, which would refuse the null of a second without data.
    if (record.is_null()) return std::nullopt;
    if (!record.is_object()) refuse("not a record");
    auto version = record.find("v");
    // Comes before the member names are checked, so a record of another version is reported as
    // that and not as an unknown member.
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
        // Copied whole only after each value has proved to be text of bounded length.
        s.header = *h;
    }
    if (auto ct = record.find("ct"); ct != record.end()) {
        const std::string& text = textAt(*ct, "the kind");
        for (auto type : {MeasurementType::SOUND, MeasurementType::VIBRATION, MeasurementType::METEO})
            if (measurementTypeText(type) == text) s.contextType = type;
        // No match in the loop leaves contextType unset, which is how an unknown kind shows.
        if (!s.contextType) refuse("unknown kind " + text);
    }
    if (auto dt = record.find("dt"); dt != record.end()) s.deviceType = textAt(*dt, "the meter type");
    s.results = decodeEntries(record, "r");
    s.averaged = decodeEntries(record, "a");
    s.spectrum = decodeEntries(record, "s");
    return s;
}

}  // namespace tavrix
