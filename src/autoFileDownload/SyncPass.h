#pragma once
// One sync pass of a meter: its listing read afresh, the recordings gone from it ended, the
// files the filters let through that no finished row holds copied oldest first, and the
// meter's progress recorded.
#include <stop_token>
#include <string>

#include "files/TaskEvent.h"

namespace tavrix {

class AutoDownloadStore;
class CopyPipeline;
class FolderParser;
class MeterRegistry;

class SyncPass {
public:
    // How a pass ended: the next after the pause, the next at once (the filters changed under
    // it), or none (the meter is gone or the task is cancelled).
    enum class End { Next, Reload, End };

    SyncPass(AutoDownloadStore& store, MeterRegistry& meters, CopyPipeline& pipeline)
        : store_(store), meters_(meters), pipeline_(pipeline) {}
    End run(const std::string& deviceSerial, FolderParser& folderParser, TaskEvent& reload, std::stop_token stop);

private:
    AutoDownloadStore& store_;
    MeterRegistry& meters_;
    CopyPipeline& pipeline_;
};

}  // namespace tavrix
