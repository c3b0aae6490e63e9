/*
 * Turns LocalTime values into the fixed-width texts the database stores and reads such texts back.
 * The formatters share one routine for date and time and differ only in how they treat the
 * fraction. Both readers go through one strict hand-written parser and turn its refusal into an
 * exception. A system clock reading enters through toLocalTime, which applies the machine's time
 * zone; nothing else here knows of zones.
 */
#include "autoFileDownload/AfdDate.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace tavrix {

namespace {

using namespace std::chrono;

std::string formatSeconds(LocalTime t) {
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<microseconds> hms{t - day};
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return out;
}

// Microseconds past the whole second, 0 to 999999. Flooring keeps this true before 1970 as well:
// one microsecond before the epoch gives 999999, not -1.
long long fraction(LocalTime t) { return (t - floor<seconds>(t)).count(); }

// Accepts only '0' to '9', so a sign or a blank fails, and so does a text that ends early.
bool digits(std::string_view s, std::size_t from, std::size_t count, int& value) {
    value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

// Parses "%Y-%m-%d %H:%M:%S" (all fields zero-padded) and, when allowed, ".%f".
bool parse(std::string_view s, bool allowFraction, LocalTime& out) {
    int y, mo, d, h, mi, se;
    // The length test comes first because the separators are then read by index without a check.
    if (s.size() < 19 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || s[10] != ' ' || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return false;
    long long micro = 0;
    if (s.size() > 19) {
        // Digits after the point. They are scaled up to microseconds: ".5" has n = 1 and f = 5,
        // and five multiplications by ten make 500000.
        const std::size_t n = s.size() - 20;
        if (!allowFraction || s[19] != '.' || n < 1 || n > 6) return false;
        int f;
        if (!digits(s, 20, n, f)) return false;
        micro = f;
        for (std::size_t i = n; i < 6; ++i) micro *= 10;
    }
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ok() refuses days the month lacks. Only upper bounds are needed for the time, as digits
    // never yields a negative; a leap second of 60 is refused.
    if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return false;
    out = local_days{ymd} + hours{h} + minutes{mi} + seconds{se} + microseconds{micro};
    return true;
}

}  // namespace

std::string formatDateA(LocalTime t) { return formatSeconds(floor<seconds>(t)); }

std::string formatDateB(LocalTime t) {
    t = floor<microseconds>(t);
    // Exactly full: the point, six digits and the closing zero.
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%06lld", fraction(t));
    return formatSeconds(floor<seconds>(t)) + frac;
}

std::string formatDateC(LocalTime t) { return fraction(t) == 0 ? formatDateA(t) : formatDateB(t); }

LocalTime parseStoredDate(std::string_view text) {
    LocalTime t;
    if (!parse(text, true, t))
        throw std::invalid_argument("time data '" + std::string(text) +
                                    "' does not match format '%Y-%m-%d %H:%M:%S.%f'");
    return t;
}

LocalTime parseDateA(std::string_view text) {
    LocalTime t;
    if (!parse(text, false, t))
        throw std::invalid_argument("time data '" + std::string(text) +
                                    "' does not match format '%Y-%m-%d %H:%M:%S'");
    return t;
}

LocalTime toLocalTime(std::chrono::system_clock::time_point t) {
    // localtime_r knows whole seconds only, so the rest is split off here and added back at the
    // end.
    const auto whole = floor<seconds>(t);
    const std::time_t tt = system_clock::to_time_t(whole);
    std::tm tm{};
    localtime_r(&tt, &tm);
    const year_month_day ymd{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                             day{static_cast<unsigned>(tm.tm_mday)}};
    return local_days{ymd} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec} +
           duration_cast<microseconds>(t - whole);
}

}  // namespace tavrix
