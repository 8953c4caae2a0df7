/*
 * Tests a loopback port by binding a throwaway socket with the same option the real listener gets,
 * so both judge a port alike.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include "platform/net.h"

namespace caldrix::platform {

void keep_port_to_this_process(std::intptr_t socket) {
    int yes = 1;
    ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

bool loopback_port_free(int port) {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) throw std::runtime_error("Cannot create a socket");
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    keep_port_to_this_process(sock);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port must fit 16 bits: the cast would turn 65616 into 80. The answer holds only for the
    // moment, as the socket is closed again.
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(sock);
    return bound;
}

}  // namespace caldrix::platform
