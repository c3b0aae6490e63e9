#pragma once
// The small desktop window toolkit the shell needs: a hidden root window per thread, the status
// window with its scrolled text, the folder chooser and the root's event loop. Each root and
// everything in it is used by the one thread that created it.
#include <memory>
#include <string>

namespace tavrix {

class WindowToolkit {
public:
    class TextArea {
    public:
        virtual ~TextArea() = default;
        virtual void insertAtEnd(const std::string& text) = 0;
        virtual void makeReadOnly() = 0;
        // Fills its window in both directions and grows with it, with the margins given.
        virtual void fillWindow(int padX, int padY) = 0;
    };

    class Window {
    public:
        virtual ~Window() = default;
        virtual void setTitle(const std::string& title) = 0;
        // "<width>x<height>" in pixels.
        virtual void setSize(const std::string& geometry) = 0;
        // A text area with a vertical scroll bar.
        virtual TextArea& addScrolledText(bool wrapAtWords) = 0;
    };

    class Root {
    public:
        virtual ~Root() = default;
        virtual void hide() = 0;
        virtual void makeTopmost() = 0;
        // A new top-level window, a child of this root.
        virtual Window& openWindow() = 0;
        // The folder the user chose; empty when the chooser was cancelled.
        virtual std::string chooseFolder() = 0;
        virtual void runEventLoop() = 0;
        virtual void destroy() = 0;
    };

    virtual ~WindowToolkit() = default;
    // Throws when the platform has no window toolkit.
    virtual std::shared_ptr<Root> createRoot() = 0;
};

// The toolkit of this build. The Linux build has none: every root it is asked for fails with
// "No status window on this platform".
std::shared_ptr<WindowToolkit> nativeWindowToolkit();

}  // namespace tavrix
