/*
 * Turns plain arguments into complete HTML documents, returned as strings; no state is kept and
 * nothing is sent from here. Each page function builds a body and hands it to layout, which adds
 * the head, the style sheet and the heading. layout inserts the body as it is but escapes the
 * title, so callers' text has to be escaped while the body is built, and titles must be passed in
 * raw. The sign-in, second-factor and sign-up forms also take an error text, which error_block
 * turns into a paragraph.
 */
#include "substitute/pages.h"

#include "substitute/http_util.h"

namespace caldrix::substitute::pages {

using http::html_escape;

namespace {
// An empty text yields no element at all, so a form shown for the first time has nothing with the
// id "error" and a test can tell it from a refused attempt.
std::string error_block(const std::string& error) {
    return error.empty() ? ""
                         : "<p id=\"error\" class=\"error\" role=\"alert\">" + html_escape(error) + "</p>\n";
}
}  // namespace

// The title goes in twice, as document title and as h1. A raw "<" in body becomes markup, since no
// later step looks at it again.
std::string layout(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
           html_escape(title) +
           "</title>\n<style>body{font-family:sans-serif;margin:2em;}table{border-collapse:collapse;}"
           "td,th{border:1px solid #999;padding:4px "
           "8px;}.error{color:#b00;}img.thumbnail{width:64px;height:64px;}"
           "</style>\n</head>\n<body>\n<h1>" +
           html_escape(title) + "</h1>\n" + body + "</body>\n</html>\n";
}

std::string error(const std::string& title, const std::string& message) {
    return layout(title, error_block(message));
}

// The hidden transaction field brings the caller's value back with the post, so the handler can
// tie the password to the sign-in under way. action and transaction stand inside double-quoted
// attributes, where a raw quote would end the value early.
std::string idp_sign_in(const std::string& action, const std::string& transaction, const std::string& error) {
    return layout(
        "Sign in to Caldrix",
        error_block(error) + "<form id=\"signin-form\" method=\"post\" action=\"" + html_escape(action) +
            "\">\n<input type=\"hidden\" id=\"transaction\" name=\"transaction\" value=\"" +
            html_escape(transaction) +
            "\">\n<label for=\"username\">User name</label>\n"
            "<input id=\"username\" name=\"username\" type=\"text\" autocomplete=\"username\">\n"
            "<label for=\"password\">Password</label>\n"
            "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\">\n"
            "<button id=\"signin-button\" type=\"submit\">Sign in</button>\n</form>\n");
}

// The user name is shown outside the form and is not posted: the request carries transaction and
// passcode, so the account has to be found through the transaction. The passcode field is of type
// text, so a code such as 012345 keeps its leading zero.
std::string second_factor(const std::string& action, const std::string& transaction,
                          const std::string& username, const std::string& error) {
    return layout("Verify it's you",
                  "<p id=\"mfa-user\">" + html_escape(username) + "</p>\n" + error_block(error) +
                      "<form id=\"mfa-form\" method=\"post\" action=\"" + html_escape(action) +
                      "\">\n<input type=\"hidden\" id=\"transaction\" name=\"transaction\" value=\"" +
                      html_escape(transaction) +
                      "\">\n<label for=\"passcode\">Verification code</label>\n"
                      "<input id=\"passcode\" name=\"passcode\" type=\"text\" inputmode=\"numeric\" "
                      "autocomplete=\"one-time-code\">\n"
                      "<button id=\"verify-button\" type=\"submit\">Verify</button>\n</form>\n");
}

// Uses the same ids for form, fields and button as idp_sign_in, so the same browser steps fill in
// either page. It differs in the fixed target /web-login and in the hidden field next, which
// travels through the post in place of a transaction.
std::string web_sign_in(const std::string& next, const std::string& error) {
    return layout(
        "Sign in to Caldrix",
        error_block(error) +
            "<form id=\"signin-form\" method=\"post\" action=\"/web-login\">\n"
            "<input type=\"hidden\" id=\"next\" name=\"next\" value=\"" +
            html_escape(next) +
            "\">\n<label for=\"username\">User name</label>\n"
            "<input id=\"username\" name=\"username\" type=\"text\" autocomplete=\"username\">\n"
            "<label for=\"password\">Password</label>\n"
            "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\">\n"
            "<button id=\"signin-button\" type=\"submit\">Sign in</button>\n</form>\n");
}

// name goes into the body escaped but to layout raw, because layout escapes it itself; a second
// escaping would show an entity in place of "&" in the heading.
std::string part_list(const std::string& id, const std::string& name, int version,
                      const std::string& view_mode, const std::vector<BomRow>& rows) {
    std::string body = "<p id=\"bom-info\" data-bom-id=\"" + html_escape(id) + "\" data-view-mode=\"" +
                       html_escape(view_mode) + "\">Part list <span id=\"bom-name\">" + html_escape(name) +
                       "</span>, version <span id=\"bom-version\">" + std::to_string(version) +
                       "</span></p>\n";
    body +=
        "<table id=\"bom-items\">\n<tr><th>Image</th><th>Part "
        "number</th><th>Quantity</th><th>Designators</th>"
        "<th>Value</th></tr>\n";
    // Without rows the table still has its header, so the id bom-items exists for an empty part
    // list too.
    for (const auto& row : rows) {
        body += "<tr class=\"bom-item\"><td>";
        if (!row.thumbnail_url.empty())
            body += "<img class=\"thumbnail\" src=\"" + html_escape(row.thumbnail_url) + "\" alt=\"" +
                    html_escape(row.part_number) + "\">";
        body += "</td><td class=\"part-number\">" + html_escape(row.part_number) +
                "</td><td class=\"quantity\">" + html_escape(row.quantity) +
                "</td><td class=\"designators\">" + html_escape(row.designators) +
                "</td><td class=\"value\">" + html_escape(row.value) + "</td></tr>\n";
    }
    body += "</table>\n";
    return layout(name, body);
}

// A refused attempt shows the error above an empty form; the e-mail and name typed before are not
// put back.
std::string sign_up(const std::string& error) {
    return layout(
        "Create your Caldrix account",
        error_block(error) +
            "<form id=\"signup-form\" method=\"post\" action=\"/sign-up\">\n"
            "<label for=\"email\">E-mail</label>\n<input id=\"email\" name=\"email\" type=\"email\">\n"
            "<label for=\"name\">Name</label>\n<input id=\"name\" name=\"name\" type=\"text\">\n"
            "<label for=\"password\">Password (at least 8 characters)</label>\n"
            "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"new-password\">\n"
            "<button id=\"signup-button\" type=\"submit\">Create account</button>\n</form>\n");
}

std::string sign_up_done(const std::string& email) {
    return layout("Account created", "<p id=\"signup-result\">The account " + html_escape(email) +
                                         " is ready. Sign in from the KiCad Integration.</p>\n");
}

std::string password_recovery() {
    return layout("Reset your password",
                  "<form id=\"recovery-form\" method=\"post\" action=\"/password-recovery-request\">\n"
                  "<label for=\"email\">E-mail</label>\n<input id=\"email\" name=\"email\" type=\"email\">\n"
                  "<button id=\"recovery-button\" type=\"submit\">Send reset link</button>\n</form>\n");
}

// The function gets just the address, not whether an account was found, so the page reads the same
// in both cases and does not reveal who has an account.
std::string password_recovery_done(const std::string& email) {
    return layout("Check your e-mail", "<p id=\"recovery-result\">If an account exists for " +
                                           html_escape(email) +
                                           ", we have sent it a link to reset the password.</p>\n");
}

std::string home() {
    return layout(
        "Caldrix",
        "<p>The local Caldrix service.</p>\n<ul>\n<li><a href=\"/sign-up\">Create an account</a></li>\n"
        "<li><a href=\"/password-recovery-request\">Reset a password</a></li>\n</ul>\n");
}

}  // namespace caldrix::substitute::pages
