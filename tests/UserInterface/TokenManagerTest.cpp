/*
 * Tests the life of session tokens: issue, expiry after a day, removal of one or all, and
 * replacement. The fixture's manager reads its time from a plain variable, so a test ages tokens
 * by assigning to it and never sleeps. The last test goes through the shared instance instead.
 */
#include "UserInterface/requests/TokenManager.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tavrix {
namespace {

class TokenManagerTest : public ::testing::Test {
protected:
    double now = 1'700'000'000.25;
    // The lambda reads the member at each call, so later changes to it reach the manager. It is
    // declared first and so is initialised before the manager that may call the lambda.
    TokenManager tokens{[this] { return now; }};
};

TEST_F(TokenManagerTest, ValidForOneDayFromIssueWithoutExtension) {
    const double issued = now;
    std::string token = tokens.generate_token();
    for (double age : {0.0, 3600.0, 86000.0}) {
        now = issued + age;
        EXPECT_TRUE(tokens.validate_token(token)) << age;
    }
    now = issued + 86400.0;
    EXPECT_TRUE(tokens.validate_token(token)) << "still valid at exactly one day";
    now += 0.5;
    EXPECT_FALSE(tokens.validate_token(token));
    // Age is now 86390.5 s, within the day again, so a refusal here can only come from the entry
    // having been erased by the failed check above.
    now -= 10.0;
    EXPECT_FALSE(tokens.validate_token(token)) << "the expired token was removed";
}

TEST_F(TokenManagerTest, TheWallClockDecides) {
    std::string token = tokens.generate_token();
    now -= 1000.0;  // clock set back: the token lives longer
    // Net age is -1000 + 87300 = 86300 s, under a day, although 87300 s have passed since the
    // clock was set back.
    now += 86400.0 + 900.0;
    EXPECT_TRUE(tokens.validate_token(token));
}

TEST_F(TokenManagerTest, FormatAndUniqueness) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string token = tokens.generate_token();
        ASSERT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 50u);
    for (const auto& token : seen) EXPECT_TRUE(tokens.validate_token(token));
}

TEST_F(TokenManagerTest, EmptyAndUnknownTokensAreInvalid) {
    tokens.generate_token();
    EXPECT_FALSE(tokens.validate_token(""));
    // Right length and alphabet, so it is refused only because it was never issued.
    EXPECT_FALSE(tokens.validate_token(std::string(64, 'a')));
}

TEST_F(TokenManagerTest, LogoutEndsOneSessionAndPasswordChangeEndsAll) {
    std::string a = tokens.generate_token();
    std::string b = tokens.generate_token();
    EXPECT_TRUE(tokens.remove_token(a));
    EXPECT_FALSE(tokens.remove_token(a));
    EXPECT_FALSE(tokens.validate_token(a));
    EXPECT_TRUE(tokens.validate_token(b));

    tokens.clear_tokens();
    EXPECT_FALSE(tokens.validate_token(b));
    std::string fresh = tokens.generate_token();
    EXPECT_TRUE(tokens.validate_token(fresh));
}

TEST_F(TokenManagerTest, ReplacingAllTokensLeavesExactlyTheNewOne) {
    std::string a = tokens.generate_token();
    std::string fresh = tokens.replace_all_tokens();
    EXPECT_FALSE(tokens.validate_token(a));
    EXPECT_TRUE(tokens.validate_token(fresh));
    EXPECT_EQ(fresh.size(), 64u);

    // Changes running at once: whichever is last leaves its token alone in the table, never
    // two and never none.
    std::mutex mutex;
    std::vector<std::string> issued;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                std::string token = tokens.replace_all_tokens();
                // Locked after the replacement, so the calls themselves overlap and only the
                // vector is guarded. The order in the vector may therefore differ from the order
                // of replacement, which is why the valid tokens are counted below.
                std::lock_guard lock(mutex);
                issued.push_back(token);
            }
        });
    for (auto& thread : threads) thread.join();
    int valid = 0;
    for (const auto& token : issued) valid += tokens.validate_token(token) ? 1 : 0;
    EXPECT_EQ(valid, 1);
}

TEST_F(TokenManagerTest, AFreshTokenIsNotRemovedByThePruningOfExpiredOnes) {
    std::string old = tokens.generate_token();
    // 90000 s is past the 86400 s limit, so the old token has already expired when the next one is
    // issued.
    now += 90000.0;
    std::string fresh = tokens.generate_token();
    EXPECT_TRUE(tokens.validate_token(fresh));
    EXPECT_FALSE(tokens.validate_token(old));
}

TEST(TokenManagerInstance, IsOneInstanceOnTheRealClock) {
    TokenManager& first = TokenManager::instance();
    EXPECT_EQ(&first, &TokenManager::instance());
    std::string token = first.generate_token();
    EXPECT_TRUE(TokenManager::instance().validate_token(token));
}

}  // namespace
}  // namespace tavrix
