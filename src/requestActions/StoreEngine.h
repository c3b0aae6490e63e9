#pragma once
// What the store actions share: the service's automatic-download engine, whose database and
// store folder they work on.
#include <memory>

#include "autoFileDownload/LocalStore.h"

namespace tavrix {
namespace storeFiles {

// `given`, else the service's engine; fails when there is neither (the store is not kept).
std::shared_ptr<LocalStore> engineOr(const std::shared_ptr<LocalStore>& given);

}  // namespace storeFiles
}  // namespace tavrix
