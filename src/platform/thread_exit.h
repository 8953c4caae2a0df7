#pragma once
// Work to do when the calling thread ends, for what a thread keeps for itself (a connection handle).
// mingw-w64 runs the destructors of thread_local objects after it has freed their storage, so on
// Windows a thread_local with a destructor reads freed memory at thread exit: keep a plain pointer in
// the thread_local and hand its cleanup to this instead.
namespace caldrix::platform {

// Calls cleanup(value) once when the calling thread ends (not for the main thread when the process
// exits: the system takes everything back then). Calls registered on one thread run newest first.
void on_thread_exit(void (*cleanup)(void*), void* value);

}  // namespace caldrix::platform
