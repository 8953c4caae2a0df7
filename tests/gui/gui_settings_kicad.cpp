// The settings window's "KiCad Setup" and its machinery: the watch on the schematic, kicad-cli found
// through a running KiCad or where KiCad installs it, the plain/scrolling switch of the sections area,
// and "Get Logs".
#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif
#include <stdio.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif
#include <wx/app.h>
#include <wx/display.h>
#include <wx/gauge.h>
#include <wx/scrolwin.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "gui/log_archive.h"
#include "kicad_interface/kicad_ipc_client.h"
#include "kicad_interface/kicad_wrapper.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "settings_fixture.h"
#include "support/scoped_environment.h"

namespace caldrix::test {
namespace {

using namespace std::chrono_literals;

// The text is written first and the mode set afterwards. fs::permissions replaces the mode by
// default, so the script ends up as 0750 whatever the umask gave the new file.
void write_script(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    write_file(file, text);
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Standard output and exit status of a shell command.
std::pair<std::string, int> shell(const std::string& command) {
#ifdef _WIN32
    FILE* pipe = ::_popen(command.c_str(), "r");
#else
    FILE* pipe = ::popen(command.c_str(), "r");
#endif
    std::string out;
    // The pipe is read in blocks until fread returns 0, and only then closed, so a command that
    // prints more than one buffer is not cut off.
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
#ifdef _WIN32
    return {out, ::_pclose(pipe)};
#else
    // pclose returns a wait status, not the exit code: on Linux an exit with 3 arrives as 768, and
    // WEXITSTATUS turns it back into 3. A command ended by a signal gives -1.
    const int status = ::pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
#endif
}

// For the command lines given to sh: within single quotes blanks and dollar signs stay as they
// are. The path must not hold a single quote of its own.
std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// Sizes of the root schematic that kicad-cli exported, one line per export, in order.
std::vector<std::uintmax_t> exported_sizes(const fs::path& runs) {
    std::vector<std::uintmax_t> sizes;
    std::istringstream lines(read_file(runs));
    // The file is read afresh at each call, so a caller can poll it. Empty lines are passed over
    // because stoull throws on them.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) sizes.push_back(std::stoull(line));
    return sizes;
}

// Every save changes the schematic's size and the script logs the size at each export, so the log
// tells both how many refreshes ran and which save each of them read.
TEST_F(SettingsWindowTest, SavingTheSchematicByRenameRefreshesTheListsOnce) {
#ifdef _WIN32
    GTEST_SKIP() << "its kicad-cli is a shell script around the real one, which has no Windows build here";
#endif
    const fs::path project = demo();
    const fs::path schematic = fs::path(project).replace_extension(".kicad_sch");
    // The real kicad-cli behind a script that notes the size of the schematic each export read.
    const fs::path runs = work_ / "cli-runs.log";
    const fs::path cli = work_ / "cli" / "kicad-cli";
    // The for loop leaves the last argument in $last, which for an export is the schematic. Only
    // "sch" commands are logged, so asking for the version adds no line. exec then hands over to
    // the real program with the same arguments, and its exit status is the script's.
    write_script(cli, "#!/bin/sh\nfor last; do :; done\nif [ \"$1\" = sch ]; then wc -c < \"$last\" >> " +
                          quoted(runs) + "; fi\nexec " + KICAD_CLI.string() + " \"$@\"\n");
    sign_in(EDITOR_USER, EDITOR_PASSWORD, project, cli);
    Window& window = open();
    const std::uintmax_t size = fs::file_size(schematic);
    // The starting point for the counts below: opening the window made one export, of the
    // unchanged file.
    ASSERT_EQ(exported_sizes(runs), std::vector<std::uintmax_t>{size});
    ASSERT_EQ(window.schematic_updates(), 1);

    // How an editor saves: a temporary file beside the schematic, renamed over it. Each save here
    // grows the file, so every export shows which save it read.
    const auto save = [&](const std::string& added) {
        // In the same folder as the schematic, so the rename stays within one file system and
        // replaces the file in one step.
        const fs::path temporary = schematic.parent_path() / ".ecc83-pp.kicad_sch.saving";
        write_file(temporary, read_file(schematic) + added);
        // After the rename the name belongs to a new file. A watch tied to the old file itself
        // would hear nothing of later saves.
        fs::rename(temporary, schematic);
    };
    // Both conditions are needed. The script logs the size before kicad-cli starts, so the log
    // line alone comes too early to say that the lists were refreshed.
    const auto exported = [&](std::uintmax_t bytes, int updates) {
        return pump_until(
            [&] {
                const auto sizes = exported_sizes(runs);
                return std::count(sizes.begin(), sizes.end(), bytes) > 0 &&
                       window.schematic_updates() >= updates;
            },
            3min);
    };
    // An unsaved pick of the part-number field, which every refresh below must keep.
    auto* selector = control<wxChoice>("part_selector_choice");
    ASSERT_GT(selector->GetCount(), 1u);
    // Takes whichever of the first two entries is not selected, so the pick is a real change.
    const int picked = selector->GetSelection() == 0 ? 1 : 0;
    choose(selector, picked);
    // Remembered by text, because an index could mean another field once a refresh has filled the
    // list again.
    const wxString picked_field = selector->GetStringSelection();
    save("\n");
    // One byte more than at the start, and update 2 because opening the window was update 1.
    ASSERT_TRUE(exported(size + 1, 2)) << "no refresh after the first save";
    // The second save is the marker: the watch reports in order, so a second refresh for the first
    // save would have started before the refresh of this one.
    save("\n\n");
    // The saves add one and two bytes, so the sizes cannot be confused: a schematic of 1000 bytes
    // is exported at 1000, 1001 and 1003.
    ASSERT_TRUE(exported(size + 3, 3)) << "no refresh after the second save";
    const auto sizes = exported_sizes(runs);
    // Guards the iterator range below, which needs three elements.
    ASSERT_GE(sizes.size(), 3u);
    // A second refresh for the first save would show up as size, size + 1, size + 1. Exports after
    // the third are not judged.
    EXPECT_EQ(std::vector<std::uintmax_t>(sizes.begin(), sizes.begin() + 3),
              (std::vector<std::uintmax_t>{size, size + 1, size + 3}))
        << "one export per save";
    EXPECT_EQ(control<wxListBox>("symbols_list")->GetCount(), 1u);
    EXPECT_EQ(control<wxChoice>("part_selector_choice")->GetStringSelection(), picked_field)
        << "a refresh undid the user's unsaved pick";
}

// Set in the child run of ScrollingSwitchOnARealSmallScreen: the window measures the display itself.
constexpr const char* SMALL_SCREEN = "CALDRIX_TEST_SMALL_SCREEN";

// Runs in two ways: directly, with a height limit the test sets, and as the child of the
// small-screen test, where the environment variable is set and the window goes by the display.
TEST_F(SettingsWindowTest, ScrollingSwitchKeepsEveryUnsavedChoice) {
#ifdef _WIN32
    GTEST_SKIP() << "it runs the real kicad-cli, which has no Windows build here (the windows tests run the "
                    "desktop program with the stand-in kicad-cli.exe)";
#endif
    sign_in(EDITOR_USER, EDITOR_PASSWORD, demo());
    const bool real_screen = std::getenv(SMALL_SCREEN) != nullptr;
    int max_height = 4000;
    // The limit is read through a reference, so it can be lowered further down while the window is
    // open.
    Window& window = real_screen ? open() : open(with_max_height([&] { return max_height; }));
    const int collapsed_height = window.GetSize().GetHeight();

    // Unsaved choices, each away from what the window started with.
    struct Pick {
        // An empty text stands for "take entry 0". The loop below replaces each text with what the
        // choice then shows, and that is what expect_kept compares.
        const char* name;
        std::string text;
    };
    std::vector<Pick> picks = {{"catalog_choice", "Connectors"},
                               {"bom_choice", "Assembly BOM"},
                               {"thumb_choice", "Do not create thumbnails"},
                               {"part_selector_choice", ""}};
    for (auto& pick : picks) {
        auto* choice = control<wxChoice>(pick.name);
        const int index = pick.text.empty() ? 0 : choice->FindString(wxString::FromUTF8(pick.text));
        ASSERT_NE(index, wxNOT_FOUND) << pick.name;
        // A pick equal to the present selection would prove nothing, since a window that forgot it
        // would show the same.
        ASSERT_NE(index, choice->GetSelection()) << pick.name << " already shows it";
        choose(choice, index);
        pick.text = gui::utf8(choice->GetStringSelection());
    }
    const wxArrayString libraries = control<wxListBox>("symbols_list")->GetStrings();
    // Looks up each control by name at every call. The sections area is a different class of
    // window after a switch, so pointers from before it are not relied on.
    const auto expect_kept = [&](const char* when) {
        SCOPED_TRACE(when);
        for (const auto& pick : picks)
            EXPECT_EQ(gui::utf8(control<wxChoice>(pick.name)->GetStringSelection()), pick.text) << pick.name;
        EXPECT_EQ(control<wxListBox>("symbols_list")->GetStrings(), libraries);
        // Only the file name is compared, not the folder it lies in.
        EXPECT_EQ(control<wxTextCtrl>("schematic_control")->GetValue().AfterLast('/'), "ecc83-pp.kicad_sch");
    };

    // A screen on which one expanded pane no longer fits.
    if (real_screen) {
        max_height = wxDisplay(0u).GetClientArea().GetHeight();  // the work area bounds the window
        // Makes sure the collapsed window fits with room to spare. On a work area 600 pixels high
        // a collapsed height of 449 passes and 450 does not.
        ASSERT_LT(collapsed_height + 150, max_height)
            << "the small screen is too small for the collapsed window";
    } else {
        // Lowered only now, so the window opened and took the picks in its plain form. The next
        // layout that asks for the limit gets the smaller value.
        max_height = collapsed_height + 150;
    }
    // (On the real 1024x600 screen one open section still fits its work area; both do not.)
    toggle(control<wxCollapsiblePane>("kicad_section"), true);
    // Lets the layout for the first section finish before the second one opens.
    pump_pending();
    toggle(control<wxCollapsiblePane>("general_section"), true);
    ASSERT_TRUE(pump_until([&] { return window.sections_is_scrolled(); }, 30s))
        << "no switch to scrolling with both sections open";
    pump_pending();
    // The flag says that the window thinks it scrolls, the cast that the control really is a
    // scrolling one.
    EXPECT_NE(dynamic_cast<wxScrolledWindow*>(control<wxWindow>("sections_area")), nullptr);
    EXPECT_TRUE(control<wxCollapsiblePane>("kicad_section")->IsExpanded());
    EXPECT_TRUE(control<wxCollapsiblePane>("general_section")->IsExpanded());
    EXPECT_LE(window.GetSize().GetHeight(), max_height);
    // The scrolling window must use the room it has and not shrink: with a limit of 600 its height
    // may lie between 500 and 600.
    EXPECT_GE(window.GetSize().GetHeight(), max_height - 100);
    expect_kept("scrolling");
    screenshot(&window, real_screen ? "settings_scrolling_small_screen" : "settings_scrolling");

    toggle(control<wxCollapsiblePane>("kicad_section"), false);
    pump_pending();
    toggle(control<wxCollapsiblePane>("general_section"), false);
    ASSERT_TRUE(pump_until([&] { return !window.sections_is_scrolled(); }, 30s)) << "no switch back";
    pump_pending();
    EXPECT_EQ(dynamic_cast<wxScrolledWindow*>(control<wxWindow>("sections_area")), nullptr);
    // Exactly the height from before, so nothing of the scrolling layout is left behind.
    EXPECT_EQ(window.GetSize().GetHeight(), collapsed_height);
    expect_kept("plain again");
}

// The same switch on a real 1024x600 display of its own, with the window measuring it.
TEST(SmallScreen, ScrollingSwitchOnARealSmallScreen) {
#ifdef _WIN32
    GTEST_SKIP() << "it runs itself again on an Xvfb screen of its own through xvfb-run, a Linux program";
#endif
    auto env = current_environment();
    env[SMALL_SCREEN] = "1";
    // The link is resolved here, because /proc/self/exe read in another process would name that
    // process's program. The filter limits the child to the one test, and xvfb-run's -a picks a
    // free display number.
    const auto child = platform::run_process(
        {"xvfb-run", "-a", "-s", "-screen 0 1024x600x24", fs::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=SettingsWindowTest.ScrollingSwitchKeepsEveryUnsavedChoice"},
        {.environment = env, .timeout = std::chrono::seconds(300)});
    EXPECT_EQ(child.exit_code, 0) << child.stdout_text << child.stderr_text;
    // The exit code is also 0 when the filter matches no test or the test is skipped, so the line
    // that counts one passed test is required too.
    EXPECT_NE(child.stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << child.stdout_text;
}

TEST_F(SettingsWindowTest, BrowseAcceptsOnlyKiCadCliAndProjectFiles) {
#ifdef _WIN32
    GTEST_SKIP() << "it runs the real kicad-cli, which has no Windows build here (the windows tests run the "
                    "desktop program with the stand-in kicad-cli.exe)";
#endif
    const fs::path project = demo();
    sign_in(EDITOR_USER, EDITOR_PASSWORD, project);
    Window& window = open();
    // A second project in the same folder, named with an upper-case extension.
    const fs::path other = project.parent_path() / "MyBoard.KICAD_PRO";
    fs::copy_file(project, other);
    // The schematic has the usual lower-case extension, so the window must get from
    // MyBoard.KICAD_PRO to MyBoard.kicad_sch by replacing the extension.
    fs::copy_file(fs::path(project).replace_extension(".kicad_sch"),
                  project.parent_path() / "MyBoard.kicad_sch");
    // A project whose schematic is missing: nothing of the one before may stay on show.
    const fs::path lonely = project.parent_path() / "Lonely.kicad_pro";
    fs::copy_file(project, lonely);

    struct Case {
        const char* button;
        std::string chosen;
        const char* warning;  // "" when accepted
        const char* field;
        std::string shown_after;
    };
    // The order matters, as all cases run in one window. A refused choice must leave the field's
    // earlier value, the original project is chosen again after the second one, and the project
    // without a schematic comes last, so its cleared fields follow lists that were filled.
    const std::vector<Case> cases = {
        {"kicad_browse_btn", "/opt/KiCad-CLI.exe", "Only the kicad-cli executable is allowed to be selected!",
         "kicad_cli_control", KICAD_CLI.string()},
        {"kicad_proj_browse_btn", (project.parent_path() / "notes.txt").string(),
         "The provided file does not have a .kicad_pro extension!", "kicad_project_control",
         project.string()},
        {"kicad_proj_browse_btn", other.string(), "", "kicad_project_control", other.string()},
        {"kicad_browse_btn", KICAD_CLI.string(), "", "kicad_cli_control", KICAD_CLI.string()},
        {"kicad_proj_browse_btn", project.string(), "", "kicad_project_control", project.string()},
        {"kicad_proj_browse_btn", lonely.string(), "", "kicad_project_control", lonely.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen);
        // Taken before the click, so a refresh that ends quickly is still seen as an increase.
        const int updates = window.schematic_updates();
        BoxRecorder boxes;
        // The recorder answers the next file dialog with this path, so it has to be queued before
        // the click.
        boxes.file_paths.push_back(c.chosen);
        ASSERT_TRUE(click(control<wxButton>(c.button)));
        // Looks at the first character: "" begins with the terminating zero and counts as
        // accepted.
        if (*c.warning) {
            ASSERT_EQ(boxes.of_kind(&RecordedBox::is_warning).size(), 1u) << boxes.describe();
            EXPECT_EQ(boxes.boxes[0].message, c.warning);
        } else {
            EXPECT_TRUE(boxes.boxes.empty()) << boxes.describe();
        }
        EXPECT_EQ(gui::utf8(control<wxTextCtrl>(c.field)->GetValue()), c.shown_after);
        if (c.chosen == other.string()) {
            EXPECT_EQ(gui::utf8(control<wxTextCtrl>("schematic_control")->GetValue()),
                      (project.parent_path() / "MyBoard.kicad_sch").string());
            // Waiting here also keeps this refresh from running on into the next case.
            EXPECT_TRUE(pump_until([&] { return window.schematic_updates() > updates; }, 3min))
                << "choosing a project refreshes the lists";
        }
        if (c.chosen == project.string()) {
            // Chosen while the refresh for the kicad-cli just chosen may still run: it follows that one.
            ASSERT_TRUE(pump_until([&] { return control<wxListBox>("symbols_list")->GetCount() > 0; },
                                   "the libraries of the project chosen again"));
        }
        if (c.chosen == lonely.string()) {
            // Checked without pumping events: the click itself has to replace the path and empty
            // the lists, because there is no schematic whose refresh could do it later.
            EXPECT_EQ(control<wxTextCtrl>("schematic_control")->GetValue(), Window::SCHEMATIC_FAILURE_TEXT);
            EXPECT_EQ(control<wxListBox>("symbols_list")->GetCount(), 0u)
                << "the previous project's libraries";
            EXPECT_EQ(control<wxTextCtrl>("existing_bom_path")->GetValue(), "");
        }
    }
    EXPECT_EQ(control<wxStaticText>("kicad_version_lbl")->GetLabel(),
              wxString::FromUTF8(window.kicad_version()));
    // Nothing is stored until a save.
    EXPECT_EQ(api_->config().get(ConfigKeys::KICAD_PROJECT), project.string());
}

TEST(LogArchive, SuggestedNameAndFileManagerCommand) {
    std::tm local{};
    // tm_year counts from 1900 and tm_mon from 0, so month 2 is March and appears as "03" in the
    // name.
    local.tm_year = 2025 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 7;
    local.tm_hour = 14;
    local.tm_min = 5;
    local.tm_sec = 9;
    // -1 lets mktime find out whether daylight saving time applies. The fields are local time and
    // so is the expected name, which makes the result independent of the time zone.
    local.tm_isdst = -1;
    EXPECT_EQ(gui::log_archive_name("jdoe", std::mktime(&local)),
              "Caldrix_Logs_jdoe_2025.03.07_14.05.09.zip");
#ifdef _WIN32
    // Explorer opens the folder with the archive selected.
    EXPECT_EQ(platform::file_manager_command("C:\\Users\\u\\out\\logs.zip"),
              (std::vector<std::string>{"explorer", "/select,", "C:\\Users\\u\\out\\logs.zip"}));
#else
    // xdg-open is given the folder. Given the archive, it would open that in whatever program
    // handles zip files.
    EXPECT_EQ(platform::file_manager_command("/home/u/out/logs.zip"),
              (std::vector<std::string>{"xdg-open", "/home/u/out"}));
#endif
}

TEST_F(SettingsWindowTest, GetLogsZipsTheLogsFolderAndShowsIt) {
#ifdef _WIN32
    GTEST_SKIP() << "it checks the archive with unzip and ends its file manager through a shell";
#endif
    sign_in(EDITOR_USER, EDITOR_PASSWORD, {});
    open({}, false);
    const fs::path logs = constants::LOG_FOLDER();
    // The listing further down expects caldrix.log, which the test does not write, so the program
    // must have made it by now.
    ASSERT_TRUE(fs::exists(logs / "caldrix.log"));
    // Split because a \x escape takes in every hex digit that follows: "\xaf" and "code" in one
    // literal would be read as \xafc.
    const std::string unicode_name =
        "\xc3\x9c"
        "n"
        "\xc3\xaf"
        "code.log";  // Ünïcode.log
    write_file(logs / unicode_name, "non-ASCII name\n");
    fs::create_directories(logs / "older");
    write_file(logs / "older" / "caldrix.log.1", "rotated\n");
    write_file(logs / "caldrix.log.lock", "");  // left by a rotation; not part of the logs

    // The file manager: a script that notes what it was asked to show and then stays open, holding
    // whatever it was given, as a file manager window does. (Its output goes nowhere: an open pipe to
    // the test's output would keep ctest waiting for the sleep to end; it goes with the test.)
    const fs::path shown = work_ / "xdg-open.args";
    const fs::path manager_pid = work_ / "xdg-open.pid";
    // The arguments go to a .part file that is then renamed, so once the test sees the file it is
    // complete. exec keeps the process number, so the number noted at the start is that of the
    // sleep.
    write_script(work_ / "bin" / "xdg-open", "#!/bin/sh\necho $$ > " + quoted(manager_pid) +
                                                 "\necho \"$@\" > " + quoted(shown) + ".part\nmv " +
                                                 quoted(shown) + ".part " + quoted(shown) +
                                                 "\nexec sleep 120 </dev/null >/dev/null 2>&1\n");
    // The script's folder comes first in PATH, so it is found before any installed xdg-open.
    ScopedEnvironment path("PATH", (work_ / "bin").string() + ":" + std::getenv("PATH"));
    struct EndManager {
        fs::path pid;
        // Runs however the test ends, also after a failed ASSERT. Without the pid file the script
        // never started and there is nothing to end.
        ~EndManager() {
            if (fs::exists(pid)) shell("kill $(cat " + quoted(pid) + ") 2>/dev/null");
        }
    } end_manager{manager_pid};

    const fs::path archive = work_ / "saved" / "logs.zip";
    fs::create_directories(archive.parent_path());
    {
        BoxRecorder boxes;
        boxes.file_paths.push_back(archive.string());
        ASSERT_TRUE(click(control<wxButton>("get_logs_btn")));
        EXPECT_EQ(boxes.file_dialogs, std::vector<std::string>{"Save logs as..."});
        // The box may come after click() has returned, so events are pumped until it is there.
        ASSERT_TRUE(
            pump_until([&] { return !boxes.boxes.empty(); }, "the box that says where the logs went"));
        EXPECT_EQ(messages(boxes.of_kind(&RecordedBox::is_info)),
                  std::vector<std::string>{"The logs were saved as " + archive.string() + "."})
            << boxes.describe();
        ASSERT_TRUE(pump_until([&] { return fs::exists(shown); }, "the file manager to be started"));
    }

    // unzip -t unpacks every entry in memory and checks its checksum, so status 0 means the whole
    // archive can be read.
    const auto [test_output, test_status] = shell("unzip -t " + quoted(archive));
    EXPECT_EQ(test_status, 0) << test_output;
    // -Z1 prints the bare names, one to a line.
    const auto [listing, list_status] = shell("unzip -Z1 " + quoted(archive));
    ASSERT_EQ(list_status, 0);
    std::set<std::string> names;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) names.insert(line);
    // The order in the archive is free, but the set must match exactly: neither the lock file nor
    // an entry for the folder "older/" may appear.
    EXPECT_EQ(names, (std::set<std::string>{"caldrix.log", unicode_name, "older/caldrix.log.1"}));
    // Unpacked under its own name, with its own bytes.
    const fs::path unpacked = work_ / "unpacked";
    EXPECT_EQ(shell("unzip -q " + quoted(archive) + " -d " + quoted(unpacked)).second, 0);
    EXPECT_EQ(read_file(unpacked / unicode_name), "non-ASCII name\n");
    // One line with the folder alone shows that the file manager was not handed the archive
    // itself.
    EXPECT_EQ(read_file(shown), archive.parent_path().string() + "\n");

    // An archive that cannot be written (a folder of that name is in the way) is said so, with why.
    const fs::path blocked = work_ / "saved" / "blocked.zip";
    fs::create_directories(blocked / "in-the-way");
    BoxRecorder boxes;
    boxes.file_paths.push_back(blocked.string());
    ASSERT_TRUE(click(control<wxButton>("get_logs_btn")));
    ASSERT_TRUE(
        pump_until([&] { return !boxes.boxes.empty(); }, "the box that says the logs were not saved"));
    const auto errors = messages(boxes.of_kind(&RecordedBox::is_error));
    ASSERT_EQ(errors.size(), 1u) << boxes.describe();
    EXPECT_EQ(errors[0].rfind("The logs could not be saved as " + blocked.string() + ":\n\n", 0), 0u)
        << errors[0];
}

TEST_F(SettingsWindowTest, TakesKiCadCliAndVersionFromARunningKiCad) {
#ifdef _WIN32
    GTEST_SKIP()
        << "it starts the real KiCad, which has no Windows build here, and talks to it on a Unix socket";
#else
    TempDir root("caldrix-kicad-ipc");
    fs::create_directories(root / "home");
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "config/kicad/9.0");
    write_file(root / "config/kicad/9.0/kicad_common.json", R"({"api": {"enable_server": true}})");
    // This has to agree with the TMPDIR that KiCad is started with, because KiCad makes its socket
    // in a "kicad" folder below that.
    const fs::path socket = root / "tmp" / "kicad" / "api.sock";
    ScopedEnvironment where("KICAD_API_SOCKET", "ipc://" + socket.string());
    sign_in(EDITOR_USER, EDITOR_PASSWORD, demo(), /*cli=*/{});
    // Nothing where KiCad installs kicad-cli either: the path can only come from the running KiCad.
    Window::Seams nothing_installed;
    // An empty optional stands for "not found", so a kicad-cli installed on this machine cannot
    // supply the path.
    nothing_installed.find_kicad_cli = [] { return std::optional<FoundKiCadCli>(); };
    {
        SCOPED_TRACE("no KiCad is running");
        open(nothing_installed, false);
        EXPECT_EQ(control<wxStaticText>("kicad_version_lbl")->GetLabel(), Window::KICAD_CLI_NOT_FOUND);
        EXPECT_EQ(control<wxTextCtrl>("kicad_cli_control")->GetValue(), "");
        EXPECT_EQ(window_->schematic_updates(), 0) << "a refresh without kicad-cli";
        // The second part of the test opens a window of its own, this time with KiCad running.
        close_window();
    }

    // KiCad on this test's display, with a fresh configuration whose API server is on.
    std::vector<std::string> environment = {
        "DISPLAY=" + std::string(std::getenv("DISPLAY")), "HOME=" + (root / "home").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),  "TMPDIR=" + (root / "tmp").string(),
        "PATH=" + std::string(std::getenv("PATH")),       "LANG=C.UTF-8"};
    // Added only when set, as a std::string cannot be made from a null pointer. KiCad needs it on
    // displays that ask for an authority file.
    if (const char* xauthority = std::getenv("XAUTHORITY"))
        environment.push_back("XAUTHORITY=" + std::string(xauthority));
    ChildProcess kicad({"kicad"}, environment, root / "kicad.log");
    KiCadIpcClient client;
    std::string version;
    const auto deadline = std::chrono::steady_clock::now() + 4min;
    while (version.empty() && std::chrono::steady_clock::now() < deadline) {
        // If KiCad ends early the test stops at once and shows its log, and does not wait out the
        // four minutes.
        ASSERT_TRUE(kicad.running()) << "KiCad ended: " << read_file(root / "kicad.log");
        try {
            version = client.get_version();
        } catch (const KiCadIpcError&) {
            // Until the API server is up, failed calls are expected. Pumping for 200 ms spaces the
            // attempts and keeps this program's own events moving.
            pump_for(200ms);
        }
    }
    ASSERT_FALSE(version.empty()) << "KiCad never answered: " << read_file(root / "kicad.log");

    Window& window = open(nothing_installed);  // the refresh needs the kicad-cli that KiCad names
    const fs::path shown = gui::utf8(control<wxTextCtrl>("kicad_cli_control")->GetValue());
    // KiCad may name the program by another path, through a link for example, so the files are
    // compared and not the texts. The exists() check comes first because equivalent() throws for a
    // missing file.
    EXPECT_TRUE(fs::exists(shown) && fs::equivalent(shown, KICAD_CLI)) << shown;
    EXPECT_EQ(window.kicad_cli_path(), shown.string());
    EXPECT_EQ(control<wxStaticText>("kicad_version_lbl")->GetLabel(), wxString::FromUTF8(version));
    EXPECT_GE(window.schematic_updates(), 1);
    EXPECT_EQ(control<wxListBox>("symbols_list")->GetCount(), 1u);
#endif
}

#ifdef __WXGTK__
// Records, for every file dialog, whether its filters let a file called "kicad-cli" be seen: the
// filter shown first, and any of them. Asked of the GTK chooser itself, as a user would meet it.
class FilterRecorder : public BoxRecorder {
  public:
    // Both start as false, so a dialog without a current filter, or with no filters at all, counts
    // as hiding the file.
    struct Seen {
        bool first_filter = false;
        bool any_filter = false;
    };
    std::vector<Seen> seen;

  protected:
    // Called as a dialog is about to be shown. A file dialog's filters are examined first, and
    // then every dialog goes on to BoxRecorder, which gives the answer.
    int Enter(wxDialog* dialog) override {
        if (auto* files = dynamic_cast<wxFileDialog*>(dialog)) {
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(files->GetHandle());
            const auto shows = [](GtkFileFilter* filter) {
                GtkFileFilterInfo info{};
                // Tells the filter which fields below are filled in. The display name and the path
                // are both given, since a pattern may be matched against either.
                info.contains =
                    static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_FILENAME);
                info.display_name = "kicad-cli";
                info.filename = "/usr/bin/kicad-cli";
                return gtk_file_filter_filter(filter, &info) != FALSE;
            };
            Seen record;
            if (GtkFileFilter* current = gtk_file_chooser_get_filter(chooser))
                record.first_filter = shows(current);
            GSList* filters = gtk_file_chooser_list_filters(chooser);
            for (GSList* item = filters; item != nullptr; item = item->next)
                record.any_filter = record.any_filter || shows(GTK_FILE_FILTER(item->data));
            // The list belongs to the caller but the filters in it to the chooser, so only the
            // list is freed.
            g_slist_free(filters);
            seen.push_back(record);
        }
        return BoxRecorder::Enter(dialog);
    }
};

#endif  // __WXGTK__

TEST_F(SettingsWindowTest, TheBrowseDialogShowsKiCadCliAsLinuxInstallsIt) {
#ifdef __WXMSW__
    GTEST_SKIP() << "it asks the GTK file chooser's filters about kicad-cli as Linux installs it (no .exe)";
#else
    sign_in(EDITOR_USER, EDITOR_PASSWORD, demo());
    open();
    FilterRecorder dialogs;
    dialogs.file_paths.push_back("");  // Cancel
    ASSERT_TRUE(click(control<wxButton>("kicad_browse_btn")));
    ASSERT_EQ(dialogs.seen.size(), 1u) << "no file dialog";
    EXPECT_TRUE(dialogs.seen[0].first_filter) << "the first filter hides /usr/bin/kicad-cli";
    EXPECT_TRUE(dialogs.seen[0].any_filter) << "no filter shows /usr/bin/kicad-cli";
#endif
}

TEST_F(SettingsWindowTest, WithoutKiCadCliTheWindowSaysNotFoundAndChoosingOneFillsTheLists) {
#ifdef _WIN32
    GTEST_SKIP() << "it runs the real kicad-cli, which has no Windows build here (the windows tests run the "
                    "desktop program with the stand-in kicad-cli.exe)";
#endif
    const fs::path project = demo();
    sign_in(EDITOR_USER, EDITOR_PASSWORD, project, /*cli=*/{});
    // No socket exists at this path, so a KiCad that happens to run on this machine cannot supply
    // its kicad-cli.
    ScopedEnvironment no_kicad("KICAD_API_SOCKET", "ipc://" + (work_ / "no-kicad" / "api.sock").string());
    Window::Seams nothing_installed;
    nothing_installed.find_kicad_cli = [] { return std::optional<FoundKiCadCli>(); };
    Window& window = open(nothing_installed, false);
    EXPECT_EQ(control<wxStaticText>("kicad_version_lbl")->GetLabel(), Window::KICAD_CLI_NOT_FOUND);
    EXPECT_EQ(window.schematic_updates(), 0);

    {
        SCOPED_TRACE("Create/Update BOM without kicad-cli");
        // Counted before the click: an unchanged journal shows that the run stopped before any
        // request went out.
        const std::size_t requests = service_.server().journal().size();
        BoxRecorder boxes;
        ASSERT_TRUE(click(control<wxButton>("bom_btn")));
        ASSERT_EQ(boxes.boxes.size(), 1u) << boxes.describe();
        EXPECT_TRUE(boxes.boxes[0].is_error()) << boxes.describe();
        EXPECT_NE(boxes.boxes[0].message.find("kicad-cli"), std::string::npos) << boxes.describe();
        EXPECT_TRUE(control<wxButton>("bom_btn")->IsEnabled());
        EXPECT_EQ(find<wxGauge>(window_, "progress_bar"), nullptr) << "a progress dialog without a run";
        EXPECT_EQ(service_.server().journal().size(), requests) << "something was sent";
    }
    {
        SCOPED_TRACE("kicad-cli chosen after the project");
        BoxRecorder boxes;
        boxes.file_paths.push_back(KICAD_CLI.string());
        ASSERT_TRUE(click(control<wxButton>("kicad_browse_btn")));
        EXPECT_TRUE(boxes.boxes.empty()) << boxes.describe();
        // Read straight after the click, so the version has to be there before the refresh of the
        // lists, which is waited for separately.
        EXPECT_EQ(control<wxStaticText>("kicad_version_lbl")->GetLabel(),
                  wxString::FromUTF8(KiCadWrapper::get_version(KICAD_CLI)));
        ASSERT_TRUE(pump_until([&] { return window.schematic_updates() >= 1; }, 3min))
            << "choosing kicad-cli did not refresh the lists";
        EXPECT_EQ(control<wxListBox>("symbols_list")->GetCount(), 1u);
        EXPECT_GT(control<wxChoice>("part_selector_choice")->GetCount(), 1u);
    }
}

TEST_F(SettingsWindowTest, AKiCadCliThatCannotStartSaysPermissionDenied) {
#ifdef _WIN32
    GTEST_SKIP() << "it takes the execute permission from a copy of the real kicad-cli, which has no Windows "
                    "build here (nor execute bits)";
#endif
    // A kicad-cli copied without its execute permission, as an unpacked archive may leave it.
    const fs::path cli = work_ / "unpacked" / "kicad-cli";
    fs::create_directories(cli.parent_path());
    fs::copy_file(KICAD_CLI, cli);
    // The mode becomes 0600. With no execute bit at all not even root can start the program, so
    // the test does not depend on who runs it.
    fs::permissions(cli, fs::perms::owner_read | fs::perms::owner_write);
    sign_in(EDITOR_USER, EDITOR_PASSWORD, demo(), cli);
    // Set up before the window opens, because the errors come while it opens.
    BoxRecorder boxes;
    open();  // the first refresh tries and fails
    // Two errors are due, one from asking for the version and one from the refresh, and they may
    // arrive at different times.
    ASSERT_TRUE(pump_until([&] { return boxes.of_kind(&RecordedBox::is_error).size() >= 2; }, 1min))
        << "expected the version's and the refresh's error:\n"
        << boxes.describe();
    for (const auto& box : boxes.boxes) {
        SCOPED_TRACE(box.message);
        EXPECT_NE(box.message.find("Permission denied"), std::string::npos);
        EXPECT_NE(box.message.find(cli.string()), std::string::npos);
        EXPECT_EQ(box.message.find("compatible"), std::string::npos) << "blames the KiCad version";
    }
    EXPECT_EQ(control<wxStaticText>("kicad_version_lbl")->GetLabel(), Window::KICAD_CLI_CANNOT_RUN);

    BoxRecorder run;
    ASSERT_TRUE(click(control<wxButton>("bom_btn")));
    ASSERT_EQ(run.boxes.size(), 1u) << run.describe();
    EXPECT_NE(run.boxes[0].message.find("Permission denied"), std::string::npos) << run.describe();
    // The run must end with the error and not ask whether to go on.
    EXPECT_FALSE(run.boxes[0].is_question());
}

TEST_F(SettingsWindowTest, AKiCadCliThatStopsWorkingLosesItsVersionAtTheNextRefresh) {
#ifdef _WIN32
    GTEST_SKIP() << "its kicad-cli is a shell script around the real one, which has no Windows build here";
#endif
    // break_it does its damage after the window has accepted a working kicad-cli, and label is the
    // text that must then stand in place of the version.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> break_it;
        const char* label;
        const char* screenshot;
    };
    const Case cases[] = {
        {"deleted", [](const fs::path& cli) { fs::remove(cli); }, Window::KICAD_CLI_NOT_FOUND,
         "kicad_cli_deleted_after_choice"},
        {"no longer executable",
         [](const fs::path& cli) { fs::permissions(cli, fs::perms::owner_read | fs::perms::owner_write); },
         Window::KICAD_CLI_CANNOT_RUN, "kicad_cli_not_executable_after_choice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A working kicad-cli of its own, so that it can be broken after it was chosen: the real one
        // behind a script (a copy of the program would not find KiCad's libraries beside it).
        const fs::path cli = work_ / c.name / "kicad-cli";
        write_script(cli, "#!/bin/sh\nexec " + KICAD_CLI.string() + " \"$@\"\n");
        const fs::path project = demo();
        const fs::path schematic = fs::path(project).replace_extension(".kicad_sch");
        sign_in(EDITOR_USER, EDITOR_PASSWORD, project, cli);
        Window& window = open();
        const wxString version = wxString::FromUTF8(KiCadWrapper::get_version(KICAD_CLI));
        // Shows that the version was good before the break, so the change of label further down is
        // due to the break.
        ASSERT_EQ(control<wxStaticText>("kicad_version_lbl")->GetLabel(), version);

        c.break_it(cli);
        BoxRecorder boxes;
        // The user saves the schematic in KiCad (a temporary file renamed over it): a refresh follows.
        const fs::path temporary = schematic.parent_path() / ".saving.kicad_sch";
        write_file(temporary, read_file(schematic) + "\n");
        fs::rename(temporary, schematic);
        // The refresh cannot succeed here, so the counter has to rise for a failed one as well.
        // Opening the window was update 1.
        EXPECT_TRUE(pump_until([&] { return window.schematic_updates() >= 2; },
                               "the refresh after the schematic was saved", 3min));
        EXPECT_EQ(control<wxStaticText>("kicad_version_lbl")->GetLabel().utf8_string(), std::string(c.label))
            << "the version of a kicad-cli that can no longer run is still shown";
        // Without a kicad-cli that runs, the version goes back to "0.0.0", while the label gives
        // the reason.
        EXPECT_EQ(window.kicad_version(), "0.0.0");
        // The refresh's own box still names kicad-cli; the label is no second message.
        EXPECT_EQ(boxes.of_kind(&RecordedBox::is_error).size(), 1u) << boxes.describe();
        // The label lies in a collapsed section, so that has to be open before the screenshot can
        // show it.
        toggle(control<wxCollapsiblePane>("kicad_section"), true);
        EXPECT_TRUE(pump_until([&] { return control<wxStaticText>("kicad_version_lbl")->IsShownOnScreen(); },
                               "the expanded KiCad Setup to show the version"));
        pump_pending();
        screenshot(window_, c.screenshot);
        // The next case opens its own window with another kicad-cli. The window reference is not
        // valid after this call.
        close_window();
    }
}

}  // namespace
}  // namespace caldrix::test
