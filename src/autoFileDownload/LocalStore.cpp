/*
 * Keeps one process-wide weak reference to the store behind a mutex, set by installServiceStore
 * and turned into an owning pointer by serviceStore.
 */
#include "autoFileDownload/LocalStore.h"

#include "autoFileDownload/AutoDownloadStore.h"

#include <mutex>

namespace tavrix {

namespace {

struct Installed {
    std::mutex mutex;
    std::weak_ptr<AutoDownloadStore> store;
};

Installed& installed() {
    static Installed engine;
    return engine;
}

}  // namespace

void installServiceStore(const std::shared_ptr<AutoDownloadStore>& store) {
    Installed& engine = installed();
    std::lock_guard lock(engine.mutex);
    engine.store = store;
}

ServiceStore serviceStore() {
    Installed& engine = installed();
    std::lock_guard lock(engine.mutex);
    // Gives null once the last owner has gone; otherwise the result keeps the store alive.
    std::shared_ptr<AutoDownloadStore> store = engine.store.lock();
    return {store, store};
}

}  // namespace tavrix
