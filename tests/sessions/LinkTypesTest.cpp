// The link-level exceptions and the run-once release of unpluggable objects.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "links/Disconnected.h"
#include "links/disConnectable.h"
#include "protocol/DeviceFileInterface.h"
#include "sessions/requestException.h"

namespace tavrix {
namespace {

// Pins the link-level types: exception texts and bases, release on disconnect, and which types
// stay abstract. Session counts how often its disconnected gets past claimDisconnect. The thread
// test calls it from eight threads together and once more afterwards, and expects a count of one
// both times.
TEST(LinkTypes, ExceptionTexts) {
    EXPECT_STREQ(Disconnected().what(), "");
    EXPECT_STREQ(requestException("No disk space left.").what(), "No disk space left.");
    // Catch-all handlers (std::exception) see both when no earlier handler takes them.
    EXPECT_TRUE((std::is_base_of_v<std::exception, Disconnected>));
    // The inner parentheses keep the macro from splitting its argument at the template's comma.
    EXPECT_TRUE((std::is_base_of_v<std::exception, requestException>));
}

struct Session : disConnectable {
    void disconnected() override {
        // claimDisconnect lets one caller through and turns the others away, so the release below
        // it needs no lock of its own.
        if (!claimDisconnect()) return;
        ++releases;
    }
    std::atomic<int> releases{0};
};

TEST(LinkTypes, DisconnectedReleasesOnceEvenFromManyThreadsAtOnce) {
    for (int round = 0; round < 50; ++round) {
        Session s;
        EXPECT_TRUE(s.isConnected);
        // Holds the threads until eight have arrived, so that their calls overlap; otherwise an
        // early thread could finish before the last one starts.
        std::latch go(8);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                go.arrive_and_wait();
                s.disconnected();
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(s.releases.load(), 1);
        EXPECT_FALSE(s.isConnected);
        s.disconnected();
        EXPECT_EQ(s.releases.load(), 1);
    }
}

struct OnlyFolderData : DeviceFileInterface {
    std::optional<std::string> readFolderData(long long, long long, long long) override { return std::nullopt; }
};

TEST(LinkTypes, InterfacesCannotBeMadeHalfDone) {
    EXPECT_TRUE(std::is_abstract_v<OnlyFolderData>);
    EXPECT_TRUE(std::is_abstract_v<disConnectable>);
    EXPECT_FALSE(std::is_abstract_v<Session>);
}

}  // namespace
}  // namespace tavrix
