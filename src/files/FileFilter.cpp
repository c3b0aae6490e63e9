/*
 * Turns the filter's JSON settings into lower-case extensions and two points in time, then tests
 * file records against them. All checking of the settings happens during construction, so the
 * later call per file only compares. The dates pass through a hand-written reader that moves one
 * position through the text and gives up at the first piece that does not fit.
 */
#include "files/FileFilter.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace tavrix {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads `min` to `max` digits at `pos`.
std::optional<int> digits(const std::string& text, std::size_t& pos, std::size_t min, std::size_t max) {
    // Reading stops at `max` digits even if more follow, so the caller's next check meets the
    // surplus digit. The position stays advanced after a failure.
    std::size_t n = 0;
    int value = 0;
    while (pos < text.size() && n < max && isDigit(text[pos])) {
        value = value * 10 + (text[pos] - '0');
        ++pos;
        ++n;
    }
    if (n < min) return std::nullopt;
    return value;
}

bool literal(const std::string& text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

// Only the trimmed length is tested, but the untrimmed text is extended. "2024-01-05 " therefore
// still parses, as a run of blanks may precede the time, while a leading blank fails. "2024-1-5"
// has 8 characters, gets no time and is refused.
std::string completed(const std::string& text) {
    std::size_t b = 0, e = text.size();
    while (b < e && isSpace(text[b])) ++b;
    while (e > b && isSpace(text[e - 1])) --e;
    return e - b == 10 ? text + " 00:00:00" : text;
}

MeterTime readDate(const Json& value, const char* which) {
    if (!value.is_string()) throw std::invalid_argument(std::string("the ") + which + " must be a text");
    const auto parsed = FileFilter::parseDate(completed(value.get<std::string>()));
    if (!parsed)
        throw std::invalid_argument(std::string("the ") + which + " '" + value.get<std::string>() +
                                    "' does not match the format YYYY-MM-DD HH:MM:SS");
    return *parsed;
}

}  // namespace

// Date and time need at least one blank between them, and nothing may follow the seconds, not even
// a blank.
std::optional<MeterTime> FileFilter::parseDate(const std::string& text) {
    std::size_t pos = 0;
    const auto y = digits(text, pos, 4, 4);
    if (!y || (pos < text.size() && isDigit(text[pos])) || !literal(text, pos, '-')) return std::nullopt;
    const auto mo = digits(text, pos, 1, 2);
    if (!mo || !literal(text, pos, '-')) return std::nullopt;
    const auto d = digits(text, pos, 1, 2);
    if (!d) return std::nullopt;
    std::size_t blanks = 0;
    while (pos < text.size() && isSpace(text[pos])) ++pos, ++blanks;
    if (blanks == 0) return std::nullopt;
    const auto h = digits(text, pos, 1, 2);
    if (!h || !literal(text, pos, ':')) return std::nullopt;
    const auto mi = digits(text, pos, 1, 2);
    if (!mi || !literal(text, pos, ':')) return std::nullopt;
    const auto s = digits(text, pos, 1, 2);
    if (!s || pos != text.size() || *y == 0) return std::nullopt;
    // The pieces can be well formed and still name no real day, such as 2023-02-30. That exception
    // becomes "no value", so callers have one kind of failure to handle.
    try {
        return makeMeterTime(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d), static_cast<unsigned>(*h),
                             static_cast<unsigned>(*mi), static_cast<unsigned>(*s));
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

// Works on bytes and keeps the length: 0xC3 0x84 becomes 0xC3 0xA4. The second byte of such a pair
// is skipped afterwards, so it is not examined as a character of its own.
std::string FileFilter::lower(const std::string& text) {
    std::string out = text;
    for (std::size_t i = 0; i < out.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (c >= 'A' && c <= 'Z') {
            out[i] = static_cast<char>(c - 'A' + 'a');
        } else if (c == 0xC3 && i + 1 < out.size()) {
            // Latin-1 capitals U+00C0..U+00DE (not U+00D7) lie 0x20 below their small letters.
            unsigned char next = static_cast<unsigned char>(out[i + 1]);
            if (next >= 0x80 && next <= 0x9E && next != 0x97) out[i + 1] = static_cast<char>(next + 0x20);
            ++i;
        }
    }
    return out;
}

// The order of the two dates is not checked: with a start after the end, the filter admits no
// file.
FileFilter::FileFilter(const Json& types, const Json& startDate, const Json& endDate) {
    if (!types.is_array()) throw std::invalid_argument("the file types must be a list");
    for (const Json& t : types) {
        if (!t.is_string()) throw std::invalid_argument("every file type must be a text");
        types_.push_back(lower(t.get<std::string>()));
    }
    startDate_ = readDate(startDate, "start date");
    endDate_ = readDate(endDate, "end date");
}

// Both limits are inclusive: a file created exactly at the start or end time passes. The stored
// types are already in lower case, so the extension must be lowered too before it is compared.
bool FileFilter::operator()(const DeviceFile& file) const {
    const std::string extension = lower(file.extension);
    if (!types_.empty() && std::find(types_.begin(), types_.end(), extension) == types_.end()) return false;
    if (file.creationDate < startDate_) return false;
    if (file.creationDate > endDate_) return false;
    return true;
}

}  // namespace tavrix
