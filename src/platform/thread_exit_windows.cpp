/*
 * Keeps a list of cleanup calls for each thread in one shared fiber-local slot, whose callback
 * runs the list backwards and frees it when the thread ends.
 */
#include <windows.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/thread_exit.h"

namespace caldrix::platform {

namespace {

using Calls = std::vector<std::pair<void (*)(void*), void*>>;

// Fiber-local storage: its callback runs when a thread ends, independent of the compiler's own
// thread-local storage.
void WINAPI run_calls(void* list) {
    if (list == nullptr) return;
    auto* calls = static_cast<Calls*>(list);
    for (auto call = calls->rbegin(); call != calls->rend(); ++call) call->first(call->second);
    delete calls;
}

DWORD calls_index() {
    // Initialised once even when several threads arrive together, so they all use the same slot.
    static const DWORD index = [] {
        const DWORD created = ::FlsAlloc(run_calls);
        if (created == FLS_OUT_OF_INDEXES) std::abort();
        return created;
    }();
    return index;
}

}  // namespace

void on_thread_exit(void (*cleanup)(void*), void* value) {
    const DWORD index = calls_index();
    auto* calls = static_cast<Calls*>(::FlsGetValue(index));
    // Only a thread's first registration allocates; later ones append, so A then B runs B first.
    if (calls == nullptr) {
        calls = new Calls;
        ::FlsSetValue(index, calls);
    }
    calls->emplace_back(cleanup, value);
}

}  // namespace caldrix::platform
