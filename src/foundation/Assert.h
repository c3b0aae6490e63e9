#pragma once
// TAVRIX_ASSERT(condition, what): a contract of the code itself (which thread runs it, what a
// caller has done first), checked in every build but Release, where it compiles to nothing and
// the condition is not evaluated. A broken contract is a fault of the code, never of its input:
// it names itself on standard error and aborts.
#ifndef TAVRIX_ASSERTIONS
#define TAVRIX_ASSERTIONS 0
#endif

#if TAVRIX_ASSERTIONS
#define TAVRIX_ASSERT(condition, what) \
    ((condition) ? static_cast<void>(0) : ::tavrix::assertionFailed(#condition, (what), __FILE__, __LINE__))
#else
#define TAVRIX_ASSERT(condition, what) static_cast<void>(sizeof(!(condition)))
#endif

namespace tavrix {

[[noreturn]] void assertionFailed(const char* condition, const char* what, const char* file, int line);

}  // namespace tavrix
