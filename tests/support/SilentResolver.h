#pragma once
// A name server on 127.0.0.1:53 that takes every question and answers none: what a gateway
// sees whose resolver is unreachable. Point a resolv.conf at 127.0.0.1 to use it.
#include <filesystem>
#include <functional>
#include <string>

namespace tavrix::test {

class SilentResolver {
public:
    SilentResolver();
    ~SilentResolver();
    SilentResolver(const SilentResolver&) = delete;
    SilentResolver& operator=(const SilentResolver&) = delete;

private:
    int fd_ = -1;
};

// For this process from now on: a mount namespace of its own where /etc/resolv.conf names
// only 127.0.0.1 (and /etc/hosts only localhost). For a child process of a death test: the
// test program's own mounts stay as they were. Throws when it cannot.
void resolveThroughLoopbackOnly(const std::filesystem::path& scratch);

// For the child of a death test: runs `steps` with every look-up going to a SilentResolver
// and ends the process with their outcome (10 when that cannot be set up).
[[noreturn]] void exitWithSilentResolver(const std::function<int()>& steps);

}  // namespace tavrix::test
