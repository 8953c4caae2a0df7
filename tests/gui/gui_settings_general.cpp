// The settings window's frame and "General BOM Settings": identity, sections, team notice and
// read-only mode, saving locally and as team settings, and the part-number field after a refresh.
#include <wx/scrolwin.h>
#ifdef _WIN32
#include <wx/msw/wrapwin.h>
#endif

#include <memory>

#include "kicad_interface/kicad_wrapper.h"
#include "settings_fixture.h"

namespace caldrix::test {
namespace {

using namespace std::chrono_literals;

// The journal filter and the injected fault both use this path, so a save that went to another
// route would count as no write at all.
constexpr const char* TEAM_SETTINGS_PATH = "/v1/api/identity/team/integration/settings";
constexpr const char* SAVED_TEXT = "All set! Your changes have been saved!";
// The opening of a failed save's box. The tests expect it at position 0, then a blank line, then
// the reason.
constexpr const char* SAVE_ERROR_TEXT =
    "Unable to save your changes. Please contact Caldrix support for further assistance.";
constexpr const char* READ_ONLY_USER = "frank@globex.example";
constexpr const char* READ_ONLY_PASSWORD = "frank-demo-1";

// Picks the requests to the team settings path that are not GETs, in journal order. Reads by the
// window therefore do not count, back() is the latest save, and an empty result means nothing was
// written.
std::vector<JournalEntry> team_settings_writes(const SubstituteServer& server) {
    std::vector<JournalEntry> writes;
    for (const auto& entry : server.journal())
        if (entry.path == TEAM_SETTINGS_PATH && entry.method != "GET") writes.push_back(entry);
    return writes;
}

// Gives wxNOT_FOUND when no item has this text.
int index_of(wxChoice* choice, const std::string& text) {
    return choice->FindString(wxString::FromUTF8(text));
}

TEST_F(SettingsWindowTest, CollapsedAndExpandedLayout) {
#ifdef _WIN32
    GTEST_SKIP() << "it runs the real kicad-cli, which has no Windows build here (the windows tests run the "
                    "desktop program with the stand-in kicad-cli.exe)";
#endif
    const fs::path project = demo();
    sign_in(EDITOR_USER, EDITOR_PASSWORD, project);
    Window& window = open(with_max_height([] { return 4000; }));  // this test never scrolls

    EXPECT_EQ(window.GetTitle(),
              wxString::FromUTF8("[CALDRIX] Integration Settings. Version " + constants::VERSION()));
    EXPECT_EQ(window.GetSize().GetWidth(), 700);
    EXPECT_FALSE(window.HasFlag(wxRESIZE_BORDER) || window.HasFlag(wxMAXIMIZE_BOX) ||
                 window.HasFlag(wxMINIMIZE_BOX));
    EXPECT_EQ(control<wxStaticText>("email_lbl")->GetLabel(), EDITOR_USER)
        << "Production shows the name alone";
    EXPECT_EQ(find<wxWindow>(&window, "team_section"), nullptr) << "no notice without enforced team settings";
    // rfind with position 0 can match only at the start, so this is a "starts with" test: "9.0.2"
    // gives 0, while "19.0" gives npos and fails.
    EXPECT_EQ(control<wxStaticText>("kicad_version_lbl")->GetLabel().rfind("9.", 0), 0u);
    // The library list: what the schematic's own netlist names, sorted.
    const fs::path netlist = work_ / "expected.xml";
    // The expected names come from an export the test makes itself, into its own file, so they do
    // not depend on what the window read.
    KiCadWrapper::export_legacy_bom(KICAD_CLI, fs::path(project).replace_extension(".kicad_sch"), netlist,
                                    3min);
    wxArrayString expected;
    for (const auto& library : BomXmlParser(netlist).libraries)
        expected.push_back(wxString::FromUTF8(library.logical + ".kicad_sym"));
    expected.Sort();
    // Two empty lists would compare equal, and the check below would then prove nothing.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(control<wxListBox>("symbols_list")->GetStrings(), expected);
    screenshot(&window, "settings_collapsed");
    const int collapsed_height = window.GetSize().GetHeight();

    EXPECT_TRUE(usable_layout(&window));
    toggle(control<wxCollapsiblePane>("kicad_section"), true);
    toggle(control<wxCollapsiblePane>("general_section"), true);
    // The frame grows while events are handled, not within toggle(), hence the wait. From a
    // collapsed height of 400 the first height that ends it is 701.
    ASSERT_TRUE(pump_until([&] { return window.GetSize().GetHeight() > collapsed_height + 300; },
                           "the frame to follow its expanded content"));
    EXPECT_FALSE(window.sections_is_scrolled());
    EXPECT_EQ(window.GetSize().GetWidth(), 700);
    // Every control lies inside the frame's client area, "Locate" at the bottom too.
    EXPECT_TRUE(
        pump_until([&] { return usable_layout(&window); }, "every control to be laid out on the screen"))
        << usable_layout(&window).message();
    // The path fields start and end in one line, and each shows its whole path as its tooltip (a
    // long path is cut at the field's end).
    std::vector<wxRect> fields;
    for (const char* name : {"kicad_cli_control", "kicad_project_control", "schematic_control"}) {
        auto* field = control<wxTextCtrl>(name);
        // Screen coordinates can be compared between fields even if their parent windows differ.
        fields.push_back(field->GetScreenRect());
        // Checked before the tooltip, because an empty field with an empty tooltip would pass that
        // comparison.
        EXPECT_FALSE(field->GetValue().empty()) << name;
        EXPECT_EQ(field->GetToolTipText(), field->GetValue()) << name;
    }
    for (std::size_t i = 1; i < fields.size(); ++i) {
        EXPECT_EQ(fields[i].GetLeft(), fields[0].GetLeft()) << "path field " << i << " does not line up";
        EXPECT_EQ(fields[i].GetRight(), fields[0].GetRight()) << "path field " << i << " does not line up";
    }
    screenshot(&window, "settings_expanded");
}

TEST_F(SettingsWindowTest, ReadOnlyForMembersUnderEnforcedTeamSettings) {
    sign_in(READ_ONLY_USER, READ_ONLY_PASSWORD, {});
    // Every test that signs in without a project passes false here. The tests that count on a
    // finished first refresh leave the argument out.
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
    EXPECT_TRUE(pump_until(
        [&] { return control<wxWindow>("catalog_choice")->IsShownOnScreen() && usable_layout(&window); },
        "the expanded settings to be laid out"))
        << usable_layout(&window).message();
    screenshot(&window, "settings_team_read_only");

    BoxRecorder boxes;
    ASSERT_TRUE(click(control<wxButton>("save_btn")));
    // The whole description is compared, so a second box after the expected one would fail here
    // too.
    EXPECT_EQ(boxes.describe(), std::string("[[CALDRIX] Information] ") + SAVED_TEXT + "\n");
    EXPECT_TRUE(team_settings_writes(service_.server()).empty())
        << "a member's save reached the team settings";
}

// One window saves three times, so the change from POST to PUT has to happen without reopening it.
// The last save is refused by the service and must still reach the local file.
TEST_F(SettingsWindowTest, AdministratorSavesTeamSettingsFirstByPostThenByPut) {
    // The team enforces its settings but has stored none yet: the first save creates them.
    service_.server().merge_state(Json::parse(R"({"teams": [{"name": "Globex Hardware",
        "enableIntegrationSettingsAutoUsage": true, "integrationSettings": null}]})"));
    // Signing in comes after the server state is changed, so the window is built for a team whose
    // stored settings are null.
    sign_in(ENFORCED_ADMIN_USER, ENFORCED_ADMIN_PASSWORD, {});
    Window& window = open(with_max_height([] { return 4000; }), false);

    EXPECT_TRUE(window.team_enforced());
    EXPECT_FALSE(window.is_read_only());
    auto* second = control<wxStaticText>("team_msg_2");
    EXPECT_EQ(second->GetLabel(), "You are going to save General BOM Settings for all team members.");
    EXPECT_EQ(second->GetForegroundColour(), wxColour(0, 160, 80));
    toggle(control<wxCollapsiblePane>("general_section"), true);
    EXPECT_TRUE(pump_until(
        [&] { return control<wxWindow>("catalog_choice")->IsShownOnScreen() && usable_layout(&window); },
        "the expanded settings to be laid out"))
        << usable_layout(&window).message();
    screenshot(&window, "settings_team_admin");

    auto* catalogs = control<wxChoice>("catalog_choice");
    auto* templates = control<wxChoice>("bom_choice");
    ASSERT_TRUE(catalogs->IsEnabled());
    // wxNOT_FOUND is -1, which is no item to choose, so a name that is not offered ends the test
    // here.
    ASSERT_NE(index_of(catalogs, "Globex Parts"), wxNOT_FOUND);
    ASSERT_NE(index_of(templates, "Globex Production BOM"), wxNOT_FOUND);
    choose(catalogs, index_of(catalogs, "Globex Parts"));
    // Entry 1 has to arrive at the server as "Do not create thumbnails", which each step checks in
    // the body sent.
    choose(control<wxChoice>("thumb_choice"), 1);

    // The message also selects the check: SAVED_TEXT means the box must equal it, anything else is
    // a fragment to be found in the reason of a failure box.
    struct Step {
        const char* what;
        const char* method;
        std::optional<FaultRule> fault;
        const char* template_name;
        const char* message;
    };
    // The template goes from " " to "Globex Production BOM" and back to " ", so each save differs
    // from the one before, and a body or file left over from the previous step is noticed.
    const std::vector<Step> steps = {
        {"first save: no team settings yet", "POST", std::nullopt, " ", SAVED_TEXT},
        {"second save: they exist now", "PUT", std::nullopt, "Globex Production BOM", SAVED_TEXT},
        {"a refused team save still writes the local file", "PUT", failing("PUT", TEAM_SETTINGS_PATH, 500, 1),
         " ", "The service answered 500"},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(step.what);
        // Added only when its step comes: the second step also sends a PUT to this path and would
        // otherwise meet the fault.
        if (step.fault) service_.server().add_fault(*step.fault);
        choose(templates, index_of(templates, step.template_name));
        BoxRecorder boxes;
        ASSERT_TRUE(click(control<wxButton>("save_btn")));
        ASSERT_EQ(boxes.boxes.size(), 1u) << boxes.describe();
        // The std::string makes this a comparison of text. Two const char pointers would be
        // compared by address.
        if (step.message == std::string(SAVED_TEXT)) {
            EXPECT_EQ(boxes.boxes[0].message, step.message);
        } else {  // a failure says so first, then why
            EXPECT_EQ(boxes.boxes[0].message.rfind(std::string(SAVE_ERROR_TEXT) + "\n\n", 0), 0u)
                << boxes.boxes[0].message;
            EXPECT_NE(boxes.boxes[0].message.find(step.message), std::string::npos) << boxes.boxes[0].message;
        }

        // The journal is never cleared between steps, so the writes add up to 1, 2 and 3. The
        // refused PUT counts as well, since it did reach the server.
        const auto writes = team_settings_writes(service_.server());
        ASSERT_EQ(writes.size(), i + 1);
        EXPECT_EQ(writes.back().method, step.method);
        const Json sent = Json::parse(writes.back().body)["settings"];
        EXPECT_EQ(sent["defaultCatalog"]["name"], "Globex Parts");
        EXPECT_EQ(sent["bomTemplate"]["name"], step.template_name);
        EXPECT_EQ(sent["thumbnailMethod"], "Do not create thumbnails");

        // Read back from the file, as the next start of the program would.
        ConfigManager stored(Json::object(), api_->config().file());
        // In the refused step this shows that the local file was written all the same: it must
        // hold " ", where the second step had left "Globex Production BOM".
        EXPECT_EQ(stored.get(ConfigKeys::BOM_TEMPLATE)["name"], step.template_name);
        EXPECT_EQ(stored.get(ConfigKeys::DEFAULT_CATALOG)["id"], "5f1e00000000000000000101");
    }
}

TEST_F(SettingsWindowTest, ASaveThatCannotWriteTheSettingsFileSaysSoAndWhy) {
    sign_in(EDITOR_USER, EDITOR_PASSWORD, {});
    open(with_max_height([] { return 4000; }), false);
    const fs::path file = api_->config().file();
#ifdef _WIN32
    // Held open unshared, as another program may: no file can replace it. (A folder in its place
    // would not do: Wine's ReplaceFileW moves a folder in the way aside.)
    if (!fs::exists(file)) test::write_file(file, "{}");
    // Share mode 0 denies other opens while the handle lives. The unique_ptr keeps it open past
    // the click and closes it at the end of the test, also when an ASSERT returns early.
    const std::unique_ptr<void, decltype(&::CloseHandle)> held(
        ::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), &::CloseHandle);
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not with null, so testing the pointer
    // alone would miss it.
    ASSERT_NE(held.get(), INVALID_HANDLE_VALUE);
#else
    // A folder where the settings file belongs: no file can replace it (whoever runs the test).
    fs::remove(file);
    // The file had to go first, as no folder can be made where a file stands. The inner folder
    // keeps the outer one from being empty, so a plain remove cannot clear it away either.
    fs::create_directories(file / "in-the-way");
#endif

    BoxRecorder boxes;
    ASSERT_TRUE(click(control<wxButton>("save_btn")));
    ASSERT_EQ(boxes.boxes.size(), 1u) << boxes.describe();
    EXPECT_TRUE(boxes.boxes[0].is_error()) << boxes.describe();
    const std::string& message = boxes.boxes[0].message;
    EXPECT_EQ(message.rfind(std::string(SAVE_ERROR_TEXT) + "\n\n", 0), 0u) << message;
    EXPECT_NE(message.find("The settings file could not be written"), std::string::npos) << message;
    EXPECT_NE(message.find(file.string()), std::string::npos) << message;
}

TEST_F(SettingsWindowTest, StoredPartNumberFieldTheSchematicLacksFallsBackToTheDefault) {
#ifdef _WIN32
    GTEST_SKIP() << "it runs the real kicad-cli, which has no Windows build here (the windows tests run the "
                    "desktop program with the stand-in kicad-cli.exe)";
#endif
    sign_in(EDITOR_USER, EDITOR_PASSWORD, demo());
    api_->config().set(ConfigKeys::PART_NUMBER_SELECTOR, "Manufacturer Part No");
    api_->config().save();
    // construct() in place of open(), because the choice is to be seen before the first refresh
    // has replaced its entries. After open() that refresh is already done.
    Window& window = construct();

    auto* selector = control<wxChoice>("part_selector_choice");
    EXPECT_EQ(selector->GetStringSelection(), "Manufacturer Part No")
        << "before the refresh: the stored field";
    // The schematic's fields are not known yet, so there are just two entries, the stored field
    // among them.
    EXPECT_EQ(selector->GetCount(), 2u);

    ASSERT_TRUE(pump_until([&] { return window.schematic_updates() >= 1; }, "the schematic refresh", 3min));
    // Looked up again by name, so the checks look at the control now in the window, whatever the
    // refresh did to the earlier one.
    selector = control<wxChoice>("part_selector_choice");
    EXPECT_EQ(selector->GetStringSelection(), "Symbol Full Name (Default)");
    EXPECT_GT(selector->GetCount(), 2u) << "the schematic's fields are offered";
    EXPECT_EQ(selector->FindString("Manufacturer Part No"), wxNOT_FOUND);

    BoxRecorder boxes;
    ASSERT_TRUE(click(control<wxButton>("save_btn")));
    // Saving takes what the choice shows, so the fallback replaces the stored field in the
    // configuration.
    EXPECT_EQ(api_->config().get(ConfigKeys::PART_NUMBER_SELECTOR), "Symbol Full Name (Default)");
}

// Turns the mouse wheel one notch down over the control, with the real pointer (as X reports a wheel).
testing::AssertionResult wheel_down_over(wxWindow* control) {
    // The pointer has to be over the control first, since X sends a wheel turn to the window under
    // the pointer. A failure to get there is returned with its own message.
    if (auto pointed = point_at(control); !pointed) return pointed;
    // X reports the wheel as mouse buttons, 4 for up and 5 for down, so one click of button 5 is
    // one notch down.
    if (platform::run_process({"xdotool", "click", "5"}, {.timeout = 30s}).exit_code != 0)
        return testing::AssertionFailure() << "xdotool could not turn the wheel";
    return testing::AssertionSuccess();
}

TEST_F(SettingsWindowTest, WheelOverAChoiceWithoutTheFocusScrollsThePageAndKeepsTheChoice) {
#ifdef _WIN32
    GTEST_SKIP() << "it turns the wheel with xdotool, and a turn sent through the system's input queue "
                    "(SendInput) never reached the page under Wine";
#endif
    sign_in(EDITOR_USER, EDITOR_PASSWORD, {});
    int max_height = 4000;
    Window& window = open(with_max_height([&] { return max_height; }), false);
    // The seam's lambda holds max_height by reference, so the open window sees the new limit. A
    // collapsed height of 400 gives 560.
    max_height = window.GetSize().GetHeight() + 160;  // the expanded section does not fit
    toggle(control<wxCollapsiblePane>("general_section"), true);
    ASSERT_TRUE(
        pump_until([&] { return window.sections_is_scrolled(); }, "the switch to the scrolling area"));
    auto* area = control<wxScrolledWindow>("sections_area");
    auto* catalogs = control<wxChoice>("catalog_choice");
    ASSERT_TRUE(pump_until([&] { return catalogs->IsShownOnScreen(); }, "the catalog choice to be shown"));
    // Starting from the top means that a view position above 0 later on comes from the wheel.
    area->Scroll(0, 0);
    focus_window(&window);
    // A focused choice may rightly take the wheel for itself, so the focus is moved elsewhere and
    // the test waits until it has left.
    control<wxButton>("signout_btn")->SetFocus();
    ASSERT_TRUE(pump_until([&] { return !catalogs->HasFocus(); }, "the focus to leave the choice"));
    const int chosen = catalogs->GetSelection();
    // With a single entry the wheel could not change the selection, and the last check would pass
    // for the wrong reason.
    ASSERT_GE(catalogs->GetCount(), 3u);

    ASSERT_TRUE(wheel_down_over(catalogs));
    EXPECT_TRUE(pump_until([&] { return area->GetViewStart().y > 0; }, "the page to scroll"));
    // Read only after the wait for the page to scroll, when the wheel turn has been handled.
    EXPECT_EQ(catalogs->GetSelection(), chosen) << "the wheel changed a choice that was only scrolled past";
}

TEST_F(SettingsWindowTest, SignOutClosesTheWindowAndLeavesTheFlagReadable) {
#ifdef _WIN32
    GTEST_SKIP() << "it runs the real kicad-cli, which has no Windows build here (the windows tests run the "
                    "desktop program with the stand-in kicad-cli.exe)";
#endif
    sign_in(EDITOR_USER, EDITOR_PASSWORD, demo());
    Window& window = open();
    // The test holds its own share of the flag, which keeps it readable after the window that made
    // it is gone.
    const std::shared_ptr<bool> flag = window.sign_out_flag();
    EXPECT_FALSE(*flag);
    ASSERT_TRUE(click(control<wxButton>("signout_btn")));
    // Read before events are pumped, while the window still exists.
    EXPECT_TRUE(window.sign_out_requested);
    // Once window_ref_ is empty the window is destroyed and the reference to it must not be used,
    // so the last check goes through the flag.
    ASSERT_TRUE(pump_until([&] { return !window_ref_; }, "the window to close"));
    EXPECT_TRUE(*flag);
}

}  // namespace
}  // namespace caldrix::test
