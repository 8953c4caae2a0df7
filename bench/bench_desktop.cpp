// The desktop program's responsiveness, on a display (run under xvfb-run):
//  - start-up: from starting the real kicad_caldrix (fresh user folder, substitute service) until its
//    sign-in dialog is on screen, found with xdotool as the GUI tests find it; median of five starts;
//  - a BOM run of bench_5k (no thumbnails) from "Create/Update BOM" of the real settings window
//    (reusing the window's netlist), then one after a sub-sheet was saved (exporting it again),
//    built and driven in this program as the GUI tests drive it, with a 50 ms timer on the GUI
//    thread: the longest gap between two of its ticks is the longest time the window stopped
//    answering.
//
//   xvfb-run -a bench_desktop [--project bench_5k] [--starts 5]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "caldrix_sdk/caldrix_api.h"
#include "common/config_manager.h"
#include "common/constants.h"
#include "common/logger.h"
#include "common/task_manager.h"
#include "gui/settings_window.h"
#include "substitute/substitute_server.h"
#include "support/bench_support.h"

extern char** environ;

namespace {

using namespace caldrix;
namespace bench = caldrix::bench;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr const char* USER = "bob@acme.example";  // demo fixture: an editor of Acme Electronics
constexpr const char* PASSWORD = "bob-demo-1";
constexpr const char* SIGN_IN_TITLE = "Authorization Dialog";

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool window_visible(const std::string& title) {
    const auto found = bench::run_measured({"xdotool", "search", "--onlyvisible", "--name", title});
    return found.exit_code == 0 && !found.stdout_text.empty();
}

// Seconds from starting the program until its sign-in dialog shows, or a negative number after a minute.
double start_to_sign_in(const fs::path& app, const fs::path& home, const fs::path& deployment) {
    fs::create_directories(home);
    std::vector<std::string> environment{"HOME=" + home.string(),
                                         "CALDRIX_DEPLOYMENT=" + deployment.string()};
    for (const char* name : {"PATH", "DISPLAY", "XAUTHORITY"})
        if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = app.string();
    char* argv[] = {program.data(), nullptr};
    // Its console lines would mix with the figures.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const auto started = clock_type::now();
    const int spawned = posix_spawn(&pid, program.c_str(), &quiet, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) return -1;
    double seconds = -1;
    while (clock_type::now() - started < std::chrono::minutes(1)) {
        if (window_visible(SIGN_IN_TITLE)) {
            seconds = std::chrono::duration<double>(clock_type::now() - started).count();
            break;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return -1;  // ended without showing it
    }
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // The dialog of this start must be gone before the next start looks for one.
    while (window_visible(SIGN_IN_TITLE)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return seconds;
}

// Answers every box of the run as a person going ahead would: "Yes" to the summary, "OK" to the rest.
class BoxAnswers : public wxModalDialogHook {
  public:
    BoxAnswers() { Register(); }
    ~BoxAnswers() override { Unregister(); }
    int boxes = 0;
    std::vector<std::string> messages;  // of the message boxes, in order

  protected:
    int Enter(wxDialog* dialog) override {
        ++boxes;
        const auto* box = dynamic_cast<wxMessageDialogBase*>(dialog);
        if (box != nullptr) messages.push_back(box->GetMessage().utf8_string());
        const long style = box != nullptr ? box->GetMessageDialogStyle() : dialog->GetWindowStyle();
        return (style & wxYES_NO) != 0 ? wxID_YES : wxID_OK;
    }
    void Exit(wxDialog*) override {}
};

// A 50 ms timer on the GUI thread that keeps the longest time between two of its ticks.
class GapProbe : public wxTimer {
  public:
    void start() {
        last_ = clock_type::now();
        longest_ = 0;
        ticks_ = 0;
        Start(50);
    }
    void Notify() override {
        const auto now = clock_type::now();
        longest_ = std::max(longest_, std::chrono::duration<double>(now - last_).count());
        last_ = now;
        ++ticks_;
    }
    double longest() const { return longest_; }
    int ticks() const { return ticks_; }

  private:
    clock_type::time_point last_;
    double longest_ = 0;
    int ticks_ = 0;
};

// Handles events until the predicate holds; false after the time-out.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds timeout) {
    const auto deadline = clock_type::now() + timeout;
    while (!done()) {
        if (clock_type::now() >= deadline) return false;
        if (wxEventLoopBase* loop = wxEventLoopBase::GetActive())
            loop->YieldFor(wxEVT_CATEGORY_ALL);
        else
            wxTheApp->Yield(true);
        wxTheApp->ProcessPendingEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void pump_for(std::chrono::milliseconds duration) {
    const auto until = clock_type::now() + duration;
    pump_until([&] { return clock_type::now() >= until; }, std::chrono::seconds(5));
}

wxWindow* find_named(wxWindow* root, const wxString& name) {
    if (root == nullptr) return nullptr;
    if (root->GetName() == name) return root;
    for (wxWindow* child : root->GetChildren())
        if (wxWindow* found = find_named(child, name)) return found;
    return nullptr;
}

class BenchApp : public wxApp {
  public:
    bool OnInit() override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
    std::string project = "bench_5k";
    int starts = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--project") == 0 && i + 1 < argc)
            project = argv[++i];
        else if (std::strcmp(argv[i], "--starts") == 0 && i + 1 < argc)
            starts = std::max(1, std::atoi(argv[++i]));
    }
    if (std::getenv("DISPLAY") == nullptr) {
        std::cout << "bench_desktop needs a display: run it under xvfb-run -a (skipped)\n";
        return 0;
    }
    const fs::path dir = fs::temp_directory_path() / ("caldrix-bench-desktop-" + std::to_string(::getpid()));
    fs::create_directories(dir / "home");
    // The settings and logs of the window built here go to a user folder of its own.
    setenv("HOME", (dir / "home").c_str(), 1);
    set_thread_name("MainThread");
    LoggerFactory::use_stderr_console();

    substitute::ServerOptions options;
    options.output_dir = dir / "substitute";
    substitute::SubstituteServer server(options);
    server.start();
    const fs::path deployment = dir / "deployment.json";
    server.write_deployment(deployment);

    // Start-up of the real program.
    const fs::path app = bench::self_path().parent_path().parent_path() / "src" / "app" / "kicad_caldrix";
    std::vector<double> start_times;
    for (int i = 0; i < starts; ++i) {
        const double seconds = start_to_sign_in(app, dir / ("start-" + std::to_string(i)), deployment);
        if (seconds < 0) {
            std::cerr << "start " << i + 1 << ": no sign-in dialog within a minute\n";
            return 1;
        }
        start_times.push_back(seconds);
        std::cout << "start " << i + 1 << ": sign-in dialog after " << seconds * 1000 << " ms\n";
    }

    // A BOM run in the settings window.
    wxApp::SetInstance(new BenchApp);
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
        std::cerr << "wxWidgets could not start\n";
        return 1;
    }
    delete wxLog::SetActiveTarget(new wxLogStderr);
    const fs::path copy = dir / project;
    fs::copy(bench::projects_dir() / project, copy, fs::copy_options::recursive);
    for (const auto& entry : fs::recursive_directory_iterator(copy))
        fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
    auto config = std::make_shared<ConfigManager>(Json::object(), dir / "settings.json");
    CaldrixAPI api(Deployment::from_file(deployment), config);
    api.get_access_token(USER, PASSWORD);
    if (!api.check_user_profile()) throw std::runtime_error("the demo user's profile is not readable");
    const char* cli = std::getenv("CALDRIX_KICAD_CLI");
    config->set(ConfigKeys::KICAD_CLI, std::string(cli != nullptr && *cli ? cli : "/usr/bin/kicad-cli"));
    config->set(ConfigKeys::KICAD_PROJECT, (copy / (project + ".kicad_pro")).string());
    config->set(ConfigKeys::THUMBNAIL_METHOD, std::string(constants::THUMBNAIL_NONE));
    config->save();

    BoxAnswers answers;
    GapProbe opening_probe;
    opening_probe.start();
    auto* window = new gui::SettingsWindow(api);
    window->Show();
    const bool refreshed =
        pump_until([&] { return window->schematic_updates() >= 1; }, std::chrono::minutes(3));
    TaskManager::get_manager().wait(gui::SettingsWindow::LOCATE_SCHEMATIC_BOM, std::chrono::minutes(1));
    pump_for(std::chrono::milliseconds(200));
    opening_probe.Stop();
    if (!refreshed) {
        std::cerr << "the window's first schematic refresh never arrived\n";
        return 1;
    }

    auto* bom_btn = dynamic_cast<wxButton*>(find_named(window, "bom_btn"));
    if (bom_btn == nullptr) {
        std::cerr << "no \"Create/Update BOM\" button\n";
        return 1;
    }
    // One "Create/Update BOM" from the click until the button is back: whether it ended, its seconds.
    const auto run_once = [&](GapProbe& probe) {
        probe.start();
        const auto clicked = clock_type::now();
        wxCommandEvent click(wxEVT_BUTTON, bom_btn->GetId());
        click.SetEventObject(bom_btn);
        bom_btn->GetEventHandler()->ProcessEvent(click);
        const bool ended = pump_until(
            [&] {
                return bom_btn->IsEnabled() &&
                       TaskManager::get_manager().status(gui::SettingsWindow::START_BOM_PROCESS) !=
                           std::optional<std::string>(TaskStatus::RUNNING);
            },
            std::chrono::minutes(10));
        probe.Stop();
        return std::pair{ended, std::chrono::duration<double>(clock_type::now() - clicked).count()};
    };
    // First as a user meets it: nothing changed since the window's refresh, whose netlist the run uses.
    GapProbe run_probe;
    const auto [ended, run_seconds] = run_once(run_probe);
    // Then after a sub-sheet was saved (no refresh: the watch is on the root), so the run exports
    // the schematic itself, as every run did before it reused the refresh's netlist.
    const fs::path sub_sheet = copy / "block_00.kicad_sch";
    fs::last_write_time(sub_sheet, fs::last_write_time(sub_sheet) + std::chrono::seconds(2));
    GapProbe export_probe;
    const auto [export_ended, export_seconds] = run_once(export_probe);
    const auto part_list = server.part_list_by_source(project + ".kicad_sch");

    for (const auto& message : answers.messages)
        std::cout << "box: " << message.substr(0, message.find('\n')) << "\n";
    const double start_median = median(start_times);
    std::cout << "\nstart to sign-in dialog: " << start_median * 1000 << " ms (median of " << starts << ")\n";
    std::cout << "window opening (first schematic refresh): longest GUI-thread gap "
              << opening_probe.longest() * 1000 << " ms\n";
    std::cout << "BOM run of " << project << ": " << (ended ? "ended" : "did NOT end") << " after "
              << run_seconds * 1000 << " ms, part list " << (part_list ? "stored" : "NOT stored") << ", "
              << answers.boxes << " boxes answered; " << run_probe.ticks()
              << " ticks of the 50 ms timer, longest gap " << run_probe.longest() * 1000
              << " ms (goal: under 200 ms) " << (run_probe.longest() < 0.2 ? "met" : "NOT met") << "\n";
    std::cout << "BOM run of " << project << " after a sub-sheet was saved (the run exports it again): "
              << (export_ended ? "ended" : "did NOT end") << " after " << export_seconds * 1000
              << " ms, longest gap " << export_probe.longest() * 1000
              << " ms; the run reusing the refresh's netlist takes " << run_seconds / export_seconds
              << " of its time (" << export_seconds / run_seconds << "x faster)\n";

    window->Destroy();
    pump_for(std::chrono::milliseconds(200));
    wxTheApp->OnExit();
    wxEntryCleanup();
    server.stop();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
