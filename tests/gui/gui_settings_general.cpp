// The settings window's frame and "General BOM Settings": identity, sections, team notice and
// read-only mode, saving locally and as team settings, and the part-number field after a refresh.
#include "kicad_interface/kicad_wrapper.h"
#include "settings_fixture.h"

namespace caldrix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* TEAM_SETTINGS_PATH = "/v1/api/identity/team/integration/settings";
constexpr const char* SAVED_TEXT = "All set! Your changes have been saved!";
constexpr const char* SAVE_ERROR_TEXT =
    "Unable to save your changes. Please contact Caldrix support for further assistance.";
constexpr const char* READ_ONLY_USER = "frank@globex.example";
constexpr const char* READ_ONLY_PASSWORD = "frank-demo-1";

std::vector<JournalEntry> team_settings_writes(const SubstituteServer& server) {
    std::vector<JournalEntry> writes;
    for (const auto& entry : server.journal())
        if (entry.path == TEAM_SETTINGS_PATH && entry.method != "GET") writes.push_back(entry);
    return writes;
}

int index_of(wxChoice* choice, const std::string& text) { return choice->FindString(wxString::FromUTF8(text)); }

TEST_F(SettingsWindowTest, CollapsedAndExpandedLayout) {
    const fs::path project = demo();
    sign_in(EDITOR_USER, EDITOR_PASSWORD, project);
    Window& window = open(with_max_height([] { return 4000; }));  // this test never scrolls

    EXPECT_EQ(window.GetTitle(), wxString::FromUTF8("[CALDRIX] Integration Settings. Version " + constants::VERSION()));
    EXPECT_EQ(window.GetSize().GetWidth(), 700);
    EXPECT_FALSE(window.HasFlag(wxRESIZE_BORDER) || window.HasFlag(wxMAXIMIZE_BOX) || window.HasFlag(wxMINIMIZE_BOX));
    EXPECT_EQ(control<wxStaticText>("email_lbl")->GetLabel(), EDITOR_USER) << "Production shows the name alone";
    EXPECT_EQ(find<wxWindow>(&window, "team_section"), nullptr) << "no notice without enforced team settings";
    EXPECT_EQ(control<wxStaticText>("kicad_version_lbl")->GetLabel().rfind("9.", 0), 0u);
    // The library list: what the schematic's own netlist names, sorted.
    const fs::path netlist = work_ / "expected.xml";
    KiCadWrapper::export_legacy_bom(KICAD_CLI, fs::path(project).replace_extension(".kicad_sch"), netlist, 3min);
    wxArrayString expected;
    for (const auto& library : BomXmlParser(netlist).libraries)
        expected.push_back(wxString::FromUTF8(library.logical + ".kicad_sym"));
    expected.Sort();
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(control<wxListBox>("symbols_list")->GetStrings(), expected);
    screenshot(&window, "settings_collapsed");
    const int collapsed_height = window.GetSize().GetHeight();

    toggle(control<wxCollapsiblePane>("kicad_section"), true);
    toggle(control<wxCollapsiblePane>("general_section"), true);
    pump_until([&] { return window.GetSize().GetHeight() > collapsed_height + 300; }, 5s);
    pump_for(300ms);
    EXPECT_GT(window.GetSize().GetHeight(), collapsed_height + 300) << "the frame did not follow its content";
    EXPECT_FALSE(window.sections_is_scrolled());
    EXPECT_EQ(window.GetSize().GetWidth(), 700);
    // Every control lies inside the frame's client area.
    const wxRect client(wxPoint(0, 0), window.GetClientSize());
    for (const char* name : {"kicad_cli_control", "symbols_list", "part_selector_choice", "locate_bom_btn", "bom_btn",
                             "save_btn", "get_logs_btn"}) {
        wxWindow* c = control<wxWindow>(name);
        const wxRect r(window.ScreenToClient(c->GetScreenPosition()), c->GetSize());
        EXPECT_TRUE(client.Contains(r)) << name << " lies outside the window";
    }
    screenshot(&window, "settings_expanded");
}

TEST_F(SettingsWindowTest, ReadOnlyForMembersUnderEnforcedTeamSettings) {
    sign_in(READ_ONLY_USER, READ_ONLY_PASSWORD, {});
    Window& window = open(with_max_height([] { return 4000; }), false);

    EXPECT_TRUE(window.is_read_only());
    EXPECT_EQ(control<wxStaticText>("team_msg_1")->GetLabel(), "Caldrix Team Settings are being enforced.");
    auto* second = control<wxStaticText>("team_msg_2");
    EXPECT_EQ(second->GetLabel(), "General BOM Settings will be restricted and read-only.");
    EXPECT_EQ(second->GetForegroundColour(), wxColour(200, 32, 32));
    for (const char* name : {"catalog_choice", "bom_choice", "thumb_choice", "part_selector_choice"})
        EXPECT_FALSE(control<wxChoice>(name)->IsEnabled()) << name;
    // The team's values, written into the local settings at construction, are what the choices show.
    EXPECT_EQ(control<wxChoice>("catalog_choice")->GetStringSelection(), "Globex Parts");
    EXPECT_EQ(control<wxChoice>("bom_choice")->GetStringSelection(), "Globex Production BOM");
    toggle(control<wxCollapsiblePane>("general_section"), true);
    pump_for(500ms);
    screenshot(&window, "settings_team_read_only");

    BoxRecorder boxes;
    ASSERT_TRUE(click(control<wxButton>("save_btn")));
    EXPECT_EQ(boxes.describe(), std::string("[[CALDRIX] Information] ") + SAVED_TEXT + "\n");
    EXPECT_TRUE(team_settings_writes(service_.server()).empty()) << "a member's save reached the team settings";
}

TEST_F(SettingsWindowTest, AdministratorSavesTeamSettingsFirstByPostThenByPut) {
    // The team enforces its settings but has stored none yet: the first save creates them.
    service_.server().merge_state(Json::parse(R"({"teams": [{"name": "Globex Hardware",
        "enableIntegrationSettingsAutoUsage": true, "integrationSettings": null}]})"));
    sign_in(ENFORCED_ADMIN_USER, ENFORCED_ADMIN_PASSWORD, {});
    Window& window = open(with_max_height([] { return 4000; }), false);

    EXPECT_TRUE(window.team_enforced());
    EXPECT_FALSE(window.is_read_only());
    auto* second = control<wxStaticText>("team_msg_2");
    EXPECT_EQ(second->GetLabel(), "You are going to save General BOM Settings for all team members.");
    EXPECT_EQ(second->GetForegroundColour(), wxColour(0, 160, 80));
    toggle(control<wxCollapsiblePane>("general_section"), true);
    pump_for(500ms);
    screenshot(&window, "settings_team_admin");

    auto* catalogs = control<wxChoice>("catalog_choice");
    auto* templates = control<wxChoice>("bom_choice");
    ASSERT_TRUE(catalogs->IsEnabled());
    ASSERT_NE(index_of(catalogs, "Globex Parts"), wxNOT_FOUND);
    ASSERT_NE(index_of(templates, "Globex Production BOM"), wxNOT_FOUND);
    choose(catalogs, index_of(catalogs, "Globex Parts"));
    choose(control<wxChoice>("thumb_choice"), 1);

    struct Step {
        const char* what;
        const char* method;
        std::optional<FaultRule> fault;
        const char* template_name;
        const char* message;
    };
    const std::vector<Step> steps = {
        {"first save: no team settings yet", "POST", std::nullopt, " ", SAVED_TEXT},
        {"second save: they exist now", "PUT", std::nullopt, "Globex Production BOM", SAVED_TEXT},
        {"a refused team save still writes the local file", "PUT",
         failing("PUT", TEAM_SETTINGS_PATH, 500, 1), " ", SAVE_ERROR_TEXT},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(step.what);
        if (step.fault) service_.server().add_fault(*step.fault);
        choose(templates, index_of(templates, step.template_name));
        BoxRecorder boxes;
        ASSERT_TRUE(click(control<wxButton>("save_btn")));
        ASSERT_EQ(boxes.boxes.size(), 1u) << boxes.describe();
        EXPECT_EQ(boxes.boxes[0].message, step.message);

        const auto writes = team_settings_writes(service_.server());
        ASSERT_EQ(writes.size(), i + 1);
        EXPECT_EQ(writes.back().method, step.method);
        const Json sent = Json::parse(writes.back().body)["settings"];
        EXPECT_EQ(sent["defaultCatalog"]["name"], "Globex Parts");
        EXPECT_EQ(sent["bomTemplate"]["name"], step.template_name);
        EXPECT_EQ(sent["thumbnailMethod"], "Do not create thumbnails");

        // Read back from the file, as the next start of the program would.
        ConfigManager stored(Json::object(), api_->config().file());
        EXPECT_EQ(stored.get(ConfigKeys::BOM_TEMPLATE)["name"], step.template_name);
        EXPECT_EQ(stored.get(ConfigKeys::DEFAULT_CATALOG)["id"], "5f1e00000000000000000101");
    }
}

TEST_F(SettingsWindowTest, StoredPartNumberFieldTheSchematicLacksFallsBackToTheDefault) {
    sign_in(EDITOR_USER, EDITOR_PASSWORD, demo());
    api_->config().set(ConfigKeys::PART_NUMBER_SELECTOR, "Manufacturer Part No");
    api_->config().save();
    Window& window = construct();

    auto* selector = control<wxChoice>("part_selector_choice");
    EXPECT_EQ(selector->GetStringSelection(), "Manufacturer Part No") << "before the refresh: the stored field";
    EXPECT_EQ(selector->GetCount(), 2u);

    ASSERT_TRUE(pump_until([&] { return window.schematic_updates() >= 1; }, 3min));
    selector = control<wxChoice>("part_selector_choice");
    EXPECT_EQ(selector->GetStringSelection(), "Symbol Full Name (Default)");
    EXPECT_GT(selector->GetCount(), 2u) << "the schematic's fields are offered";
    EXPECT_EQ(selector->FindString("Manufacturer Part No"), wxNOT_FOUND);

    BoxRecorder boxes;
    ASSERT_TRUE(click(control<wxButton>("save_btn")));
    EXPECT_EQ(api_->config().get(ConfigKeys::PART_NUMBER_SELECTOR), "Symbol Full Name (Default)");
}

TEST_F(SettingsWindowTest, SignOutClosesTheWindowAndLeavesTheFlagReadable) {
    sign_in(EDITOR_USER, EDITOR_PASSWORD, demo());
    Window& window = open();
    const std::shared_ptr<bool> flag = window.sign_out_flag();
    EXPECT_FALSE(*flag);
    ASSERT_TRUE(click(control<wxButton>("signout_btn")));
    EXPECT_TRUE(window.sign_out_requested);
    ASSERT_TRUE(pump_until([&] { return !window_ref_; }, 10s)) << "the window stayed open";
    EXPECT_TRUE(*flag);
}

}  // namespace
}  // namespace caldrix::test
