#pragma once
// Errors of the service client.
//
// CaldrixAPIError and its subclass CaldrixAPIAuthorizationError are raised for answers of the service
// or the identity provider that are not a success. Failures below HTTP (name resolution, connection,
// TLS, time-out, a lost connection) are CaldrixTransportError, deliberately outside that family: no
// status code exists for them and callers that treat "the service said no" differently from "the
// service could not be reached" can tell them apart.
#include <chrono>
#include <stdexcept>
#include <string>

#include "common/serializable.h"

namespace caldrix {

class CaldrixAPIError : public std::runtime_error {
  public:
    // what() is "{status_code} {message}".
    CaldrixAPIError(int status_code, std::string message);

    // The text to show the user: for a message that carries the service's raw JSON, only the text of
    // its "message" member; otherwise the whole message.
    std::string get_user_message() const;

    const int status_code;
    const std::string message;
    // The step of the run the request belonged to, in words ("Uploading the part list"); empty when
    // the call was not one of a run's steps. Set by the client as the error passes out of the step.
    std::string step;
};

// Status 401 from the service: the access or refresh token was refused (or none is stored). The
// session loop answers it by signing out.
class CaldrixAPIAuthorizationError : public CaldrixAPIError {
  public:
    explicit CaldrixAPIAuthorizationError(std::string message);
};

// The request never got an HTTP answer. what() names the host and the cause in words a person can act
// on; it never contains the URL's query (which carries the access token).
class CaldrixTransportError : public std::runtime_error {
  public:
    enum class Kind {
        name_resolution,  // the host name is unknown
        connection,       // refused or unreachable
        timeout,          // no connection within the connect time-out, or no data within the read time-out
        certificate,      // the server's certificate is not trusted by the CA bundle
        tls,              // the secure connection could not be set up
        connection_lost,  // the connection broke before a whole answer arrived
        other,
    };

    CaldrixTransportError(Kind kind, std::string host, const std::string& text);

    const Kind kind;
    const std::string host;
    std::string step;  // as CaldrixAPIError::step
};

// The browser sign-in ended without tokens because none came back within its wait (the page closed,
// the user too slow, the sign-in or the code exchange failed there). what() is the text given.
class BrowserSignInTimeout : public std::runtime_error {
  public:
    BrowserSignInTimeout(const std::string& text, std::chrono::milliseconds waited);

    const std::chrono::milliseconds waited;
};

// The parsed body of a successful answer. A body that is not JSON (a proxy's or portal's HTML page, a
// cut-off answer) or is nested beyond MAX_JSON_DEPTH throws CaldrixAPIError with the answer's status
// and a message that says what came back, in words, never the parser's text.
Json parse_service_answer(long status, const std::string& body);

// What went wrong, in words for the user: a refused sign-in says to sign in again, another answer of
// the service names its status and the service's message, a browser sign-in that timed out how long
// it waited, everything else (a transport error names the host and the cause) its own text. An error
// of a run's step starts with it: "Uploading the part list failed: the service answered 503 Service
// Unavailable".
std::string describe_error(const std::exception& error);

// What the service said with a failed answer, for a person: the status's meaning ("503 Service
// Unavailable"), then the service's own message unless it only repeats that. An HTML page is reduced
// to its title or text, and a long message is cut.
std::string describe_answer(int status_code, const std::string& message);

// The user-facing part of an error message: the characters after the first `"message"`, optional
// blanks, a colon, optional blanks and a double quote, up to the next double quote; else the whole text.
std::string extract_user_message(const std::string& message);

}  // namespace caldrix
