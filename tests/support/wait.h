#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace caldrix::test {

// Looks at condition every 10 ms until it holds or limit has passed; returns condition().
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace caldrix::test
