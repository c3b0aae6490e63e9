#include "autoFileDownload/LocalStore.h"

#include <mutex>

namespace tavrix {

namespace {

struct Installed {
    std::mutex mutex;
    std::weak_ptr<LocalStore> actions;
    std::weak_ptr<AutoDownloadStore> store;
};

Installed& installed() {
    static Installed engine;
    return engine;
}

}  // namespace

void installServiceStore(const std::shared_ptr<LocalStore>& actions, const std::shared_ptr<AutoDownloadStore>& store) {
    Installed& engine = installed();
    std::lock_guard lock(engine.mutex);
    engine.actions = actions;
    engine.store = store;
}

ServiceStore serviceStore() {
    Installed& engine = installed();
    std::lock_guard lock(engine.mutex);
    return {engine.actions.lock(), engine.store.lock()};
}

}  // namespace tavrix
