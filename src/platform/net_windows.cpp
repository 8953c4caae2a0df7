/*
 * Tests a loopback port by binding a throwaway socket under exclusive use, after starting Winsock
 * on first need.
 */
#include <winsock2.h>

#include <stdexcept>

#include "platform/net.h"

namespace caldrix::platform {

namespace {
void start_winsock() {
    // The static runs WSAStartup once, even with several threads calling; a failure is remembered
    // too, so later calls throw without trying again.
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("Cannot start Windows sockets");
}
}  // namespace

void keep_port_to_this_process(std::intptr_t socket) {
    BOOL yes = TRUE;
    ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                 sizeof(yes));
}

bool loopback_port_free(int port) {
    start_winsock();
    const SOCKET sock = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (sock == INVALID_SOCKET) throw std::runtime_error("Cannot create a socket");
    // Must come before bind, which is where the option takes effect.
    keep_port_to_this_process(static_cast<std::intptr_t>(sock));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed bind for whatever reason counts as not free.
    const bool bound = ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::closesocket(sock);
    return bound;
}

}  // namespace caldrix::platform
