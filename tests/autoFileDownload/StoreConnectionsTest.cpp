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
    test::SqliteCounts counts;  // before the store opens its connections
    auto s = makeStore();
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
    test::SqliteCounts counts;  // before the store opens its connections
    auto s = makeStore();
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
    // At most one connection more than the threads (each compiles its statements once), with
    // the one the store's start-up used; a connection per use would have opened thousands.
    EXPECT_LE(test::SqliteCounts::opened, threads + 2);
    EXPECT_LE(test::SqliteCounts::compiled, (threads + 1) * 20);
}

// A kept connection keeps every statement it compiled: a look-up by any number of store paths
// (a client names them) must come from a few statements, not one per number.
TEST_F(StoreConnections, LookUpsByAnyNumberOfCopyPathsKeepAFewStatements) {
    init_database(dbPath);
    const std::int64_t id = insert({.serial = "1"});
    const std::string copy = row(id).afdPath;
    test::SqliteCounts counts;  // before the store opens its connections
    auto s = makeStore();
    std::vector<std::string> paths;
    const auto lease = s->catalogue();
    const int compiledBefore = test::SqliteCounts::compiled;
    for (std::size_t n = 1; n <= StoreCatalogue::pathsPerStatement + 100; ++n) {
        paths.push_back(n == 1 ? copy : copy + "-" + std::to_string(n));
        ASSERT_EQ(lease->rowsAtCopyPaths("1", paths).size(), 1u) << n;
    }
    EXPECT_LE(test::SqliteCounts::compiled - compiledBefore, 8);
}

}  // namespace
}  // namespace tavrix
