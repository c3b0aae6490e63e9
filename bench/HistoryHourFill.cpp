// Makes a data folder's "buffer.db" a full hour of the meters the service wrote into it, ending
// now: the rows each meter has are repeated back over the hour (see support/HistoryHourFill.h).
// Run by bench/restart_cost.sh between two runs of the service; never a test.
//   HistoryHourFill <buffer.db> [seconds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "support/HistoryHourFill.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: HistoryHourFill <buffer.db> [seconds]\n");
        return 2;
    }
    try {
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        const int seconds = argc > 2 ? std::atoi(argv[2]) : 3600;
        const auto serials = tavrix::test::fillHistoryHour(argv[1], now, seconds);
        std::printf("%zu meters, %d seconds each\n", serials.size(), seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "HistoryHourFill: %s\n", e.what());
        return 1;
    }
    return 0;
}
