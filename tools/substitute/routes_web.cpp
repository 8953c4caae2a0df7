// Browser pages: the identity provider (authn, sign-out, authorize with its sign-in and second-factor
// forms) and the web front end (home, web sign-in, part-list page, sign-up, password recovery).

#include <string>
#include <utility>
#include <vector>

#include "substitute/crypto.h"
#include "substitute/pages.h"
#include "substitute/server_impl.h"

namespace caldrix::substitute {

namespace {

// Signs users in twice over: as an identity provider that ends in an authorization code, and as a
// web site with its own session. In the first flow authorize opens a transaction, the sign-in and
// second-factor forms carry its id back, and finish_authorization swaps it for a code. A session
// token from authn or the provider's cookie lets authorize skip the password form. The web flow
// goes through web_login, and web_user then resolves its cookie for the pages and for image.
// Tokens, sessions, transactions and codes live in maps that need Impl::mutex held.
constexpr int kSessionTokenSeconds = 300;
constexpr int kCodeSeconds = 120;
// Covers the whole way from authorize to the last form: neither signing in nor a wrong code
// extends it.
constexpr int kTransactionSeconds = 600;
constexpr int kMaxSecondFactorAttempts = 5;
// The two cookies point into separate maps, web_sessions and idp_sessions, so signing in or out on
// one side leaves the other as it was.
constexpr const char* kWebCookie = "caldrix_web";
constexpr const char* kIdpCookie = "idp_sid";

// Gives the first property of that name that has a value, and "" if there is none. Strings come
// back bare and other values as JSON text, so the number 5 becomes "5".
std::string property_value(const Json& item, const std::string& name) {
    if (!item.contains("properties") || !item["properties"].is_array()) return "";
    for (const auto& p : item["properties"])
        if (p.is_object() && p.value("name", "") == name && p.contains("value"))
            return p["value"].is_string() ? p["value"].get<std::string>() : p["value"].dump();
    return "";
}

}  // namespace

// ---------------------------------------------------------------- identity provider

void Impl::authn(Ctx& c) {
    bool ok = false;
    const Json body = parse_body(c, ok);
    if (!ok || !body.is_object() || !body.contains("username") || !body["username"].is_string() ||
        !body.contains("password") || !body["password"].is_string()) {
        reply_json(c.res, 400,
                   {{"errorCode", "E0000003"},
                    {"errorSummary", "The request body was not well-formed."},
                    {"message", "The request body was not well-formed."}});
        return;
    }
    // An unknown user and a wrong password share one answer, so a client cannot tell from it which
    // user names exist.
    User* user = store.user(body["username"].get<std::string>());
    if (user == nullptr ||
        !crypto::verify_password(body["password"].get<std::string>(), user->password_hash)) {
        reply_json(c.res, 401,
                   {{"errorCode", "E0000004"},
                    {"errorSummary", "Authentication failed"},
                    {"message", "Authentication failed"}});
        return;
    }
    // The contract leaves the token's alphabet open; the base64 form has "+", "/" and "=" in it.
    const std::string token = store.answer_forms.url_safe_session_tokens
                                  ? crypto::random_token(24)
                                  : crypto::base64_encode(crypto::random_bytes(16)) + "+/" +
                                        crypto::base64_encode(crypto::random_bytes(4));
    // The base64 form is 34 characters: 16 bytes give 24 ending in "==", then "+/", then 4 bytes
    // give 8. A client has to escape these characters when it passes the token to authorize in a
    // query. The environment is stored too, as authorize refuses a token from another one.
    session_tokens[token] = {user->username, c.env, now() + kSessionTokenSeconds};
    // The id is cut from a hash of the user name, so it stays the same at every sign-in without
    // being stored.
    reply_json(c.res, 200,
               {{"expiresAt", now() + kSessionTokenSeconds},
                {"status", "SUCCESS"},
                {"sessionToken", token},
                {"_embedded",
                 {{"user",
                   {{"id", crypto::base64url_encode(crypto::sha256(user->username)).substr(0, 20)},
                    {"profile",
                     {{"login", user->username},
                      {"firstName", user->first_name},
                      {"lastName", user->last_name}}}}}}}});
}

void Impl::sign_out(Ctx& c) {
    // The session goes before fromURI is looked at, so the user is signed out even when the page
    // to continue to is refused.
    if (auto sid = http::cookie(c.req.get_header_value("Cookie"), kIdpCookie)) idp_sessions.erase(*sid);
    c.res.set_header("Set-Cookie", cookie_header(kIdpCookie, "", true));
    const std::string from = c.param("fromURI");
    // The closing slash matters: without it, a longer host name that merely begins with this
    // authority would pass the prefix test below.
    const std::string own = "https://" + c.authority + "/";
    if (from.empty()) {
        reply_html(c.res, 200, pages::layout("Signed out", "<p id=\"signed-out\">You are signed out.</p>\n"));
        return;
    }
    // Continue only to this identity provider's own pages: anything else would be an open redirect.
    if (from.rfind(own, 0) != 0) {
        reply_html(c.res, 400,
                   pages::error("Sign-out", "The page to continue to is not part of this sign-in service."));
        return;
    }
    redirect(c.res, http::encode_for_location(from));
}

// The forms post back to this path with "/signin" or "/verify" added. It has to carry the server
// id, because check_auth_server compares that part of the path.
std::string Impl::authorize_path(const std::string& env, const std::string& suffix) const {
    return "/oauth2/" + store.environments.at(env).auth_server_id + "/v1/authorize" + suffix;
}

// Both arguments are taken by value because callers pass a reference to the entry in transactions,
// which the erase below destroys while the redirect still needs redirect_uri and state. Erasing it
// also means a transaction yields one code at most.
void Impl::finish_authorization(Ctx& c, const std::string transaction_id, const Transaction t) {
    const std::string code = crypto::random_token(32);
    codes[code] = {t.env,          store.environments.at(t.env).client_id,
                   t.redirect_uri, t.challenge,
                   t.username,     now() + kCodeSeconds};
    transactions.erase(transaction_id);
    redirect(c.res,
             t.redirect_uri + "?code=" + http::url_encode(code) + "&state=" + http::url_encode(t.state));
}

// After the user is known: the second-factor form or the redirect with the code.
void Impl::continue_authorization(Ctx& c, const std::string& transaction_id, Transaction& t,
                                  const std::string& error) {
    // The transaction's username must be set before this call. A session token or cookie spares
    // the user the password but not the second factor. A non-empty error marks a repeat after a
    // wrong code and turns the status into 401.
    const User* user = store.user(t.username);
    if (user != nullptr && user->second_factor) {
        reply_html(c.res, error.empty() ? 200 : 401,
                   pages::second_factor(authorize_path(c.env, "/verify"), transaction_id, t.username, error));
        return;
    }
    finish_authorization(c, transaction_id, t);
}

// Writes the 404 itself, so a caller that gets false just returns.
bool Impl::check_auth_server(Ctx& c) {
    if (c.match[1].str() != store.environments.at(c.env).auth_server_id) {
        reply_html(c.res, 404, pages::error("Sign-in", "Unknown authorization server."));
        return false;
    }
    return true;
}

void Impl::authorize(Ctx& c) {
    if (!check_auth_server(c)) return;
    // Refusals are shown as a page here and are not sent to redirect_uri, which has not been
    // checked yet when the first of them can occur.
    const auto refuse = [&](const std::string& message) {
        reply_html(c.res, 400, pages::error("Sign-in refused", message));
    };
    const std::string client_id = c.param("client_id");
    const std::string redirect_uri = c.param("redirect_uri");
    const std::string state = c.param("state");
    const std::string challenge = c.param("code_challenge");
    if (client_id != store.environments.at(c.env).client_id) return refuse("Unknown client.");
    // Only the addresses registered for the client: any other would hand the code to a stranger.
    if (!store.redirect_allowed(c.env, redirect_uri))
        return refuse("The redirect URI is not registered for this client.");
    if (c.param("response_type") != "code") return refuse("Only response_type=code is supported.");
    if (c.param("scope").find("openid") == std::string::npos) return refuse("The scope must include openid.");
    if (state.empty() || state.size() > 512) return refuse("A state is required.");
    if (c.param("code_challenge_method") != "S256")
        return refuse("Only the S256 code challenge method is supported.");
    // A SHA-256 digest is 32 bytes, or 256 bits; at 6 bits a character, unpadded base64url takes
    // 43. The size test fixes that length and valid_verifier checks the alphabet. The added "x" is
    // itself an allowed character, so it cannot change the result.
    if (challenge.size() != 43 || !valid_verifier(challenge + "x"))
        return refuse("The code challenge is malformed.");

    const std::string transaction_id = crypto::random_token(24);
    Transaction t{c.env, redirect_uri, state, challenge, "", 0, now() + kTransactionSeconds};
    std::string error;
    // A session token takes precedence over the cookie: if it is unknown, expired or from another
    // environment, the user gets the sign-in form with an error, even with a live cookie session.
    // A token issued at second 1000 expires at 1300 and is last accepted at 1299.
    if (const std::string session = c.param("sessionToken"); !session.empty()) {
        auto it = session_tokens.find(session);
        if (it != session_tokens.end() && it->second.env == c.env && it->second.expires > now()) {
            // The name has to be copied before the erase, which destroys the entry that it points
            // into.
            t.username = it->second.username;
            session_tokens.erase(it);  // one-time
            const std::string sid = crypto::random_token(24);
            idp_sessions[sid] = {t.username, c.env, now() + 3600};
            c.res.set_header("Set-Cookie", cookie_header(kIdpCookie, sid));
        } else {
            if (it != session_tokens.end()) session_tokens.erase(it);
            error = "Your session has expired. Sign in again.";
        }
    } else if (auto sid = http::cookie(c.req.get_header_value("Cookie"), kIdpCookie)) {
        auto it = idp_sessions.find(*sid);
        if (it != idp_sessions.end() && it->second.env == c.env && it->second.expires > now())
            t.username = it->second.username;
    }
    // Stored before either form is shown, since the form's post finds the transaction by this id.
    // An empty username means that nobody has signed in yet.
    transactions[transaction_id] = t;
    if (t.username.empty()) {
        reply_html(c.res, 200, pages::idp_sign_in(authorize_path(c.env, "/signin"), transaction_id, error));
        return;
    }
    continue_authorization(c, transaction_id, transactions[transaction_id], "");
}

// Returns a pointer into transactions, good until that entry is erased, so changes made through it
// last into the next request. On nullptr the 400 page is already written. The caller gets the id
// through the reference, for the next form and for the erase.
Impl::Transaction* Impl::form_transaction(Ctx& c, const Pairs& form, std::string& id) {
    id = http::first(form, "transaction");
    auto it = transactions.find(id);
    if (it == transactions.end() || it->second.env != c.env || it->second.expires <= now()) {
        reply_html(
            c.res, 400,
            pages::error("Sign-in", "This sign-in has expired. Start again from the KiCad Integration."));
        return nullptr;
    }
    return &it->second;
}

void Impl::authorize_sign_in(Ctx& c) {
    if (!check_auth_server(c)) return;
    const Pairs form = http::parse_query(c.req.body);
    std::string id;
    Transaction* t = form_transaction(c, form, id);
    if (t == nullptr) return;
    User* user = store.user(http::first(form, "username"));
    // A failed password leaves the transaction in place, so the form shown again can use the same
    // id until it expires.
    if (user == nullptr || !crypto::verify_password(http::first(form, "password"), user->password_hash)) {
        reply_html(
            c.res, 401,
            pages::idp_sign_in(authorize_path(c.env, "/signin"), id, "Invalid user name or password."));
        return;
    }
    // Written into the stored transaction, because authorize_verify reads the user from there and
    // not from its own form.
    t->username = user->username;
    const std::string sid = crypto::random_token(24);
    idp_sessions[sid] = {user->username, c.env, now() + 3600};
    c.res.set_header("Set-Cookie", cookie_header(kIdpCookie, sid));
    continue_authorization(c, id, *t, "");
}

void Impl::authorize_verify(Ctx& c) {
    if (!check_auth_server(c)) return;
    const Pairs form = http::parse_query(c.req.body);
    std::string id;
    Transaction* t = form_transaction(c, form, id);
    if (t == nullptr) return;
    // The form carries only the transaction id and the passcode; whose code is expected comes from
    // the name saved at sign-in.
    const User* user = store.user(t->username);
    if (user == nullptr) {
        reply_html(c.res, 400, pages::error("Sign-in", "Sign in first."));
        return;
    }
    // The comparison takes constant time, so its duration does not show how much of a code was
    // right.
    if (user->second_factor &&
        !crypto::equal_constant_time(http::first(form, "passcode"), *user->second_factor)) {
        // Counted before the test: wrong codes one to four bring the form back, and the fifth
        // drops the transaction. After the erase t points to nothing, so the handler must return
        // without using it.
        if (++t->attempts >= kMaxSecondFactorAttempts) {
            transactions.erase(id);
            reply_html(
                c.res, 401,
                pages::error("Sign-in", "Too many wrong codes. Start again from the KiCad Integration."));
            return;
        }
        continue_authorization(c, id, *t, "The code is not correct. Try again.");
        return;
    }
    finish_authorization(c, id, *t);
}

// ---------------------------------------------------------------- web front end

const User* Impl::web_user(Ctx& c) {
    auto sid = http::cookie(c.req.get_header_value("Cookie"), kWebCookie);
    if (!sid) return nullptr;
    // A session counts only in the environment it was made in. No reply is written for nullptr, so
    // callers choose their own: image sends a 404, part_list_page the sign-in form.
    auto it = web_sessions.find(*sid);
    if (it == web_sessions.end() || it->second.env != c.env || it->second.expires <= now()) return nullptr;
    return store.user(it->second.username);
}

void Impl::web_home(Ctx& c) {
    reply_html(c.res, 200, pages::home());
}

void Impl::web_login(Ctx& c) {
    const Pairs form = http::parse_query(c.req.body);
    // Cleaned up before the password check, because it goes both into the form shown again and
    // into the redirect. The backslash is refused since browsers read it as a slash, which would
    // make "/\host" the same as "//host".
    std::string next = http::first(form, "next");
    // Only paths of this site: "//host" or a scheme would send the user elsewhere.
    if (next.empty() || next.front() != '/' || next.rfind("//", 0) == 0 ||
        next.find('\\') != std::string::npos)
        next = "/";
    User* user = store.user(http::first(form, "username"));
    if (user == nullptr || !crypto::verify_password(http::first(form, "password"), user->password_hash)) {
        reply_html(c.res, 401, pages::web_sign_in(next, "Invalid user name or password."));
        return;
    }
    const std::string sid = crypto::random_token(24);
    web_sessions[sid] = {user->username, c.env, now() + 8 * 3600};
    c.res.set_header("Set-Cookie", cookie_header(kWebCookie, sid));
    redirect(c.res, http::encode_for_location(next));
}

void Impl::part_list_page(Ctx& c) {
    const User* user = web_user(c);
    if (user == nullptr) {
        // The requested target goes along as the form's next value, so web_login can bring the
        // user back to this list.
        reply_html(c.res, 200, pages::web_sign_in(c.req.target, ""));
        return;
    }
    const std::string id = c.match[1].str();
    const Document* d = store.document(id);
    // A missing document, one of another type and one hidden from the user get the same answer.
    if (d == nullptr || d->type != kPartListType || !Store::visible(*user, *d)) {
        reply_html(c.res, 404, pages::error("Not found", "Part list " + id + " not found."));
        return;
    }
    std::vector<pages::BomRow> rows;
    for (const auto& item : d->items) {
        pages::BomRow row;
        row.part_number = item.value("name", "");
        // A number is shown as its JSON text, so 4 gives "4"; an item without a quantity counts as
        // one.
        row.quantity = item.contains("quantity") ? item["quantity"].dump() : "1";
        row.designators = property_value(item, "Reference Designator");
        row.value = property_value(item, "Schematic Value");
        // Catalogs are tried in the order the list names them, and the first one with a stored
        // image for the part wins. An entry whose thumbnail was not uploaded does not end the
        // search, so the page does not link to a missing image.
        for (const auto& catalog_id : d->inventories) {
            const Document* catalog = store.document(catalog_id);
            if (catalog == nullptr || !row.thumbnail_url.empty()) continue;
            for (const auto& ci : catalog->items)
                if (ci.value("name", "") == row.part_number && ci.contains("thumbnail") &&
                    ci["thumbnail"].is_string() &&
                    has_image(catalog->id, ci["thumbnail"].get<std::string>())) {
                    row.thumbnail_url = "/images/" + http::url_encode(catalog->id) + "/" +
                                        http::url_encode(ci["thumbnail"].get<std::string>());
                    break;
                }
        }
        // The item's own thumbnail is only a fallback for when no catalog gave one, and it is
        // looked up among the images of the part list itself.
        if (row.thumbnail_url.empty() && item.contains("thumbnail") && item["thumbnail"].is_string() &&
            has_image(d->id, item["thumbnail"].get<std::string>()))
            row.thumbnail_url = "/images/" + http::url_encode(d->id) + "/" +
                                http::url_encode(item["thumbnail"].get<std::string>());
        rows.push_back(std::move(row));
    }
    reply_html(c.res, 200, pages::part_list(d->id, d->name, d->version, c.param("viewMode"), rows));
}

void Impl::sign_up_page(Ctx& c) {
    reply_html(c.res, 200, pages::sign_up(""));
}

void Impl::sign_up(Ctx& c) {
    const Pairs form = http::parse_query(c.req.body);
    const std::string email = http::first(form, "email");
    const std::string password = http::first(form, "password");
    const auto at = email.find('@');
    // Asks only for something on both sides of the first "@": "@b" fails with at 0, "a@" fails as
    // 2 >= 2, and "a@b" passes as 2 < 3.
    if (at == std::string::npos || at == 0 || at + 1 >= email.size() || email.size() > 254) {
        reply_html(c.res, 400, pages::sign_up("Enter a valid e-mail address."));
        return;
    }
    if (password.size() < 8) {
        reply_html(c.res, 400, pages::sign_up("The password needs at least 8 characters."));
        return;
    }
    // User names have to stay unique, as sign-in finds accounts by name. The mutex held by route
    // keeps a second sign-up from slipping in between this test and the push_back.
    if (store.user(email) != nullptr) {
        reply_html(c.res, 409, pages::sign_up("An account with this e-mail address exists already."));
        return;
    }
    User u;
    u.username = email;
    u.password_hash = crypto::hash_password(password);
    u.team = store.sign_up_team;
    u.perm = "w";
    // The form's single name field goes into first_name whole, and last_name is left at its
    // default.
    u.first_name = http::first(form, "name");
    store.users.push_back(u);
    c.changed = true;
    reply_html(c.res, 200, pages::sign_up_done(email));
}

void Impl::recovery_page(Ctx& c) {
    reply_html(c.res, 200, pages::password_recovery());
}

// No account is looked up and nothing is changed; the address is only passed on to the page, so
// the time taken gives no hint either.
void Impl::recovery(Ctx& c) {
    // Same answer whether or not the account exists, so the page cannot be used to probe for accounts.
    reply_html(c.res, 200,
               pages::password_recovery_done(http::first(http::parse_query(c.req.body), "email")));
}

}  // namespace caldrix::substitute
