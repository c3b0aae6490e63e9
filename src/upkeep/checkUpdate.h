#pragma once
// "checkUpdate": whether a newer version is published, its details, and whether its package
// is already downloaded.
#include <memory>

#include "UserInterface/requests/Action.h"

namespace tavrix {

class updateDownloader;

class checkUpdateA : public Action {
public:
    explicit checkUpdateA(std::shared_ptr<updateDownloader> downloader = nullptr);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    std::shared_ptr<updateDownloader> downloader_;
};

}  // namespace tavrix
