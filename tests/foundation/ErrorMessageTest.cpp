/*
 * Checks that errorMessage returns a standard exception's own text, even when that text is empty,
 * and the fallback for anything else thrown.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "foundation/ErrorMessage.h"

namespace tavrix {
namespace {

// Throws a copy with its exact type; the returned pointer keeps that exception alive after the
// handler ends.
std::exception_ptr caught(auto thrown) {
    try {
        throw thrown;
    } catch (...) {
        return std::current_exception();
    }
}

TEST(ErrorMessage, TheErrorsOwnTextOrTheFallback) {
    EXPECT_EQ(errorMessage(caught(std::runtime_error("disk full"))), "disk full");
    EXPECT_EQ(errorMessage(caught(std::out_of_range(""))), "");
    EXPECT_EQ(errorMessage(caught(42)), "unknown error");
    EXPECT_EQ(errorMessage(caught(42), "unknown failure"), "unknown failure");
    // A standard error keeps its own text whatever the fallback.
    EXPECT_EQ(errorMessage(caught(std::logic_error("bad")), "unknown failure"), "bad");
}

}  // namespace
}  // namespace tavrix
