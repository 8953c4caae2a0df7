// kicad_caldrix.exe, the Windows build, under Wine on an X display of this test's own with openbox, as
// a returning user meets it: the settings name the stand-in kicad-cli.exe (replaying what the real
// kicad-cli did for the project) and a project in a folder with blanks and non-ASCII letters. Signed
// in through the sign-in dialog with keystrokes, "Create/Update BOM" pressed, the preview answered
// with Send, the end-of-run box answered and the window closed; then the part list and thumbnails on
// the substitute service are the ones the Linux program sent for the same kicad-cli outputs.
// Screenshots of every state go to <build>/artifacts/screenshots/windows/.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "common/constants.h"
#include "common/serializable.h"
#include "gui/desktop.h"
#include "platform/process.h"
#include "support/service_fixture.h"
#include "wine_support.h"

namespace caldrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test::wine;

// Bounds no healthy run comes near; a busy machine may still take minutes for Wine's first start.
constexpr std::chrono::minutes WINE_SETUP_LIMIT{5};
constexpr std::chrono::minutes WINDOW_LIMIT{4};

// A box the program shows when something went wrong, or Wine's when the program crashed: no step
// here expects one.
constexpr const char* TROUBLE_BOXES = "^(\\[CALDRIX\\] (Error|Warning)|Program Error)$";

std::map<std::string, std::string> environment_map() {
    std::map<std::string, std::string> environment;
    for (const auto& entry : test::environment_list()) {
        const auto equals = entry.find('=');
        if (equals != std::string::npos) environment[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    return environment;
}

platform::ProcessResult run_tool(const std::vector<std::string>& args) {
    return platform::run_process(args, {.timeout = std::chrono::seconds(60)});
}

// xdotool on the test's display; a failure of anything but a search is a failure of the test.
std::string xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> command{"xdotool"};
    command.insert(command.end(), args.begin(), args.end());
    const auto result = run_tool(command);
    if (args.front() != "search" && result.exit_code != 0)
        ADD_FAILURE() << "xdotool " << args.front() << " failed: " << result.stderr_text;
    return result.stdout_text;
}

// The visible windows whose titles match the pattern (a regular expression).
std::vector<std::string> visible_windows(const std::string& pattern) {
    std::vector<std::string> ids;
    std::istringstream out(xdotool({"search", "--onlyvisible", "--name", pattern}));
    for (std::string id; std::getline(out, id);)
        if (!id.empty()) ids.push_back(id);
    return ids;
}

std::string window_name(const std::string& id) {
    std::string name = xdotool({"getwindowname", id});
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

int window_height(const std::string& id) {
    const std::string out = xdotool({"getwindowgeometry", "--shell", id});
    const auto at = out.find("HEIGHT=");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 7);
}

// What Wine has drawn of a window so far, as RGB bytes row by row.
struct Picture {
    int width = 0;
    int height = 0;
    std::string rgb;
    bool operator==(const Picture&) const = default;
};

Picture picture_of(const std::string& id) {
    const auto shot = platform::run_process({"import", "-window", id, "-depth", "8", "ppm:-"},
                                            {.timeout = std::chrono::seconds(60), .output_limit = 64 << 20});
    Picture picture;
    std::istringstream in(shot.stdout_text);
    std::string magic;
    int maximum = 0;
    in >> magic >> picture.width >> picture.height >> maximum;
    in.get();
    if (shot.exit_code != 0 || magic != "P6" || maximum != 255 || picture.width <= 0 || picture.height <= 0)
        return {};
    picture.rgb.assign(std::istreambuf_iterator<char>(in), {});
    if (picture.rgb.size() != std::size_t(picture.width) * std::size_t(picture.height) * 3) return {};
    return picture;
}

// Whether the lowest quarter of the picture, where every window here has its buttons, shows
// anything: a window Wine has mapped but not yet painted there is one flat colour.
bool buttons_drawn(const Picture& picture) {
    std::set<std::string> colours;
    const std::size_t row = std::size_t(picture.width) * 3;
    for (std::size_t at = std::size_t(picture.height - picture.height / 4) * row;
         at + 3 <= picture.rgb.size(); at += 3) {
        colours.insert(picture.rgb.substr(at, 3));
        if (colours.size() > 8) return true;
    }
    return false;
}

// Gives the window the keyboard through the window manager, as a click on it would, and returns once
// it has it; keys typed next reach its focused control in order, however busy the machine is.
void bring_to_front(const std::string& id) {
    xdotool({"windowactivate", "--sync", id});
    xdotool({"windowfocus", "--sync", id});
}

fs::path screenshots_dir() {
    const fs::path dir = test::binary_dir() / "artifacts" / "screenshots" / "windows";
    fs::create_directories(dir);
    return dir;
}

// The whole screen, openbox's frames included, as a person would see it.
void screenshot(const std::string& name) {
    const auto shot = run_tool({"import", "-window", "root", (screenshots_dir() / (name + ".png")).string()});
    EXPECT_EQ(shot.exit_code, 0) << "screenshot " << name << " failed: " << shot.stderr_text;
}

// A Wine prefix of the test's own, set up before the program starts (without a display: nothing of
// Wine's own set-up comes on screen) and ended with everything Wine started in it, however the test
// ends. What its programs print goes to a file: Wine's background programs inherit the streams they
// were started with and would hold pipes open after the program's end.
class WinePrefix {
  public:
    WinePrefix(fs::path folder, fs::path output) : folder_(std::move(folder)), output_(std::move(output)) {}
    ~WinePrefix() {
        if (fs::exists(folder_)) (void)run({"wineserver", "-k"}, {{"DISPLAY", ""}}, 60s);
    }
    WinePrefix(const WinePrefix&) = delete;
    WinePrefix& operator=(const WinePrefix&) = delete;

    // Creates the prefix, then ends its server, so that the program starts one on the display.
    ::testing::AssertionResult set_up() {
        const auto boot = run({"wineboot", "-i"}, {{"DISPLAY", ""}}, WINE_SETUP_LIMIT);
        if (boot.exit_code != 0 || boot.timed_out)
            return ::testing::AssertionFailure() << "wineboot -i failed (status " << boot.exit_code
                                                 << (boot.timed_out ? ", timed out" : "") << "):\n"
                                                 << output();
        (void)run({"wineserver", "-k"}, {{"DISPLAY", ""}}, 60s);
        return ::testing::AssertionSuccess();
    }

    // %USERPROFILE% in Linux's form: the one user folder Wine made beside Public.
    std::optional<fs::path> user_profile() const {
        std::optional<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folder_ / "drive_c" / "users")) {
            if (entry.path().filename() == "Public") continue;
            if (found) return std::nullopt;
            found = entry.path();
        }
        return found;
    }

    // Runs a program of Wine's (or one under wine) in the prefix, with the test's environment and
    // the changes given, until it ends, the limit passes or stop says so.
    platform::ProcessResult run(const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& changes,
                                std::optional<std::chrono::milliseconds> limit,
                                std::function<bool()> stop = nullptr) const {
        std::map<std::string, std::string> environment = environment_map();
        environment["WINEPREFIX"] = folder_.string();
        environment["WINEDEBUG"] = "-all";
        environment["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
        environment["CALDRIX_WINE_OUTPUT"] = output_.string();
        for (const auto& [name, value] : changes) environment[name] = value;
        std::vector<std::string> command{"sh", "-c", "exec \"$@\" >>\"$CALDRIX_WINE_OUTPUT\" 2>&1", "sh"};
        command.insert(command.end(), args.begin(), args.end());
        return platform::run_process(
            command, {.environment = environment, .timeout = limit, .should_stop = std::move(stop)});
    }
    std::string output() const { return test::read_file(output_); }

  private:
    fs::path folder_;
    fs::path output_;
};

// kicad_caldrix.exe started under Wine in the prefix, on the test's display (DISPLAY, set by the
// desktop).
class RunningProgram {
  public:
    RunningProgram(const WinePrefix& prefix, const std::map<std::string, std::string>& changes) {
        result_ = std::async(std::launch::async, [this, &prefix, changes] {
            return prefix.run({"wine", (windows_build() / "src" / "app" / "kicad_caldrix.exe").string()},
                              changes, std::nullopt, [this] { return stop_.load(); });
        });
    }
    // A test that stops early ends the program (the prefix's end takes what Wine started with it).
    ~RunningProgram() {
        stop_ = true;
        if (result_.valid()) result_.wait();
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    bool ended() const { return result_.wait_for(0s) == std::future_status::ready; }
    // Its status once it has ended by itself within the limit.
    std::optional<int> wait(std::chrono::steady_clock::duration limit) {
        if (!test::wait_until("the end of kicad_caldrix.exe", result_, limit)) return std::nullopt;
        return result_.get().exit_code;
    }

  private:
    std::atomic<bool> stop_{false};
    std::future<platform::ProcessResult> result_;
};

class WindowsDesktop : public ::testing::Test {
  protected:
    void SetUp() override {
        // A screen of the test's own, never the suite's, with openbox as users have a window manager.
        ::setenv("CALDRIX_TEST_SCREEN", "1600x1000", 1);
        ::setenv("CALDRIX_TEST_WINDOW_MANAGER", "openbox", 1);
        desktop_ = std::make_unique<test::TestDesktop>();
        std::cout << "[ desktop  ] " << desktop_->describe() << std::endl;
        // No pointer over a control: no hover and no tooltip in the pictures.
        xdotool({"mousemove", "0", "0"});

        project_folder_ = work_.path() / "Prüfstand Ω" / "ecc83 board";
        fs::create_directories(project_folder_.parent_path());
        fs::copy("/usr/share/kicad/demos/ecc83", project_folder_, fs::copy_options::recursive);
        for (const auto& entry : fs::recursive_directory_iterator(project_folder_))
            fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
    }

    fs::path project_file() const { return project_folder_ / "ecc83-pp.kicad_pro"; }
    fs::path schematic_file() const { return project_folder_ / "ecc83-pp.kicad_sch"; }

    // What the Linux program sent for the project, with the real kicad-cli's version recorded too:
    // the desktop program asks for it at the start, a run of caldrix-bom does not.
    void record() {
        recording_ = record_upload(project_file(), recordings_, work_.path());
        ASSERT_FALSE(recording_.part_list.is_null()) << "nothing recorded";
        const fs::path cli = standin(CALDRIX_TEST_LINUX_STANDIN, work_.path() / "version standin",
                                     {{"mode", "record"},
                                      {"folder", recordings_.string()},
                                      {"real", test::real_kicad_cli().string()}});
        const auto version = run_tool({cli.string(), "--version"});
        ASSERT_EQ(version.exit_code, 0) << version.stdout_text << version.stderr_text;
        fs::remove(recordings_ / "calls.jsonl");
    }

    // The settings a returning user has: the stand-in kicad-cli.exe, the project and thumbnails on.
    void write_settings(const fs::path& user_profile, const fs::path& cli) const {
        Json settings = Json::object();
        settings[ConfigKeys::ENVIRONMENT] = std::string(constants::PRODUCTION_ID);
        settings[ConfigKeys::KICAD_CLI] = wine_path(cli);
        settings[ConfigKeys::KICAD_PROJECT] = wine_path(project_file());
        settings[ConfigKeys::THUMBNAIL_METHOD] = std::string(constants::THUMBNAIL_WITH_IMAGES);
        const fs::path folder = user_profile / constants::USER_FOLDER_NAME;
        fs::create_directories(folder);
        test::write_file(folder / constants::SETTINGS_FILENAME, to_json_text(settings));
    }

    // What the program wrote in its log and printed, for failures.
    std::string program_said() const {
        std::string text;
        if (user_profile_) {
            const std::string log = test::read_file(*user_profile_ / constants::USER_FOLDER_NAME /
                                                    constants::LOG_FOLDER_NAME / constants::LOG_FILE_NAME);
            const auto keep = std::min<std::size_t>(log.size(), 12000);
            text += "log (end):\n" + log.substr(log.size() - keep) + "\n";
        }
        if (prefix_) text += "Wine's output:\n" + prefix_->output() + "\n";
        return text + "kicad-cli.exe calls:\n" + test::read_file(recordings_ / "calls.jsonl");
    }

    // The one visible window with a title matching the pattern, once there; a trouble box instead or
    // the end of the program fails at once, naming what was awaited.
    ::testing::AssertionResult wait_for_window(const std::string& pattern, const std::string& what,
                                               std::string& id,
                                               const std::string& unexpected = TROUBLE_BOXES) {
        std::string trouble;  // why the wait ended without the window
        auto waited = test::wait_until(
            what,
            [&] {
                if (const auto found = visible_windows(pattern); !found.empty()) {
                    id = found.front();
                    return true;
                }
                if (const auto boxes = visible_windows(unexpected); !boxes.empty())
                    trouble = "\"" + window_name(boxes.front()) + "\" came up while waiting for " + what;
                else if (program_->ended())
                    trouble = "kicad_caldrix.exe ended while waiting for " + what;
                return !trouble.empty();
            },
            WINDOW_LIMIT);
        if (!trouble.empty()) return ::testing::AssertionFailure() << trouble << "\n" << program_said();
        if (!waited) return waited << "\n" << program_said();
        return waited;
    }

    // Until the window no longer shows.
    ::testing::AssertionResult wait_for_window_gone(const std::string& pattern, const std::string& what) {
        return test::wait_until(
            what, [&] { return visible_windows(pattern).empty(); }, WINDOW_LIMIT);
    }

    // Until Wine has drawn the whole window, for a picture of what it shows: its buttons are there
    // and two looks in a row see the same.
    ::testing::AssertionResult wait_until_drawn(const std::string& id, const std::string& what) {
        Picture last;
        return test::wait_until(
            what + " drawn",
            [&] {
                Picture now = picture_of(id);
                const bool done = !now.rgb.empty() && buttons_drawn(now) && now == last;
                last = std::move(now);
                return done;
            },
            WINDOW_LIMIT);
    }

    // kicad-cli.exe's calls so far that exported the netlist of the project's schematic, given by its
    // whole Windows name.
    std::size_t netlist_exports() const {
        std::size_t count = 0;
        std::istringstream calls(test::read_file(recordings_ / "calls.jsonl"));
        for (std::string line; std::getline(calls, line);) {
            Json call;
            try {
                call = Json::parse(line);
            } catch (const Json::exception&) {
                continue;  // the line being written
            }
            if (call.size() > 3 && call[2] == "python-bom" && call.back() == wine_path(schematic_file()))
                ++count;
        }
        return count;
    }

    std::unique_ptr<test::TestDesktop> desktop_;
    test::ServiceFixture service_;
    test::TempDir work_{"caldrix-windows-desktop"};
    fs::path project_folder_;
    fs::path recordings_ = work_.path() / "recordings";
    Recording recording_;
    std::optional<fs::path> user_profile_;
    std::unique_ptr<WinePrefix> prefix_;
    std::unique_ptr<RunningProgram> program_;
};

TEST_F(WindowsDesktop, SignInCreateBomSendAndCloseThroughTheWindowsDeliverWhatLinuxDelivered) {
    ASSERT_NO_FATAL_FAILURE(record());
    const fs::path cli =
        windows_standin(work_.path() / "Program Files ü" / "KiCad" / "9.0" / "bin", recordings_);

    prefix_ = std::make_unique<WinePrefix>(work_.path() / "wineprefix", work_.path() / "wine-output.txt");
    ASSERT_TRUE(prefix_->set_up());
    user_profile_ = prefix_->user_profile();
    ASSERT_TRUE(user_profile_) << "no single user folder in the Wine prefix";
    write_settings(*user_profile_, cli);

    program_ = std::make_unique<RunningProgram>(
        *prefix_, std::map<std::string, std::string>{
                      {"CALDRIX_DEPLOYMENT", wine_path(service_.dir() / "deployment.json")}});

    // Nobody is signed in yet: the sign-in dialog.
    std::string dialog;
    ASSERT_TRUE(wait_for_window("Authorization Dialog", "the sign-in dialog", dialog));
    ASSERT_TRUE(wait_until_drawn(dialog, "the sign-in dialog"));
    screenshot("windows_sign_in_dialog");
    bring_to_front(dialog);
    xdotool({"type", "--delay", "25", test::ADMIN_USER});
    xdotool({"key", "Tab"});
    xdotool({"type", "--delay", "25", test::ADMIN_PASSWORD});
    xdotool({"key", "Return"});

    // The settings window, which reads the schematic with kicad-cli.exe at once.
    std::string window;
    ASSERT_TRUE(wait_for_window("Integration Settings", "the settings window after signing in", window));
    EXPECT_TRUE(wait_for_window_gone("Authorization Dialog", "the sign-in dialog to go"));
    ASSERT_TRUE(test::wait_until(
        "kicad-cli.exe to export the netlist of " + wine_path(schematic_file()),
        [&] { return netlist_exports() > 0; }, WINDOW_LIMIT))
        << program_said();
    // "Sign Out" has the focus; the next control is the "KiCad Setup" section, which the space bar
    // opens: the window grows to show kicad-cli, its version, the project and the schematic.
    bring_to_front(window);
    const int collapsed = window_height(window);
    xdotool({"key", "Tab", "space"});
    ASSERT_TRUE(test::wait_until(
        "the \"KiCad Setup\" section to open", [&] { return window_height(window) > collapsed; },
        WINDOW_LIMIT))
        << "height " << collapsed
        << "; windows now: " << xdotool({"search", "--onlyvisible", "--name", "CALDRIX"}) << program_said();
    ASSERT_TRUE(wait_until_drawn(window, "the settings window"));
    screenshot("windows_settings_window");

    // Backwards from the section: "Sign Out", then round to "Save Settings" and "Create/Update BOM".
    bring_to_front(window);
    xdotool({"key", "shift+Tab", "shift+Tab", "shift+Tab", "space"});
    std::string preview;
    ASSERT_TRUE(wait_for_window("^\\[CALDRIX\\] Confirmation$", "the preview of the part list", preview,
                                "^\\[CALDRIX\\] (Error|Warning|Information)$"));
    ASSERT_TRUE(wait_until_drawn(preview, "the preview"));
    screenshot("windows_bom_preview");
    // Nothing is sent before the answer.
    EXPECT_FALSE(service_.server().part_list_by_source("ecc83-pp.kicad_sch").has_value());
    EXPECT_EQ(service_.server().count_requests("POST", "/v1/api/import/bom"), 0u);
    EXPECT_TRUE(service_.server().images().empty());

    // "Send" has the focus and is the default button.
    bring_to_front(preview);
    xdotool({"key", "Return"});
    std::string report;
    ASSERT_TRUE(wait_for_window("^\\[CALDRIX\\] Information$", "the box at the end of the run", report));
    ASSERT_TRUE(wait_until_drawn(report, "the box at the end of the run"));
    screenshot("windows_run_report");
    bring_to_front(report);
    xdotool({"key", "Return"});
    ASSERT_TRUE(wait_for_window_gone("^\\[CALDRIX\\] Information$", "the box at the end of the run to go"));

    // Alt+F4, openbox's close, ends the program.
    bring_to_front(window);
    xdotool({"key", "alt+F4"});
    const std::optional<int> status = program_->wait(WINDOW_LIMIT);
    ASSERT_TRUE(status) << "kicad_caldrix.exe did not end after its window was closed\n" << program_said();
    EXPECT_EQ(*status, 0) << program_said();

    const auto stored = service_.server().part_list_by_source("ecc83-pp.kicad_sch");
    ASSERT_TRUE(stored.has_value()) << "no part list on the service\n" << program_said();
    EXPECT_EQ(lines_of(*stored), lines_of(recording_.part_list));
    EXPECT_FALSE(lines_of(recording_.part_list).empty());
    EXPECT_EQ(stored->value("owner", ""), test::ADMIN_USER) << "sent as someone else than who signed in";
    EXPECT_EQ(service_.server().images().size(), recording_.images)
        << "not every thumbnail reached the service";
    EXPECT_GT(recording_.images, 0u);
}

}  // namespace
}  // namespace caldrix
