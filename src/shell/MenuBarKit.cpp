/*
 * Throws for every kit request, so callers never get a null kit.
 */
#include "shell/MenuBarKit.h"

#include <stdexcept>

namespace tavrix {

std::shared_ptr<MenuBarKit> nativeMenuBarKit() {
    throw std::runtime_error("No macOS menu-bar toolkit in this build");
}

}  // namespace tavrix
