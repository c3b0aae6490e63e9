/*
 * Reports a broken contract on standard error, with its place, meaning and condition, then aborts
 * the process.
 */
#include "foundation/Assert.h"

#include <cstdio>
#include <cstdlib>

namespace tavrix {

void assertionFailed(const char* condition, const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: contract broken: %s (%s)\n", file, line, what, condition);
    std::fflush(stderr);
    std::abort();
}

}  // namespace tavrix
