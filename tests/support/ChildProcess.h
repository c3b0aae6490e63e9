#pragma once
// An outside program as a test peer (mosquitto, mosquitto_sub, openssl): started with an
// argument vector, its output kept in files, stopped and reaped by the destructor.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TestFolder.h"

namespace tavrix::test {

class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // SIGTERM, then SIGKILL after `timeout`; returns the exit status (-1 when killed).
    int stop(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool running();
    std::string output() const;  // standard output so far
    std::string errors() const;  // standard error so far
    pid_t pid() const { return pid_; }

private:
    TestFolder folder_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Runs a program to its end; throws with its standard error when it fails or has not ended
// within two minutes (it is killed then).
std::string runProgram(const std::vector<std::string>& argv);

}  // namespace tavrix::test
