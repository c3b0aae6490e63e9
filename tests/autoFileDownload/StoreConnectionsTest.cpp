// The store keeps its connections to "database.db" and their compiled statements: looking rows
// up and writing them costs neither a new connection nor a new compilation, on one thread or
// on many at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/AfdFixture.h"
#include "support/SqliteCounts.h"

namespace tavrix {
namespace {

struct StoreConnections : test::AfdFixture, ::testing::Test {
    // A round of what a pass and the store requests ask: look-ups, the store's size, a
    // registration (a write), a meter's finished rows.
    static void round(test::TestStore& s, const std::string& serial, std::int64_t storeSize) {
        ASSERT_TRUE(s.isFileDownloaded(serial, "/L0001.KXL"));
        ASSERT_EQ(s.getCurrentSize(), storeSize);
        s.registerDeviceRows(serial);
        ASSERT_EQ(s.finishedRows(serial).size(), 1u);
    }
};

TEST_F(StoreConnections, RepeatedUseOpensNoConnectionAndCompilesNoStatementAgain) {
    init_database(dbPath);
    for (const char* serial : {"1", "2", "3"}) insert({.serial = serial});
    auto s = makeStore();
    test::SqliteCounts counts;
    round(*s, "1", 300);  // the first use of each statement compiles it
    const int openedAtFirst = test::SqliteCounts::opened;
    const int compiledAtFirst = test::SqliteCounts::compiled;

    constexpr int rounds = 2000;
    for (int i = 0; i < rounds; ++i) round(*s, "1", 300);
    EXPECT_EQ(test::SqliteCounts::opened - openedAtFirst, 0);
    EXPECT_EQ(test::SqliteCounts::compiled - compiledAtFirst, 0);
}

TEST_F(StoreConnections, ThreadsUsingTheStoreAtOnceShareAFewConnectionsCompiledOnce) {
    init_database(dbPath);
    for (const char* serial : {"1", "2", "3", "4"}) insert({.serial = serial});
    auto s = makeStore();
    test::SqliteCounts counts;
    constexpr int threads = 4;
    constexpr int rounds = 500;
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> users;
        for (int t = 0; t < threads; ++t)
            users.emplace_back([&, serial = std::to_string(t + 1)] {
                for (int i = 0; i < rounds; ++i) {
                    round(*s, serial, 400);
                    if (::testing::Test::HasFatalFailure()) {
                        ++failures;
                        return;
                    }
                }
            });
    }
    EXPECT_EQ(failures, 0);
    // At most one connection more than the threads (each compiles its statements once); a
    // connection per use would have opened thousands.
    EXPECT_LE(test::SqliteCounts::opened, threads + 1);
    EXPECT_LE(test::SqliteCounts::compiled, (threads + 1) * 20);
}

}  // namespace
}  // namespace tavrix
