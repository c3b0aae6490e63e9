#pragma once
// "setAfdConfig": changes the automatic-download settings ("app" → "autoDownload"): the switch,
// the store folder, deletion on the meter, the filters and the storage clearing by size and by
// age. A size limit below what the store already holds is refused; a warning is added when the
// store's disk has less room than the limit still allows the store to grow by.
#include <cstdint>
#include <memory>

#include "UserInterface/requests/Action.h"
#include "foundation/JsonText.h"

namespace tavrix {

class AutoDownloadStore;
class Config;

class setAfdConfigAction : public Action {
public:
    // `afd` is the service's automatic-download engine; none when it could not be built, and
    // then a size limit cannot be checked and is refused.
    explicit setAfdConfigAction(std::shared_ptr<AutoDownloadStore> afd);
    // The same over a settings store of its own (tests).
    setAfdConfigAction(std::shared_ptr<AutoDownloadStore> afd, Config& settings);

    void execute(Request& request, const ActionExtras& extras) override;

    const std::shared_ptr<AutoDownloadStore> afd;

private:
    std::int64_t currentSize() const;
    // Adds the free-space warning when the disk of `path` has less room than `limitBytes`
    // leaves the store; a failure is logged and adds nothing.
    void checkFreeSpace(Request& request, const Json& autoDownload) const;

    Config& settings_;
};

}  // namespace tavrix
