#pragma once
// What the store actions share: the service's store, their one way to its rows and copies.
#include <memory>

#include "autoFileDownload/LocalStore.h"

namespace tavrix {
namespace storeFiles {

// `given`, else the service's store; fails when there is neither (the store is not kept).
std::shared_ptr<LocalStore> engineOr(const std::shared_ptr<LocalStore>& given);

}  // namespace storeFiles
}  // namespace tavrix
