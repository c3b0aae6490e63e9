#pragma once
// "deleteFilesFromTavrix" (older name "deleteFromServer"): copies removed from the local store
// by their store paths; the engine removes each copy and keeps its books. Nothing is sent to
// the meter.
#include <memory>

#include "requestActions/LiveAction.h"

namespace tavrix {

class LocalStore;

class deleteFileAfdAction : public LiveAction {
public:
    // `afd` none: the service's engine, looked up per request.
    explicit deleteFileAfdAction(std::shared_ptr<LocalStore> afd = nullptr, LiveSources sources = {});
    void execute(Request& request, const ActionExtras& extras) override;

private:
    std::shared_ptr<LocalStore> afdReference;
};

}  // namespace tavrix
