/*
 * Runs the wait loop for descriptor-based watchers and the timed wait on a stop signal. poll_watch
 * sleeps on the stop descriptor and the watcher's descriptor, for as long as the batch allows,
 * then lets read_events fill the batch and offers it for delivery. Both loops retry when a system
 * call interrupts them with EINTR.
 */
#include <poll.h>

#include <cerrno>
#include <system_error>

#include "platform/poll_watch.h"

namespace caldrix::platform {

namespace {
std::system_error poll_error() {
    return std::system_error(errno, std::generic_category(), "poll");
}
}  // namespace

bool poll_watch(const StopSignal& stop, int fd, ChangeBatcher& batch,
                const std::function<bool(ChangeBatcher&)>& read_events, const BatchHandler& deliver) {
    for (;;) {
        pollfd fds[2] = {{static_cast<int>(stop.native_handle()), POLLIN, 0}, {fd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(batch.wait_ms()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw poll_error();
        }
        // Stop wins over waiting events: nothing more is read or delivered once it is raised.
        if (stop.is_raised()) return true;
        const bool lost = (fds[1].revents & POLLIN) != 0 && read_events(batch);
        // The handler may itself raise stop, so it is tested again after a delivery and takes
        // precedence over a lost folder.
        if (batch.deliver_if_due(deliver, ready == 0, lost) && stop.is_raised()) return true;
        if (lost) return false;
    }
}

// Both systems' stop signals keep their descriptor readable once raised.
bool StopSignal::wait(std::optional<std::chrono::milliseconds> timeout) const {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    while (!is_raised()) {
        int timeout_ms = -1;
        if (timeout) {
            // Rounded up, so 0.4 ms left polls for 1 ms instead of counting as expired.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            timeout_ms = static_cast<int>(left);
        }
        pollfd fd{static_cast<int>(native_handle()), POLLIN, 0};
        if (::poll(&fd, 1, timeout_ms) < 0 && errno != EINTR) throw poll_error();
    }
    return true;
}

}  // namespace caldrix::platform
