/*
 * Writes, measures and parses JSON. One writer template walks a value with its own stack of open
 * containers and sends the text to a sink that either stores or counts it, so a measured length
 * follows the same path as the text. Parsing runs the library's event parser, for text or CBOR,
 * into a builder that enforces the limits while the value grows. Pre-written texts travel through
 * values as specially marked binary data, which the writer recognises and the parsers do not
 * produce.
 */
#include "foundation/JsonText.h"
#include "foundation/JsonTextLength.h"

#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>
#include <algorithm>
#include <cstring>
#include <deque>

namespace tavrix {

namespace {

// Writes the shortest round-trip text of a finite, non-zero `value` into `buf` (64 bytes) and
// returns its length; no allocation, as answers write many of these.
std::size_t formatFiniteFloat(char* buf, double value) {
    // Shortest digits in scientific form, then laid out the way Python's repr does.
    char sci[64];
    // The scientific form puts one digit before the point, so 45.0 arrives as "4.5e+01". The
    // digits and the exponent are then taken apart and laid out again below.
    auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char* p = sci;
    char* out = buf;
    if (*p == '-') {
        *out++ = '-';
        ++p;
    }
    char digits[32];
    std::size_t count = 0;
    const char* e = p;
    while (e < res.ptr && *e != 'e') {
        if (*e != '.') digits[count++] = *e;
        ++e;
    }
    int exponent = 0;
    // from_chars accepts a minus sign but no plus sign, so a "+" has to be skipped first.
    std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), res.ptr, exponent);
    // Exponents from -4 to 15 are written in plain decimals: 0.0001 stays "0.0001", while 0.00001
    // becomes "1e-05" and 1e16 becomes "1e+16".
    if (exponent < -4 || exponent >= 16) {
        *out++ = digits[0];
        if (count > 1) {
            *out++ = '.';
            std::memcpy(out, digits + 1, count - 1);
            out += count - 1;
        }
        *out++ = 'e';
        *out++ = exponent < 0 ? '-' : '+';
        const int magnitude = std::abs(exponent);
        // The exponent has at least two digits, as in "1e-05".
        if (magnitude < 10) *out++ = '0';
        out = std::to_chars(out, buf + 64, magnitude).ptr;
    } else if (exponent < 0) {
        *out++ = '0';
        *out++ = '.';
        // 0.00012 has the digits "12" and exponent -4, so three zeros follow the point before the
        // digits.
        for (int i = 0; i < -exponent - 1; ++i) *out++ = '0';
        std::memcpy(out, digits, count);
        out += count;
    } else {
        // The number of digits before the point: 1234.5 has exponent 3, so four of its digits
        // "12345" go before the point and one after it.
        const auto intLen = static_cast<std::size_t>(exponent) + 1;
        // No fraction digits are left: 1200.0 has the digits "12" and needs four places, so two
        // zeros are filled in. The ".0" keeps the text recognisable as a float.
        if (count <= intLen) {
            std::memcpy(out, digits, count);
            out += count;
            for (std::size_t i = count; i < intLen; ++i) *out++ = '0';
            *out++ = '.';
            *out++ = '0';
        } else {
            std::memcpy(out, digits, intLen);
            out += intLen;
            *out++ = '.';
            std::memcpy(out, digits + intLen, count - intLen);
            out += count - intLen;
        }
    }
    return static_cast<std::size_t>(out - buf);
}

}  // namespace

// Handles the values formatFiniteFloat must not get: NaN, the infinities and both zeros. The JSON
// writer does not use these names for non-finite numbers; it writes null for them.
std::string formatFloat(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buf[64];
    return std::string(buf, formatFiniteFloat(buf, value));
}

namespace {

// Marks the binary values that carry pre-written text; parsed text never holds binary values.
constexpr std::uint8_t preWrittenSubtype = 0x74;

}  // namespace

// The text is stored as bytes under the marking subtype. preWrittenText relies on that subtype to
// tell it from ordinary binary values, which are written as null.
Json preWrittenJson(std::string_view text) {
    Json::binary_t::container_type bytes(text.size());
    if (!text.empty()) std::memcpy(bytes.data(), text.data(), text.size());  // one copy, not byte by byte
    return Json::binary(std::move(bytes), preWrittenSubtype);
}

Json preWrittenList(const std::vector<std::string_view>& items) {
    constexpr std::string_view separator = ", ";
    // The two brackets, then the items and the separators between them: "1" and "2" need 2 + 2 + 2
    // = 6 bytes, the length of "[1, 2]". An empty list skips the separators, because size() - 1
    // would wrap around.
    std::size_t size = 2;
    for (const auto& item : items) size += item.size();
    if (!items.empty()) size += separator.size() * (items.size() - 1);
    Json::binary_t::container_type bytes;
    bytes.reserve(size);
    auto append = [&](std::string_view text) { bytes.insert(bytes.end(), text.begin(), text.end()); };
    bytes.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) append(separator);
        append(items[i]);
    }
    bytes.push_back(']');
    return Json::binary(std::move(bytes), preWrittenSubtype);
}

std::optional<std::string_view> preWrittenText(const Json& value) {
    if (!value.is_binary()) return std::nullopt;
    const auto& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != preWrittenSubtype) return std::nullopt;
    // The view points into the bytes held by `value`, so it is valid only while that value lives
    // unchanged.
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

namespace {

// Where the writer puts its text: a string, or only a count of its bytes.
struct TextSink {
    std::string& out;
    void put(char c) { out += c; }
    void put(std::string_view s) { out.append(s); }
    void fill(std::size_t n, char c) { out.append(n, c); }
    // A pre-written text is most of an answer: room for it and the few bytes after it is made
    // at once, so that closing the answer does not move the whole text again.
    void putLarge(std::string_view s) {
        // For 8000 bytes appended to an empty string this asks for 8000 + 1000 + 256 = 9256.
        const std::size_t wanted = out.size() + s.size() + s.size() / 8 + 256;
        // At least doubling the capacity keeps repeated large appends from copying the whole text
        // each time.
        if (wanted > out.capacity()) out.reserve(std::max(wanted, 2 * out.capacity()));
        out.append(s);
    }
};
// Has to offer the same calls as TextSink and count exactly the bytes that one appends, or
// jsonTextLength would no longer match toJsonText.
struct CountSink {
    std::size_t bytes = 0;
    void put(char) { ++bytes; }
    void put(std::string_view s) { bytes += s.size(); }
    void fill(std::size_t n, char) { bytes += n; }
    void putLarge(std::string_view s) { bytes += s.size(); }
};

// Printable ASCII without '"' and '\\' is written as it is; anything else goes through the
// library's escaping (\uXXXX with surrogate pairs, invalid UTF-8 as U+FFFD).
template <class Sink>
void writeString(Sink& out, const std::string& s) {
    const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7F && c != '"' && c != '\\';
    });
    if (plain) {
        out.put('"');
        out.put(s);
        out.put('"');
        return;
    }
    out.put(Json(s).dump(-1, ' ', true, Json::error_handler_t::replace));
}

// Iterative, so that no value, however deep, can exhaust the stack. `replace`, when given, may
// name another value to write in place of an object's member.
template <class Sink>
void write(Sink& out, const Json& root, int indent, const MemberReplacer* replace = nullptr) {
    // One container being written and its next member. Both point into the value, so it must
    // neither change nor move until the container is closed.
    struct Frame {
        const Json* container;
        Json::const_iterator next;
    };
    std::vector<Frame> open;
    // Pre-written values read back as values, for indented text (stable addresses for frames).
    std::deque<Json> expanded;
    auto newline = [&](std::size_t d) {
        out.put('\n');
        out.fill(static_cast<size_t>(indent) * d, ' ');
    };
    // Writes a scalar or an empty container whole; opens any other container.
    auto begin = [&](const Json& given) {
        const Json* value = &given;
        if (auto text = preWrittenText(given)) {
            // One-line output matches the form the text was written in, so it goes in as it
            // stands. Indented output needs the line breaks of its own depth and therefore parses
            // the text back first.
            if (indent == 0) return out.putLarge(*text);
            value = &expanded.emplace_back(Json::parse(*text));
        }
        const Json& v = *value;
        switch (v.type()) {
            case Json::value_t::object:
            case Json::value_t::array:
                // Empty containers get no frame, so they stay "{}" or "[]" in indented text too.
                if (v.empty()) {
                    out.put(v.is_object() ? "{}" : "[]");
                } else {
                    out.put(v.is_object() ? '{' : '[');
                    open.push_back(Frame{&v, v.cbegin()});
                }
                return;
            case Json::value_t::string:
                writeString(out, v.get_ref<const std::string&>());
                return;
            case Json::value_t::number_float: {
                const double d = v.get<double>();
                if (!std::isfinite(d)) {
                    out.put("null");
                } else if (d == 0) {
                    out.put(std::signbit(d) ? "-0.0" : "0.0");
                } else {
                    char buf[64];
                    out.put(std::string_view(buf, formatFiniteFloat(buf, d)));
                }
                return;
            }
            case Json::value_t::number_integer: {
                char buf[32];
                out.put(std::string_view(buf, std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>()).ptr - buf));
                return;
            }
            // Kept apart from signed integers, since values above the int64 maximum would turn
            // negative there: 18446744073709551615 would come out as -1.
            case Json::value_t::number_unsigned: {
                char buf[32];
                out.put(std::string_view(buf, std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>()).ptr - buf));
                return;
            }
            case Json::value_t::boolean:
                out.put(v.get<bool>() ? "true" : "false");
                return;
            case Json::value_t::null:
            case Json::value_t::binary:
                out.put("null");
                return;
            case Json::value_t::discarded:
                out.put("<discarded>");
                return;
        }
    };
    begin(root);
    while (!open.empty()) {
        // The outermost container has depth 0: its closing bracket is not indented and its members
        // are indented by one step.
        const std::size_t depth = open.size() - 1;
        Frame& frame = open.back();
        const Json& container = *frame.container;
        if (frame.next == container.cend()) {
            if (indent > 0) newline(depth);
            out.put(container.is_object() ? '}' : ']');
            open.pop_back();
            continue;
        }
        if (frame.next != container.cbegin()) out.put(indent > 0 ? "," : ", ");
        if (indent > 0) newline(depth + 1);
        const Json* member = &*frame.next;
        if (container.is_object()) {
            writeString(out, frame.next.key());
            out.put(": ");
            if (replace && *replace)
                if (const Json* other = (*replace)(container, frame.next.key())) member = other;
        }
        // Advancing first makes the loop go on with the following member once a container opened
        // here is closed.
        ++frame.next;
        begin(*member);  // may open a frame: `frame` is not used after this
    }
}

// Builds the value of a text while checking the JsonLimits, and finds duplicate keys of
// large objects through an index (the ordered object finds keys by a linear search).
class LimitedBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // Both references are kept, so the root and the limits must outlive the builder.
    LimitedBuilder(Json& root, const JsonLimits& limits) : root_(root), limits_(limits) {}

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool v) { return place(Json(v)); }
    bool number_integer(number_integer_t v) { return place(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return place(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return place(Json(v)); }
    bool string(string_t& v) { return place(Json(std::move(v))); }
    // Only the bytes are passed on, without a subtype, so a byte string read from CBOR cannot pass
    // for a pre-written value.
    bool binary(binary_t& v) { return place(Json::binary(std::move(v))); }

    bool start_object(std::size_t) { return openContainer(Json::object()); }
    bool start_array(std::size_t) { return openContainer(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Prepares the slot for the value that follows. A repeated key reuses the first member's slot:
    // {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
    bool key(string_t& name) {
        Frame& frame = stack_.back();
        auto& members = frame.container->get_ref<Json::object_t&>();
        Json::object_t::Container& entries = members;
        std::optional<std::size_t> found;
        if (frame.index) {
            auto it = frame.index->find(name);
            if (it != frame.index->end()) found = it->second;
        } else {
            for (std::size_t i = 0; i < entries.size(); ++i)
                if (entries[i].first == name) {
                    found = i;
                    break;
                }
        }
        if (found) {
            frame.slot = &entries[*found].second;
            return true;
        }
        // Only new keys count here; repeated ones have already returned.
        if (entries.size() >= limits_.maxMembers) throw JsonTooLarge();
        // Up to 16 members are searched directly. The 17th different key builds the index over
        // those already there, and each later key is added to it.
        if (!frame.index && entries.size() >= indexFrom) {
            frame.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            for (std::size_t i = 0; i < entries.size(); ++i) frame.index->emplace(entries[i].first, i);
        }
        // The index has to take its copy of the name before the next line moves the name away. The
        // current size is the position the new member will get.
        if (frame.index) frame.index->emplace(name, entries.size());
        entries.emplace_back(std::move(name), Json());
        // Taken after the insertion, which may have moved all members. The slot is filled before
        // the next key can move them again.
        frame.slot = &entries.back().second;
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        // Throwing the deduced type keeps the library's concrete exception for the caller to
        // catch.
        throw error;
    }

private:
    static constexpr std::size_t indexFrom = 16;

    struct Frame {
        // Points into the parent container, or at the root. It stays valid because the parent gets
        // no new member while this container is open.
        Json* container;
        Json* slot = nullptr;  // an object's member whose value comes next
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    };

    Json* put(Json&& value) {
        // Counts containers as well as scalars, and also values that a repeated key later
        // replaces. Keys are not counted.
        if (++values_ > limits_.maxValues) throw JsonTooLarge();
        // With no container open this is the top-level value.
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Frame& frame = stack_.back();
        if (frame.container->is_array()) {
            auto& items = frame.container->get_ref<Json::array_t&>();
            if (items.size() >= limits_.maxMembers) throw JsonTooLarge();
            items.push_back(std::move(value));
            return &items.back();
        }
        *frame.slot = std::move(value);
        return frame.slot;
    }

    bool place(Json&& value) {
        put(std::move(value));
        return true;
    }

    bool openContainer(Json&& empty) {
        // Tested before the container is added: with maxDepth 64, the 64th nested container is
        // accepted and the 65th refused.
        if (stack_.size() >= limits_.maxDepth) throw JsonTooLarge();
        // The empty container is placed first and then filled where it stands, so closing it only
        // has to drop its frame.
        Json* container = put(std::move(empty));
        stack_.push_back(Frame{container, nullptr, nullptr});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    Json& root_;
    const JsonLimits& limits_;
    std::vector<Frame> stack_;
    std::size_t values_ = 0;
};

}  // namespace

std::string toJsonText(const Json& value) {
    std::string out;
    TextSink sink{out};
    write(sink, value, 0);
    return out;
}

// {"a": 1.0} counts 1 + 3 + 2 + 3 + 1 = 10 bytes: brace, quoted key, colon with blank, number,
// brace.
std::size_t jsonTextLength(const Json& value, const MemberReplacer& replace) {
    CountSink sink;
    write(sink, value, 0, &replace);
    return sink.bytes;
}

std::string toJsonFileText(const Json& value) {
    std::string out;
    TextSink sink{out};
    write(sink, value, 4);
    return out;
}

Json parseJson(std::string_view text, const JsonLimits& limits) {
    Json result;
    LimitedBuilder builder(result, limits);
    // The returned flag can be ignored: no callback of the builder returns false, and errors leave
    // as exceptions.
    Json::sax_parse(text.begin(), text.end(), &builder);
    return result;
}

Json parseCbor(std::string_view bytes, const JsonLimits& limits) {
    Json result;
    LimitedBuilder builder(result, limits);
    Json::sax_parse(bytes.begin(), bytes.end(), &builder, Json::input_format_t::cbor, true);
    return result;
}

// Walks with its own list instead of recursion, so deep values cannot exhaust the stack. {"a":
// [1]} gives 2. A pre-written value counts as a scalar, whatever its text nests.
std::size_t jsonDepth(const Json& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        auto [v, depth] = pending.back();
        pending.pop_back();
        if (!v->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const auto& member : *v) pending.emplace_back(&member, depth + 1);
    }
    return deepest;
}

bool pythonEqual(const Json& a, const Json& b) {
    auto numeric = [](const Json& v) { return v.is_number() || v.is_boolean(); };
    if (numeric(a) && numeric(b)) {
        auto asNumber = [](const Json& v) -> long double {
            if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
            // Unsigned values must be tested first, because is_number_integer() is true for them
            // too.
            if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
            if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
            return static_cast<long double>(v.get<double>());
        };
        // Integers beyond the exact range of a double still compare exactly.
        if ((a.is_number_integer() || a.is_boolean()) && (b.is_number_integer() || b.is_boolean())) {
            // 128 bits hold the whole signed and unsigned 64-bit ranges, so 18446744073709551615
            // and -1 stay different.
            auto asInteger = [](const Json& v) -> __int128 {
                if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
                if (v.is_number_unsigned()) return static_cast<__int128>(v.get<std::uint64_t>());
                return static_cast<__int128>(v.get<std::int64_t>());
            };
            return asInteger(a) == asInteger(b);
        }
        return asNumber(a) == asNumber(b);
    }
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // Members are looked up by key, so their order does not matter. With equal sizes and
        // unique keys, finding each member of `a` in `b` is enough.
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !pythonEqual(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!pythonEqual(a[i], b[i])) return false;
        return true;
    }
    // Strings, nulls and binary values of the same type are left for the library to compare.
    return a == b;
}

}  // namespace tavrix
