/*
 * Hands out a toolkit object that exists but cannot open a root, so the failure comes when a
 * window is asked for, not when the toolkit is fetched.
 */
#include "shell/WindowToolkit.h"

#include <stdexcept>

namespace tavrix {
namespace {

class NoWindowToolkit : public WindowToolkit {
public:
    std::shared_ptr<Root> createRoot() override {
        throw std::runtime_error("No status window on this platform");
    }
};

}  // namespace

std::shared_ptr<WindowToolkit> nativeWindowToolkit() { return std::make_shared<NoWindowToolkit>(); }

}  // namespace tavrix
