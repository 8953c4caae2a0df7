#pragma once
// The TLS side of the substitute service. It accepts HTTPS connections on 127.0.0.1 and relays each
// one as plain HTTP to the in-process request server on a loopback port.
//
// Why not let the HTTP library terminate TLS itself: it refuses a request target with a second "?",
// and the sign-out URL that the application opens carries the whole authorization request (with its
// own "?") as the value of "fromURI". The relay writes every "?" after the first of a request line
// as "%3F", which means the same to a query parser, and passes everything else through unchanged.
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace caldrix::substitute {

// "GET /a?b=c?d HTTP/1.1" -> "GET /a?b=c%3Fd HTTP/1.1"; other lines unchanged.
std::string normalise_request_line(std::string_view line);

// Splits the client's byte stream into requests (head, then a Content-Length or chunked body) so that
// only request lines are rewritten, across keep-alive requests and arbitrary read boundaries.
class RequestStreamRewriter {
  public:
    // Feeds bytes; returns what to forward. Throws std::runtime_error on a stream that is not HTTP.
    std::string feed(std::string_view bytes);

  private:
    enum class State { Head, Body, ChunkSize, ChunkData, Trailer };
    State state_ = State::Head;
    std::string pending_;
    std::size_t remaining_ = 0;
};

class TlsFront {
  public:
    // Takes ownership of ctx.
    TlsFront(SSL_CTX* ctx, int backend_port);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    // Binds 127.0.0.1:port (0: ephemeral) with SO_REUSEADDR only; returns the port. Throws on failure.
    int bind(int port);
    void start();
    void stop();

  private:
    void accept_loop();
    void relay(int client);

    SSL_CTX* ctx_;
    int backend_port_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};  // a pipe that ends the accept loop and every relay
    std::thread acceptor_;
    std::atomic<bool> stopping_{false};
    // Relays run on detached threads; stop() shuts their sockets down and waits for the count to drop.
    std::mutex relays_mutex_;  // guards relay_count_, relay_sockets_
    std::condition_variable relays_done_;
    int relay_count_ = 0;
    std::vector<int> relay_sockets_;
};

}  // namespace caldrix::substitute
