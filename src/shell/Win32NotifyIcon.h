#pragma once
// The tray kit's icon that also reports a left double click.
#include <functional>
#include <memory>

#include "shell/TrayKit.h"

namespace tavrix {

class Win32NotifyIcon {
public:
    // The Win32 message of a left-button double click, as the notify message's lparam.
    static constexpr std::intptr_t WM_LBUTTONDBLCLK = 515;

    Win32NotifyIcon(TrayKit& kit, const std::string& name, std::shared_ptr<TrayKit::Image> image,
                    std::vector<TrayKit::MenuItem> menu, std::function<void()> on_double_click = {});
    Win32NotifyIcon(const Win32NotifyIcon&) = delete;
    Win32NotifyIcon& operator=(const Win32NotifyIcon&) = delete;

    // The kit's own handling first, then the double-click action.
    void _on_notify(std::uintptr_t wparam, std::intptr_t lparam);

    void run() { icon_->run(); }
    void stop() { icon_->stop(); }
    void setVisible(bool visible) { icon_->setVisible(visible); }

    const std::function<void()> on_double_click;

private:
    std::unique_ptr<TrayKit::Icon> icon_;
};

}  // namespace tavrix
