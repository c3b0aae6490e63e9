#pragma once
// The processor time of the calling thread: unlike the wall clock, it does not grow when the
// machine is busy with other work, so a bound on it holds on a loaded machine too.
#include <time.h>

#include <chrono>

namespace tavrix::test {

inline std::chrono::nanoseconds threadCpuTime() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace tavrix::test
