/*
 * Sends login, logout and password-change commands as JSON through a real InterpretInterface and
 * judges the replies, the issued tokens, the stored password and the log. The fixture shares one
 * TokenManager between the interpreter and the actions, and a test swaps the password helper by
 * assigning it and then rebuilding the action table. Two hand-set clocks replace real waiting, one
 * for the throttle and one for token age. The throttle rule pinned down here is five failed
 * attempts per address in a sliding 60 seconds, counted across login and setNewPassword, with a
 * right password clearing the record. That record outlives both the action table and a single
 * test, so tests start at well separated times and cases that must not mix use different
 * addresses.
 */
#include "requestActions/login.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "UserInterface/requests/InterpretInterface.h"
#include "UserInterface/requests/Request.h"
#include "UserInterface/requests/TokenManager.h"
#include "foundation/Config.h"
#include "foundation/EventManager.h"
#include "support/requestActions/FakePasswordHelper.h"
#include "requestActions/PasswordHelper.h"
#include "requestActions/logout.h"
#include "requestActions/setNewPassword.h"
#include "support/LogCapture.h"
#include "support/TestFolder.h"

namespace tavrix {
namespace {

const std::string rightPassword = "Secret123";
// The reply texts below are compared in full by outcome(), so a reworded reply in the actions or
// in the token check fails these tests.
const std::string tooMany = "Too many login attempts. Please try again later.";
const std::string wrong = "Wrong password";
const std::string badToken = "Invalid or missing token";
// The loopback address stands for a caller on this machine, whose guarded requests pass without a
// token. Callers from the other addresses in the tests have to send a valid one.
const std::string local = "127.0.0.1";

// The in-memory password with a count of the checks, a switch that makes the check fail as an
// unreadable password file does, and a delay that keeps checks running side by side.
class CheckedPasswords : public FakePasswordHelper {
public:
    using FakePasswordHelper::FakePasswordHelper;
    // The count goes up before the failure switch is looked at, so a check that throws is counted
    // as well. Tests compare the count before and after a login to prove that a blocked address
    // never reached this method.
    bool isPasswordValid(const std::string& password) override {
        ++checks;
        if (failing) throw std::runtime_error("The password file cannot be read");
        if (checkTime.count() > 0) std::this_thread::sleep_for(checkTime);
        return FakePasswordHelper::isPasswordValid(password);
    }
    // Atomic because the parallel tests enter the check from several threads at once.
    std::atomic<int> checks{0};
    std::atomic<bool> failing{false};
    // Not atomic, unlike its neighbours: set it before the threads that log in are started. Zero
    // means no delay.
    std::chrono::milliseconds checkTime{0};
};

// Member order matters here. The interpreter is declared last because its lambda and its token
// check use the members above it, and it is destroyed first for the same reason.
class LoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Taken before the first edit, so TearDown can put back the whole tree and not just the
        // one key changed here.
        saved = config().getAll();
        setExternalLoginDisabled(false);
        // Every test starts far after the previous one's times, so no record of an earlier
        // test is still inside the window (the throttle is one for the process).
        static double base = 1.7e9;
        // The step of 1,000,000 s dwarfs the 60 s window and the largest offset used, 100 s. Whole
        // seconds of this size are exact in a double, so a failure at 4 s and an attempt at 64 s
        // are exactly 60 s apart, and the boundary tests do not depend on rounding.
        base += 1e6;
        start = base;
        now = base;
        loginAction::setThrottleClock([this] { return now.load(); });
    }
    void TearDown() override {
        // The clock lambda captures this fixture, while the throttle lives on after it. Without
        // the reset, a later login would read a destroyed object.
        loginAction::setThrottleClock(nullptr);
        config().edit([this](Json& tree) { tree = saved; });
    }

    static void setExternalLoginDisabled(bool disabled) {
        config().edit([disabled](Json& tree) { tree["app"]["disabledExternalLogin"] = disabled; });
    }
    // Seconds after the start of the test.
    void at(double offset) { now = start + offset; }

    // Returns the reply after running the command to its end on the calling thread, so tests may
    // call it from several threads at once. No address is expressed as nullopt; the tests that do
    // so also set the channel flag, which is handed to both flags of the request.
    Json send(Json command, const std::optional<std::string>& ip, bool channel = false) {
        Request request(std::move(command), ip, channel, channel);
        interpreter.interpret_Request(request);
        return request.get_response();
    }
    // The password is taken as Json and not as a string, so that tests can also send numbers,
    // booleans, null, objects and arrays.
    Json login(const Json& password, const std::optional<std::string>& ip, bool channel = false) {
        return send(Json{{"Request", "login"}, {"Params", {{"password", password}}}}, ip, channel);
    }
    Json logout(const Json& token, const std::string& ip) {
        return send(Json{{"Request", "logout"}, {"token", token}}, ip);
    }
    // "ok" or the status message.
    static std::string outcome(const Json& response) {
        return response["Status"] == "ok" ? "ok" : response.value("StatusMessage", "error without message");
    }
    // Uses at(), which throws when a reply carries no token, so a refused login ends the test here
    // and does not yield an empty token.
    static std::string tokenOf(const Json& response) {
        return response.at("Response").at("token").get<std::string>();
    }

    Json saved;
    double start = 0;
    // Atomic because the throttle may read the clock from several login threads.
    std::atomic<double> now{0};
    // Seconds on the token manager's own clock, separate from the throttle's. Moving it on ages
    // tokens without touching the failure window, and the reverse.
    double tokenNow = 5000.0;
    TokenManager tokens{[this] { return tokenNow; }};
    std::shared_ptr<CheckedPasswords> checked = std::make_shared<CheckedPasswords>(rightPassword);
    // The helper that the next action table will be built with. Assigning another one has no
    // effect on actions already built, so tests call initActionArray() right after the assignment.
    std::shared_ptr<PasswordHelper> passwords = checked;
    std::shared_ptr<EventManager> events = std::make_shared<EventManager>();
    // The lambda reads the helper at the time it runs, not when the fixture is made, which is what
    // lets a rebuild pick up a replaced one. Login and password change get the same helper, and
    // the three actions share the interpreter's token manager; with separate managers a token from
    // login would not open a guarded request.
    InterpretInterface interpreter{[this] {
                                       return InterpretInterface::ActionList{
                                           std::make_shared<loginAction>(passwords, tokens),
                                           std::make_shared<logoutAction>(tokens),
                                           std::make_shared<setNewPasswordAction>(passwords, events, tokens)};
                                   },
                                   tokens};
};

// Uses a real password file to follow a session from login to logout. Once a password is saved,
// the factory one no longer opens anything.
TEST_F(LoginTest, TheSavedPasswordGivesTokensThatGuardedRequestsAccept) {
    test::TestFolder folder;
    auto file = std::make_shared<PasswordHelper>(folder / "password", "Fact0ryPw9");
    file->savePassword(rightPassword);
    passwords = file;
    interpreter.initActionArray();
    const std::string remote = "203.0.113.10";

    Json refused = login("Fact0ryPw9", remote);
    EXPECT_EQ(outcome(refused), wrong);
    EXPECT_FALSE(refused.contains("Response"));

    Json first = login(rightPassword, remote);
    ASSERT_EQ(outcome(first), "ok");
    const Json& answer = first["Response"];
    ASSERT_EQ(answer.size(), 2u);
    // The order of the keys is part of the reply: token comes before message, although sorting by
    // name would put message first.
    EXPECT_EQ(answer.begin().key(), "token");
    EXPECT_EQ(answer["message"], "Login successful");
    const std::string token1 = tokenOf(first);
    // 64 characters from the lower-case hexadecimal digits, which is room for 32 bytes.
    EXPECT_EQ(token1.size(), 64u);
    EXPECT_EQ(token1.find_first_not_of("0123456789abcdef"), std::string::npos);

    const std::string token2 = tokenOf(login(rightPassword, remote));
    EXPECT_NE(token1, token2);
    EXPECT_TRUE(tokens.validate_token(token1));
    EXPECT_TRUE(tokens.validate_token(token2));

    // A remote caller passes the logout's token check with its own token.
    Json out = logout(token1, remote);
    EXPECT_EQ(outcome(out), "ok");
    EXPECT_FALSE(out.contains("Response"));
    EXPECT_FALSE(tokens.validate_token(token1));
    EXPECT_TRUE(tokens.validate_token(token2)) << "other sessions stay";

    // The same withdrawn token is stopped at two different places. The remote caller fails the
    // token check in front of the action, while the local caller gets past it and hears from the
    // logout itself that there is nothing to end.
    EXPECT_EQ(outcome(logout(token1, remote)), badToken) << "the withdrawn token opens nothing";
    EXPECT_EQ(outcome(logout(token1, local)), "Token not active");
}

// The failures fall at 0 to 4 s and the right password follows at 10 s, when all five are still
// inside the window. It is refused all the same, since the throttle is asked before the password
// is compared.
TEST_F(LoginTest, FiveFailuresBlockTheAddressWithoutCheckingFurtherPasswords) {
    test::LogCapture log;
    const std::string blocked = "203.0.113.5";
    for (int i = 0; i < 5; ++i) {
        at(i);
        EXPECT_EQ(outcome(login("guess" + std::to_string(i), blocked)), wrong) << i;
    }
    const int checksBefore = checked->checks;
    at(10);
    Json refused = login(rightPassword, blocked);
    EXPECT_EQ(outcome(refused), tooMany);
    EXPECT_FALSE(refused.contains("Response")) << "no token while blocked";
    EXPECT_EQ(checked->checks, checksBefore) << "a blocked login reads no password";
    EXPECT_TRUE(log.contains("WARNING", "loginAction: rate limited IP 203.0.113.5"));

    // The block is the address's own.
    EXPECT_EQ(outcome(login(rightPassword, std::string("203.0.113.6"))), "ok");
    EXPECT_EQ(outcome(login(rightPassword, local)), "ok");
}

// Each row replays its failures, then its refused attempts, then one last right password whose
// answer shows which failures still count. Offsets may go back from one row to the next, which is
// harmless because each row has an address of its own.
TEST_F(LoginTest, FailuresCountInASlidingWindowOfSixtySeconds) {
    struct Row {
        const char* name;
        std::vector<double> failures;  // wrong passwords at these offsets
        std::vector<double> refusedBetween;  // right passwords refused at these offsets
        double attempt;                      // the right password at this offset ...
        std::string expected;                // ... is answered so
    };
    // The edge is exact: a failure counts while its age is below 60 s. With failures at 0, 10, 20,
    // 30 and 40, an attempt at 59.9 still sees five and is refused; at 60 the first drops out,
    // four remain and the login passes. Had the refusals at 45 and 59.9 been recorded too, six
    // would remain. In the last row the failures lie 100 s ahead, giving an age of -100, which is
    // also below 60.
    const Row rows[] = {
        {"five failures, the right password 59.9 s after the first", {0, 10, 20, 30, 40}, {45, 50}, 59.9, tooMany},
        {"the first failure has turned 60 s old; refusals did not count", {0, 10, 20, 30, 40}, {45, 59.9}, 60, "ok"},
        {"five failures at once, just under 60 s later", {0, 0, 0, 0, 0}, {}, 59.999, tooMany},
        {"five failures at once, exactly 60 s later", {0, 0, 0, 0, 0}, {}, 60, "ok"},
        {"four failures never block", {0, 1, 2, 3}, {}, 3.5, "ok"},
        {"failures dated after now (clock set back) still count", {100, 100, 100, 100, 100}, {}, 0, tooMany},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string ip = "198.51.100." + std::to_string(++n);
        for (double offset : row.failures) {
            at(offset);
            EXPECT_EQ(outcome(login("wrong", ip)), wrong);
        }
        for (double offset : row.refusedBetween) {
            at(offset);
            // The password is right here, so a refusal can come from the throttle alone.
            EXPECT_EQ(outcome(login(rightPassword, ip)), tooMany) << offset;
        }
        at(row.attempt);
        Json answer = login(rightPassword, ip);
        EXPECT_EQ(outcome(answer), row.expected);
        // A token is handed out exactly when the login passes; a refusal must not carry a Response
        // at all.
        EXPECT_EQ(answer.contains("Response"), row.expected == "ok");
    }
}

// Without the clearing, the four old failures would still count: the first new one would make five
// and the second would already be refused, so the loop of five below would fail at its second
// round.
TEST_F(LoginTest, ASuccessfulLoginForgetsTheAddresssFailures) {
    const std::string ip = "192.0.2.44";
    for (int i = 0; i < 4; ++i) EXPECT_EQ(outcome(login("wrong", ip)), wrong);
    EXPECT_EQ(outcome(login(rightPassword, ip)), "ok");
    // Five new failures are needed again; the fifth is still answered as a wrong password.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(outcome(login("wrong", ip)), wrong) << i;
    EXPECT_EQ(outcome(login(rightPassword, ip)), tooMany);
}

// Callers with no address are counted together under one absent address, which the log prints as
// None. Five failures there block further logins without an address, even with the right password.
TEST_F(LoginTest, RequestsWithoutAnAddressShareOneRecord) {
    test::LogCapture log;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(outcome(login("wrong", std::nullopt, true)), wrong);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(outcome(login("wrong", std::nullopt, true)), wrong);
    EXPECT_EQ(outcome(login(rightPassword, std::nullopt, true)), tooMany);
    EXPECT_TRUE(log.contains("WARNING", "loginAction: rate limited IP None"));
    // An empty address text is an address of its own, not the absent one.
    EXPECT_EQ(outcome(login(rightPassword, std::string(), true)), "ok");
}

// Leaving out Params, leaving out the password in it, or naming the key differently all have to
// lead to the same comparison, and not to an error reply.
TEST_F(LoginTest, AMissingPasswordIsTheEmptyText) {
    const Json commands[] = {
        Json{{"Request", "login"}},
        Json{{"Request", "login"}, {"Params", Json::object()}},
        Json{{"Request", "login"}, {"Params", {{"passwd", rightPassword}}}},
    };
    // The accepted login comes first in each round and clears the failure left by the round
    // before, so the local address never holds more than one failure and the throttle stays out of
    // this test.
    for (const Json& command : commands) {
        SCOPED_TRACE(command.dump());
        passwords = std::make_shared<FakePasswordHelper>("");
        interpreter.initActionArray();
        EXPECT_EQ(outcome(send(command, local)), "ok");

        passwords = checked;
        interpreter.initActionArray();
        EXPECT_EQ(outcome(send(command, local)), wrong);
    }
}

TEST_F(LoginTest, APasswordThatIsNotTextIsAWrongPasswordAndCounted) {
    test::TestFolder folder;
    auto file = std::make_shared<PasswordHelper>(folder / "password", "Fact0ryPw9");
    // The password consists of digits on purpose: the number 20240101 turned into text would match
    // it. The test thus fails if a value of another type is converted before the comparison.
    file->savePassword("20240101");
    passwords = file;
    interpreter.initActionArray();
    const std::string ip = "203.0.113.77";
    for (const Json& value : {Json(20240101), Json(true), Json(nullptr), Json{{"password", "20240101"}},
                              Json::array({"20240101"})}) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(outcome(login(value, ip)), wrong);
    }
    // Five values make five failures, so the right text is now refused here, while the second
    // address proves that this text is indeed the right one.
    EXPECT_EQ(outcome(login("20240101", ip)), tooMany) << "each of them was counted";
    EXPECT_EQ(outcome(login("20240101", std::string("203.0.113.78"))), "ok");
}

TEST_F(LoginTest, AFailingPasswordCheckIsAnsweredAsAnUnhandledErrorAndCounted) {
    // The attempt is recorded before the check, so a check that fails still counts.
    const std::string ip = "203.0.113.90";
    checked->failing = true;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(outcome(login(rightPassword, ip)),
                  "An unhandled error occurred during execution. Please try again!");
    checked->failing = false;
    EXPECT_EQ(outcome(login(rightPassword, ip)), tooMany);
    // Five throwing checks were counted and the sixth login added none, so it was turned away
    // before the helper was called.
    EXPECT_EQ(checked->checks, 5);
    at(60);
    EXPECT_EQ(outcome(login(rightPassword, ip)), "ok");
}

// The rebuild makes a new loginAction, so a failure record kept in the action object would be lost
// here and the last login would pass.
TEST_F(LoginTest, ARebuiltTableKeepsTheThrottle) {
    const std::string ip = "203.0.113.120";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(outcome(login("wrong", ip)), wrong);
    interpreter.initActionArray();
    EXPECT_EQ(outcome(login(rightPassword, ip)), tooMany);
}

// Crosses the kind of caller with the state of the token. A local caller reaches the logout with
// whatever it sends and is told when the token is not active; the others are stopped by the token
// check unless their token is valid.
TEST_F(LoginTest, LogoutByCallerClassAndToken) {
    enum class Caller { local, hotspot, remote };
    enum class Token { none, fresh, neverIssued, expired, number, object };
    struct Row {
        Caller caller;
        Token token;
        std::string expected;
    };
    const Row rows[] = {
        {Caller::local, Token::none, "Token not active"},
        {Caller::local, Token::fresh, "ok"},
        {Caller::local, Token::neverIssued, "Token not active"},
        {Caller::local, Token::expired, "Token not active"},
        {Caller::local, Token::number, "Token not active"},
        {Caller::local, Token::object, "Token not active"},
        {Caller::hotspot, Token::none, badToken},
        {Caller::hotspot, Token::fresh, "ok"},
        {Caller::remote, Token::none, badToken},
        {Caller::remote, Token::fresh, "ok"},
        {Caller::remote, Token::expired, badToken},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(static_cast<int>(row.caller)) + "/" +
                     std::to_string(static_cast<int>(row.token)));
        // A hotspot caller here is an outside caller while outside logins count as hotspot.
        setExternalLoginDisabled(row.caller == Caller::hotspot);
        const std::string ip = row.caller == Caller::local ? local : "203.0.113.200";
        // A second session in each row, there to show that a logout withdraws just the token it
        // was given.
        const std::string other = tokens.generate_token();
        Json command{{"Request", "logout"}};
        std::string issued;
        switch (row.token) {
            case Token::none: break;
            case Token::fresh: command["token"] = issued = tokens.generate_token(); break;
            case Token::neverIssued: command["token"] = std::string(64, 'a'); break;
            case Token::expired:
                command["token"] = issued = tokens.generate_token();
                // Half a second more than a day of 86400 s, enough to expire the tokens issued so
                // far. The clock is not turned back; later rows issue their tokens at the new time
                // and so start fresh.
                tokenNow += 86400.5;
                break;
            case Token::number: command["token"] = 42; break;
            // Carries a valid token one level too deep. It must not be dug out and withdrawn,
            // which the check of the other session below confirms.
            case Token::object: command["token"] = Json{{"token", other}}; break;
        }
        Json answer = send(command, ip);
        EXPECT_EQ(outcome(answer), row.expected);
        EXPECT_FALSE(answer.contains("Response"));
        if (!issued.empty()) {
            EXPECT_FALSE(tokens.validate_token(issued));
        }
        // Moving the clock expired the other session as well, so in that row it says nothing about
        // the logout.
        if (row.token != Token::expired) {
            EXPECT_TRUE(tokens.validate_token(other)) << "other sessions stay";
        }
        tokens.clear_tokens();
    }
}

// Runs through the wrong, right, blocked and address-less logins as well as both logout answers,
// then searches the captured lines for the values that were sent or issued. The capture starts
// before the first login so that none of these paths is missed.
TEST_F(LoginTest, NeitherPasswordsNorTokensReachTheLog) {
    const std::string secret = "Qx9UnloggedPw";
    const std::string guess = "Wr0ngUnloggedGuess";
    passwords = std::make_shared<FakePasswordHelper>(secret);
    interpreter.initActionArray();
    test::LogCapture log;

    EXPECT_EQ(outcome(login(guess, local)), wrong);
    const std::string token = tokenOf(login(secret, local));
    EXPECT_EQ(outcome(logout(token, local)), "ok");
    EXPECT_EQ(outcome(logout(token, local)), "Token not active");
    for (int i = 0; i < 5; ++i) login(guess, std::string("198.51.100.250"));
    EXPECT_EQ(outcome(login(secret, std::string("198.51.100.250"))), tooMany);
    EXPECT_EQ(outcome(login(secret, std::nullopt, true)), "ok");

    EXPECT_TRUE(log.contains("INFO", "loginAction execute"));
    EXPECT_TRUE(log.contains("INFO", "loginAction execute bValidPassword: False"));
    EXPECT_TRUE(log.contains("INFO", "loginAction execute bValidPassword: True"));
    EXPECT_TRUE(log.contains("WARNING", "loginAction: rate limited IP 198.51.100.250"));
    const auto lines = log.lines();
    // With no lines at all the loop below would pass without having tested anything.
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
        EXPECT_EQ(line.find(guess), std::string::npos) << line;
        EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
}

// Four threads send 60 wrong passwords from one address while a fifth logs in 15 times from
// another. The throttle clock stands still, so no failure ages out: exactly five are answered as
// wrong and the remaining 55 as blocked, however the threads interleave.
TEST_F(LoginTest, ConcurrentLoginsKeepEachAddresssRecord) {
    const std::string attacker = "203.0.113.150";
    const std::string user = "203.0.113.151";
    // Worker threads just count their results in atomics, and the main thread judges the sums
    // after joining them.
    std::atomic<int> wrongAnswers{0}, blockedAnswers{0}, otherAnswers{0}, userFailures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 15; ++i) {
                std::string result = outcome(login("wrong", attacker));
                (result == wrong ? wrongAnswers : result == tooMany ? blockedAnswers : otherAnswers)++;
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 15; ++i)
            if (outcome(login(rightPassword, user)) != "ok") ++userFailures;
    });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(otherAnswers, 0);
    EXPECT_EQ(wrongAnswers, 5);
    EXPECT_GT(blockedAnswers, 0);
    EXPECT_EQ(userFailures, 0) << "the other address is never blocked";
    EXPECT_EQ(outcome(login(rightPassword, attacker)), tooMany);
}

// Guards the order of recording and checking. If an attempt were recorded after its check, all
// twelve would find the record empty during the 30 ms and each would get a check; recording first
// lets five through and refuses the rest.
TEST_F(LoginTest, ParallelWrongPasswordsFromOneAddressGetExactlyFiveChecks) {
    // Each check takes a while, so all attempts are under way at once.
    checked->checkTime = std::chrono::milliseconds(30);
    // One token serves all the password changes, as they all send a wrong current password and so
    // end no session.
    const std::string token = tokens.generate_token();
    struct Row {
        const char* name;
        int logins;
        int passwordChanges;
    };
    // Both rows add up to twelve attempts, so each expects 5 wrong and 7 blocked answers. The
    // second row mixes the two actions to show that they draw on the same five checks.
    const Row rows[] = {{"logins", 12, 0}, {"logins and password changes", 6, 6}};
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string ip = "203.0.113." + std::to_string(170 + ++n);
        // The helper and its count live through both rows, so the row is measured by the
        // difference.
        const int checksBefore = checked->checks;
        std::mutex mutex;
        std::condition_variable started;
        bool go = false;
        std::atomic<int> wrongAnswers{0}, blockedAnswers{0}, otherAnswers{0};
        std::vector<std::thread> threads;
        // The index is captured by value because the loop changes it while earlier threads still
        // need theirs to choose between login and password change.
        for (int i = 0; i < row.logins + row.passwordChanges; ++i)
            threads.emplace_back([&, i] {
                {
                    std::unique_lock lock(mutex);
                    // Holds the threads until all have been created, so that their attempts
                    // overlap. A thread that arrives after the notification finds the flag already
                    // set and does not wait.
                    started.wait(lock, [&] { return go; });
                }
                const Json answer =
                    i < row.logins
                        ? login("wrong", ip)
                        : send(Json{{"Request", "setNewPassword"},
                                    {"token", token},
                                    {"Params", {{"oldPassword", "wrong"}, {"newPassword", "N3wSecret"}, {"newPassword2", "N3wSecret"}}}},
                               ip);
                const std::string result = outcome(answer);
                (result == wrong ? wrongAnswers : result == tooMany ? blockedAnswers : otherAnswers)++;
            });
        {
            std::lock_guard lock(mutex);
            go = true;
        }
        started.notify_all();
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(wrongAnswers, 5);
        EXPECT_EQ(blockedAnswers, row.logins + row.passwordChanges - 5);
        EXPECT_EQ(otherAnswers, 0);
        EXPECT_EQ(checked->checks - checksBefore, 5) << "password checks";
    }
}

// Follows the number of tracked addresses as records age. An address is dropped once its newest
// failure is 60 s old, and each count is read after a further failed login.
TEST_F(LoginTest, AddressesWhoseNewestFailureLeftTheWindowAreForgotten) {
    // Many addresses that each failed once must not grow the record without end.
    const std::string blocked = "192.0.2.200";
    for (int i = 0; i < 5; ++i) {
        at(i);
        EXPECT_EQ(outcome(login("wrong", blocked)), wrong);
    }
    EXPECT_EQ(loginAction::trackedAddressCount(), 1u) << "the records of earlier tests are gone";
    at(10);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(outcome(login("wrong", "198.18.0." + std::to_string(i))), wrong);
    EXPECT_EQ(loginAction::trackedAddressCount(), 51u);

    // The blocked address's newest failure (at 4 s) is 60 s old; the others are not yet.
    at(64);
    EXPECT_EQ(outcome(login("wrong", std::string("198.18.1.1"))), wrong);
    // Fifty addresses from 10 s plus the new one; the blocked address is gone.
    EXPECT_EQ(loginAction::trackedAddressCount(), 51u);
    at(69.9);
    EXPECT_EQ(outcome(login("wrong", std::string("198.18.1.2"))), wrong);
    EXPECT_EQ(loginAction::trackedAddressCount(), 52u) << "failures 59.9 s old stay";
    at(70);
    EXPECT_EQ(outcome(login("wrong", std::string("198.18.1.3"))), wrong);
    // The fifty failures from 10 s are now exactly 60 s old and dropped. Left are the addresses
    // that failed at 64, 69.9 and 70 s.
    EXPECT_EQ(loginAction::trackedAddressCount(), 3u);
    EXPECT_EQ(outcome(login(rightPassword, blocked)), "ok");
}

// "setNewPassword" ---------------------------------------------------------------------------

const std::string ruleText = "Password needs at least 1 a-z 1 A-Z 1 digit and 8 characters";

// A null argument leaves its key out of Params, which is how tests send an incomplete request. An
// explicit null value therefore cannot be sent through this helper.
Json passwordChange(const Json& oldPassword, const Json& newPassword, const Json& newPassword2) {
    Json params = Json::object();
    if (!oldPassword.is_null()) params["oldPassword"] = oldPassword;
    if (!newPassword.is_null()) params["newPassword"] = newPassword;
    if (!newPassword2.is_null()) params["newPassword2"] = newPassword2;
    return Json{{"Request", "setNewPassword"}, {"Params", params}};
}

// Works on its own copy, so one prepared command can be sent several times with different tokens.
// The token goes next to Params, not into it.
Json withToken(Json command, const std::string& token) {
    command["token"] = token;
    return command;
}

// Returns the permission bits with the set-id and sticky bits, without the file type. A failed
// stat gives -1, which equals no real mode, so a missing file fails the comparison.
int fileMode(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return -1;
    return static_cast<int>(info.st_mode & 07777);
}

// After each refusal the file text is unchanged, the session is still valid and no event has been
// sent. The first row also fixes an order: with a wrong current password and differing new ones,
// the answer is about the current password.
TEST_F(LoginTest, RefusedPasswordChangesChangeNothing) {
    test::TestFolder folder;
    auto file = std::make_shared<PasswordHelper>(folder / "password", "Fact0ryPw9");
    file->savePassword(rightPassword);
    const std::string digest = test::readFile(folder / "password");
    passwords = file;
    interpreter.initActionArray();
    std::atomic<int> announced{0};
    events->registerCallback(EventName::NEW_PASSWORD, [&](const Json&) { ++announced; });
    const std::string session = tokens.generate_token();
    // Stays null, which passwordChange() turns into an absent key.
    const Json none;
    struct Row {
        const char* name;
        Json command;
        std::string expected;
    };
    const Row rows[] = {
        {"wrong current password, new ones differing", passwordChange("Secret124", "Abcdefg1", "Abcdefg2"), wrong},
        {"no Params", Json{{"Request", "setNewPassword"}}, wrong},
        {"the factory password once a password is saved", passwordChange("Fact0ryPw9", "Abcdefg1", "Abcdefg1"), wrong},
        {"no new passwords", passwordChange(rightPassword, none, none), ruleText},
        {"new passwords differ", passwordChange(rightPassword, "Abcdefg1", "Abcdefg2"), "New passwords does not match"},
        {"seven characters", passwordChange(rightPassword, "Abcde1x", "Abcde1x"), ruleText},
        {"no upper-case letter", passwordChange(rightPassword, "abcdefg1", "abcdefg1"), ruleText},
        {"no lower-case letter", passwordChange(rightPassword, "ABCDEFG1", "ABCDEFG1"), ruleText},
        {"no digit", passwordChange(rightPassword, "Abcdefgh", "Abcdefgh"), ruleText},
        {"a line feed inside", passwordChange(rightPassword, "Abcd\nefg1", "Abcd\nefg1"), ruleText},
        {"current password not text", passwordChange(Json::array({rightPassword}), "Abcdefg1", "Abcdefg1"), wrong},
        {"new password not text", passwordChange(rightPassword, 12345678, 12345678), wrong},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An address per row: the refusals of the current password count for the throttle.
        Json answer = send(withToken(row.command, session), "198.51.100." + std::to_string(100 + ++n));
        EXPECT_EQ(outcome(answer), row.expected);
        EXPECT_FALSE(answer.contains("token"));
        // Compares the stored text byte for byte with the state before the first row, so even a
        // rewrite with another content that was later refused would show.
        EXPECT_EQ(test::readFile(folder / "password"), digest);
        EXPECT_TRUE(tokens.validate_token(session)) << "no session ended";
    }
    EXPECT_EQ(announced, 0);
}

// Walks through a chain of changes in which each step uses the token that the step before left
// valid. The password file does not exist at first, which makes the factory password the current
// one.
TEST_F(LoginTest, AChangedPasswordEndsEverySessionAndGivesTheCallerTheOnlyNewOne) {
    test::TestFolder folder;
    const std::filesystem::path path = folder / "password";
    passwords = std::make_shared<PasswordHelper>(path, "Fact0ryPw9");
    interpreter.initActionArray();
    std::atomic<int> announced{0};
    events->registerCallback(EventName::NEW_PASSWORD, [&](const Json&) { ++announced; });
    test::LogCapture log;
    const std::string remote = "203.0.113.60";

    // Before any change the factory password is the current one.
    const std::string first = tokenOf(login("Fact0ryPw9", remote));
    const std::string second = tokenOf(login("Fact0ryPw9", std::string("203.0.113.61")));
    Json changed = send(withToken(passwordChange("Fact0ryPw9", "N3wSecretPw", "N3wSecretPw"), first), remote);
    ASSERT_EQ(outcome(changed), "ok") << changed.dump();
    ASSERT_TRUE(changed.contains("token"));
    // The new token sits at the top level of the reply, unlike the one from login, which is inside
    // Response.
    const std::string fresh = changed["token"].get<std::string>();
    EXPECT_EQ(fresh.size(), 64u);
    EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_FALSE(changed.contains("Response"));
    EXPECT_EQ(announced, 1);

    // The file holds the bare SHA-256 hex digest, without the password and without a line end, and
    // is readable and writable by its owner alone.
    EXPECT_EQ(test::readFile(path), PasswordHelper::sha256Hex("N3wSecretPw"));
    EXPECT_EQ(fileMode(path), 0600);
    EXPECT_FALSE(tokens.validate_token(first)) << "the caller's own earlier token";
    EXPECT_FALSE(tokens.validate_token(second));
    EXPECT_TRUE(tokens.validate_token(fresh));
    EXPECT_EQ(outcome(logout(first, remote)), badToken);

    EXPECT_EQ(outcome(login("Fact0ryPw9", remote)), wrong);
    const std::string later = tokenOf(login("N3wSecretPw", remote));

    // Eight characters are enough; the same password again is a change as well.
    const std::string fresher =
        send(withToken(passwordChange("N3wSecretPw", "Abcdef1x", "Abcdef1x"), later), remote).value("token", "");
    ASSERT_FALSE(fresher.empty());
    EXPECT_EQ(test::readFile(path), PasswordHelper::sha256Hex("Abcdef1x"));
    Json again = send(withToken(passwordChange("Abcdef1x", "Abcdef1x", "Abcdef1x"), fresher), remote);
    EXPECT_EQ(outcome(again), "ok");
    // Even a change to the same password ends the sessions, so the caller has to go on with the
    // token from the reply.
    EXPECT_FALSE(tokens.validate_token(fresher));
    EXPECT_EQ(announced, 3);
    // A caller on this machine needs no token either way.
    EXPECT_EQ(outcome(send(passwordChange("Abcdef1x", "Zyxwvu9t", "Zyxwvu9t"), local)), "ok");
    EXPECT_EQ(outcome(login("Zyxwvu9t", remote)), "ok");

    EXPECT_TRUE(log.contains("INFO", "setNewPasswordAction execute"));
    EXPECT_TRUE(log.contains("INFO", "Password change requested"));
    EXPECT_TRUE(log.contains("ERROR", path.string() + " passwordPath"));
    for (const std::string& line : log.lines())
        for (const std::string& secret : {std::string("N3wSecretPw"), std::string("Abcdef1x"), std::string("Zyxwvu9t"), fresh, fresher}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
}

// Login and setNewPassword add to and clear the same record. For the first address, four failed
// logins and one failed change make five, after which both actions are refused although they now
// send the right password.
TEST_F(LoginTest, PasswordChangesAndLoginsShareTheThrottle) {
    const std::string session = tokens.generate_token();
    const Json change = passwordChange(rightPassword, "N3wSecretPw", "N3wSecretPw");
    const Json wrongChange = passwordChange("guess", "N3wSecretPw", "N3wSecretPw");

    // Four wrong logins and one wrong current password block the address for both.
    const std::string ip = "203.0.113.80";
    for (int i = 0; i < 4; ++i) EXPECT_EQ(outcome(login("wrong", ip)), wrong);
    EXPECT_EQ(outcome(send(withToken(wrongChange, session), ip)), wrong);
    const int checks = checked->checks;
    EXPECT_EQ(outcome(send(withToken(change, session), ip)), tooMany);
    EXPECT_EQ(outcome(login(rightPassword, ip)), tooMany);
    EXPECT_EQ(checked->checks, checks) << "a blocked address gets no check";
    EXPECT_EQ(checked->savedPassword, rightPassword);
    EXPECT_TRUE(tokens.validate_token(session));

    // A right current password clears the address even when the change is refused later.
    const std::string other = "203.0.113.81";
    for (int i = 0; i < 4; ++i) EXPECT_EQ(outcome(send(withToken(wrongChange, session), other)), wrong);
    EXPECT_EQ(outcome(send(withToken(passwordChange(rightPassword, "N3wSecretPw", "x"), session), other)),
              "New passwords does not match");
    // The right current password before this loop cleared the first four failures. Had it not, the
    // second attempt here would be answered as blocked, and the change at the end would be
    // refused.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(outcome(login("wrong", other)), wrong);
    EXPECT_EQ(outcome(send(withToken(change, session), other)), "ok");
    EXPECT_EQ(checked->savedPassword, "N3wSecretPw");
}

// The folder in the path is missing, so saving throws. The session, the event count and the
// factory password are then untouched, which requires the save to come before ending sessions and
// announcing the change; the other way round, callers would be logged out for a change that did
// not happen.
TEST_F(LoginTest, APasswordFileThatCannotBeWrittenEndsNoSession) {
    test::TestFolder folder;
    passwords = std::make_shared<PasswordHelper>(folder / "no such folder" / "password", "Fact0ryPw9");
    interpreter.initActionArray();
    std::atomic<int> announced{0};
    events->registerCallback(EventName::NEW_PASSWORD, [&](const Json&) { ++announced; });
    const std::string session = tokens.generate_token();
    Json answer = send(passwordChange("Fact0ryPw9", "N3wSecretPw", "N3wSecretPw"), local);
    EXPECT_EQ(outcome(answer), "An unhandled error occurred during execution. Please try again!");
    EXPECT_FALSE(answer.contains("token"));
    EXPECT_TRUE(tokens.validate_token(session));
    EXPECT_EQ(announced, 0);
    EXPECT_EQ(outcome(login("Fact0ryPw9", local)), "ok") << "the old password stays";
}

// By the time the event is sent, the new password is saved. An error reply would then hide a
// change that has taken place and withhold the caller's new token, so a throwing callback must not
// reach the answer.
TEST_F(LoginTest, FailingCallbacksOfThePasswordEventLeaveTheChangeOk) {
    events->registerCallback(EventName::NEW_PASSWORD, [](const Json&) { throw std::runtime_error("no socket"); });
    Json answer = send(passwordChange(rightPassword, "N3wSecretPw", "N3wSecretPw"), local);
    EXPECT_EQ(outcome(answer), "ok");
    EXPECT_TRUE(tokens.validate_token(answer.value("token", "")));
}


}  // namespace
}  // namespace tavrix
