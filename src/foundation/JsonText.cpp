#include "foundation/JsonText.h"

#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>
#include <algorithm>

namespace tavrix {

std::string formatFloat(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    // Shortest digits in scientific form, then laid out the way Python's repr does.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    auto ePos = sci.find('e');
    std::string mantissa = sci.substr(0, ePos);
    int exponent = std::atoi(sci.c_str() + ePos + 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    std::string out;
    if (exponent < -4 || exponent >= 16) {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char expBuf[16];
        std::snprintf(expBuf, sizeof expBuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += expBuf;
    } else if (exponent < 0) {
        out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else {
        size_t intLen = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= intLen) {
            out = digits + std::string(intLen - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, intLen) + "." + digits.substr(intLen);
        }
    }
    return negative ? "-" + out : out;
}

namespace {

void writeString(std::string& out, const std::string& s) {
    // nlohmann escapes to \uXXXX with surrogate pairs; invalid UTF-8 becomes U+FFFD.
    out += Json(s).dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Iterative, so that no value, however deep, can exhaust the stack.
void write(std::string& out, const Json& root, int indent) {
    struct Frame {
        const Json* container;
        Json::const_iterator next;
    };
    std::vector<Frame> open;
    auto newline = [&](std::size_t d) {
        out += '\n';
        out.append(static_cast<size_t>(indent) * d, ' ');
    };
    // Writes a scalar or an empty container whole; opens any other container.
    auto begin = [&](const Json& v) {
        switch (v.type()) {
            case Json::value_t::object:
            case Json::value_t::array:
                if (v.empty()) {
                    out += v.is_object() ? "{}" : "[]";
                } else {
                    out += v.is_object() ? '{' : '[';
                    open.push_back(Frame{&v, v.cbegin()});
                }
                return;
            case Json::value_t::string:
                writeString(out, v.get_ref<const std::string&>());
                return;
            case Json::value_t::number_float: {
                double d = v.get<double>();
                out += std::isfinite(d) ? formatFloat(d) : "null";
                return;
            }
            case Json::value_t::binary:
                out += "null";
                return;
            default:
                out += v.dump();
                return;
        }
    };
    begin(root);
    while (!open.empty()) {
        const std::size_t depth = open.size() - 1;
        Frame& frame = open.back();
        const Json& container = *frame.container;
        if (frame.next == container.cend()) {
            if (indent > 0) newline(depth);
            out += container.is_object() ? '}' : ']';
            open.pop_back();
            continue;
        }
        if (frame.next != container.cbegin()) out += indent > 0 ? "," : ", ";
        if (indent > 0) newline(depth + 1);
        if (container.is_object()) {
            writeString(out, frame.next.key());
            out += ": ";
        }
        const Json& member = *frame.next;
        ++frame.next;
        begin(member);  // may open a frame: `frame` is not used after this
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

    LimitedBuilder(Json& root, const JsonLimits& limits) : root_(root), limits_(limits) {}

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool v) { return place(Json(v)); }
    bool number_integer(number_integer_t v) { return place(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return place(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return place(Json(v)); }
    bool string(string_t& v) { return place(Json(std::move(v))); }
    bool binary(binary_t& v) { return place(Json::binary(std::move(v))); }

    bool start_object(std::size_t) { return openContainer(Json::object()); }
    bool start_array(std::size_t) { return openContainer(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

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
        if (entries.size() >= limits_.maxMembers) throw JsonTooLarge();
        if (!frame.index && entries.size() >= indexFrom) {
            frame.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            for (std::size_t i = 0; i < entries.size(); ++i) frame.index->emplace(entries[i].first, i);
        }
        if (frame.index) frame.index->emplace(name, entries.size());
        entries.emplace_back(std::move(name), Json());
        frame.slot = &entries.back().second;
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

private:
    static constexpr std::size_t indexFrom = 16;

    struct Frame {
        Json* container;
        Json* slot = nullptr;  // an object's member whose value comes next
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    };

    Json* put(Json&& value) {
        if (++values_ > limits_.maxValues) throw JsonTooLarge();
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
        if (stack_.size() >= limits_.maxDepth) throw JsonTooLarge();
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
    write(out, value, 0);
    return out;
}

std::string toJsonFileText(const Json& value) {
    std::string out;
    write(out, value, 4);
    return out;
}

Json parseJson(std::string_view text, const JsonLimits& limits) {
    Json result;
    LimitedBuilder builder(result, limits);
    Json::sax_parse(text.begin(), text.end(), &builder);
    return result;
}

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
            if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
            if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
            return static_cast<long double>(v.get<double>());
        };
        // Integers beyond the exact range of a double still compare exactly.
        if ((a.is_number_integer() || a.is_boolean()) && (b.is_number_integer() || b.is_boolean())) {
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
    return a == b;
}

}  // namespace tavrix
