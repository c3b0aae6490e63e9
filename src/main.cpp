#include <csignal>
#include <cstdlib>

#include "foundation/LoggerClass.h"

int main() {
    // Block the stop signals first so every thread started later inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    tavrix::logger();
    int received = 0;
    sigwait(&signals, &received);
    tavrix::logger().info("Tavrix is stopping");
    std::_Exit(0);
}
