// Permission and default-document checks against the substitute service.
#include <gtest/gtest.h>

#include "caldrix_sdk/caldrix_helper.h"
#include "support/service_fixture.h"

namespace caldrix {
namespace {

using test::ServiceFixture;

// Runs the static checks of CaldrixHelper against one substitute service, created before the first
// test and shared by the whole suite. Tests sign in a client as the user they need, adjust its
// user state or configuration, and pass a RecordingNotifier to the check. They then compare the
// returned bool with the warnings recorded there. The server's journal and fault rules outlive a
// single test, so tests that count requests clear the journal after signing in.
class CaldrixHelperTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { service_ = new ServiceFixture(); }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    // Owned by the suite: SetUpTestSuite allocates it and TearDownTestSuite deletes it. It is null
    // outside that span, so tests may use it but must not keep it.
    static ServiceFixture* service_;
    RecordingNotifier notifier;

    // Gives the messages in the order they were recorded and fails the test for an entry of
    // another level. The level check is an EXPECT because ASSERT macros return without a value,
    // which a function returning a vector cannot do.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& e : notifier.entries()) {
            EXPECT_EQ(e.level, "warning");
            out.push_back(e.message);
        }
        return out;
    }
};
ServiceFixture* CaldrixHelperTest::service_ = nullptr;

TEST_F(CaldrixHelperTest, RightsTableForUserAndEditChecks) {
    struct Case {
        const char* user;
        const char* password;
        bool user_ok;
        bool edit_ok;
    };
    const Case cases[] = {
        {test::ADMIN_USER, test::ADMIN_PASSWORD, true, true},
        {test::EDITOR_USER, test::EDITOR_PASSWORD, true, true},
        {test::READER_USER, test::READER_PASSWORD, true, false},
        {test::VIEWER_USER, test::VIEWER_PASSWORD, false, false},
    };
    for (const auto& c : cases) {
        // A notifier per row keeps the warnings of one user out of the next comparison.
        RecordingNotifier local;
        auto api = service_->signed_in(c.user, c.password);
        EXPECT_EQ(CaldrixHelper::check_user_permission(*api, local), c.user_ok) << c.user;
        EXPECT_EQ(CaldrixHelper::check_edit_permission(*api, local), c.edit_ok) << c.user;
        // Both checks above wrote to the same notifier, so the user warning must come before the
        // edit warning. The viewer row expects both, the reader row only the edit warning and the
        // admin row an empty list.
        std::vector<std::string> expected;
        if (!c.user_ok) expected.push_back(CaldrixHelper::USER_PERMISSION_WARNING);
        if (!c.edit_ok) expected.push_back(CaldrixHelper::EDIT_PERMISSION_WARNING);
        std::vector<std::string> got;
        for (const auto& e : local.entries()) got.push_back(e.message);
        EXPECT_EQ(got, expected) << c.user;
    }
}

TEST_F(CaldrixHelperTest, ProfileWithoutPermissionPassesUserCheckButNotEditCheck) {
    auto api = service_->signed_in(test::EDITOR_USER, test::EDITOR_PASSWORD);
    // Works on a copy and writes it back. The permission becomes absent rather than a refusing
    // value, and is_admin is forced to false so that a pass cannot come from admin rights.
    UserState state = api->user_state();
    state.user_permission.reset();
    state.is_admin = false;
    api->set_user_state(state);
    EXPECT_TRUE(CaldrixHelper::check_user_permission(*api, notifier));
    EXPECT_FALSE(CaldrixHelper::check_edit_permission(*api, notifier));
    EXPECT_EQ(warnings(), std::vector<std::string>{CaldrixHelper::EDIT_PERMISSION_WARNING});
}

TEST_F(CaldrixHelperTest, ItemPermissionUsesUserPermissionFirstAndRefusesReadViewAndNoAccess) {
    auto api = service_->signed_in(test::EDITOR_USER, test::EDITOR_PASSWORD);
    struct Case {
        const char* item;
        bool ok;
    };
    // A present "userPermission" decides alone, even when null: row one passes despite the "r"
    // beside it, and "w" wins over "r" in row five. Only when that key is absent does
    // "permissionString" count, so row two is refused. An item with neither key passes.
    const Case cases[] = {
        {R"({"userPermission": null, "permissionString": "r"})", true},
        {R"({"permissionString": "r"})", false},
        {R"({"userPermission": "v"})", false},
        {R"({"userPermission": "no_access"})", false},
        {R"({"userPermission": "w", "permissionString": "r"})", true},
        {R"({})", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CaldrixHelper::check_item_permission(*api, Json::parse(c.item), notifier), c.ok) << c.item;
    // One warning per refusal: rows two, three and four. The shared notifier keeps collecting, so
    // this count has to come before the checks below.
    EXPECT_EQ(warnings().size(), 3u);

    // A catalog record as the service sends it: bob may only read "Connectors".
    const Json catalogs = api->get_catalog_list();
    const auto connectors = std::find_if(catalogs.begin(), catalogs.end(),
                                         [](const Json& c) { return c["name"] == "Connectors"; });
    ASSERT_NE(connectors, catalogs.end());
    EXPECT_FALSE(CaldrixHelper::check_item_permission(*api, *connectors, notifier));

    // The same "r" that would refuse an editor passes for an admin.
    auto admin = service_->signed_in(test::ADMIN_USER, test::ADMIN_PASSWORD);
    EXPECT_TRUE(
        CaldrixHelper::check_item_permission(*admin, Json::parse(R"({"userPermission": "r"})"), notifier));
}

TEST_F(CaldrixHelperTest, DefaultDocumentsAdminPassesWithoutAnyRequest) {
    auto admin = service_->signed_in(test::ADMIN_USER, test::ADMIN_PASSWORD);
    // This id is the one that gives a 404 in the table below. A lookup would therefore produce a
    // warning, and the pass shows that admins skip it.
    admin->config().set("defaultCatalog", Json{{"id", "000000000000000000000bad"}, {"name", "Gone"}});
    service_->server().clear_journal();
    EXPECT_TRUE(CaldrixHelper::check_default_documents(*admin, notifier));
    EXPECT_TRUE(service_->server().journal().empty());
}

TEST_F(CaldrixHelperTest, DefaultDocumentsTable) {
    struct Case {
        const char* name;
        Json catalog;
        Json bom_template;
        bool ok;
        std::string warning;
        // Number of journal entries the check may cause, counted from the clear just before it.
        std::size_t requests;
    };
    const std::string tail =
        " or it doesn't exist anymore.\nPlease verify the default option in Settings and ensure that it is "
        "up to date.";
    // An id costs one request and a null id costs none, whatever its name says. In "catalog gone
    // (404)" the count stays 2 because a failed catalog lookup does not stop the template lookup.
    // With a null template id the same failure costs 1.
    const Case cases[] = {
        {"both exist", Json{{"id", "5f1e00000000000000000001"}, {"name", "Passives"}},
         Json{{"id", "5f1e00000000000000000201"}, {"name", "Standard BOM"}}, true, "", 2},
        {"no ids: nothing looked up", Json{{"id", nullptr}, {"name", "KiCad Items"}},
         Json{{"id", nullptr}, {"name", " "}}, true, "", 0},
        {"catalog gone (404)", Json{{"id", "000000000000000000000bad"}, {"name", "Old Parts"}},
         Json{{"id", "5f1e00000000000000000201"}, {"name", "Standard BOM"}}, false,
         "You do not have access to the default catalog Old Parts" + tail, 2},
        {"catalog gone, no template id", Json{{"id", "000000000000000000000bad"}, {"name", "Old Parts"}},
         Json{{"id", nullptr}, {"name", " "}}, false,
         "You do not have access to the default catalog Old Parts" + tail, 1},
        {"template of another team", Json{{"id", nullptr}, {"name", "KiCad Items"}},
         Json{{"id", "5f1e00000000000000000203"}, {"name", "Globex Production BOM"}}, false,
         "You do not have access to the bom template Globex Production BOM" + tail, 1},
    };
    auto api = service_->signed_in(test::EDITOR_USER, test::EDITOR_PASSWORD);
    for (const auto& c : cases) {
        RecordingNotifier local;
        // Both keys are written for each row, so no default from the previous row survives.
        api->config().set("defaultCatalog", c.catalog);
        api->config().set("bomTemplate", c.bom_template);
        service_->server().clear_journal();
        EXPECT_EQ(CaldrixHelper::check_default_documents(*api, local), c.ok) << c.name;
        const auto entries = local.entries();
        if (c.warning.empty()) {
            EXPECT_TRUE(entries.empty()) << c.name;
        } else {
            ASSERT_EQ(entries.size(), 1u) << c.name;
            EXPECT_EQ(entries[0].message, c.warning);
        }
        EXPECT_EQ(service_->server().journal().size(), c.requests) << c.name;
    }
}

TEST_F(CaldrixHelperTest, DefaultDocumentsFailsLoudlyWhenTheTemplateListCannotBeFetched) {
    auto api = service_->signed_in(test::EDITOR_USER, test::EDITOR_PASSWORD);
    // With a null catalog id only the template lookup is made, so the exception must come from
    // there.
    api->config().set("defaultCatalog", Json{{"id", nullptr}, {"name", "KiCad Items"}});
    api->config().set("bomTemplate", Json{{"id", "5f1e00000000000000000201"}, {"name", "Standard BOM"}});
    substitute::FaultRule fault;
    fault.path = "/v1/api/document/templates/mine";
    fault.status = 500;
    fault.body = R"({"message": "boom"})";
    // The server is shared, so the rule is limited to the one request made here and does not reach
    // later tests.
    fault.times = 1;
    service_->server().add_fault(fault);
    EXPECT_ANY_THROW(CaldrixHelper::check_default_documents(*api, notifier));
    // A failing service is reported by the exception alone and is not presented to the user as
    // missing access.
    EXPECT_TRUE(notifier.entries().empty());
}

}  // namespace
}  // namespace caldrix
