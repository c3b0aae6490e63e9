#pragma once
// "getFileListFromTavrix" (older name "getFileListFromServer"): what the local store knows of
// each meter's files, read from the automatic-download database alone, so meters that are not
// connected are listed too.
#include <string>

#include "requestActions/LiveAction.h"

namespace tavrix {

class GetDbFiles : public LiveAction {
public:
    // `db_path` empty: the database of the service's automatic-download engine.
    explicit GetDbFiles(std::string db_path = {}, LiveSources sources = {});
    void execute(Request& request, const ActionExtras& extras) override;

    const std::string db_path;
};

}  // namespace tavrix
