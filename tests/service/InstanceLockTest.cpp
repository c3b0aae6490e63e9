/*
 * Checks that a lock file has one holder at a time: another object in the same process and one in
 * a child process are refused while the first holds it, and destroying the holder frees it. A path
 * in a missing folder throws instead of returning false.
 */
#include "service/InstanceLock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TestFolder.h"

namespace tavrix {
namespace {

TEST(InstanceLock, OneHolderAtATimeUntilItEnds) {
    test::TestFolder folder;
    auto file = folder / "tavrix.lock";
    auto first = std::make_unique<InstanceLock>();
    ASSERT_TRUE(first->tryLock(file));

    InstanceLock second;
    EXPECT_FALSE(second.tryLock(file));

    pid_t pid = fork();
    if (pid == 0) {
        // Another process: refused at once, without waiting.
        InstanceLock other;
        // Exit code 0 means refused; _exit ends the child without running the test framework's
        // exit handlers a second time.
        _exit(other.tryLock(file) ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    first.reset();
    EXPECT_TRUE(second.tryLock(file));
}

TEST(InstanceLock, AnUnusableLockFileIsAnError) {
    test::TestFolder folder;
    InstanceLock lock;
    EXPECT_THROW(lock.tryLock(folder / "missing" / "tavrix.lock"), std::system_error);
}

}  // namespace
}  // namespace tavrix
