#pragma once
// Holding a request at the substitute service. Needs only the substitute, not the service client.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "substitute/substitute_server.h"
#include "support/wait.h"

namespace caldrix::test {

// Holds the service's answers to method + path (every such request, until released): the client
// sees a request under way for as long as the test wants, however fast or slow the machine. The
// requests go on when released, when this object ends, or after WAIT_LIMIT at the latest.
class RequestHold {
  public:
    RequestHold(substitute::SubstituteServer& server, const std::string& method, const std::string& path)
        : request_(method + " " + path) {
        substitute::FaultRule rule;
        rule.method = method;
        rule.path = path;
        rule.hold = [state = state_] {
            std::unique_lock lock(state->mutex);
            ++state->arrived;
            state->changed.notify_all();
            state->changed.wait_for(lock, WAIT_LIMIT, [&] { return state->released; });
        };
        server.add_fault(rule);
    }
    ~RequestHold() { release(); }
    RequestHold(const RequestHold&) = delete;
    RequestHold& operator=(const RequestHold&) = delete;

    // Until a request is being held.
    ::testing::AssertionResult wait_arrived() {
        std::unique_lock lock(state_->mutex);
        return wait_until(request_ + " to reach the service", state_->changed, lock,
                          [&] { return state_->arrived > 0; });
    }
    void release() {
        {
            std::lock_guard lock(state_->mutex);
            state_->released = true;
        }
        state_->changed.notify_all();
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int arrived = 0;        // guarded by mutex
        bool released = false;  // guarded by mutex
    };
    std::string request_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace caldrix::test
