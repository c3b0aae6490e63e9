#pragma once
// "getFileListFromTavrix" (older name "getFileListFromServer"): what the local store knows of
// each meter's files, read from the automatic-download database alone, so meters that are not
// connected are listed too.
#include <memory>

#include "requestActions/LiveAction.h"

namespace tavrix {

class LocalStore;

class GetDbFiles : public LiveAction {
public:
    // `afd` none: the service's store.
    explicit GetDbFiles(std::shared_ptr<LocalStore> afd = nullptr, LiveSources sources = {});
    void execute(Request& request, const ActionExtras& extras) override;

private:
    std::shared_ptr<LocalStore> afdReference;
};

}  // namespace tavrix
