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

namespace {

std::string duration_in_words(std::chrono::milliseconds duration) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    if (seconds >= 120 && seconds % 60 == 0) return std::to_string(seconds / 60) + " minutes";
    if (seconds >= 1) return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
    return std::to_string(duration.count()) + " ms";
}

}  // namespace

std::string describe_error(const std::exception& error) {
    if (const auto* timeout = dynamic_cast<const BrowserSignInTimeout*>(&error))
        return "The browser sign-in timed out: nothing came back from the browser within " +
               duration_in_words(timeout->waited) +
               " (the page was closed, not completed in time, or the sign-in there failed). Sign in "
               "again and complete the page that opens in the browser.";
    const auto* answer = dynamic_cast<const CaldrixAPIError*>(&error);
    if (answer == nullptr) return error.what();
    const std::string said = answer->get_user_message();
    if (dynamic_cast<const CaldrixAPIAuthorizationError*>(&error) != nullptr)
        return "The service no longer accepts your sign-in (" + (said.empty() ? "401" : said) +
               "). Sign in again.";
    std::string text = "The service answered " + std::to_string(answer->status_code);
    return said.empty() ? text + "." : text + ": " + said;
}

CaldrixAPIAuthorizationError::CaldrixAPIAuthorizationError(std::string message_)
    : CaldrixAPIError(401, std::move(message_)) {}

CaldrixTransportError::CaldrixTransportError(Kind kind_, std::string host_, const std::string& text)
    : std::runtime_error(text), kind(kind_), host(std::move(host_)) {}

BrowserSignInTimeout::BrowserSignInTimeout(const std::string& text, std::chrono::milliseconds waited_)
    : std::runtime_error(text), waited(waited_) {}

Json parse_service_answer(long status, const std::string& body) {
    try {
        return parse_json_text(body);
    } catch (const Json::parse_error&) {
    }
    const std::string http = "(HTTP " + std::to_string(status) + ")";
    const std::size_t first = body.find_first_not_of(" \t\r\n\f\v\xEF\xBB\xBF");
    if (first != std::string::npos && body[first] == '<')
        throw CaldrixAPIError(static_cast<int>(status),
                              "The service answered with an HTML page instead of data " + http +
                                  ". A proxy, a firewall or the network's sign-in page may be in the way: "
                                  "check the network connection and the proxy settings, then try again.");
    throw CaldrixAPIError(static_cast<int>(status),
                          "The service's answer could not be read as data " + http +
                              ": it was cut off or is not in the expected form. Try again later.");
}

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
