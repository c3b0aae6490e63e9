/*
 * Turns a stored CBOR row into a HistorySample, reusing the strings and lists the sample already
 * holds. decodeInto first tries fastInto, which walks the bytes with a Cbor cursor and writes
 * straight into the sample; a row refused there goes to HistoryCodec::decode, which has the last
 * word. A header whose bytes equal the previous one is not parsed again. That needs the caller to
 * pass the same sample object row after row, with last_, headerBytes_ and headerKnown_ carrying
 * the state between calls.
 */
#include "Measurement/HistoryRowDecoder.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>

#include "Measurement/HistoryCodec.h"
#include "Measurement/HistoryColumns.h"

namespace tavrix {
namespace {

// The limits of HistoryCodec::decode: anything past them goes to it, which refuses it.
constexpr std::uint64_t MAX_ENTRIES = 100000;
constexpr std::uint64_t MAX_TEXT = 4096;
constexpr std::uint64_t MAX_HEADER_MEMBERS = 64;

// A reader of the definite-length CBOR items the service writes. Every method returns false
// for anything else (an indefinite length, a tag, a short input), never throws.
class Cbor {
public:
    explicit Cbor(std::string_view bytes) : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), n_(bytes.size()) {}

    bool atEnd() const { return at_ == n_; }
    std::size_t at() const { return at_; }

    // The head of the next item: its major type and its number or length.
    bool head(unsigned& major, std::uint64_t& value) {
        if (at_ >= n_) return false;
        const std::uint8_t lead = p_[at_++];
        major = lead >> 5;
        const unsigned info = lead & 0x1F;
        if (info < 24) {
            value = info;
            return true;
        }
        // Lengths 28 to 31 are reserved or indefinite. Codes 24 to 27 mean 1, 2, 4 or 8 big-endian
        // bytes follow: 19 01 F4 has code 25, so two bytes are read and value becomes 500.
        if (info > 27) return false;
        const std::size_t size = std::size_t{1} << (info - 24);
        if (n_ - at_ < size) return false;
        value = 0;
        for (std::size_t i = 0; i < size; ++i) value = (value << 8) | p_[at_++];
        return true;
    }
    // A mismatch has already consumed the head, so the caller must give up on the row and not try
    // another kind.
    bool count(unsigned wanted, std::uint64_t& n) {
        unsigned major = 0;
        return head(major, n) && major == wanted;
    }
    // The view points into the input and is valid only as long as those bytes are.
    bool text(std::string_view& out, std::uint64_t limit = MAX_TEXT) {
        std::uint64_t size = 0;
        if (!count(3, size) || size > limit || n_ - at_ < size) return false;
        out = std::string_view(reinterpret_cast<const char*>(p_ + at_), static_cast<std::size_t>(size));
        at_ += static_cast<std::size_t>(size);
        return true;
    }
    // A number in any of the forms the JSON library reads as one that the service writes:
    // integers, the half floats of NaN and the infinities, single and double floats.
    bool number(double& out) {
        if (at_ >= n_) return false;
        const std::uint8_t lead = p_[at_];
        if (lead == 0xF9) {
            if (n_ - at_ < 3) return false;
            const unsigned half = (unsigned{p_[at_ + 1]} << 8) | p_[at_ + 2];
            if (half == 0x7E00) out = std::numeric_limits<double>::quiet_NaN();
            else if (half == 0x7C00) out = std::numeric_limits<double>::infinity();
            else if (half == 0xFC00) out = -std::numeric_limits<double>::infinity();
            else return false;
            at_ += 3;
            return true;
        }
        if (lead == 0xFA || lead == 0xFB) {
            const std::size_t size = lead == 0xFA ? 4 : 8;
            if (n_ - at_ < 1 + size) return false;
            std::uint64_t bits = 0;
            for (std::size_t i = 1; i <= size; ++i) bits = (bits << 8) | p_[at_ + i];
            out = size == 4 ? static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)))
                            : std::bit_cast<double>(bits);
            at_ += 1 + size;
            return true;
        }
        const std::size_t from = at_;
        unsigned major = 0;
        std::uint64_t value = 0;
        // Capping value at the int64 maximum keeps -1 - value from overflowing: 0x20 carries 0 and
        // gives -1. On failure the cursor goes back to the lead byte, because entriesInto then
        // tries the same item as an array.
        if (!head(major, value) || major > 1 || value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            at_ = from;
            return false;
        }
        out = major == 0 ? static_cast<double>(value) : static_cast<double>(-1 - static_cast<std::int64_t>(value));
        return true;
    }
    // Steps over one item made of texts and maps of texts (a header), true when that is all it is.
    bool skipTextMap() {
        std::uint64_t members = 0;
        if (!count(5, members) || members > MAX_HEADER_MEMBERS) return false;
        std::string_view ignored;
        // A map of n members is 2n texts, keys and values in turn; duplicate keys are not looked
        // for here.
        for (std::uint64_t i = 0; i < 2 * members; ++i)
            if (!text(ignored)) return false;
        return true;
    }

private:
    const std::uint8_t* p_;
    std::size_t n_;
    // Never passes n_, since each advance follows a length check; n_ - at_ therefore cannot wrap.
    std::size_t at_ = 0;
};

// Each entry is an array of name, unit and either one number or an array of up to three axis
// numbers. The count is checked before the resize, so a corrupt length cannot ask for a huge list.
// Surviving entries keep their string storage, and every field is overwritten.
bool entriesInto(Cbor& in, std::vector<HistoryEntry>& out) {
    std::uint64_t n = 0;
    if (!in.count(4, n) || n > MAX_ENTRIES) return false;
    out.resize(static_cast<std::size_t>(n));
    for (HistoryEntry& e : out) {
        std::uint64_t parts = 0;
        std::string_view name, unit;
        if (!in.count(4, parts) || parts != 3 || !in.text(name) || !in.text(unit)) return false;
        e.name.assign(name);
        e.unit.assign(unit);
        double x = 0.0;
        if (in.number(x)) {
            e.perAxis = false;
            e.numbers.assign(1, x);
            continue;
        }
        std::uint64_t axes = 0;
        if (!in.count(4, axes) || axes > deviceBuffer::AXES.size()) return false;
        e.perAxis = true;
        e.numbers.resize(static_cast<std::size_t>(axes));
        for (double& axis : e.numbers)
            if (!in.number(axis)) return false;
    }
    return true;
}

}  // namespace

// After a false result the sample may hold a mix of this row and the last, except for the stored
// null, which leaves it untouched.
bool HistoryRowDecoder::decodeInto(std::string_view bytes, HistorySample& sample) {
    if (bytes.size() == 1 && bytes[0] == '\xF6') return false;  // the stored "no value"
    if (&sample != last_) {
        headerKnown_ = false;
        last_ = &sample;
    }
    if (fastInto(bytes, sample)) return true;
    // The general decoder may replace the header with one that headerBytes_ does not describe, so
    // the next row must parse its own.
    headerKnown_ = false;
    std::optional<HistorySample> general = HistoryCodec::decode(bytes);
    if (!general) return false;
    sample = std::move(*general);
    return true;
}

bool HistoryRowDecoder::headerInto(std::string_view bytes, HistorySample& sample) {
    if (headerKnown_ && sample.header && bytes == headerBytes_) return true;
    headerKnown_ = false;
    // A header differs from the last one: the general decoder reads it, with its checks.
    std::string record("\xA2\x61v\x01\x61h", 6);
    // The prefix opens a two-member map, "v" with 1 and "h", so appending the raw header bytes
    // completes a minimal record.
    record.append(bytes);
    std::optional<HistorySample> read;
    try {
        read = HistoryCodec::decode(record);
    } catch (...) {
        // Only the fast path ends here; decodeInto then decodes the whole row outside a try, so an
        // exception from that reaches its caller.
        return false;
    }
    if (!read || !read->header) return false;
    sample.header = std::move(read->header);
    headerBytes_.assign(bytes);
    headerKnown_ = true;
    return true;
}

// Members may come in any order, but an unknown or repeated key is refused. Fields are written as
// they are met, so false can leave the sample half filled.
bool HistoryRowDecoder::fastInto(std::string_view bytes, HistorySample& sample) {
    Cbor in(bytes);
    std::uint64_t members = 0;
    if (!in.count(5, members) || members > 7) return false;
    unsigned seen = 0;
    bool header = false, kind = false, type = false;
    for (std::uint64_t i = 0; i < members; ++i) {
        std::string_view key;
        if (!in.text(key)) return false;
        const unsigned bit = key == "v" ? 1u : key == "h" ? 2u : key == "ct" ? 4u : key == "dt" ? 8u
                             : key == "r" ? 16u : key == "a" ? 32u : key == "s" ? 64u : 0u;
        if (bit == 0 || (seen & bit) != 0) return false;
        seen |= bit;
        switch (bit) {
        case 1: {
            std::uint64_t version = 0;
            if (!in.count(0, version) || version != static_cast<std::uint64_t>(HistoryCodec::VERSION)) return false;
            break;
        }
        case 2: {
            // The header's start is remembered so that its raw bytes can be cut out and compared
            // once the cursor has stepped over it.
            const std::size_t from = in.at();
            if (!in.skipTextMap() || !headerInto(bytes.substr(from, in.at() - from), sample)) return false;
            header = true;
            break;
        }
        case 4: {
            std::string_view text;
            if (!in.text(text)) return false;
            bool known = false;
            for (auto t : {MeasurementType::SOUND, MeasurementType::VIBRATION, MeasurementType::METEO})
                if (measurementTypeText(t) == text) {
                    sample.contextType = t;
                    known = true;
                }
            if (!known) return false;
            kind = true;
            break;
        }
        case 8: {
            std::string_view text;
            if (!in.text(text)) return false;
            if (!sample.deviceType) sample.deviceType.emplace();
            sample.deviceType->assign(text);
            type = true;
            break;
        }
        default:
            // Bits 16, 32 and 64 arrive here; 0 was refused above.
            if (!entriesInto(in, bit == 16 ? sample.results : bit == 32 ? sample.averaged : sample.spectrum))
                return false;
        }
    }
    if ((seen & 1u) == 0 || !in.atEnd()) return false;
    // The sample still holds the previous row's values, so whatever this row left out must be
    // cleared.
    if (!header) {
        sample.header.reset();
        headerKnown_ = false;
    }
    if (!kind) sample.contextType.reset();
    if (!type) sample.deviceType.reset();
    // A row with only v, h and r has seen = 1 + 2 + 16 = 19, so averaged and spectrum are emptied
    // and results stays.
    for (auto [bit, list] : {std::pair{16u, &sample.results}, {32u, &sample.averaged}, {64u, &sample.spectrum}})
        if ((seen & bit) == 0) list->clear();
    return true;
}

}  // namespace tavrix
