/*
 * Maps a platform name to a factory that builds the matching icon. Toolkits are loaded during the
 * choice and captured by the factory, while the environment is produced anew for each icon built.
 */
#include "shell/TrayIcon.h"

#include "shell/MacTrayIcon.h"
#include "shell/MenuBarKit.h"
#include "shell/NoneTrayIcon.h"
#include "shell/TrayKit.h"
#include "shell/WindowToolkit.h"
#include "shell/WindowsTrayIcon.h"

namespace tavrix {

// Stores the loader functions without calling them, so a loader that throws does no harm on a
// platform that does not use it.
DesktopKits DesktopKits::native() { return {nativeMenuBarKit, nativeTrayKit, nativeWindowToolkit}; }

TrayIcon chooseTrayIcon(std::string_view system, const DesktopKits& kits, std::function<DesktopEnv()> env) {
    if (system == "darwin") {
        // Loaded here and not inside the factory, so a failure shows at the choice; icons built by
        // one factory share this kit.
        std::shared_ptr<MenuBarKit> kit = kits.menuBar();
        return [kit, env](NotifierInterface* n, FinishProgramManager* f, std::optional<std::string> a) {
            return std::unique_ptr<TrayIconBase>(new MacTrayIcon(n, f, std::move(a), kit, env()));
        };
    }
    if (system == "windows") {
        std::shared_ptr<TrayKit> kit = kits.tray();
        std::shared_ptr<WindowToolkit> toolkit = kits.windows();
        return [kit, toolkit, env](NotifierInterface* n, FinishProgramManager* f, std::optional<std::string> a) {
            return std::unique_ptr<TrayIconBase>(new WindowsTrayIcon(n, f, std::move(a), kit, toolkit, env()));
        };
    }
    return [env](NotifierInterface* n, FinishProgramManager* f, std::optional<std::string> a) {
        return std::unique_ptr<TrayIconBase>(new NoneTrayIcon(n, f, std::move(a), env()));
    };
}

}  // namespace tavrix
