/*
 * Starts programs with posix_spawnp and collects their output and exit status. run and
 * startDetached each fill a SpawnSetup with the child's descriptors and its process group or
 * session, then hand it to spawn. run reads both output pipes until they close and then reaps the
 * child, with one deadline over both phases. A child from startDetached is not waited for, so its
 * caller has to poll endedStatus to reap it.
 */
#include "foundation/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace tavrix {
namespace {

// Ties the two spawn objects to a scope, so they are destroyed when spawn throws as well.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

std::vector<char*> argvOf(const ProcessRunner::Command& cmd) {
    if (cmd.empty()) throw std::invalid_argument("empty command");
    std::vector<char*> argv;
    // The pointers lead into the strings of cmd, which must outlive the returned vector; the null
    // added below ends the list.
    for (const auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

pid_t spawn(const ProcessRunner::Command& cmd, SpawnSetup& setup) {
    auto argv = argvOf(cmd);
    pid_t pid = -1;
    int err = ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ);
    // posix_spawnp returns its error number instead of setting errno.
    if (err != 0) throw std::system_error(err, std::generic_category(), cmd[0]);
    return pid;
}

int statusOf(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    // A program ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

}  // namespace

ProcessRunner::Result ProcessRunner::run(const Command& cmd, std::chrono::milliseconds timeout) {
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 below
    // stay open in it. A write end left open there would hold back the end of file the read loop
    // waits for.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    pid_t pid = -1;
    try {
        SpawnSetup setup;
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&setup.actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&setup.actions, errPipe[1], 2);
        // A group of its own, so a time-out also ends what the program started.
        posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group whose id is the child's own pid, which is why kill(-pid) below
        // reaches it.
        posix_spawnattr_setpgroup(&setup.attr, 0);
        pid = spawn(cmd, setup);
    } catch (...) {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
        throw;
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);

    Result result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    // Both pipes are served together, since a child blocked on a full error pipe would never
    // finish its output. End of file comes once no process holds the write end, so a background
    // child that inherited it keeps this loop going up to the deadline.
    while (open > 0) {
        // Rounded down to whole milliseconds: with less than one left, the run counts as timed
        // out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips a negative descriptor, so the other pipe can be awaited alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);

    int wstatus = 0;
    // The output read so far is returned, with exitStatus still -1. The waitpid after the kill
    // reaps the child.
    if (result.timedOut) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &wstatus, 0);
        return result;
    }
    // Output closed: the program has ended or is about to; wait for it within the time left.
    for (;;) {
        // Does not block, because a program may close its output and keep running; the deadline
        // has to hold here too.
        pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return result;
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timedOut = true;
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    result.exitStatus = statusOf(wstatus);
    // Differs from endedStatus on purpose of the Result contract: a death by signal is -1 here,
    // not 128 + the signal.
    if (WIFSIGNALED(wstatus)) result.exitStatus = -1;
    return result;
}

pid_t ProcessRunner::startDetached(const Command& cmd, const std::optional<std::filesystem::path>& outputFile) {
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    int fd = -1;
    if (outputFile) {
        fd = ::open(outputFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), outputFile->string());
        posix_spawn_file_actions_adddup2(&setup.actions, fd, 1);
        posix_spawn_file_actions_adddup2(&setup.actions, fd, 2);
    }
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID);
    try {
        pid_t pid = spawn(cmd, setup);
        // The child has its own copies of the descriptor by now.
        if (fd >= 0) ::close(fd);
        return pid;
    } catch (...) {
        if (fd >= 0) ::close(fd);
        throw;
    }
}

std::optional<int> ProcessRunner::endedStatus(pid_t pid) {
    int wstatus = 0;
    pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
    // Reaping makes the status available once; a later call for the same pid gives none, as for a
    // running program.
    if (r == pid) return statusOf(wstatus);
    return std::nullopt;
}

std::optional<std::filesystem::path> ProcessRunner::findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // With "<=", a trailing colon still yields its empty last entry, which stands for the current
    // directory, like any empty entry.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::filesystem::path dir = dirs.substr(start, end - start);
        if (dir.empty()) dir = ".";
        auto candidate = dir / name;
        // Directories pass the X_OK test when they can be searched, so they are ruled out
        // separately.
        if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace tavrix
