#pragma once
// What the Linux and macOS watchers share: one loop that waits on the stop signal and on the
// watcher's descriptor (readable while events are queued) and hands the gathered changes over in
// batches.
#include <functional>

#include "platform/change_batcher.h"
#include "platform/file_watcher.h"

namespace caldrix::platform {

// read_events reads every queued event into the batch and returns true when the watch is lost.
// Returns true once stop is raised, false when the watch was lost (what was gathered delivered first).
bool poll_watch(const StopSignal& stop, int fd, ChangeBatcher& batch,
                const std::function<bool(ChangeBatcher&)>& read_events, const BatchHandler& deliver);

}  // namespace caldrix::platform
