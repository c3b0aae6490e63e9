/*
 * Wraps an icon made by the kit and routes its notify messages through _on_notify, where the
 * optional double-click action runs after the kit has handled the message.
 */
#include "shell/Win32NotifyIcon.h"

namespace tavrix {

// The handler captures this, so the object must stay where it was built; copying is deleted for
// that.
Win32NotifyIcon::Win32NotifyIcon(TrayKit& kit, const std::string& name, std::shared_ptr<TrayKit::Image> image,
                                 std::vector<TrayKit::MenuItem> menu, std::function<void()> on_double_click)
    : on_double_click(std::move(on_double_click)),
      icon_(kit.createIcon(name, std::move(image), std::move(menu),
                           [this](std::uintptr_t wparam, std::intptr_t lparam) { _on_notify(wparam, lparam); })) {}

void Win32NotifyIcon::_on_notify(std::uintptr_t wparam, std::intptr_t lparam) {
    icon_->handleNotify(wparam, lparam);
    if (lparam == WM_LBUTTONDBLCLK && on_double_click) on_double_click();
}

}  // namespace tavrix
