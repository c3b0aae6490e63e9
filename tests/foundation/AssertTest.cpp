// The code's contracts are checked in the test builds: a broken one names itself and aborts,
// and a kept one costs only its condition.
#include <gtest/gtest.h>

#include "foundation/Assert.h"

namespace tavrix {
namespace {

TEST(ContractAssert, ABrokenContractNamesItselfAndAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int evaluated = 0;
    TAVRIX_ASSERT(++evaluated == 1, "kept");
    EXPECT_EQ(evaluated, 1);
    EXPECT_DEATH(TAVRIX_ASSERT(evaluated == 2, "runs on the loop"),
                 "AssertTest.cpp:[0-9]+: contract broken: runs on the loop \\(evaluated == 2\\)");
}

}  // namespace
}  // namespace tavrix
