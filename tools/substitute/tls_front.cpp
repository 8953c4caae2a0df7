#include "substitute/tls_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace caldrix::substitute {

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool ssl_write_all(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
        const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void no_delay(int fd) {
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

}  // namespace

std::string normalise_request_line(std::string_view line) {
    const auto first_space = line.find(' ');
    const auto last_space = line.rfind(' ');
    if (first_space == std::string_view::npos || last_space <= first_space) return std::string(line);
    std::string out(line.substr(0, first_space + 1));
    const std::string_view target = line.substr(first_space + 1, last_space - first_space - 1);
    bool seen = false;
    for (char c : target) {
        if (c == '?' && seen) {
            out += "%3F";
        } else {
            seen = seen || c == '?';
            out.push_back(c);
        }
    }
    out += line.substr(last_space);
    return out;
}

std::string RequestStreamRewriter::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::string out;
    std::size_t pos = 0;
    for (bool progress = true; progress;) {
        progress = false;
        switch (state_) {
            case State::Head: {
                const auto end = pending_.find("\r\n\r\n", pos);
                if (end == std::string::npos) {
                    if (pending_.size() - pos > kMaxHead) throw std::runtime_error("request head too long");
                    break;
                }
                const std::string head = pending_.substr(pos, end + 4 - pos);
                pos = end + 4;
                const auto eol = head.find("\r\n");
                out += normalise_request_line(std::string_view(head).substr(0, eol));
                out += head.substr(eol);
                bool chunked = false;
                std::size_t length = 0;
                for (std::size_t at = eol + 2; at < head.size();) {
                    const auto next = head.find("\r\n", at);
                    const std::string header = head.substr(at, next - at);
                    at = next + 2;
                    const auto colon = header.find(':');
                    if (colon == std::string::npos) continue;
                    const std::string name = lower(header.substr(0, colon));
                    std::string value = lower(header.substr(colon + 1));
                    if (name == "transfer-encoding" && value.find("chunked") != std::string::npos)
                        chunked = true;
                    if (name == "content-length") {
                        try {
                            length = std::stoull(value);
                        } catch (const std::exception&) {
                            throw std::runtime_error("bad Content-Length");
                        }
                    }
                }
                if (chunked) {
                    state_ = State::ChunkSize;
                } else if (length > 0) {
                    remaining_ = length;
                    state_ = State::Body;
                }
                progress = true;
                break;
            }
            case State::Body:
            case State::ChunkData: {
                const std::size_t n = std::min(remaining_, pending_.size() - pos);
                out.append(pending_, pos, n);
                pos += n;
                remaining_ -= n;
                if (remaining_ == 0) {
                    state_ = state_ == State::Body ? State::Head : State::ChunkSize;
                    progress = true;
                }
                break;
            }
            case State::ChunkSize:
            case State::Trailer: {
                const auto eol = pending_.find("\r\n", pos);
                if (eol == std::string::npos) {
                    if (pending_.size() - pos > kMaxHead) throw std::runtime_error("chunk line too long");
                    break;
                }
                const std::string line = pending_.substr(pos, eol + 2 - pos);
                pos = eol + 2;
                out += line;
                if (state_ == State::Trailer) {
                    if (line == "\r\n") state_ = State::Head;
                } else {
                    std::size_t size = 0;
                    try {
                        size = std::stoull(line.substr(0, line.find_first_of(";\r")), nullptr, 16);
                    } catch (const std::exception&) {
                        throw std::runtime_error("bad chunk size");
                    }
                    if (size == 0) {
                        state_ = State::Trailer;
                    } else {
                        remaining_ = size + 2;  // the chunk and its CRLF
                        state_ = State::ChunkData;
                    }
                }
                progress = true;
                break;
            }
        }
    }
    pending_.erase(0, pos);
    return out;
}

// ------------------------------------------------------------------------------------------------

TlsFront::TlsFront(SSL_CTX* ctx, int backend_port) : ctx_(ctx), backend_port_(backend_port) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

TlsFront::~TlsFront() {
    stop();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    SSL_CTX_free(ctx_);
}

int TlsFront::bind(int port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    // SO_REUSEADDR only: SO_REUSEPORT would let another process share the port.
    int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 128) != 0)
        throw std::runtime_error("Cannot bind the substitute service to 127.0.0.1:" + std::to_string(port) +
                                 " (is the port in use?)");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

void TlsFront::start() {
    stopping_ = false;
    acceptor_ = std::thread([this] { accept_loop(); });
}

void TlsFront::stop() {
    if (!acceptor_.joinable()) return;
    stopping_ = true;
    const char byte = 1;
    (void)!::write(wake_[1], &byte, 1);  // never drained: wakes every poll from now on
    acceptor_.join();
    std::unique_lock lock(relays_mutex_);
    for (int fd : relay_sockets_) ::shutdown(fd, SHUT_RDWR);
    relays_done_.wait(lock, [&] { return relay_count_ == 0; });
}

void TlsFront::accept_loop() {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (!stopping_) {
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) break;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        {
            std::lock_guard lock(relays_mutex_);
            ++relay_count_;
            relay_sockets_.push_back(client);
        }
        std::thread([this, client] {
            relay(client);
            std::lock_guard lock(relays_mutex_);
            relay_sockets_.erase(std::find(relay_sockets_.begin(), relay_sockets_.end(), client));
            ::close(client);
            if (--relay_count_ == 0) relays_done_.notify_all();
        }).detach();
    }
}

void TlsFront::relay(int client) {
    no_delay(client);
    timeval handshake_limit{10, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &handshake_limit, sizeof handshake_limit);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &handshake_limit, sizeof handshake_limit);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_), &SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), client) != 1 || SSL_accept(ssl.get()) <= 0) return;
    timeval no_limit{0, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &no_limit, sizeof no_limit);

    const int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(backend_port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (backend < 0 || ::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (backend >= 0) ::close(backend);
        return;
    }
    no_delay(backend);

    RequestStreamRewriter rewriter;
    char buf[16384];
    pollfd fds[3] = {{client, POLLIN, 0}, {backend, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
        for (auto& f : fds) f.revents = 0;
        if (SSL_pending(ssl.get()) == 0) {
            if (::poll(fds, 3, -1) < 0) continue;
            if (fds[2].revents != 0) break;
        }
        if (SSL_pending(ssl.get()) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const int n = SSL_read(ssl.get(), buf, sizeof buf);
            if (n <= 0) {
                if (SSL_get_error(ssl.get(), n) == SSL_ERROR_WANT_READ) continue;
                break;
            }
            std::string forward;
            try {
                forward = rewriter.feed({buf, static_cast<std::size_t>(n)});
            } catch (const std::exception&) {
                break;
            }
            if (!send_all(backend, forward)) break;
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::recv(backend, buf, sizeof buf, 0);
            if (n <= 0 || !ssl_write_all(ssl.get(), {buf, static_cast<std::size_t>(n)})) break;
        }
    }
    ::close(backend);
    SSL_shutdown(ssl.get());
}

}  // namespace caldrix::substitute
