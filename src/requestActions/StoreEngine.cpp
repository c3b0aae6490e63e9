/*
 * Picks the store an action works on, looking up the service's store at each call that brings
 * none.
 */
#include "requestActions/StoreEngine.h"

#include <stdexcept>

namespace tavrix::storeFiles {

std::shared_ptr<LocalStore> engineOr(const std::shared_ptr<LocalStore>& given) {
    if (given) return given;
    auto engine = serviceStore().actions;
    if (!engine) throw std::runtime_error("the local store is not available");
    return engine;
}

}  // namespace tavrix::storeFiles
