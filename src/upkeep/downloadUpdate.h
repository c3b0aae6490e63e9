#pragma once
// "downloadUpdate": starts the download of the newest update package and answers at once
// with the downloader's state.
#include <memory>

#include "UserInterface/requests/Action.h"

namespace tavrix {

class updateDownloader;

class downloadUpdateAction : public Action {
public:
    explicit downloadUpdateAction(std::shared_ptr<updateDownloader> downloader);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    std::shared_ptr<updateDownloader> downloader_;
};

}  // namespace tavrix
