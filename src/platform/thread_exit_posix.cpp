/*
 * Keeps one heap-allocated list of cleanup calls per thread under a process-wide pthread key,
 * whose destructor runs the list backwards and frees it at thread exit.
 */
#include <pthread.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/thread_exit.h"

namespace caldrix::platform {

namespace {

using Calls = std::vector<std::pair<void (*)(void*), void*>>;

// POSIX sets the thread's value to null before this runs, so a cleanup that registers another call
// starts a new list instead of growing the one being walked.
void run_calls(void* list) {
    auto* calls = static_cast<Calls*>(list);
    for (auto call = calls->rbegin(); call != calls->rend(); ++call) call->first(call->second);
    delete calls;
}

pthread_key_t calls_key() {
    static const pthread_key_t key = [] {
        pthread_key_t created;
        if (pthread_key_create(&created, run_calls) != 0) std::abort();
        return created;
    }();
    return key;
}

}  // namespace

void on_thread_exit(void (*cleanup)(void*), void* value) {
    const pthread_key_t key = calls_key();
    auto* calls = static_cast<Calls*>(pthread_getspecific(key));
    if (calls == nullptr) {
        calls = new Calls;
        pthread_setspecific(key, calls);
    }
    calls->emplace_back(cleanup, value);
}

}  // namespace caldrix::platform
