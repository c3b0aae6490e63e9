#pragma once
// "downloadCurrentFile" (older name "downloadFile"): one meter file as a streamed file
// answer, by its path (from the store when it holds a copy of the file the meter lists there,
// or any copy when the meter is gone) or the file being recorded, followed until the
// measurement stops.
#include "files/StoreLookupInterface.h"
#include "requestActions/LiveAction.h"

namespace tavrix {

class connectionHelper;

class downloadFileAction : public LiveAction {
public:
    explicit downloadFileAction(FileServices afd = {}, LiveSources sources = {});
    void execute(Request& request, const ActionExtras& extras) override;

private:
    // Reads the meter's folder tree afresh and finds `path` in it.
    std::optional<DeviceFile> listedFile(Device& meter, const std::string& path);
    void byPath(Request& request, Device& meter, const std::string& path, const DeviceFile& listed,
                const Json& offset);
    void current(Request& request, Device& meter, const Json& value);

    FileServices afd_;
};

}  // namespace tavrix
