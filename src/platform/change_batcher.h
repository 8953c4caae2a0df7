#pragma once
// What every system's file watcher shares: changes are gathered until the folder has been quiet for
// QUIET_TIME, so that one save (several writes, or a write and a close) reaches the subscribers as one
// batch once the file is complete; a file written without pause is still reported every
// MAX_BATCH_TIME. A change equal to the one before it is kept once.
#include <algorithm>
#include <chrono>
#include <string>

#include "platform/file_watcher.h"

namespace caldrix::platform {

class ChangeBatcher {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto QUIET_TIME = std::chrono::milliseconds(50);
    static constexpr auto MAX_BATCH_TIME = std::chrono::milliseconds(500);

    explicit ChangeBatcher(std::string path) : path_(std::move(path)) {}

    void add(ChangeKind kind) {
        if (batch_.empty()) started_ = Clock::now();
        if (batch_.empty() || batch_.back().kind != kind) batch_.push_back({kind, path_});
    }

    // How long the watcher may wait for more events: none (-1) while nothing is gathered.
    long long wait_ms() const {
        if (batch_.empty()) return -1;
        const auto left = std::min<Clock::duration>(QUIET_TIME, started_ + MAX_BATCH_TIME - Clock::now());
        return std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }

    // Hands the batch over when the wait ended quiet, the batch is old enough, or force (the watch
    // is ending) is set. True when something was delivered.
    bool deliver_if_due(const BatchHandler& deliver, bool quiet, bool force = false) {
        if (batch_.empty()) return false;
        if (!(quiet || force || Clock::now() - started_ >= MAX_BATCH_TIME)) return false;
        deliver(batch_);
        batch_.clear();
        return true;
    }

  private:
    std::string path_;
    FileChangeBatch batch_;
    Clock::time_point started_{};
};

}  // namespace caldrix::platform
