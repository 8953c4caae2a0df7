#pragma once
// Sockets of the browser sign-in's loopback server.
#include <cstdint>

namespace caldrix::platform {

// Makes a listening socket this process's alone: a port left waiting by an earlier sign-in binds again
// at once, but no other process can bind the same port and take the redirect (POSIX: SO_REUSEADDR
// only, never SO_REUSEPORT; Windows: SO_EXCLUSIVEADDRUSE, as SO_REUSEADDR there would allow exactly
// that). socket is the native socket (int on POSIX, SOCKET on Windows).
void keep_port_to_this_process(std::intptr_t socket);

// True when a TCP socket can be bound to port on 127.0.0.1 now.
bool loopback_port_free(int port);

}  // namespace caldrix::platform
