// "Create/Update BOM" of the settings window, end to end: the real kicad-cli on a copy of a KiCad demo,
// the extraction, and the substitute service over HTTPS, read back afterwards.
#include <wx/app.h>
#include <wx/gauge.h>
#include <wx/timer.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iostream>
#include <regex>
#include <set>

#include "settings_fixture.h"
#include "support/request_hold.h"
#include "support/scoped_environment.h"

namespace caldrix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* SUCCESS_TEXT =
    "The BOM has been successfully prepared! Click the 'Locate' button to view it";
constexpr const char* RUN_ERROR_TEXT =
    "We were unable to process the schematic BOM. If the issue persists, please contact Caldrix support for "
    "further assistance.";

// The preview summary's line that starts with label ("Part list: "), without the label; "" when none.
std::string summary_line(const std::string& summary, const std::string& label) {
    const auto at = summary.find("\n" + label);
    if (at == std::string::npos) return {};
    const auto start = at + 1 + label.size();
    return summary.substr(start, summary.find('\n', start) - start);
}

// The references on the stored part list's lines.
std::size_t designators(const Json& part_list) {
    std::size_t count = 0;
    for (const auto& item : part_list["items"])
        for (const auto& property : item["properties"]) {
            const std::string value = property.value("value", "");
            if (property["name"] == "Reference Designator" && !value.empty())
                count += 1 + std::count(value.begin(), value.end(), ',');
        }
    return count;
}

class BomRunTest : public SettingsWindowTest {
  protected:
    // A progress dialog of the window is on screen (a destroyed one is hidden at once).
    bool progress_open() {
        auto* gauge = find<wxGauge>(window_, "progress_bar");
        return gauge != nullptr && wxGetTopLevelParent(gauge)->IsShown();
    }

    // Clicks "Create/Update BOM" and handles events until the run has ended: the button is enabled
    // again, the task is over and no progress dialog is left (the run posts its boxes before the
    // dialog's end, so they are in by then).
    void run_bom(BoxRecorder& boxes, std::function<void()> while_running = nullptr,
                 std::chrono::milliseconds limit = 4min) {
        auto* bom_btn = control<wxButton>("bom_btn");
        ASSERT_TRUE(click(bom_btn));
        const bool started = progress_open();
        if (started) {
            EXPECT_FALSE(bom_btn->IsEnabled()) << "the button stays usable during the run";
        }
        if (started && while_running) while_running();
        ASSERT_TRUE(pump_until(
            [&] {
                return bom_btn->IsEnabled() &&
                       TaskManager::get_manager().status(Window::START_BOM_PROCESS) != TaskStatus::RUNNING &&
                       !progress_open();
            },
            limit))
            << "the BOM run did not end (button enabled, task over, progress dialog closed); boxes:\n"
            << boxes.describe();
        pump_pending();
    }
};

// A kicad-cli at file that reports version and otherwise runs the real one.
void write_versioned_cli(const fs::path& file, const std::string& version) {
    fs::create_directories(file.parent_path());
    write_file(file, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo " + version + "; exit 0; fi\nexec " +
                         KICAD_CLI.string() + " \"$@\"\n");
    fs::permissions(file, fs::perms::owner_all);
}

TEST_F(BomRunTest, SendsPartListCatalogLinksAndThumbnailsThenLocatesIt) {
#ifdef _WIN32
    GTEST_SKIP() << "it runs the real kicad-cli, which has no Windows build here (the windows tests run the "
                    "desktop program with the stand-in kicad-cli.exe)";
#endif
    sign_in(EDITOR_USER, EDITOR_PASSWORD, demo());
    api_->config().set(ConfigKeys::THUMBNAIL_METHOD, std::string(constants::THUMBNAIL_WITH_IMAGES));
    std::vector<std::string> opened;
    bool browser_starts = true;
    Window::Seams seams;
    seams.open_url = [&](const std::string& url) {
        opened.push_back(url);
        return browser_starts;
    };
    Window& window = open(std::move(seams));
    EXPECT_EQ(control<wxTextCtrl>("existing_bom_path")->GetValue(), "");

    BoxRecorder boxes;
    int gauge_range = 0;
    run_bom(boxes, [&] {
        auto* gauge = find<wxGauge>(&window, "progress_bar");
        ASSERT_NE(gauge, nullptr);
        gauge_range = gauge->GetRange();
        screenshot(&window, "settings_bom_run_in_progress", wxGetTopLevelParent(gauge));
    });

    EXPECT_EQ(gauge_range, 4) << "thumbnail mode runs four steps: catalogs, drawing, thumbnails, part list";
    const auto questions = messages(boxes.of_kind(&RecordedBox::is_question));
    ASSERT_EQ(questions.size(), 1u) << boxes.describe();
    EXPECT_EQ(messages(boxes.of_kind(&RecordedBox::is_error)), std::vector<std::string>{})
        << boxes.describe();
    EXPECT_EQ(messages(boxes.of_kind(&RecordedBox::is_info)), std::vector<std::string>{SUCCESS_TEXT});
    // The settings were saved before the run: the catalog the summary named is the stored one.
    EXPECT_EQ(api_->config().get_reference(ConfigKeys::DEFAULT_CATALOG)->get("name"), "KiCad Items");

    auto& server = service_.server();
    const std::optional<Json> part_list = server.part_list_by_source("ecc83-pp.kicad_sch");
    ASSERT_TRUE(part_list.has_value());
    EXPECT_FALSE((*part_list)["items"].empty());
    // The preview named what the run then did: the parts and lines of the part list it sent
    // (counted from the refresh's netlist), the catalog it created, thumbnails on, a new part list.
    const std::string question = questions[0];
    EXPECT_EQ(question.rfind("ACTION SUMMARY\n", 0), 0u) << question;
    EXPECT_EQ(summary_line(question, "Schematic: "),
              "ecc83-pp.kicad_sch, " + std::to_string(designators(*part_list)) + " parts on " +
                  std::to_string((*part_list)["items"].size()) + " part-list lines")
        << question;
    EXPECT_EQ(summary_line(question, "Catalog: "),
              "a new catalog 'KiCad Items' will be created for the parts no catalog holds yet")
        << question;
    EXPECT_EQ(summary_line(question, "Thumbnails: ").rfind("on", 0), 0u) << question;
    EXPECT_EQ(summary_line(question, "Part list: "), "a new part list ecc83-pp will be created") << question;

    {
        SCOPED_TRACE("the next run, without thumbnails, updates the part list just sent");
        choose(control<wxChoice>("thumb_choice"), 1);  // "Do not create thumbnails"
        BoxRecorder again;
        again.answers.push_back(wxID_NO);  // Cancel in the preview: nothing is sent
        const std::size_t imports_before = server.journal().size();
        run_bom(again);
        ASSERT_EQ(again.boxes.size(), 1u) << again.describe();
        ASSERT_TRUE(again.boxes[0].is_preview) << again.describe();
        const auto journal = server.journal();
        for (std::size_t i = imports_before; i < journal.size(); ++i)
            EXPECT_TRUE(journal[i].path.rfind("/v1/api/import", 0) != 0 && journal[i].method != "PUT")
                << "sent after Cancel: " << journal[i].method << " " << journal[i].path;
        EXPECT_EQ(summary_line(again.boxes[0].message, "Thumbnails: "), "off") << again.boxes[0].message;
        EXPECT_EQ(summary_line(again.boxes[0].message, "Part list: "),
                  "the existing part list " + (*part_list)["name"].get<std::string>() + " will be updated")
            << again.boxes[0].message;
    }
    std::set<std::string> catalog_ids;
    for (const auto& catalog : server.catalogs()) catalog_ids.insert(catalog["id"].get<std::string>());
    const Json& links = (*part_list)["inventories"];
    ASSERT_FALSE(links.empty()) << "the part list is linked to no catalog";
    std::size_t images = 0;
    for (const auto& link : links) {
        const std::string id = link.is_object() ? link.value("id", "") : link.get<std::string>();
        EXPECT_TRUE(catalog_ids.count(id)) << "linked to an unknown catalog " << id;
        for (const auto& image : server.images(id)) {
            ++images;
            EXPECT_EQ(png_size(image.bytes), (std::pair<unsigned, unsigned>{300, 300})) << image.name;
        }
    }
    EXPECT_GT(images, 0u) << "no thumbnails were uploaded";

    const std::string id = (*part_list)["id"].get<std::string>();
    EXPECT_EQ(control<wxTextCtrl>("existing_bom_path")->GetValue(),
              wxString::FromUTF8("Part Number: " + (*part_list)["name"].get<std::string>() + "; Id: " + id));
    EXPECT_TRUE(control<wxButton>("bom_btn")->IsEnabled());

    const std::string address = server.web_url() + "/spreadsheet/bom/" + id + "?viewMode=multiple";
    ASSERT_TRUE(click(control<wxButton>("locate_bom_btn")));
    EXPECT_EQ(opened, std::vector<std::string>{address});

    // Without a browser the user is told, and given the address.
    browser_starts = false;
    BoxRecorder no_browser;
    ASSERT_TRUE(click(control<wxButton>("locate_bom_btn")));
    const auto errors = messages(no_browser.of_kind(&RecordedBox::is_error));
    ASSERT_EQ(errors.size(), 1u) << no_browser.describe();
    EXPECT_NE(errors[0].find("No web browser could be started"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(address), std::string::npos) << errors[0];
}

TEST_F(BomRunTest, EveryWayOutEnablesTheButtonAgainWithOneMessageAtMost) {
#ifdef _WIN32
    GTEST_SKIP() << "it runs the real kicad-cli, which has no Windows build here (the windows tests run the "
                    "desktop program with the stand-in kicad-cli.exe)";
#endif
    sign_in(EDITOR_USER, EDITOR_PASSWORD, demo());
    api_->config().set(ConfigKeys::THUMBNAIL_METHOD, std::string(constants::THUMBNAIL_WITH_IMAGES));
    open();
    choose(control<wxChoice>("thumb_choice"), 1);  // "Do not create thumbnails", not saved yet
    const std::size_t imports_before = service_.server().count_requests("POST", "/v1/api/import/bom");
    const std::size_t catalogs_before = service_.server().count_requests("POST", "/v1/api/import/inventory");

    {
        SCOPED_TRACE("the user cancels the preview");
        BoxRecorder boxes;
        boxes.answers.push_back(wxID_NO);
        run_bom(boxes);
        ASSERT_EQ(boxes.boxes.size(), 1u) << boxes.describe();
        EXPECT_TRUE(boxes.boxes[0].is_preview) << boxes.describe();
        EXPECT_EQ(service_.server().count_requests("POST", "/v1/api/import/inventory"), catalogs_before)
            << "a catalog was sent after Cancel";
        EXPECT_EQ(service_.server().count_requests("POST", "/v1/api/import/bom"), imports_before);
        EXPECT_TRUE(control<wxButton>("bom_btn")->IsEnabled());
        EXPECT_EQ(api_->config().get(ConfigKeys::THUMBNAIL_METHOD), constants::THUMBNAIL_NONE)
            << "the settings are saved before the run";
    }
    {
        SCOPED_TRACE("the part-list import fails");
        service_.server().add_fault(failing("POST", "/v1/api/import/bom", 500));
        BoxRecorder boxes;
        int gauge_range = 0;
        run_bom(boxes, [&] {
            if (auto* gauge = find<wxGauge>(window_, "progress_bar")) gauge_range = gauge->GetRange();
        });
        EXPECT_EQ(gauge_range, 2);
        // The fixed text first, then the cause in words and where the details are.
        const auto errors = messages(boxes.of_kind(&RecordedBox::is_error));
        ASSERT_EQ(errors.size(), 1u) << boxes.describe();
        EXPECT_EQ(errors[0].rfind(std::string(RUN_ERROR_TEXT) + "\n\n", 0), 0u) << errors[0];
        EXPECT_NE(
            errors[0].find("Uploading the part list failed: the service answered 500 Internal Server Error"),
            std::string::npos)
            << errors[0];
        EXPECT_NE(errors[0].find("Get Logs collects the details for support."), std::string::npos)
            << errors[0];
        EXPECT_TRUE(boxes.of_kind(&RecordedBox::is_info).empty()) << boxes.describe();
        EXPECT_GT(service_.server().count_requests("POST", "/v1/api/import/bom"), imports_before)
            << "the run never reached the import";
        EXPECT_FALSE(service_.server().part_list_by_source("ecc83-pp.kicad_sch").has_value());
        EXPECT_EQ(control<wxTextCtrl>("existing_bom_path")->GetValue(), "");
    }
    {
        SCOPED_TRACE("a run of an earlier window is still finishing");
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        ASSERT_TRUE(TaskManager::get_manager().submit(
            [released] {
                released.wait();
                return std::any();
            },
            std::string(Window::START_BOM_PROCESS)));
        BoxRecorder boxes;
        ASSERT_TRUE(click(control<wxButton>("bom_btn")));
        release.set_value();
        ASSERT_TRUE(TaskManager::get_manager().wait(Window::START_BOM_PROCESS, std::chrono::minutes(1)));
        EXPECT_EQ(messages(boxes.of_kind(&RecordedBox::is_warning)),
                  std::vector<std::string>{"A BOM run is still finishing. Try again once it has ended."})
            << boxes.describe();
        EXPECT_FALSE(progress_open()) << "a progress dialog without a run";
        EXPECT_TRUE(control<wxButton>("bom_btn")->IsEnabled());
    }
}

// A run that finds things the user should know ends in one box: the success text, a line per kind,
// every finding in its details; it fits the screen collapsed and expanded.
TEST_F(BomRunTest, ARunWithFindingsEndsInOneBoxThatFitsTheScreen) {
#ifdef _WIN32
    GTEST_SKIP() << "it runs the real kicad-cli, which has no Windows build here (the windows tests run the "
                    "desktop program with the stand-in kicad-cli.exe)";
#endif
    // The demo marks parts do-not-populate, which stay out of the part list.
    const fs::path project = copy_project(KICAD_DEMOS / "tiny_tapeout", "tinytapeout-demo", work_ / "tt");
    sign_in(EDITOR_USER, EDITOR_PASSWORD, project);
    api_->config().set(ConfigKeys::THUMBNAIL_METHOD, std::string(constants::THUMBNAIL_NONE));
    open();
    BoxRecorder boxes;
    run_bom(boxes);

    ASSERT_EQ(boxes.boxes.size(), 2u) << "the preview and one box at the end:\n" << boxes.describe();
    const RecordedBox& report = boxes.boxes[1];
    EXPECT_TRUE(report.is_report) << boxes.describe();
    EXPECT_TRUE(report.is_info()) << "a delivered run's box is no warning";
    EXPECT_EQ(report.message.rfind(std::string(SUCCESS_TEXT) + "\n\n", 0), 0u) << report.message;
    std::smatch dnp;
    ASSERT_TRUE(std::regex_search(report.message, dnp,
                                  std::regex(R"(\n([1-9][0-9]*) do-not-populate parts left out)")))
        << report.message;
    EXPECT_NE(report.details.find(dnp[1].str() + " do-not-populate parts were left out of the part list: "),
              std::string::npos)
        << report.details;
    EXPECT_TRUE(report.fits_screen());
    EXPECT_GT(report.expanded_size.y, report.size.y) << "the details take room once opened";
    EXPECT_TRUE(service_.server().part_list_by_source("tinytapeout-demo.kicad_sch").has_value());
}

// Cancel after the catalog went out: the box says which catalog the run changed and that the part
// list was not.
TEST_F(BomRunTest, ACancelledRunSaysWhatWasAlreadySent) {
#ifdef _WIN32
    GTEST_SKIP() << "it runs the real kicad-cli, which has no Windows build here (the windows tests run the "
                    "desktop program with the stand-in kicad-cli.exe)";
#endif
    sign_in(EDITOR_USER, EDITOR_PASSWORD, demo());
    api_->config().set(ConfigKeys::THUMBNAIL_METHOD, std::string(constants::THUMBNAIL_NONE));
    open();
    auto& server = service_.server();
    RequestHold hold(server, "POST", "/v1/api/import/inventory");
    BoxRecorder boxes;
    run_bom(boxes, [&] {
        ASSERT_TRUE(pump_until([&] { return !boxes.of_kind(&RecordedBox::is_question).empty(); },
                               "the run's preview", 3min));
        ASSERT_TRUE(hold.wait_arrived());
        ASSERT_TRUE(click(find<wxButton>(window_, "cancel_btn")));
        hold.release();
    });
    std::vector<std::string> sent;  // the catalogs the service took
    for (const auto& entry : server.journal())
        if (entry.method == "POST" && entry.path == "/v1/api/import/inventory" && entry.status == 200)
            sent.push_back(Json::parse(entry.body)["inventorydocument"][0]["name"]);
    ASSERT_EQ(sent.size(), 1u) << "the run went on after the Cancel";
    EXPECT_EQ(messages(boxes.of_kind(&RecordedBox::is_info)),
              std::vector<std::string>{"Cancelled. The catalog '" + sent[0] +
                                       "' was updated; the part list was not changed."})
        << boxes.describe();
    EXPECT_TRUE(boxes.of_kind(&RecordedBox::is_error).empty()) << boxes.describe();
    EXPECT_FALSE(server.part_list_by_source("ecc83-pp.kicad_sch").has_value());
}

// A Cancel while the run reads the part list on the service (after the lookups, before the preview):
// no preview comes up for the stopped run, and nothing is sent.
TEST_F(BomRunTest, ACancelWhileThePartListOnTheServiceIsReadBringsNoPreview) {
#ifdef _WIN32
    GTEST_SKIP() << "it runs the real kicad-cli, which has no Windows build here (the windows tests run the "
                    "desktop program with the stand-in kicad-cli.exe)";
#endif
    sign_in(EDITOR_USER, EDITOR_PASSWORD, demo());
    api_->config().set(ConfigKeys::THUMBNAIL_METHOD, std::string(constants::THUMBNAIL_NONE));
    open();
    auto& server = service_.server();
    {
        BoxRecorder first;
        run_bom(first);  // the first upload, sent from its preview
    }
    const auto stored = server.part_list_by_source("ecc83-pp.kicad_sch");
    ASSERT_TRUE(stored.has_value());
    RequestHold hold(server, "GET", "/v1/api/document/" + (*stored)["id"].get<std::string>());
    const std::size_t catalogs_before = server.count_requests("POST", "/v1/api/import/inventory");
    const std::size_t part_lists_before = server.count_requests("POST", "/v1/api/import/bom");
    BoxRecorder boxes;
    run_bom(boxes, [&] {
        ASSERT_TRUE(hold.wait_arrived());
        ASSERT_TRUE(pump_until(
            [&] {
                auto* message = find<wxStaticText>(window_, "message_label");
                return message != nullptr && message->GetLabel() == "Reading the part list on Caldrix...";
            },
            "the run to wait for the part list on the service", 3min));
        ASSERT_TRUE(click(find<wxButton>(window_, "cancel_btn")));
        hold.release();
    });
    EXPECT_TRUE(boxes.of_kind(&RecordedBox::is_question).empty()) << "a preview for a cancelled run:\n"
                                                                  << boxes.describe();
    const auto infos = messages(boxes.of_kind(&RecordedBox::is_info));
    ASSERT_EQ(infos.size(), 1u) << boxes.describe();
    EXPECT_EQ(infos[0].rfind("Cancelled.", 0), 0u) << infos[0];
    EXPECT_EQ(server.count_requests("POST", "/v1/api/import/inventory"), catalogs_before);
    EXPECT_EQ(server.count_requests("POST", "/v1/api/import/bom"), part_lists_before);
}

// A 5000-part design: the GUI thread keeps handling its timer while the run works in the background.
TEST_F(BomRunTest, WindowStaysResponsiveDuringALargeRun) {
#ifdef _WIN32
    GTEST_SKIP() << "it runs the real kicad-cli, which has no Windows build here (the windows tests run the "
                    "desktop program with the stand-in kicad-cli.exe)";
#endif
    const fs::path project = copy_project(bench_projects_dir() / "bench_5k", "bench_5k", work_ / "bench_5k");
    sign_in(EDITOR_USER, EDITOR_PASSWORD, project);
    // Thumbnails of 5000 parts would make this a benchmark; the run's GUI side is the same without them.
    api_->config().set(ConfigKeys::THUMBNAIL_METHOD, std::string(constants::THUMBNAIL_NONE));
    // Bounds that end well inside ctest's 300 s with a failure that says what did not come, also on
    // a machine another build keeps busy (the export alone took 61 s at load 11).
    Window& window = construct();
    ASSERT_TRUE(pump_until([&] { return window.schematic_updates() >= 1; }, 150s))
        << "the first schematic refresh of bench_5k did not arrive";
    ASSERT_TRUE(TaskManager::get_manager().wait(Window::LOCATE_SCHEMATIC_BOM, std::chrono::minutes(1)))
        << "the lookup of the existing part list did not end";

    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> ticks;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { ticks.push_back(Clock::now()); });
    timer.Start(50);

    BoxRecorder boxes;
    const auto start = Clock::now();
    run_bom(boxes, nullptr, 120s);  // the refresh's netlist is reused: no second export
    const auto end = Clock::now();
    timer.Stop();

    std::vector<Clock::time_point> during;
    std::copy_if(ticks.begin(), ticks.end(), std::back_inserter(during),
                 [&](Clock::time_point t) { return t >= start && t <= end; });
    Clock::duration longest{0};
    Clock::time_point previous = start;
    for (const auto t : during) {
        longest = std::max(longest, t - previous);
        previous = t;
    }
    longest = std::max(longest, end - previous);
    const auto longest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
    const auto run_ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
    RecordProperty("longest_timer_gap_ms", std::to_string(longest_ms));
    RecordProperty("run_ms", std::to_string(run_ms));
    std::cout << "bench_5k BOM run: " << run_ms << " ms, " << during.size()
              << " timer ticks, longest gap between ticks " << longest_ms << " ms" << std::endl;

    EXPECT_FALSE(during.empty()) << "the timer never fired during the run";
    // Not a speed goal (bench_desktop measures the gap against one): a window that stopped handling
    // its events for this long is frozen, however busy the machine is.
    EXPECT_LT(longest, std::chrono::seconds(5))
        << "the window handled no event for " << longest_ms << " ms during the run";
    EXPECT_TRUE(boxes.of_kind(&RecordedBox::is_error).empty()) << boxes.describe();
    // Its findings (dozens of lines) end in one box that fits the screen, not a box per finding.
    const auto infos = boxes.of_kind(&RecordedBox::is_info);
    ASSERT_EQ(infos.size(), 1u) << boxes.describe();
    EXPECT_TRUE(boxes.of_kind(&RecordedBox::is_warning).empty()) << boxes.describe();
    EXPECT_EQ(infos[0].message.rfind(SUCCESS_TEXT, 0), 0u) << infos[0].message;
    EXPECT_TRUE(infos[0].is_report) << boxes.describe();
    EXPECT_NE(infos[0].message.find(" part-list lines name more than one footprint"), std::string::npos)
        << infos[0].message;
    EXPECT_TRUE(infos[0].fits_screen());
    EXPECT_TRUE(service_.server().part_list_by_source("bench_5k.kicad_sch").has_value());
}

// A fresh home on a machine with KiCad: nothing stored, no KiCad running, kicad-cli on PATH. Two
// KiCads are found; the newer one is taken, shown, and used for the run without a look at KiCad Setup.
TEST_F(BomRunTest, AFreshHomeFindsTheNewestKiCadCliAndRunsWithoutKiCadSetup) {
#ifdef _WIN32
    GTEST_SKIP() << "its kicad-cli is a shell script around the real one, which has no Windows build here";
#endif
    const fs::path older = work_ / "kicad8" / "bin" / "kicad-cli";
    const fs::path newer = work_ / "KiCad" / "10.0" / "bin" / "kicad-cli";
    write_versioned_cli(older, "8.0.4");
    write_versioned_cli(newer, "10.0.1");
    ScopedEnvironment path("PATH", older.parent_path().string() + ":" + newer.parent_path().string() + ":" +
                                       std::getenv("PATH"));
    ScopedEnvironment no_kicad("KICAD_API_SOCKET", "ipc://" + (work_ / "no-kicad" / "api.sock").string());
    sign_in(EDITOR_USER, EDITOR_PASSWORD, demo(), /*cli=*/{});
    Window& window = open();
    EXPECT_EQ(gui::utf8(control<wxTextCtrl>("kicad_cli_control")->GetValue()), newer.string());
    EXPECT_EQ(control<wxStaticText>("kicad_version_lbl")->GetLabel(), "10.0.1");
    EXPECT_EQ(control<wxListBox>("symbols_list")->GetCount(), 1u);

    BoxRecorder boxes;
    run_bom(boxes);
    EXPECT_EQ(messages(boxes.of_kind(&RecordedBox::is_info)), std::vector<std::string>{SUCCESS_TEXT})
        << boxes.describe();
    EXPECT_TRUE(service_.server().part_list_by_source("ecc83-pp.kicad_sch").has_value());
    EXPECT_EQ(api_->config().get(ConfigKeys::KICAD_CLI), newer.string()) << "the found kicad-cli is saved";
    EXPECT_EQ(window.kicad_cli_path(), newer.string());
}

// The window's refresh already exported the schematic: the run uses that netlist while no sheet file
// of the hierarchy changed, exports again after a sub-sheet was saved, and Cancel ends an export.
TEST_F(BomRunTest, TheRunReusesTheRefreshNetlistUntilASheetChangesAndCancelEndsItsExport) {
#ifdef _WIN32
    GTEST_SKIP() << "its kicad-cli is a shell script around the real one, which has no Windows build here";
#endif
    const fs::path project = copy_project(KICAD_DEMOS / "video", "video", work_ / "video");
    const fs::path sub_sheet = project.parent_path() / "muxdata.kicad_sch";
    ASSERT_TRUE(fs::exists(sub_sheet));
    // The real kicad-cli behind a script that notes each export; while the file "hang" exists an
    // export hangs instead (noting its sleeping child), as a very large design's would.
    const fs::path runs = work_ / "exports.log";
    const fs::path hang = work_ / "hang";
    const fs::path sleeper = work_ / "sleeper.pid";
    const fs::path cli = work_ / "cli" / "kicad-cli";
    fs::create_directories(cli.parent_path());
    write_file(cli, "#!/bin/sh\nif [ \"$1\" = sch ]; then echo export >> '" + runs.string() +
                        "'; fi\nif [ \"$1\" = sch ] && [ -e '" + hang.string() +
                        "' ]; then sleep 600 & echo $! > '" + sleeper.string() +
                        "'; wait; exit 1; fi\nexec " + KICAD_CLI.string() + " \"$@\"\n");
    fs::permissions(cli, fs::perms::owner_all);
    const auto exports = [&] {
        const std::string text = read_file(runs);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    sign_in(EDITOR_USER, EDITOR_PASSWORD, project, cli);
    api_->config().set(ConfigKeys::THUMBNAIL_METHOD, std::string(constants::THUMBNAIL_NONE));
    open();
    ASSERT_EQ(exports(), 1u);
    const auto touch = [&] { fs::last_write_time(sub_sheet, fs::last_write_time(sub_sheet) + 2s); };

    struct Case {
        const char* what;
        bool sheet_saved;
        std::size_t exports_after;
    };
    for (const auto& c : {Case{"nothing changed since the refresh: its netlist is used", false, 1},
                          Case{"a sub-sheet saved (no refresh: the watch is on the root)", true, 2}}) {
        SCOPED_TRACE(c.what);
        if (c.sheet_saved) touch();
        BoxRecorder boxes;
        run_bom(boxes);
        // Delivered (the demo's merged footprints are reported in the same box).
        const auto infos = messages(boxes.of_kind(&RecordedBox::is_info));
        ASSERT_EQ(infos.size(), 1u) << boxes.describe();
        EXPECT_EQ(infos[0].rfind(SUCCESS_TEXT, 0), 0u) << infos[0];
        EXPECT_EQ(boxes.boxes.size(), 2u) << boxes.describe();
        EXPECT_EQ(exports(), c.exports_after);
        // The preview counts the parts of the documents the run is about to send, whichever netlist
        // it read them from.
        const auto questions = messages(boxes.of_kind(&RecordedBox::is_question));
        ASSERT_EQ(questions.size(), 1u) << boxes.describe();
        const std::string schematic = summary_line(questions[0], "Schematic: ");
        EXPECT_TRUE(std::regex_match(
            schematic, std::regex(R"(video\.kicad_sch, [1-9][0-9]* parts on [1-9][0-9]* part-list lines)")))
            << schematic;
    }
    {
        SCOPED_TRACE("Cancel while the run's export hangs");
        touch();
        write_file(hang, "");
        BoxRecorder boxes;
        run_bom(boxes, [&] {
            ASSERT_TRUE(pump_until([&] { return fs::exists(sleeper) && !read_file(sleeper).empty(); }, 2min))
                << "the run's export never started";
            ASSERT_TRUE(click(find<wxButton>(window_, "cancel_btn")));
        });
        // What the Cancel left: a cancelled export is no error, and nothing was delivered (the run
        // never came as far as its preview).
        EXPECT_EQ(boxes.boxes.size(), 1u) << boxes.describe();
        EXPECT_TRUE(boxes.of_kind(&RecordedBox::is_error).empty()) << boxes.describe();
        EXPECT_EQ(messages(boxes.of_kind(&RecordedBox::is_info)),
                  std::vector<std::string>{"Cancelled. Nothing was sent."})
            << boxes.describe();
        EXPECT_EQ(exports(), 3u);
        // Gone, or a zombie left for its new parent to reap.
        const auto ended = [](const std::string& pid) {
            std::ifstream stat("/proc/" + pid + "/stat");
            std::string line;
            if (!std::getline(stat, line)) return true;
            const auto close = line.rfind(')');
            return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
        };
        const std::string child = read_file(sleeper).substr(0, read_file(sleeper).find('\n'));
        EXPECT_TRUE(pump_until([&] { return ended(child); }, 30s))
            << "kicad-cli's child " << child << " outlived the Cancel";
    }
}

}  // namespace
}  // namespace caldrix::test
