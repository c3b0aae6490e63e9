/*
 * Supplies an opener whose two actions throw std::runtime_error, so a caller holds a real object
 * and learns that nothing can be opened when it tries.
 */
#include "shell/DesktopOpener.h"

#include <stdexcept>

namespace tavrix {
namespace {

class NoDesktopOpener : public DesktopOpener {
public:
    void openInBrowser(const std::string&) override {
        throw std::runtime_error("No web browser opener on this platform");
    }
    void openWithShell(const std::string&) override {
        throw std::runtime_error("No file manager on this platform");
    }
};

}  // namespace

std::shared_ptr<DesktopOpener> nativeDesktopOpener() { return std::make_shared<NoDesktopOpener>(); }

}  // namespace tavrix
