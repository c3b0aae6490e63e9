#include "links/LinkLock.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "foundation/LoggerClass.h"

namespace tavrix {

void LinkLock::releaseAfterPause(std::chrono::milliseconds pause) {
    if (pause > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(pause);
    release();
}

void LinkLock::require(const char* message) const {
    if (held()) return;
    logger().error(message);
    throw std::runtime_error(message);
}

}  // namespace tavrix
