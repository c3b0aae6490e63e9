/*
 * Converts text to a double or a 64-bit integer, and gives an empty optional when the text is not
 * a number. Both parsers trim white space, take off one sign, check the remaining characters
 * themselves and only then call std::from_chars. The sign is applied at the end.
 */
#include "Measurement/NumberText.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace tavrix {

namespace {

// A fixed set of characters, so the result does not depend on the locale as std::isspace does.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Only a is lowered, so b must be given in lower case. The cast to unsigned char is needed because
// std::tolower is undefined for negative values other than EOF.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits, optional point with digits on at least one side, optional exponent.
bool isDecimalBody(std::string_view s) {
    // Accepts "5.", ".5" and "1e-3"; refuses ".", "1e" and anything with characters left over,
    // which the final comparison with the length catches.
    size_t i = 0, intDigits = 0, fracDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++intDigits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && isDigit(s[i])) ++i, ++fracDigits;
    }
    if (intDigits + fracDigits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t expDigits = 0;
        while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
        if (expDigits == 0) return false;
    }
    return i == s.size();
}

}  // namespace

// The word forms inf, infinity and nan are matched before the digit check, in whatever letter
// case, and may carry a sign.
std::optional<double> parseDecimalFloat(std::string_view text) {
    std::string_view s = trim(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        // from_chars does not accept a leading plus, so the sign has to go first. A second sign,
        // as in "+-5", then fails the digit check.
        s.remove_prefix(1);
    }
    double result;
    if (equalsIgnoringCase(s, "inf") || equalsIgnoringCase(s, "infinity")) {
        result = std::numeric_limits<double>::infinity();
    } else if (equalsIgnoringCase(s, "nan")) {
        result = std::numeric_limits<double>::quiet_NaN();
    } else {
        // from_chars alone would stop at the first character it cannot use and still report
        // success, so the whole shape is checked beforehand.
        if (!isDecimalBody(s)) return std::nullopt;
        auto res = std::from_chars(s.data(), s.data() + s.size(), result);
        // Out of range: from_chars leaves result untouched; like strtod, go to inf or 0.
        if (res.ec == std::errc::result_out_of_range) {
            size_t ePos = s.find_first_of("eE");
            bool tiny = ePos != std::string_view::npos && ePos + 1 < s.size() && s[ePos + 1] == '-';
            result = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        } else if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
            return std::nullopt;
        }
    }
    return negative ? -result : result;
}

// Takes plain decimal digits only: "12.0", "1e3" and a lone sign give an empty optional, as does a
// value outside the 64-bit range.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
    std::string_view s = trim(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (!isDigit(c)) return std::nullopt;
    // The magnitude is read unsigned because the lowest int64 value, -9223372036854775808, has a
    // magnitude one above the highest positive value.
    std::uint64_t magnitude = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    // The characters are known to be digits, so an error here means the number exceeds even 64
    // unsigned bits.
    if (res.ec != std::errc()) return std::nullopt;
    constexpr auto maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > maxPositive + 1) return std::nullopt;
        // That lowest value is returned directly, since its magnitude does not fit the signed type
        // that the other branch negates.
        return magnitude == maxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > maxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace tavrix
