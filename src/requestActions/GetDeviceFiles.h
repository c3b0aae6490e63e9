#pragma once
// "getFileList": the files on the working disk of every selected meter, flat or as the folder
// tree, narrowed by extension and creation time.
#include "requestActions/LiveAction.h"

namespace tavrix {

class GetDeviceFiles : public LiveAction {
public:
    explicit GetDeviceFiles(StepCalculator dsc = nullptr, LiveSources sources = {});
    void execute(Request& request, const ActionExtras& extras) override;
};

}  // namespace tavrix
