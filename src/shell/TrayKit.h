#pragma once
// The Windows notification-area kit: an image loader and icons with a menu, a notify message
// handler and a loop.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavrix {

class TrayKit {
public:
    class Image {
    public:
        virtual ~Image() = default;
    };

    struct MenuItem {
        std::string text;
        std::function<void()> action;
        bool isDefault = false;  // the entry the kit runs on a single left click
    };

    // Receives the icon's notify messages (wparam, lparam).
    using NotifyHandler = std::function<void(std::uintptr_t, std::intptr_t)>;

    class Icon {
    public:
        virtual ~Icon() = default;
        // Shows the icon and runs its loop in the calling thread until stop().
        virtual void run() = 0;
        // Ends the loop; from any thread.
        virtual void stop() = 0;
        virtual void setVisible(bool visible) = 0;
        // The kit's own handling of a notify message (the menu on a right click, ...).
        virtual void handleNotify(std::uintptr_t wparam, std::intptr_t lparam) = 0;
    };

    virtual ~TrayKit() = default;
    // Throws when the image cannot be read.
    virtual std::shared_ptr<Image> loadImage(const std::string& path) = 0;
    // A hidden icon; the kit passes every notify message to `onNotify`.
    virtual std::unique_ptr<Icon> createIcon(const std::string& name, std::shared_ptr<Image> image,
                                             std::vector<MenuItem> menu, NotifyHandler onNotify) = 0;
};

// The kit of this build; the Linux build has none and throws.
std::shared_ptr<TrayKit> nativeTrayKit();

}  // namespace tavrix
