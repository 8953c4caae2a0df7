#pragma once
// Holding a request at the substitute service. Needs only the substitute, not the service client.
#include <cstdint>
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
        : server_(server), request_(method + " " + path), hold_(server.hold_requests(method, path)) {}
    ~RequestHold() { release(); }
    RequestHold(const RequestHold&) = delete;
    RequestHold& operator=(const RequestHold&) = delete;

    // Until a request is being held.
    ::testing::AssertionResult wait_arrived() {
        return wait_until(request_ + " to reach the service",
                          [&] { return server_.held_requests(hold_) > 0; });
    }
    void release() { server_.release_requests(hold_); }

  private:
    substitute::SubstituteServer& server_;
    std::string request_;
    std::uint64_t hold_;
};

}  // namespace caldrix::test
