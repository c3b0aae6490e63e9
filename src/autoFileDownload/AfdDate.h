#pragma once
// The date texts of the automatic-download database. They hold local time without zone:
//   A "2024-05-06 09:10:11"         creation times on the meter, the pass's progress;
//   B "2024-05-06 09:10:11.000000"  completion of a copy (six fraction digits always);
//   C like B, but a whole second is written as A (end of a sync pass).
// Every form is zero-padded, so text order is time order; SQL compares and sorts the texts.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace tavrix {

using LocalTime = std::chrono::local_time<std::chrono::microseconds>;

// The wall clock the store reads for completion times and age limits (tests put their own).
using WallClock = std::function<std::chrono::system_clock::time_point()>;

std::string formatDateA(LocalTime t);  // fraction dropped
std::string formatDateB(LocalTime t);
std::string formatDateC(LocalTime t);

// Reads form A, B or C (a fraction of 1 to 6 digits). Throws std::invalid_argument with
// "time data '<text>' does not match format '%Y-%m-%d %H:%M:%S.%f'" for anything else,
// including impossible dates such as the 31st of April.
LocalTime parseStoredDate(std::string_view text);
// Reads form A only; throws std::invalid_argument for anything else.
LocalTime parseDateA(std::string_view text);

// A point of the system clock as this machine's local time.
LocalTime toLocalTime(std::chrono::system_clock::time_point t);

}  // namespace tavrix
