/*
 * Turns one comma-separated station line into a list of typed measurement values. parse() has
 * record() split the line and convert its fields, then lets checksum() decide whether the values
 * are returned or dropped. A line of the wrong shape or with a wrong checksum gives an empty list,
 * while a field that is no number or a checksum that is not hexadecimal throws
 * std::invalid_argument, so callers must expect both. The parser changes no state of its own
 * between lines.
 */
#include "stations/MeteoParser.h"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "Measurement/MeteoValues.h"
#include "foundation/LogText.h"
#include "foundation/LoggerClass.h"

namespace tavrix {

namespace {

constexpr std::size_t kFields = 13;  // the node letter and twelve fields

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Decimal floating-point text: sign, digits, fraction, exponent, blanks around it.
double number(std::string_view text) {
    // Works on a trimmed copy, so the error message can still show the text as it came.
    std::string_view t = text;
    while (!t.empty() && isBlank(t.front())) t.remove_prefix(1);
    while (!t.empty() && isBlank(t.back())) t.remove_suffix(1);
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    // Counts digits on both sides of the point together: "5." and ".5" pass, a lone "." or sign
    // does not.
    std::size_t digits = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
    }
    bool ok = digits > 0;
    if (ok && i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused.
        std::size_t exp = 0;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++exp;
        ok = exp > 0;
    }
    const std::string s(t);
    // strtod alone would also take "inf", "nan", hexadecimal or just the leading part of a text,
    // so it runs only when the scan above has used up every character.
    const double v = ok && i == t.size() ? std::strtod(s.c_str(), nullptr) : NAN;
    // The finite test catches text that is well formed but too large, such as "1e999", which
    // strtod turns into infinity.
    if (!ok || i != t.size() || !std::isfinite(v))
        throw std::invalid_argument("could not convert string to float: " + bytesRepr(text));
    return v;
}

// The code points of UTF-8 text (a stray byte counts as one character).
std::vector<unsigned> codePoints(std::string_view s) {
    std::vector<unsigned> out;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the sequence length; a byte that fits no pattern counts
        // as one character.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // A sequence cut off by the end of the text is taken byte by byte, so the loop below does
        // not read past it.
        if (i + len > s.size()) len = 1;
        unsigned cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
        // Each further byte adds six bits: C2 B0 starts as 2, and (2 << 6) | 0x30 gives 0xB0.
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        out.push_back(cp);
        i += len;
    }
    return out;
}

int hexDigit(unsigned c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// A text as a log line shows a text value: in single quotes, control bytes escaped.
std::string quotedText(std::string_view s) {
    std::string r = bytesRepr(s);
    // Drops only the leading b of the bytes form and keeps the quotes.
    return r.size() >= 3 && r[0] == 'b' ? r.substr(1) : r;
}

}  // namespace

std::string meteoData::text() const {
    return "meteoData(windDir=" + formatFloat(windDir) + ", windSpeed=" + formatFloat(windSpeed) +
           ", pressure=" + formatFloat(pressure) + ", humidity=" + formatFloat(humidity) +
           ", temp=" + formatFloat(temp) + ", dewPoint=" + formatFloat(dewPoint) + ", rainAcc=" + formatFloat(rainAcc) +
           ", rainIntensivity=" + formatFloat(rainIntensivity) + ", rainFlag=" + logText(rainFlag) +
           ", windStatus=" + formatFloat(windStatus) + ", status=" + formatFloat(status) + ", check=" + quotedText(check) +
           ")";
}

std::optional<meteoData> MeteoParser::record(std::string_view line) const {
    std::vector<std::string_view> f;
    std::size_t start = 0;
    while (true) {
        const auto comma = line.find(',', start);
        // A trailing comma yields a last empty field, which the check below rejects.
        f.push_back(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // Tested before any conversion, so a line of another kind returns no record and does not
    // throw.
    if (f.size() != kFields || f[0] != "Q") return std::nullopt;
    for (const auto& field : f)
        if (field.empty()) return std::nullopt;
    meteoData d;
    d.windDir = number(f[1]);
    d.windSpeed = number(f[2]);
    d.pressure = number(f[3]);
    d.humidity = number(f[4]);
    d.temp = number(f[5]);
    d.dewPoint = number(f[6]);
    d.rainAcc = number(f[7]);
    d.rainIntensivity = number(f[8]);
    // Any text other than "N" counts as rain.
    d.rainFlag = f[9] != "N";
    d.windStatus = number(f[10]);
    d.status = number(f[11]);
    // Kept as raw text for the log; checksum() reads its digits from the line itself.
    d.check = std::string(f[12]);
    return d;
}

bool MeteoParser::checksum(std::string_view line) const {
    // Works on characters, not bytes, so a multi-byte character enters the XOR as one code point
    // and shifts the positions by one.
    const auto cps = codePoints(line);
    if (cps.size() < 5) throw std::invalid_argument("line too short for a checksum");
    unsigned computed = 0;
    // XORs everything except the last five characters, whose second and third are the hex digits.
    // For "AB*03" followed by CR and LF, 0x41 ^ 0x42 is 3 and the digits give 3, so the line
    // passes. The caller must therefore leave the two characters after the digits in place.
    for (std::size_t i = 0; i + 5 < cps.size(); ++i) computed ^= cps[i];
    const int hi = hexDigit(cps[cps.size() - 4]);
    const int lo = hexDigit(cps[cps.size() - 3]);
    if (hi < 0 || lo < 0)
        throw std::invalid_argument("invalid literal for int() with base 16: " + bytesRepr(line.substr(line.size() - 4, 2)));
    const unsigned expected = static_cast<unsigned>(hi * 16 + lo);
    if (computed != expected) {
        logger().info("Checksum " + std::to_string(computed) + " != " + std::to_string(expected));
        return false;
    }
    return true;
}

ValueList MeteoParser::parse(std::string_view line) const {
    // The line is the station's text: escaped, so one line stays one log line.
    const std::string shown = bytesRepr(line);
    logger().info("Parsing meteo string: " + shown);
    // A field that is not a number throws from here, past the failure message below.
    const auto d = record(line);
    if (!d) {
        logger().info("Parsing meteo string: " + shown + " failed");
        return {};
    }
    ValueList values;
    values.push_back(makeValue<WindDirection>(d->windDir));
    values.push_back(makeValue<WindSpeed>(d->windSpeed));
    values.push_back(makeValue<Pressure>(d->pressure));
    values.push_back(makeValue<Humidity>(d->humidity));
    values.push_back(makeValue<Temperature>(d->temp));
    values.push_back(makeValue<DewPoint>(d->dewPoint));
    values.push_back(makeValue<RainAccumulation>(d->rainAcc));
    values.push_back(makeValue<RainIntensity>(d->rainIntensivity));
    values.push_back(makeValue<RainFlag>(d->rainFlag));
    // The values are already built at this point, but a mismatch discards them all, so no reading
    // from a damaged line gets out.
    if (!checksum(line)) {
        logger().info("Parsing meteo string: " + shown + " checksum failed");
        return {};
    }
    logger().info("Parsing meteo string success: " + d->text());
    return values;
}

}  // namespace tavrix
