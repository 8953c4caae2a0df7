// API routes of identity: tokens (password, renewal, code exchange), the user profile, team data and
// the team's integration settings.

#include <cctype>
#include <string>

#include "substitute/crypto.h"
#include "substitute/server_impl.h"

namespace caldrix::substitute {

// Issues tokens for a password, a refresh token or an authorization code, and serves the profile
// and team data of a signed-in user. The three token routes check their input in steps, answer at
// the first fault, and otherwise finish in issue_tokens_locked. They share the refresh_tokens and
// codes maps, from which renewal and code exchange remove entries that are used up. The profile
// and team routes start with authenticate instead and stop when it gives no user. Routes that
// alter lasting state set c.changed.
bool valid_verifier(const std::string& v) {
    // Both limits are inclusive: 43 and 128 characters pass, 42 and 129 do not.
    if (v.size() < 43 || v.size() > 128) return false;
    // Read as unsigned because isalnum is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    for (unsigned char c : v)
        if (!std::isalnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
    return true;
}

void Impl::password_token(Ctx& c) {
    // This route takes a form body, while the other two token routes take JSON.
    const Pairs form = http::parse_query(c.req.body);
    if (http::first(form, "grant_type") != "password") {
        reply_json(
            c.res, 400,
            {{"error", "unsupported_grant_type"}, {"message", "Only grant_type=password is supported."}});
        return;
    }
    const std::string username = http::first(form, "username");
    const std::string password = http::first(form, "password");
    if (username.empty() || password.empty()) {
        reply_json(c.res, 400,
                   {{"error", "invalid_request"}, {"message", "User name and password are required."}});
        return;
    }
    User* user = store.user(username);
    // An unknown user and a wrong password get the same answer, so the caller cannot tell which it
    // was. The null test comes first because the second part reads the user.
    if (user == nullptr || !crypto::verify_password(password, user->password_hash)) {
        reply_json(c.res, 401, {{"error", "invalid_grant"}, {"message", "Invalid user name or password."}});
        return;
    }
    // Asked after the password check, so the need for a second factor is told only to a caller who
    // knows the password.
    if (user->second_factor) {
        reply_json(c.res, 401,
                   {{"error", "mfa_required"},
                    {"message", "This account needs a second factor. Sign in through the browser."}});
        return;
    }
    c.changed = true;  // a new refresh token
    reply_json(c.res, 200, issue_tokens_locked(user->username, c.env));
}

void Impl::renew_token(Ctx& c) {
    bool ok = false;
    const Json body = parse_body(c, ok);
    if (!ok || !body.is_object() || !body.contains("refresh_token")) {
        reply_error(c.res, 400, "The body must be a JSON object with \"refresh_token\".");
        return;
    }
    // A value that is not a text goes on to the lookup as an empty one, instead of getting the 400
    // above.
    const std::string refresh =
        body["refresh_token"].is_string() ? body["refresh_token"].get<std::string>() : "";
    // The map is keyed by token_key of the token, not by the token text itself.
    auto it = refresh_tokens.find(token_key(refresh));
    // The end test must come first, as the others read the entry. A token also fails in another
    // environment, once its user is gone, or at its expiry second: one expiring at 1000 works at
    // 999 and not at 1000.
    if (it == refresh_tokens.end() || it->second.env != c.env || it->second.expires <= now() ||
        store.user(it->second.username) == nullptr) {
        reply_error(c.res, 401, "The refresh token is invalid or has been revoked.");
        return;
    }
    // Copied, because the erase below destroys the entry it comes from.
    const std::string username = it->second.username;
    if (!store.answer_forms.renewal_rotates) {
        // The refresh token stays valid and the answer carries none, as the contract allows.
        Json answer = issue_tokens_locked(username, c.env, false);
        reply_json(c.res, 200, answer);
        return;
    }
    // Removed before the new tokens are issued, so the old one cannot be used again.
    refresh_tokens.erase(it);  // refresh tokens rotate
    c.changed = true;
    reply_json(c.res, 200, issue_tokens_locked(username, c.env));
}

void Impl::code_exchange(Ctx& c) {
    bool ok = false;
    const Json body = parse_body(c, ok);
    if (!ok || !body.is_object() || !body.contains("code") || !body["code"].is_string() ||
        !body.contains("redirect_uri") || !body["redirect_uri"].is_string() ||
        !body.contains("code_verifier") || !body["code_verifier"].is_string()) {
        reply_json(c.res, 400,
                   {{"error", "invalid_request"},
                    {"message", "The body needs \"code\", \"redirect_uri\" and \"code_verifier\"."}});
        return;
    }
    auto it = codes.find(body["code"].get<std::string>());
    // An expired code, or one used in the wrong environment, is refused here and not removed.
    if (it == codes.end() || it->second.env != c.env || it->second.expires <= now()) {
        reply_json(
            c.res, 400,
            {{"error", "invalid_grant"}, {"message", "The authorization code is invalid or has expired."}});
        return;
    }
    // Copied so that redirect URI, challenge and user can still be read after the erase. As the
    // erase precedes those checks, a wrong redirect URI or verifier also uses up the code.
    const Code code = it->second;
    codes.erase(it);  // one attempt per code
    // An exact text comparison; even a trailing slash makes a difference.
    if (body["redirect_uri"].get<std::string>() != code.redirect_uri) {
        reply_json(c.res, 400, {{"error", "invalid_grant"}, {"message", "The redirect URI does not match."}});
        return;
    }
    const std::string verifier = body["code_verifier"].get<std::string>();
    // The form of the verifier is tested first, so a malformed one is never hashed. The challenge
    // derived from it must equal the one kept with the code.
    if (!valid_verifier(verifier) ||
        !crypto::equal_constant_time(crypto::pkce_challenge(verifier), code.challenge)) {
        reply_json(c.res, 400, {{"error", "invalid_grant"}, {"message", "PKCE verification failed."}});
        return;
    }
    c.changed = true;  // a new refresh token
    reply_json(c.res, 200, {{"oktaTokens", issue_tokens_locked(code.username, c.env)}});
}

void Impl::user_profile(Ctx& c) {
    User* user = authenticate(c);
    if (user == nullptr) return;
    if (c.param("user") != user->username) {
        reply_error(c.res, 403, "The profile of another user cannot be read.");
        return;
    }
    // The user name serves as the e-mail address too, and a user without a team gets null as
    // teamName rather than an empty text.
    reply_json(c.res, 200,
               {{"userEmail", user->username},
                {"userName", user->username},
                {"firstName", user->first_name},
                {"lastName", user->last_name},
                {"teamName", user->team.empty() ? Json() : Json(user->team)},
                {"perm", user->perm},
                {"teamAdmin", user->team_admin}});
}

void Impl::team_data(Ctx& c) {
    User* user = authenticate(c);
    if (user == nullptr) return;
    const std::string name = c.match[1].str();
    Team* team = store.team(name);
    // The lookup precedes the membership test, so an unknown team gives 404 and an existing team
    // of others gives 403.
    if (team == nullptr) {
        reply_error(c.res, 404, "Team " + name + " not found.");
        return;
    }
    if (user->team != name) {
        // The substitute's own choice (the contract does not say): another team's data is refused.
        reply_error(c.res, 403, "You are not a member of team " + name + ".");
        return;
    }
    reply_json(c.res, 200,
               {{"data", {{"teamName", team->name}, {"enableIntegrationSettingsAutoUsage", team->enforce}}}});
}

void Impl::integration_settings(Ctx& c) {
    User* user = authenticate(c);
    if (user == nullptr) return;
    const std::string integration = c.param("integrationName");
    if (integration.empty()) {
        reply_error(c.res, 400, "The query pair \"integrationName\" is required.");
        return;
    }
    Team* team = store.team(user->team);
    if (team == nullptr) {
        reply_error(c.res, 404, "You are not a member of a team.");
        return;
    }
    // Reads the team when called, not when defined, so the call at the end returns the settings
    // just saved.
    const auto answer = [&] {
        reply_json(
            c.res, 200,
            {{"integrationName", integration}, {"teamName", team->name}, {"settings", team->settings}});
    };
    // An unknown integration leads to 404 when reading and to 400 when writing.
    const bool known = integration == "KiCad";
    if (c.req.method == "GET") {
        // Nothing saved yet: the contract promises only "settings"; by default the substitute
        // answers 404 (its own choice), the fixture can ask for 200 with "settings": null.
        if (known && team->settings.is_null() && store.answer_forms.no_team_settings_as_null) {
            answer();
            return;
        }
        if (!known || team->settings.is_null()) {
            reply_error(c.res, 404,
                        "No " + integration + " integration settings saved for team " + team->name + ".");
            return;
        }
        answer();
        return;
    }
    // Reading has returned by now, so members who are not administrators can read the settings but
    // not change them.
    if (!user->team_admin) {
        reply_error(c.res, 403, "Only team administrators can change the integration settings.");
        return;
    }
    bool ok = false;
    const Json body = parse_body(c, ok);
    if (!ok || !body.is_object() || !body.contains("settings") || !body["settings"].is_object()) {
        reply_error(c.res, 400,
                    "The body must be an object with \"integrationName\" and a \"settings\" object.");
        return;
    }
    // The name must be the same in query and body. A body without it yields an empty text, which
    // cannot equal the query value, already known not to be empty.
    if (body.value("integrationName", "") != integration || !known) {
        reply_error(c.res, 400, "Unknown integration " + body.value("integrationName", std::string()) + ".");
        return;
    }
    // The substitute's own choices, which the contract does not state: a second POST is a
    // conflict, and a PUT needs settings to change.
    if (c.req.method == "POST" && !team->settings.is_null()) {
        reply_error(c.res, 409, "Integration settings exist already; change them with PUT.");
        return;
    }
    if (c.req.method == "PUT" && team->settings.is_null()) {
        reply_error(c.res, 404, "No integration settings to change; create them with POST.");
        return;
    }
    // Replaces the settings as a whole, so a PUT drops members it does not repeat. An empty object
    // counts as saved, because null alone means that nothing is stored.
    team->settings = body["settings"];
    c.changed = true;
    answer();
}

}  // namespace caldrix::substitute
