/*
 * Starts a program with fork and execvp, sends its output to two files in the object's own folder,
 * and tracks it by polling waitpid. running() does the reaping: once it sees the end it saves the
 * status and clears pid_, and stop() and the destructor rely on that to leave a finished child
 * alone. runProgram builds on this by polling until the end, then turning the saved status into
 * output or an exception.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace tavrix::test {

ChildProcess::ChildProcess(std::vector<std::string> argv) {
    const std::string out = (folder_ / "out").string();
    const std::string err = (folder_ / "err").string();
    // Both files exist before the fork, so output() and errors() can be read before the child has
    // opened them.
    writeFile(folder_ / "out", "");
    writeFile(folder_ / "err", "");
    // Pointers into argv's own strings, closed by the null that execvp needs; built before the
    // fork so the child only makes system calls.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = ::open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        setpgid(0, 0);
        execvp(args[0], args.data());
        // Reached only when execvp fails; _exit skips the exit handlers and buffers inherited from
        // the parent.
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) stop(std::chrono::seconds(2));
}

bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // A pid may be reaped only once, so -1 marks it as done.
        pid_ = -1;
        return false;
    }
    return true;
}

int ChildProcess::stop(std::chrono::milliseconds timeout) {
    if (!running()) return status_;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!running()) return status_;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = -1;
    return -1;
}

std::string ChildProcess::output() const { return readFile(folder_ / "out"); }
std::string ChildProcess::errors() const { return readFile(folder_ / "err"); }

std::string runProgram(const std::vector<std::string>& argv) {
    ChildProcess child(argv);
    // Generous (a cmake script, a key generation on a loaded machine), but never without end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (child.running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            child.stop();
            throw std::runtime_error(argv[0] + " did not end within two minutes: " + child.errors());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Already reaped here, so this just returns the saved status.
    int status = child.stop();
    if (status != 0) throw std::runtime_error(argv[0] + " failed: " + child.errors());
    return child.output();
}

}  // namespace tavrix::test
