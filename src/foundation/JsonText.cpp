#include "foundation/JsonText.h"

#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdlib>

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

void write(std::string& out, const Json& v, int indent, int depth) {
    auto newline = [&](int d) {
        out += '\n';
        out.append(static_cast<size_t>(indent * d), ' ');
    };
    switch (v.type()) {
        case Json::value_t::object: {
            if (v.empty()) { out += "{}"; return; }
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += indent > 0 ? "," : ", ";
                first = false;
                if (indent > 0) newline(depth + 1);
                writeString(out, it.key());
                out += ": ";
                write(out, it.value(), indent, depth + 1);
            }
            if (indent > 0) newline(depth);
            out += '}';
            return;
        }
        case Json::value_t::array: {
            if (v.empty()) { out += "[]"; return; }
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += indent > 0 ? "," : ", ";
                first = false;
                if (indent > 0) newline(depth + 1);
                write(out, e, indent, depth + 1);
            }
            if (indent > 0) newline(depth);
            out += ']';
            return;
        }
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
}

}  // namespace

std::string toJsonText(const Json& value) {
    std::string out;
    write(out, value, 0, 0);
    return out;
}

std::string toJsonFileText(const Json& value) {
    std::string out;
    write(out, value, 4, 0);
    return out;
}

Json parseJson(std::string_view text) { return Json::parse(text.begin(), text.end()); }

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
