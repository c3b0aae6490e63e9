#pragma once
// The desktop's own openers: a web address in the default browser, a folder in the file
// manager of the Windows shell.
#include <memory>
#include <string>

namespace tavrix {

class DesktopOpener {
public:
    virtual ~DesktopOpener() = default;
    // Opens `url` in a new tab of the default web browser.
    virtual void openInBrowser(const std::string& url) = 0;
    // The Windows shell's open action on `path`.
    virtual void openWithShell(const std::string& path) = 0;
};

// The openers of this build. The Linux build has none: each call fails with a clear error.
std::shared_ptr<DesktopOpener> nativeDesktopOpener();

}  // namespace tavrix
