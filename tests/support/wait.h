#pragma once
// Waiting for something to happen in a test. A busy machine may take far longer than an idle one for
// anything, so a wait ends on the event itself, has a bound no healthy run comes near, and when it
// runs out says what did not happen:
//   ASSERT_TRUE(test::wait_until("the child's marker file", [&] { return fs::exists(marker); }));
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace caldrix::test {

// Reached only when something is broken, and still well within ctest's limit for one test.
inline constexpr std::chrono::seconds WAIT_LIMIT{60};

namespace detail {
inline ::testing::AssertionResult gave_up(const std::string& what,
                                          std::chrono::steady_clock::duration limit) {
    return ::testing::AssertionFailure()
           << "gave up after " << std::chrono::duration_cast<std::chrono::seconds>(limit).count()
           << " s waiting for " << what;
}
}  // namespace detail

// Looks at condition every 10 ms until it holds.
inline ::testing::AssertionResult wait_until(const std::string& what, const std::function<bool()>& condition,
                                             std::chrono::steady_clock::duration limit = WAIT_LIMIT) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return detail::gave_up(what, limit);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ::testing::AssertionSuccess();
}

// The same for a condition guarded by the mutex that lock holds and announced on changed.
template <typename Lock, typename Condition>
::testing::AssertionResult wait_until(const std::string& what, std::condition_variable& changed, Lock& lock,
                                      Condition condition,
                                      std::chrono::steady_clock::duration limit = WAIT_LIMIT) {
    if (!changed.wait_for(lock, limit, condition)) return detail::gave_up(what, limit);
    return ::testing::AssertionSuccess();
}

// Until a future is ready.
template <typename T>
::testing::AssertionResult wait_until(const std::string& what, const std::future<T>& future,
                                      std::chrono::steady_clock::duration limit = WAIT_LIMIT) {
    if (future.wait_for(limit) != std::future_status::ready) return detail::gave_up(what, limit);
    return ::testing::AssertionSuccess();
}

// For a time limit under test, given to a stand-in that never ends on its own: the limit must only
// strike once the stand-in has set itself up (started its children, say), which a busy machine may
// take long to do. attempt(limit) runs it and says whether it was set up in time; the limit grows
// fourfold from first, up to WAIT_LIMIT, until it was.
template <typename Attempt>
::testing::AssertionResult with_growing_limit(const std::string& what, std::chrono::milliseconds first,
                                              Attempt attempt) {
    for (auto limit = first;; limit = std::min<std::chrono::milliseconds>(limit * 4, WAIT_LIMIT)) {
        if (attempt(limit)) return ::testing::AssertionSuccess();
        if (limit >= WAIT_LIMIT) return detail::gave_up(what, limit);
    }
}

// A count that threads bring down and wait on, as std::latch, with bounded waits. (std::latch of
// mingw-w64's libstdc++ can miss the wake-up: a waiter slept on with the count at zero.)
class Latch {
  public:
    explicit Latch(int count) : count_(count) {}
    void count_down() {
        std::lock_guard lock(mutex_);
        if (count_ > 0 && --count_ == 0) reached_.notify_all();
    }
    // Until the count is zero; what names the event for the failure.
    ::testing::AssertionResult wait(const std::string& what) {
        std::unique_lock lock(mutex_);
        return wait_until(what, reached_, lock, [&] { return count_ == 0; });
    }
    ::testing::AssertionResult arrive_and_wait(const std::string& what) {
        count_down();
        return wait(what);
    }

  private:
    std::mutex mutex_;
    std::condition_variable reached_;
    int count_;  // guarded by mutex_
};

}  // namespace caldrix::test
