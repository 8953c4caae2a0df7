#pragma once
// Helpers of the browser sign-in tests: a lock that serialises every test process binding the fixed
// loopback ports, a socket that holds a port like another program would, and a plain HTTP(S) fetch
// that does not follow redirects (to walk the sign-in pages the way a browser would).
#include <curl/curl.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/file_lock.h"
#include "platform/net.h"

namespace caldrix::test {

// Held for the whole test: other test processes (of this build folder or any other) that bind the
// fixed ports 3000, 9090, 9091, 9092 wait until it is released.
class LoopbackPortsLock {
  public:
    LoopbackPortsLock() {
        const auto file = std::filesystem::temp_directory_path() / "caldrix-loopback-ports.lock";
        try {
            lock_ = platform::FileLock::acquire(file, std::chrono::minutes(10));
        } catch (const std::system_error& e) {
            throw std::runtime_error("gave up waiting for the loopback ports (" + file.string() +
                                     ", held by another test): " + e.what());
        }
    }

  private:
    std::unique_ptr<platform::FileLock> lock_;
};

// A listening socket on 127.0.0.1:port, opened with SO_REUSEADDR and SO_REUSEPORT as many servers
// do: a program that also asks for SO_REUSEPORT could share the port with it.
class PortHolder {
  public:
    explicit PortHolder(int port) {
#ifdef _WIN32
        // Windows has no SO_REUSEPORT, and its SO_REUSEADDR lets others take the port: a plain bind.
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        fd_ = static_cast<std::intptr_t>(::socket(AF_INET, SOCK_STREAM, 0));
#else
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
#endif
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        held_ =
            ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd_, 8) == 0;
    }
#ifdef _WIN32
    ~PortHolder() {
        ::closesocket(static_cast<SOCKET>(fd_));
        WSACleanup();
    }
#else
    ~PortHolder() { ::close(fd_); }
#endif
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool held() const { return held_; }

  private:
#ifdef _WIN32
    std::intptr_t fd_ = -1;
#else
    int fd_ = -1;
#endif
    bool held_ = false;
};

// True when 127.0.0.1:port can be bound right now.
inline bool port_is_free(int port) {
    return platform::loopback_port_free(port);
}

struct Fetched {
    long status = 0;
    std::string body;
    std::string location;      // the redirect target, when there is one
    std::string content_type;  // as sent
    std::string error;         // transfer error (no HTTP answer)
};

// One GET; redirects are reported, not followed. ca_file: the roots trusted for HTTPS.
inline Fetched fetch(const std::string& url, const std::string& ca_file = "") {
    Fetched out;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 90L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
            static_cast<std::string*>(user)->append(data, size * count);
            return size * count;
        });
    const CURLcode result = curl_easy_perform(curl);
    if (result == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
        char* location = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
            out.location = location;
        char* type = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr)
            out.content_type = type;
    } else {
        out.error = error[0] != '\0' ? error : curl_easy_strerror(result);
    }
    curl_easy_cleanup(curl);
    return out;
}

// The value of a query member in a URL ("" when absent); no decoding.
inline std::string raw_param(const std::string& url, const std::string& name) {
    const auto question = url.find('?');
    if (question == std::string::npos) return {};
    std::size_t at = question + 1;
    while (at < url.size()) {
        const auto end = url.find('&', at);
        const std::string pair = url.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return {};
}

// The text opened in the browser with its "%26" separators turned back into "&".
inline std::string authorization_request_of(const std::string& opened) {
    std::string out = opened;
    for (auto at = out.find("%26"); at != std::string::npos; at = out.find("%26", at + 1))
        out.replace(at, 3, "&");
    return out.substr(out.find("?fromURI=") + 9);
}

}  // namespace caldrix::test
