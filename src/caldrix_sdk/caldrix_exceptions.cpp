/*
 * Builds the service client's error objects and turns them into sentences a user can act on.
 * describe_error picks the wording by the exception's type and status; for an answer of the
 * service it first narrows the message with extract_user_message, then has describe_answer join it
 * to the status, reducing HTML to text and cutting what is long. parse_service_answer ties into
 * this from the other side: it throws with the success status of an unreadable answer, and
 * describe_error takes a 2xx status as the sign that the message is already a finished sentence.
 * Nothing changeable is kept between calls.
 */
#include "caldrix_sdk/caldrix_exceptions.h"

#include <cctype>
#include <cstring>
#include <utility>

namespace caldrix {

// The base class is initialised before the members, so what() is built from message_ before the
// last initialiser moves it away.
CaldrixAPIError::CaldrixAPIError(int status_code_, std::string message_)
    : std::runtime_error(std::to_string(status_code_) + " " + message_),
      status_code(status_code_),
      message(std::move(message_)) {}

std::string CaldrixAPIError::get_user_message() const {
    return extract_user_message(message);
}

namespace {

// Minutes are used only for whole minutes from two upwards: 120 s gives "2 minutes", but 90 s
// gives "90 seconds" and 60 s "60 seconds". Fractions of a second are dropped, so 1500 ms reads "1
// second"; below one second the milliseconds are shown.
std::string duration_in_words(std::chrono::milliseconds duration) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    if (seconds >= 120 && seconds % 60 == 0) return std::to_string(seconds / 60) + " minutes";
    if (seconds >= 1) return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
    return std::to_string(duration.count()) + " ms";
}

// An unlisted status gives an empty string, never null; describe_answer tests for that and then
// shows the bare number.
const char* reason_phrase(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

// Works byte for byte, so the result has the length of the input; html_text relies on this to use
// positions found in the lowered copy on the original. The cast to unsigned char is needed because
// tolower is undefined for negative values other than EOF.
std::string lower_ascii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Blanks of every kind as one space, none at either end.
std::string collapse_blanks(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    // The loop never adds two blanks in a row, so removing one is enough.
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The text a browser would show of an HTML page: the title when it has one, else the text outside
// the tags (scripts and styles left out), with the common character references read.
std::string html_text(const std::string& html) {
    const std::string lower = lower_ascii(html);
    if (const auto open = lower.find("<title"); open != std::string::npos) {
        const auto start = lower.find('>', open);
        const auto end = lower.find("</title", open);
        if (start != std::string::npos && end != std::string::npos && start < end) {
            // The piece passed on ends before the first closing title tag and so holds none, which
            // keeps this recursion one level deep. A title that comes out empty falls through to
            // the page's text.
            const std::string title = html_text(html.substr(start + 1, end - start - 1));
            if (!title.empty()) return title;
        }
    }
    std::string text;
    for (std::size_t i = 0; i < html.size();) {
        if (html[i] == '<') {
            for (const char* hidden : {"script", "style", "title"})
                if (lower.compare(i + 1, std::strlen(hidden), hidden) == 0) {
                    const auto end = lower.find(std::string("</") + hidden, i);
                    // Moves to the closing tag, so that the search for '>' below skips that tag
                    // together with the content before it. Without a closing tag the rest of the
                    // page is dropped.
                    i = end == std::string::npos ? html.size() : end;
                    break;
                }
            const auto close = html.find('>', i);
            i = close == std::string::npos ? html.size() : close + 1;
            text += ' ';  // tags separate words: "<h1>Error</h1><p>Down" is "Error Down"
            continue;
        }
        if (html[i] == '&') {
            static const std::pair<const char*, const char*> references[] = {{"&amp;", "&"}, {"&lt;", "<"},
                                                                             {"&gt;", ">"},  {"&quot;", "\""},
                                                                             {"&#39;", "'"}, {"&nbsp;", " "}};
            bool read = false;
            for (const auto& [reference, character] : references)
                if (lower.compare(i, std::strlen(reference), reference) == 0) {
                    // The replacement is not scanned again, so "&amp;lt;" becomes "&lt;" and not
                    // "<". A reference missing from the table is copied as it stands.
                    text += character;
                    i += std::strlen(reference);
                    read = true;
                    break;
                }
            if (read) continue;
        }
        text += html[i++];
    }
    return collapse_blanks(text);
}

// At most this many bytes of the service's message are shown; the log keeps the whole answer.
constexpr std::size_t SHOWN_MESSAGE_LIMIT = 200;

std::string cut(std::string text) {
    if (text.size() <= SHOWN_MESSAGE_LIMIT) return text;
    // The text is longer than the limit here, so text[end] exists. If a two-byte UTF-8 character
    // fills bytes 199 and 200, byte 200 is a continuation byte, end steps back to 199 and the
    // whole character is left out.
    std::size_t end = SHOWN_MESSAGE_LIMIT;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // whole characters
    text.resize(end);
    return collapse_blanks(text) + "...";
}

}  // namespace

std::string describe_error(const std::exception& error) {
    if (const auto* timeout = dynamic_cast<const BrowserSignInTimeout*>(&error))
        return "The browser sign-in timed out: nothing came back from the browser within " +
               duration_in_words(timeout->waited) +
               " (the page was closed, not completed in time, or the sign-in there failed). Sign in "
               "again and complete the page that opens in the browser.";
    const auto* answer = dynamic_cast<const CaldrixAPIError*>(&error);
    const auto* transport = dynamic_cast<const CaldrixTransportError*>(&error);
    std::string text;
    if (answer == nullptr) {
        // Covers transport errors and every other exception type; their own text is shown
        // unchanged.
        text = error.what();
    } else if (dynamic_cast<const CaldrixAPIAuthorizationError*>(&error) != nullptr) {
        // This test has to precede the status tests, since the authorization error is also a
        // CaldrixAPIError. With the message "Unauthorized" the brackets hold just "401
        // Unauthorized", because describe_answer drops the repetition.
        text = "The service no longer accepts your sign-in (" +
               describe_answer(401, answer->get_user_message()) + "). Sign in again.";
    } else if (answer->status_code >= 200 && answer->status_code < 300) {
        text = answer->get_user_message();  // our own words about an answer that could not be read
    } else {
        text = "The service answered " + describe_answer(answer->status_code, answer->get_user_message());
    }
    const std::string step = answer != nullptr ? answer->step : transport != nullptr ? transport->step : "";
    if (step.empty()) return text;
    // "Uploading the part list failed: the service answered ...": the sentence goes on in lower case.
    if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
        std::islower(static_cast<unsigned char>(text[1])))
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return step + " failed: " + text;
}

CaldrixAPIAuthorizationError::CaldrixAPIAuthorizationError(std::string message_)
    : CaldrixAPIError(401, std::move(message_)) {}

// what() is the given text alone; host is not added to it, so a caller that wants it shown must
// put it in the text.
CaldrixTransportError::CaldrixTransportError(Kind kind_, std::string host_, const std::string& text)
    : std::runtime_error(text), kind(kind_), host(std::move(host_)) {}

BrowserSignInTimeout::BrowserSignInTimeout(const std::string& text, std::chrono::milliseconds waited_)
    : std::runtime_error(text), waited(waited_) {}

std::string describe_answer(int status_code, const std::string& message) {
    const std::string reason = reason_phrase(status_code);
    // Trimming comes first, so that blanks before an HTML page do not hide its '<'.
    std::string said = collapse_blanks(message);
    if (!said.empty() && said.front() == '<') said = html_text(said);
    // "503 Service Unavailable" from a proxy's page says no more than the status does.
    const std::string code = std::to_string(status_code);
    // The code must stand alone: for status 503, "503 Service Unavailable" loses its number and is
    // then cleared as a repeat of the reason, while "5031 parts" stays whole.
    if (said.rfind(code, 0) == 0 && (said.size() == code.size() || said[code.size()] == ' '))
        said = collapse_blanks(said.substr(code.size()));
    if (!reason.empty() && lower_ascii(said) == lower_ascii(reason)) said.clear();
    std::string text = reason.empty() ? code : code + " " + reason;
    return said.empty() ? text : text + ": " + cut(said);
}

Json parse_service_answer(long status, const std::string& body) {
    try {
        // Only parse errors are caught; anything else thrown here reaches the caller as it is.
        return parse_json_text(body);
    } catch (const Json::parse_error&) {
    }
    const std::string http = "(HTTP " + std::to_string(status) + ")";
    // The set is matched byte by byte, so the three bytes of a UTF-8 byte order mark are skipped
    // like blanks. A body of nothing else gives npos and gets the second message.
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
    // The text is searched, not parsed, so JSON embedded in other words works too. In {"type":
    // "message", "message": "No access"} the first hit is followed by a comma, not a colon, so the
    // search goes on and the second yields "No access".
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
        // An empty value returns an empty string rather than the whole text; describe_answer then
        // shows the status alone.
        return message.substr(start, end - start);
    }
    return message;
}

}  // namespace caldrix
