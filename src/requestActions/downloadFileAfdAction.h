#pragma once
// "syncToTavrix" (older name "downloadToServer"): files of a connected meter, chosen by their
// paths, handed to the automatic-download engine to be copied into the local store at medium
// priority; the answer returns at once and warns of files the store holds or is copying.
#include <memory>

#include "requestActions/LiveAction.h"

namespace tavrix {

class LocalStore;

class downloadFileAfdAction : public LiveAction {
public:
    // `afd` none: the service's engine, looked up per request.
    explicit downloadFileAfdAction(std::shared_ptr<LocalStore> afd = nullptr, LiveSources sources = {});
    void execute(Request& request, const ActionExtras& extras) override;

private:
    std::shared_ptr<LocalStore> afdReference;
};

}  // namespace tavrix
