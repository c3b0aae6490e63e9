/*
 * Answers each request for a tray kit with a std::runtime_error and never returns a null pointer.
 */
#include "shell/TrayKit.h"

#include <stdexcept>

namespace tavrix {

std::shared_ptr<TrayKit> nativeTrayKit() {
    throw std::runtime_error("No Windows tray toolkit in this build");
}

}  // namespace tavrix
