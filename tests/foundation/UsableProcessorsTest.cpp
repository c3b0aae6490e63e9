#include "foundation/UsableProcessors.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace tavrix {
namespace {

cpu_set_t maskOf(std::initializer_list<int> cpus) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (int cpu : cpus) CPU_SET(cpu, &mask);
    return mask;
}

TEST(UsableProcessors, TheAffinityMaskLoweredByTheSmallestCgroupQuota) {
    struct Case {
        std::initializer_list<int> cpus;
        std::vector<std::string_view> cpuMax;
        unsigned expected;
    };
    const Case cases[] = {
        {{0, 1, 2, 3}, {}, 4},                                  // four allowed of many: not the machine's count
        {{2, 5, 9, 14}, {"max 100000\n"}, 4},                   // no quota
        {{0, 1, 2, 3, 4, 5, 6, 7}, {"200000 100000\n"}, 2},     // two CPUs' worth of time
        {{0, 1, 2, 3}, {"150000 100000"}, 2},                   // a part of a CPU counts whole
        {{0, 1, 2, 3}, {"50000 100000\n"}, 1},                  // less than one CPU is still one
        {{0, 1}, {"800000 100000\n"}, 2},                       // a quota above the mask limits nothing
        {{0, 1, 2, 3, 4, 5}, {"max 100000", "300000 100000", "500000 100000"}, 3},  // a parent's is lower
        {{0, 1, 2}, {"", "garbage", "-1 100000", "100000 0", "100000", "10x 100000"}, 3},  // unreadable texts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.cpus.size() << " CPUs, " << c.cpuMax.size() << " quotas");
        EXPECT_EQ(usableProcessors(maskOf(c.cpus), c.cpuMax), c.expected);
    }
}

TEST(UsableProcessors, AThreadBoundToOneProcessorCountsOne) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
    EXPECT_LE(usableProcessors(), static_cast<unsigned>(CPU_COUNT(&mine)));
    int first = 0;
    while (!CPU_ISSET(first, &mine)) ++first;
    unsigned bound = 0;
    std::thread([&] {
        const cpu_set_t one = maskOf({first});
        if (::sched_setaffinity(0, sizeof one, &one) == 0) bound = usableProcessors();
    }).join();
    EXPECT_EQ(bound, 1u);
}

}  // namespace
}  // namespace tavrix
