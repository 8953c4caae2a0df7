#include "common/run_concurrently.h"

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/logger.h"

namespace caldrix {

std::map<std::string, Json> run_concurrently(std::vector<NamedCall> calls) {
    // One slot per call, each written only by its own thread and read after the joins.
    std::vector<Json> results(calls.size());
    auto run_one = [&](std::size_t i) {
        try {
            results[i] = calls[i].call();
        } catch (...) {
            results[i] = nullptr;
        }
    };
    {
        std::vector<std::jthread> pool;  // joined when the block ends, also if a thread cannot start
        pool.reserve(calls.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            try {
                pool.emplace_back([&run_one, &name = calls[i].name, i] {
                    set_thread_name("Concurrent-" + name);
                    run_one(i);
                });
            } catch (const std::system_error&) {
                run_one(i);  // out of threads: the call still runs, only not in parallel
            }
        }
    }
    std::map<std::string, Json> by_name;
    for (std::size_t i = 0; i < calls.size(); ++i) by_name[calls[i].name] = std::move(results[i]);
    return by_name;
}

}  // namespace caldrix
