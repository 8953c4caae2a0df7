// The client against every answer form the service contract allows: a conformance table with one row
// per service call, checking only what the contract promises, run over the substitute's usual forms
// and its alternative ones; and the calls whose handling depends on the form (team settings never
// saved, renewals that keep the refresh token, session tokens with "+", "/" and "=").
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "browser_signin_support.h"
#include "caldrix_sdk/caldrix_handler.h"
#include "support/service_fixture.h"

namespace caldrix::test {
namespace {

namespace fs = std::filesystem;

// Every alternative form at once (the usual forms are the substitute's defaults).
const Json ALTERNATIVE_FORMS = {{"catalogId", "itemsId"},  {"permission", "permissionString"},
                                {"renewalRotates", false}, {"sessionTokens", "base64"},
                                {"listOrder", "reversed"}, {"noTeamSettings", "null"}};

// Holds only for a non-empty string member of an object. The order of the checks matters: the
// const operator[] must not be asked for a missing key, so contains comes first. A null, a number
// or "" counts as missing.
bool text(const Json& record, const char* member) {
    return record.is_object() && record.contains(member) && record[member].is_string() &&
           !record[member].get_ref<const std::string&>().empty();
}

// "A catalog has "id" (or else "itemsId"), "name" and a permission."
void expect_catalog(const Json& catalog) {
    // Either name will do, whichever form is in use. An empty "id" beside a filled "itemsId" still
    // passes.
    EXPECT_TRUE(text(catalog, "id") || text(catalog, "itemsId")) << catalog;
    EXPECT_TRUE(text(catalog, "name")) << catalog;
    // Only the presence of a permission is checked, not its type or value, because the two forms
    // need not word it alike.
    EXPECT_TRUE(catalog.contains("userPermission") || catalog.contains("permissionString")) << catalog;
}

// The ASSERT lines here leave this helper alone, not the test that called it. An empty list fails,
// since the loop would otherwise check nothing and pass.
void expect_list_of(const Json& list, const std::function<void(const Json&)>& each) {
    ASSERT_TRUE(list.is_array()) << list;
    ASSERT_FALSE(list.empty());
    for (const auto& element : list) each(element);
}

// A browser that signs in an account without a second factor: the sign-out page continues to the
// authorization, which sends the code to the loopback port.
BrowserSignInOptions walking_browser(const std::string& ca_file, Fetched& loopback_reply) {
    BrowserSignInOptions options;
    // Port 0 conventionally lets the system pick a free port, so runs side by side do not collide.
    // It relies on the any-port redirect that the fixture registers below.
    options.ports = {0};
    options.wait = std::chrono::seconds(60);
    // The CA path is copied because the callback outlives this call and callers pass a temporary
    // string. The reply is held by reference, so the caller's Fetched must live until the sign-in
    // has ended.
    options.open_browser = [ca_file, &loopback_reply](const std::string& opened) {
        const Fetched signout = fetch(opened, ca_file);
        const Fetched authorize = fetch(signout.location, ca_file);
        // A prefix test: rfind from position 0 matches only at the start. Without the expected
        // redirect nothing is sent to the loopback port, and the reason goes into the reply for
        // the test to print.
        if (authorize.location.rfind("http://localhost:", 0) != 0) {
            loopback_reply.error = "the authorization did not redirect to the loopback port: " +
                                   std::to_string(authorize.status) + " " + authorize.body;
            return;
        }
        // Plain http on the loopback address, so no CA file is passed here, unlike for the two
        // requests to the service.
        loopback_reply = fetch(authorize.location);
    };
    return options;
}

// Runs each TEST_P below twice, with a substitute of its own for each test: once in the usual
// forms and once in the alternative ones.
class AnswerForms : public ::testing::TestWithParam<const char*> {
  protected:
    AnswerForms() {
        Json state = {{"redirectUris", {{"Production", {substitute::kAnyLocalhostPort}}}}};
        // The parameter is a const char*, so it is made a std::string to compare the characters
        // and not the pointers. Any value but "alternative" leaves the substitute's default forms
        // in place.
        if (std::string(GetParam()) == "alternative") state["answerForms"] = ALTERNATIVE_FORMS;
        service.server().merge_state(state);
    }
    ServiceFixture service;
};

// One client and one service serve the whole table, so the rows build on each other: the settings
// saved by one are read by the next, and the imported catalog and part list are looked up, linked
// and illustrated further down.
TEST_P(AnswerForms, EveryServiceCallAnswersWhatTheContractPromises) {
    auto api = service.signed_in(ADMIN_USER, ADMIN_PASSWORD);
    Json part_list;
    Json catalog;
    const fs::path png = service.dir() / "R.png";
    {
        std::ofstream out(png, std::ios::binary);
        // Eight signature bytes followed by six of filler: the file starts like a PNG but holds no
        // real image.
        out << std::string("\x89PNG\r\n\x1a\n", 8) << "pixels";
    }
    // The settings must come back exactly as sent, including the null ids and the template name
    // that is a single blank.
    const Json settings = {{"defaultCatalog", {{"id", nullptr}, {"name", "KiCad Items"}}},
                           {"bomTemplate", {{"id", nullptr}, {"name", " "}}},
                           {"thumbnailMethod", "Do not create thumbnails"},
                           {"partNumberProperty", "Symbol Full Name (Default)"}};
    struct Row {
        const char* call;
        std::function<void()> check;
    };
    // The checks capture by reference, so what one row assigns to catalog or part_list is seen by
    // the rows after it. Moving the import rows down would leave the later ones with null values.
    const std::vector<Row> rows = {
        {"POST /v1/oauth/token",
         [&] {
             const Json answer = api->_execute_request(
                 api->base_url() + "/v1/oauth/token",
                 {.headers = Headers{{"Content-Type", "application/x-www-form-urlencoded"}},
                  .data =
                      FormFields{
                          {"grant_type", "password"}, {"username", ADMIN_USER}, {"password", ADMIN_PASSWORD}},
                  .rest_api_method = RestAPIMethods::POST});
             EXPECT_TRUE(text(answer, "access_token") && text(answer, "refresh_token")) << answer;
         }},
        {"POST /v1/oauth/token/renew",
         [&] {
             const Json answer = api->_refresh_access_token();
             EXPECT_TRUE(text(answer, "access_token")) << answer;
             // A renewal that does not rotate may leave the refresh token out.
             EXPECT_TRUE(!answer.contains("refresh_token") || text(answer, "refresh_token")) << answer;
         }},
        {"POST login /api/v1/authn",
         [&] { EXPECT_FALSE(get_session_token(*api, ADMIN_USER, ADMIN_PASSWORD).empty()); }},
        {"browser sign-in and POST /code-exchange",
         [&] {
             Fetched reply;
             // The browser callback fills in the reply while this call runs, so the status is read
             // only after it returns.
             mfa_authorize(*api, get_session_token(*api, ADMIN_USER, ADMIN_PASSWORD),
                           walking_browser(service.server().ca_file().string(), reply));
             EXPECT_EQ(reply.status, 200) << reply.error;
             EXPECT_TRUE(api->check_user_profile());
         }},
        {"GET /v1/api/identity/userprofile",
         [&] {
             const Json profile = api->get_user_info();
             for (const char* member : {"userEmail", "teamName", "perm", "teamAdmin"})
                 EXPECT_TRUE(profile.contains(member)) << member << " " << profile;
         }},
        {"GET /v1/api/identity/team/{team}/teamdata",
         [&] { EXPECT_TRUE(api->is_team_settings_enabled().is_boolean()); }},
        {"POST settings",
         [&] {
             api->save_team_settings(settings);
             EXPECT_EQ(api->team_settings()->json(), settings);
         }},
        {"GET settings", [&] { EXPECT_EQ(api->get_team_settings().at("settings"), settings); }},
        {"PUT settings",
         [&] {
             // The same client call as two rows up, now with settings already saved by that row,
             // hence the other method in the label.
             api->save_team_settings(settings);
             EXPECT_EQ(api->team_settings()->json(), settings);
         }},
        {"GET /v1/api/graph/user/inventories",
         [&] { expect_list_of(api->get_catalog_list(), expect_catalog); }},
        {"GET /v1/api/graph/part/inventories",
         [&] { expect_list_of(api->get_catalog_list_by_part_number("Device:R"), expect_catalog); }},
        {"GET /v1/api/document/templates/mine",
         [&] {
             expect_list_of(api->get_template_list(),
                            [](const Json& t) { EXPECT_TRUE(text(t, "id") && text(t, "name")) << t; });
         }},
        {"POST /v1/api/import/inventory",
         [&] {
             catalog = api->send_catalog(Json{{"name", "Contract catalog"},
                                              {"sourceId", "contract.kicad_sch"},
                                              {"items", Json::array({{{"name", "Device:R"}}})}});
             // Stricter than expect_catalog, which also takes "itemsId": the rows below read "id"
             // from this answer. Had the import thrown, catalog would still be null and value()
             // would throw in those rows, so they would be reported as failed too.
             EXPECT_TRUE(text(catalog, "id")) << catalog;
         }},
        {"GET /v1/api/inventory/{catalog}",
         [&] { api->get_catalog_document_by_id(catalog.value("id", "")); }},
        {"POST /v1/api/import/bom",
         [&] {
             part_list = api->send_bom_document(Json{{"name", "Contract"},
                                                     {"sourceId", "contract.kicad_sch"},
                                                     {"generationParams", {{"bomType", "PartList"}}},
                                                     {"items", Json::array({{{"name", "Device:R"}}})}});
             EXPECT_TRUE(text(part_list, "id")) << part_list;
         }},
        {"GET /v1/api/document/product/KiCad",
         [&] {
             // The list has an entry because the row above sent a part list with this same
             // sourceId; expect_list_of would fail on an empty one.
             expect_list_of(api->get_bom_documents("contract.kicad_sch"), [](const Json& d) {
                 for (const char* member : {"id", "name", "bomPartNumber"})
                     EXPECT_TRUE(text(d, member)) << member << d;
                 EXPECT_TRUE(d.contains("documentUpdatedVersion")) << d;
                 // The empty object as default turns missing generationParams into a failed
                 // expectation that prints the document, instead of an exception.
                 EXPECT_TRUE(text(d.value("generationParams", Json::object()), "bomType")) << d;
                 EXPECT_TRUE(d.contains("userPermission") || d.contains("permissionString")) << d;
             });
         }},
        {"PUT /v1/api/document/{part_list}/inventory/{catalog}",
         [&] { api->link_bom_to_catalog(part_list.value("id", ""), catalog.value("id", "")); }},
        {"POST /v1/api/import/bom/{catalog}/image",
         [&] { api->send_thumbnails(catalog.value("id", ""), {png}); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.call);
        // An exception is recorded against the row named in the trace and the loop goes on, so one
        // broken call does not hide the results of the others.
        try {
            row.check();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "failed: " << error.what();
        }
    }
}

// The team enforces its settings but has saved none: the service may say so with 404 or with
// "settings": null; either way enforcement stays on and the settings stay editable.
TEST_P(AnswerForms, TeamSettingsNeverSavedAreNothingSavedAndEnforcementStaysOn) {
    service.server().merge_state(Json::parse(R"({"teams": [{"name": "Globex Hardware",
        "enableIntegrationSettingsAutoUsage": true, "integrationSettings": null}]})"));
    auto api = service.signed_in(ENFORCED_ADMIN_USER, ENFORCED_ADMIN_PASSWORD);
    // Three things are kept apart here: nothing saved reads as null and not as an exception,
    // enforcement is still reported as on, and the client's own settings stay an empty optional.
    EXPECT_TRUE(api->get_saved_team_settings().is_null());
    EXPECT_TRUE(api->check_team_settings()) << "enforcement was dropped";
    EXPECT_FALSE(api->team_settings().has_value());

    // The first save creates them; from then on they are read back.
    const Json settings = {{"defaultCatalog", {{"id", nullptr}, {"name", "Globex Parts"}}},
                           {"bomTemplate", {{"id", nullptr}, {"name", " "}}},
                           {"thumbnailMethod", "Do not create thumbnails"},
                           {"partNumberProperty", "Symbol Full Name (Default)"}};
    api->save_team_settings(settings);
    EXPECT_EQ(api->get_saved_team_settings(), settings);
    EXPECT_TRUE(api->check_team_settings());
    // An assertion, not an expectation, because the next line dereferences the optional.
    ASSERT_TRUE(api->team_settings().has_value());
    EXPECT_EQ(api->team_settings()->json(), settings);
}

TEST_P(AnswerForms, RenewalsKeepTheSignInWhetherOrNotTheyRotateTheRefreshToken) {
    auto api = service.signed_in(EDITOR_USER, EDITOR_PASSWORD);
    // Tokens that expire within the renewal margin: every request renews first.
    service.server().set_token_lifetime(std::chrono::seconds(30));
    // The shorter lifetime is set before this renewal so that the token it brings already expires
    // within the margin. The token from signing in was issued before the change.
    api->_refresh_token();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("request " + std::to_string(i + 1));
        ASSERT_NO_THROW(api->get_template_list());
        // With renewalRotates false the stored refresh token has to survive an answer that brings
        // no new one. A client that overwrote it with nothing would fail here.
        EXPECT_TRUE(api->config().get(ConfigKeys::REFRESH_TOKEN).is_string());
    }
    // One explicit renewal plus one for each of the three requests makes 4. A higher count would
    // mean needless renewals, a lower one a request sent with a token about to expire.
    EXPECT_EQ(service.server().count_requests("POST", "/v1/oauth/token/renew"), 4u);
}

// In the alternative forms the session token is base64, whose "+", "/" and "=" have meanings of
// their own in URLs and form data; "+" for instance can be read as a blank. The sign-in completes
// only if the token arrives unchanged.
TEST_P(AnswerForms, BrowserSignInCarriesTheSessionTokenWhateverItsCharacters) {
    auto api = service.client();
    const std::string session = get_session_token(*api, EDITOR_USER, EDITOR_PASSWORD);
    Fetched reply;
    try {
        mfa_authorize(*api, session, walking_browser(service.server().ca_file().string(), reply));
    } catch (const std::exception& error) {
        // Prints both sides: the client's error, and what the browser callback noted if the
        // redirect went elsewhere.
        FAIL() << error.what() << " (" << reply.error << ")";
    }
    EXPECT_EQ(reply.status, 200) << reply.error;
    ASSERT_TRUE(api->check_user_profile());
    EXPECT_EQ(api->username(), EDITOR_USER);
}

// The parameter becomes the end of the test name, as in "/usual", so a new value must be unique
// and consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Forms, AnswerForms, ::testing::Values("usual", "alternative"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace caldrix::test
