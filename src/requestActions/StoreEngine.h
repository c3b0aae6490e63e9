#pragma once
// What the store actions share: the service's automatic-download engine, whose database and
// store folder they work on.
#include <memory>

namespace tavrix {

class autoDownloader;

namespace storeFiles {

// The engine the device manager holds; none before there is a device manager or when the
// engine could not be built.
std::shared_ptr<autoDownloader> serviceEngine();
// `given`, else the service's engine; fails when there is neither (the store is not kept).
std::shared_ptr<autoDownloader> engineOr(const std::shared_ptr<autoDownloader>& given);

}  // namespace storeFiles
}  // namespace tavrix
