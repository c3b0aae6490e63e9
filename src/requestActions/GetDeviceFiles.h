#pragma once
// "getFileList": the files on the working disk of every selected meter, flat or as the folder
// tree, narrowed by extension and creation time. Every meter is read at once, each over its own
// link; a meter whose listing is not read by the request's deadline is answered with its last
// complete listing, marked "stale", while its read goes on for the next request.
#include <chrono>

#include "requestActions/LiveAction.h"

namespace tavrix {

class GetDeviceFiles : public LiveAction {
public:
    static constexpr std::chrono::milliseconds defaultDeadline{10000};

    explicit GetDeviceFiles(StepCalculator dsc = nullptr, LiveSources sources = {},
                            std::chrono::milliseconds deadline = defaultDeadline);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    std::chrono::milliseconds deadline_;
};

}  // namespace tavrix
