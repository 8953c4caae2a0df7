#include "caldrix_sdk/caldrix_exceptions.h"

#include <cctype>

namespace caldrix {

CaldrixAPIError::CaldrixAPIError(int status_code_, std::string message_)
    : std::runtime_error(std::to_string(status_code_) + " " + message_),
      status_code(status_code_),
      message(std::move(message_)) {}

std::string CaldrixAPIError::get_user_message() const {
    return extract_user_message(message);
}

CaldrixAPIAuthorizationError::CaldrixAPIAuthorizationError(std::string message_)
    : CaldrixAPIError(401, std::move(message_)) {}

CaldrixTransportError::CaldrixTransportError(Kind kind_, std::string host_, const std::string& text)
    : std::runtime_error(text), kind(kind_), host(std::move(host_)) {}

std::string extract_user_message(const std::string& message) {
    static const std::string key = "\"message\"";
    const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    for (std::size_t at = message.find(key); at != std::string::npos; at = message.find(key, at + 1)) {
        std::size_t i = at + key.size();
        while (i < message.size() && is_space(message[i])) ++i;
        if (i >= message.size() || message[i] != ':') continue;
        ++i;
        while (i < message.size() && is_space(message[i])) ++i;
        if (i >= message.size() || message[i] != '"') continue;
        const std::size_t start = i + 1;
        const std::size_t end = message.find('"', start);
        if (end == std::string::npos) continue;
        return message.substr(start, end - start);
    }
    return message;
}

}  // namespace caldrix
