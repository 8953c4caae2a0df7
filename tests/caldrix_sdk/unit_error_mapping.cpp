// The request core's pure parts: how a failed answer becomes an error, what the user is shown, and the
// masking of session tokens in success lines.
#include <gtest/gtest.h>

#include <functional>

#include "caldrix_sdk/caldrix_api.h"
#include "caldrix_sdk/caldrix_exceptions.h"

namespace caldrix {
namespace {

// The line shown when JSON parsed but held no usable text. The table below keeps it apart from
// bodies that come back unchanged, such as "[]", a bare number or an HTML page.
constexpr const char* NO_DETAIL = "An error occurred, but no detailed message is available.";

// Three results are told apart: text found in a JSON object or list, the NO_DETAIL line for an
// object or filled list without such text, and the untouched body for the rest. A list is judged
// by its first element, so the "second" error must not appear.
TEST(ErrorMessageFromBody, FollowsTheServiceErrorShapes) {
    struct Case {
        const char* body;
        std::string expected;
    };
    const Case cases[] = {
        // Object: a non-empty detailMessage wins over message.
        {R"({"message": "outer", "metadata": {"detailMessage": "inner detail"}})", "inner detail"},
        // An empty detailMessage falls back to message.
        {R"({"message": "outer", "metadata": {"detailMessage": ""}})", "outer"},
        {R"({"message": "outer", "metadata": {"detailMessage": null}})", "outer"},
        {R"({"message": "outer"})", "outer"},
        // A null message counts as absent.
        {R"({"message": null, "metadata": {}})", NO_DETAIL},
        {R"({"status": 500})", NO_DETAIL},
        // List: the first element's metadata.error.
        {R"([{"metadata": {"error": "Invalid payload"}}, {"metadata": {"error": "second"}}])",
         "Invalid payload"},
        {R"([{"metadata": {}}])", NO_DETAIL},
        {R"([{"other": 1}])", NO_DETAIL},
        {R"(["just text"])", NO_DETAIL},
        // An empty list, a scalar, HTML and an empty body all leave the body text.
        {"[]", "[]"},
        {"42", "42"},
        {"\"quoted\"", "\"quoted\""},
        {"<html><body><h1>502 Bad Gateway</h1></body></html>",
         "<html><body><h1>502 Bad Gateway</h1></body></html>"},
        {"", ""},
        // Non-text members are shown as JSON.
        {R"({"message": {"code": 7}})", R"({"code": 7})"},
    };
    for (const auto& c : cases) EXPECT_EQ(CaldrixAPI::error_message_from_body(c.body), c.expected) << c.body;
}

// Status and URL together choose the error type. Handlers are tried in order, so the one for the
// authorization error stands before the one for CaldrixAPIError; the other way round, the general
// handler could take both and the test could not tell them apart.
TEST(HandleExceptionCode, MapsStatusAndUrlToTheErrorFamily) {
    // 401 from the identity provider's session URL: wrong credentials, a plain API error.
    try {
        // The body carries only an error code, while the expected message is fixed wording: for
        // this URL the body does not reach the user.
        CaldrixAPI::_handle_exception_code(401, R"({"errorCode":"E0000004"})",
                                           "https://login.localhost:1234/api/v1/authn");
        // Reached only when the call returned instead of throwing. FAIL also leaves the test, so
        // the later parts do not run.
        FAIL() << "no error raised";
    } catch (const CaldrixAPIAuthorizationError&) {
        FAIL() << "the session URL must not raise the authorization error";
    } catch (const CaldrixAPIError& e) {
        EXPECT_EQ(e.status_code, 401);
        EXPECT_EQ(e.message, "The credentials provided were invalid.");
        EXPECT_STREQ(e.what(), "401 The credentials provided were invalid.");
    }

    // 401 anywhere else: the authorization error with the raw body; the user sees its "message".
    const std::string body = R"({"status": 401, "message": "Token expired", "path": "/v1/api/x"})";
    try {
        CaldrixAPI::_handle_exception_code(401, body, "https://api.localhost:1234/v1/api/x?token=abc");
        FAIL() << "no error raised";
    } catch (const CaldrixAPIAuthorizationError& e) {
        EXPECT_EQ(e.status_code, 401);
        // The message keeps the whole JSON, and the cut to its "message" member happens in
        // get_user_message. Code that reads e.message and code that asks for the user's text
        // therefore see different strings.
        EXPECT_EQ(e.message, body);
        EXPECT_EQ(e.get_user_message(), "Token expired");
        EXPECT_EQ(std::string(e.what()), "401 " + body);
    }

    // Every other status, 2xx and 3xx that are not success included.
    for (long status : {204L, 302L, 400L, 404L, 500L, 502L}) {
        // The body is the same for each status, so only the status varies. Here message is the
        // extracted "m", unlike the 401 above, where it is the raw JSON.
        try {
            CaldrixAPI::_handle_exception_code(status, R"({"message": "m"})", "https://api.localhost/v1");
            FAIL() << "no error raised for " << status;
        } catch (const CaldrixAPIAuthorizationError&) {
            FAIL() << "authorization error for " << status;
        } catch (const CaldrixAPIError& e) {
            EXPECT_EQ(e.status_code, status);
            EXPECT_EQ(e.message, "m");
        }
    }
}

// The text after a whole "message" key is taken, with blanks, tabs or line breaks allowed round
// the colon. Where no complete text value follows such a key, the message comes back unchanged;
// "messages" is a different key and does not match.
TEST(GetUserMessage, ShowsOnlyTheMessageMemberOfRawJson) {
    struct Case {
        const char* message;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"message":"Bad token"})", "Bad token"},
        {R"({"message" :   "Spaced out", "x": 1})", "Spaced out"},
        {"{\"message\"\n:\t\"Across lines\"}", "Across lines"},
        // The first "message" followed by a text value counts; a non-text one is skipped.
        {R"({"message": 5, "inner": {"message": "second"}})", "second"},
        {R"({"message": ""})", ""},
        {"Plain words", "Plain words"},
        {R"({"messages": "not this"})", R"({"messages": "not this"})"},
        {R"({"message": "unterminated)", R"({"message": "unterminated)"},
    };
    for (const auto& c : cases) {
        // Both error types must show the same text for the same message. The authorization error
        // is built without a status, because it carries 401 itself.
        EXPECT_EQ(CaldrixAPIError(400, c.message).get_user_message(), c.expected) << c.message;
        EXPECT_EQ(CaldrixAPIAuthorizationError(c.message).get_user_message(), c.expected) << c.message;
    }
}

// The largest double is about 1.8e308, so 1e400 is correct JSON grammar with a value that does not
// fit. The error keeps status 200, the status of the answer, although the answer could not be
// used.
TEST(ParseServiceAnswer, NumberBeyondTheRangeOfADoubleIsRefusedInWords) {
    // Well-formed JSON a double cannot hold stays in the error family, and the user never sees the
    // parser's text (which quotes the answer).
    try {
        parse_service_answer(200, R"({"data": [], "total": 1e400})");
        ADD_FAILURE() << "the answer was accepted";
    } catch (const CaldrixAPIError& error) {
        EXPECT_EQ(error.status_code, 200);
        EXPECT_NE(error.get_user_message().find("could not be read as data"), std::string::npos)
            << error.get_user_message();
    }
}

// The unit follows the length of the wait: 250 ms stays in milliseconds, 60000 ms is still said as
// 60 seconds, and 300000 ms becomes 5 minutes. The blank at the end of each expected text matters:
// "within 1 second " does not match "within 1 seconds ".
TEST(DescribeError, ABrowserSignInThatTimedOutSaysSoAndHowLongItWaited) {
    using std::chrono::milliseconds;
    struct Case {
        milliseconds waited;
        const char* said;
    };
    for (const Case& c :
         {Case{milliseconds(1000), "within 1 second "}, Case{milliseconds(60000), "within 60 seconds "},
          Case{milliseconds(300000), "within 5 minutes "}, Case{milliseconds(250), "within 250 ms "}}) {
        const std::string text = describe_error(BrowserSignInTimeout("fixed text", c.waited));
        // rfind with position 0 looks at the very start of the text, so this is a test for the
        // prefix.
        EXPECT_EQ(text.rfind("The browser sign-in timed out", 0), 0u) << text;
        EXPECT_NE(text.find(c.said), std::string::npos) << text;
        EXPECT_EQ(text.find("fixed text"), std::string::npos) << "the cause, not the fixed line: " << text;
    }
}

// A failed step is said with the step, the status in words and what the service said, whatever the
// form of its answer: JSON, plain text, a proxy's HTML page, a page far too long to show.
TEST(DescribeError, SaysTheStepTheStatusAndTheServicesMessageInWords) {
    // Far above the length shown to the user: of these 3000 letters the expected line keeps 200
    // and then "...".
    const std::string long_body = "<html><body><p>" + std::string(3000, 'x') + "</p></body></html>";
    // The page says its status twice, in the title and in the heading, and names the server as
    // well. The expected line has the status once and nothing else from the page.
    const std::string nginx =
        "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad "
        "Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
    struct Case {
        const char* title;
        // An exception_ptr lets one table hold errors of different types and throw each as the
        // type it was made with.
        std::function<std::exception_ptr()> make;
        std::string expected;
    };
    // Taking the error by its own type keeps that type in the copy; a parameter of a base type
    // would cut it down. The inner lambda is mutable because it sets step on its captured copy.
    // The "no step" case goes round this helper, and its text starts with "The service answered"
    // instead of a step.
    const auto failed = [](auto error, const char* step) {
        return [error, step]() mutable {
            error.step = step;
            return std::make_exception_ptr(error);
        };
    };
    const std::vector<Case> cases = {
        {"HTML naming only the status",
         failed(CaldrixAPIError(503, "<html>Service Unavailable</html>"), "Uploading the part list"),
         "Uploading the part list failed: the service answered 503 Service Unavailable"},
        {"a proxy's page with a title", failed(CaldrixAPIError(502, nginx), "Uploading the thumbnails"),
         "Uploading the thumbnails failed: the service answered 502 Bad Gateway"},
        {"HTML with text and references",
         failed(CaldrixAPIError(500,
                                "<html><head><style>p{}</style></head><body><h1>Oops</h1><p>Disk "
                                "&amp; index full</p><script>x()</script></body></html>"),
                "Importing the catalog \"Passives\""),
         "Importing the catalog \"Passives\" failed: the service answered 500 Internal Server Error: Oops "
         "Disk & index full"},
        {"plain text", failed(CaldrixAPIError(500, "boom"), "Linking the part list to the catalog c1"),
         "Linking the part list to the catalog c1 failed: the service answered 500 Internal Server Error: "
         "boom"},
        {"the service's JSON message",
         failed(CaldrixAPIError(409, R"({"message": "Catalog is locked"})"), "S"),
         "S failed: the service answered 409 Conflict: Catalog is locked"},
        {"a page far too long", failed(CaldrixAPIError(500, long_body), "S"),
         "S failed: the service answered 500 Internal Server Error: " + std::string(200, 'x') + "..."},
        {"an unknown status with no message", failed(CaldrixAPIError(599, ""), "S"),
         "S failed: the service answered 599"},
        {"a refused sign-in", failed(CaldrixAPIAuthorizationError("Unauthorized"), "Uploading the part list"),
         "Uploading the part list failed: the service no longer accepts your sign-in (401 Unauthorized). "
         "Sign in again."},
        {"no answer at all",
         failed(CaldrixTransportError(CaldrixTransportError::Kind::connection_lost, "api.localhost",
                                      "The connection to api.localhost was lost."),
                "Uploading the part list"),
         "Uploading the part list failed: the connection to api.localhost was lost."},
        {"no step", [] { return std::make_exception_ptr(CaldrixAPIError(503, "")); },
         "The service answered 503 Service Unavailable"},
    };
    for (const auto& c : cases) {
        try {
            // The error is thrown with its real type but caught as std::exception, so
            // describe_error has to find out itself what it was given.
            std::rethrow_exception(c.make());
        } catch (const std::exception& error) {
            EXPECT_EQ(describe_error(error), c.expected) << c.title;
        }
    }
}

// Only a text value of the key is replaced. An escaped quote does not end the value, so a\"b is
// hidden whole; null stays, and so does "sessionToken" where it is itself a value. Spacing round
// the colon is kept.
TEST(MaskSessionToken, HidesEveryValueAndNothingElse) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"expiresAt": "2026-12-15T08:00:00Z", "status": "SUCCESS", "sessionToken": "20111Xyz-abc_DEF.9"})",
         R"({"expiresAt": "2026-12-15T08:00:00Z", "status": "SUCCESS", "sessionToken": "..."})"},
        {R"({"sessionToken":"a\"b","sessionToken" : "c"})",
         R"({"sessionToken":"...","sessionToken" : "..."})"},
        {R"({"sessionToken": null})", R"({"sessionToken": null})"},
        {R"({"other": "sessionToken"})", R"({"other": "sessionToken"})"},
        {"no token here", "no token here"},
    };
    for (const auto& c : cases) EXPECT_EQ(CaldrixAPI::mask_session_token(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace caldrix
