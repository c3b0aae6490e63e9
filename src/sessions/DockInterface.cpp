/*
 * Holds the process's one docking station maker and builds stations through it, so this layer does
 * not depend on the concrete class.
 */
#include "sessions/DockInterface.h"

#include <stdexcept>
#include <utility>

#include "foundation/InstalledMaker.h"

namespace tavrix {
namespace {

InstalledMaker<DockMaker>& installedDockMaker() {
    // Created on first use, so a maker can be installed even during static initialisation.
    static InstalledMaker<DockMaker> maker;
    return maker;
}

}  // namespace

void setDockMaker(DockMaker maker) { installedDockMaker().set(std::move(maker)); }

std::shared_ptr<DockInterface> makeDock(std::shared_ptr<ConnectionInterface> link, int period,
                                        const Device::Environment& sessions) {
    const DockMaker maker = installedDockMaker().get();
    if (!maker) throw std::logic_error("no docking station maker is installed");
    return maker(std::move(link), period, sessions);
}

}  // namespace tavrix
