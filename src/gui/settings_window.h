#pragma once
// SettingsWindow: the program's main window. From top to bottom: the team notice (only while team
// settings are enforced), the user's identity with "Sign Out", the collapsible sections "KiCad Setup"
// and "General BOM Settings", a divider and the row of main buttons ("Get Logs", "Create/Update BOM",
// "Save Settings").
//
// Files: settings_window.cpp (construction, sections area, sizing, team notice, user section),
// settings_window_kicad.cpp (kicad-cli, project, schematic refresh and part-list lookup),
// settings_window_general.cpp (the four BOM choices, "Locate", saving), settings_window_bom.cpp (main
// buttons, the BOM run, "Get Logs").
//
// Use (the session loop):
//     auto* window = new SettingsWindow(api);
//     std::shared_ptr<bool> sign_out = window->sign_out_flag();
//     window->Show();
//     ... run the event loop until the window is destroyed ...
//     SettingsWindow::wait_for_background_work();
//     if (*sign_out) { api.sign_out(); ... }
// sign_out_requested is a member and dies with the window; sign_out_flag() shares the same value and
// stays readable after the window has been destroyed.
//
// Threads. The window and its controls belong to the GUI thread. Background work (the schematic
// refresh, the lookup of the existing part list, the BOM run) runs on task threads and never touches
// the window: it gets a WorkerContext copied at submit time (the client, the kicad-cli path, the
// window's liveness token) and hands its results back in closures posted with post_to_window, which
// assign the window fields and refill the controls on the GUI thread only while the window exists.
//
// Leaving. Closing the window or "Sign Out" while background work runs first asks when a BOM run is
// under way (No keeps everything as it was), then cancels the work (the run's Cancel; a refresh's
// kicad-cli is killed), shows a note while the workers finish, and only closes once every worker
// has ended: what they hold (the client, the netlist cache, the toolkit itself) outlives them.
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/collpane.h>
#include <wx/filedlg.h>
#include <wx/listbox.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/file_watch_manager.h"
#include "common/logger.h"
#include "common/serializable.h"
#include "gui/base_form.h"
#include "gui/progress_dialog.h"
#include "gui/ui_helper.h"
#include "kicad_interface/bom_xml_parser.h"
#include "kicad_interface/kicad_cli_lookup.h"
#include "kicad_interface/kicad_wrapper.h"
#include "kicad_interface/netlist_cache.h"

namespace caldrix {
class CaldrixAPI;
class TaskManager;
}  // namespace caldrix

namespace caldrix::gui {

// The "settingsWindow" logger every part of the window writes its failures to.
Logger& window_log();

class SettingsWindow : public BaseWindow {
  public:
    // "[CALDRIX] Integration Settings. Version {VERSION}".
    static wxString TITLE();
    // Width 800 on macOS, 700 elsewhere; free height.
    static wxSize DEFAULT_SIZE();
    static constexpr const char* SCHEMATIC_WORKER_TASK = "schematic_worker";
    static constexpr const char* LOCATE_SCHEMATIC_BOM = "locate_schematic_bom";
    static constexpr const char* START_BOM_PROCESS = "start_bom_process";
    static constexpr const char* GET_LOGS_TASK = "get_logs";
    static constexpr const char* SCHEMATIC_FAILURE_TEXT = "Unable to detect schematic file";
    // Asked before a close or a sign-out ends a BOM run.
    static constexpr const char* CLOSE_DURING_RUN_QUESTION = "A BOM upload is running. Cancel it and close?";
    // The box of a run that failed: the fixed first line, the cause in words, where the details are.
    static std::string run_failure_text(const std::exception& failure);
    static constexpr const char* SIGN_OUT_DURING_RUN_QUESTION =
        "A BOM upload is running. Cancel it and sign out?";
    // The note shown while the window waits for its background work to end before it goes.
    static constexpr const char* STOPPING_TEXT = "Stopping the running work...";
    // Placeholders: the default catalog before the service has one, and the entry for no template.
    static Serializable KICAD_ITEMS_CATALOG_PLACEHOLDER();
    static Serializable BOM_TEMPLATE_NONE();

    // Replaceable pieces for tests; the plain constructor uses the defaults.
    struct Seams {
        // Replaces _get_max_win_height (85 % of the primary display's height), so that the switch to
        // the scrolling sections area can be reached on any screen.
        std::function<int()> max_win_height;
        // Opens a URL in the browser (default: wxLaunchDefaultBrowser).
        std::function<bool(const std::string& url)> open_url;  // true when a browser was started
        // Looks for kicad-cli when none is stored and no KiCad answers (default: find_kicad_cli, on
        // PATH and in KiCad's install folders).
        std::function<std::optional<FoundKiCadCli>()> find_kicad_cli;
    };

    // Builds the window (asking the service for team settings, catalogs and templates on the way) and
    // starts the schematic refresh and the part-list lookup. The caller shows it.
    explicit SettingsWindow(CaldrixAPI& api);
    SettingsWindow(CaldrixAPI& api, Seams seams);
    ~SettingsWindow() override;

    // True once the user pressed "Sign Out".
    bool sign_out_requested = false;
    // The same flag, readable after the window is gone.
    std::shared_ptr<bool> sign_out_flag() const { return sign_out_flag_; }
    // True from the moment the window has decided to go and waits for its background work.
    bool is_leaving() const { return leaving_; }
    // True while a task of a settings window (run, refresh, lookup, log archive) has not ended.
    static bool background_work_under_way();
    // Blocks until every such task has ended. The session loop calls it after the window has gone
    // (a close the window could not refuse leaves its workers stopping) and before it signs out or
    // ends the program.
    static void wait_for_background_work();

    // What a background job of this window holds: values copied on the GUI thread at submit time.
    // window is dereferenced only inside closures posted with post_to_window(token, ...).
    struct WorkerContext {
        CaldrixAPI* api = nullptr;
        std::string kicad_cli_path;
        LivenessToken token;
        SettingsWindow* window = nullptr;
        // The last refresh's netlist, which a BOM run reuses while no sheet has changed.
        std::shared_ptr<NetlistCache> netlist_cache;
        // Raised when the window is leaving: a refresh's kicad-cli stops at once.
        std::shared_ptr<std::atomic<bool>> leaving;
    };

    // ---- frame and sections (settings_window.cpp) ----------------------------------------------------
    void setup_ui() override;
    std::vector<std::string> _default_team_msg() const;
    void _create_sections_area(bool scrolled);
    void _add_bottom_section();
    void on_collapse(wxCollapsiblePaneEvent& event);
    int _get_max_win_height() const;
    int _get_total_height() const;
    void _adjust_sections_for_content();
    wxPanel* create_team_section(wxWindow* parent);
    wxSizer* create_user_section(wxWindow* parent);
    void on_signout(wxCommandEvent& event);

    // ---- KiCad setup (settings_window_kicad.cpp) -----------------------------------------------------
    void _initialize_kicad();
    void _initialize_version();
    wxCollapsiblePane* create_kicad_section(wxWindow* parent);
    void on_browse_kicad_cli(wxCommandEvent& event);
    void on_browse_project(wxCommandEvent& event);
    std::string _get_schematic_path();
    void _set_version();
    // A version read earlier no longer holds once its kicad-cli is gone or may no longer be run: it
    // is cleared and the label says why.
    void _verify_kicad_cli();
    void _set_schematic_data();
    void _set_schematic_bom();
    // Worker side; see WorkerContext. The refresh keeps its netlist in the context's cache; stop ends
    // its kicad-cli early (the BOM run's Cancel), without a message.
    static std::shared_ptr<const BomXmlParser> _schematic_worker(const WorkerContext& context,
                                                                 const std::string& schematic_path,
                                                                 const StopRequest& stop = {});
    static void _locate_schematic_bom(const WorkerContext& context, const std::string& schematic_path);
    // The file watch's callback (watching thread): hands the changed path to the GUI thread, which
    // submits the refresh with the kicad-cli path current at that moment.
    static void _on_file_change(const WorkerContext& context, ChangeKind kind, const std::string& path);

    // ---- General BOM settings (settings_window_general.cpp) ------------------------------------------
    void _initialize_catalog_list(const std::map<std::string, Json>& results);
    void _initialize_template_list(const std::map<std::string, Json>& results);
    void _initialize_thumbnails_pn();
    wxCollapsiblePane* create_general_section(wxWindow* parent);
    void on_catalog_choice(wxCommandEvent& event);
    void on_bom_template_choice(wxCommandEvent& event);
    void on_thumbnail_choice(wxCommandEvent& event);
    void on_part_choice(wxCommandEvent& event);
    void on_locate(wxCommandEvent& event);
    // Writes the settings (and, for an administrator under enforced team settings, the team's
    // settings); throws when any step fails.
    void save_config();
    // Says where the log archive went (and shows it in the file manager) or why it was not written.
    static void show_log_archive(const std::filesystem::path& archive,
                                 const std::optional<std::string>& failure);
    // The box text for a save that failed: what went wrong, in words.
    static std::string save_failure_message(const std::exception& error);
    void on_save(wxCommandEvent& event);

    // ---- main buttons and BOM run (settings_window_bom.cpp) ------------------------------------------
    wxSizer* create_main_buttons(wxWindow* parent);
    void on_bom(wxCommandEvent& event);
    static void start_bom_process(const WorkerContext& context, const std::string& schematic_path,
                                  const std::shared_ptr<ProgressDialog::Reporter>& progress);
    // Completion callback of the BOM run (worker thread): posts the re-enabling of the button.
    static void refresh_ui(const WorkerContext& context, const std::string& task_id);
    void on_get_logs(wxCommandEvent& event);

    // Read-only views for tests and diagnostics (GUI thread).
    bool sections_is_scrolled() const { return sections_is_scrolled_; }
    bool is_read_only() const { return is_read_only_; }
    bool team_enforced() const { return team_enforced_; }
    const std::string& kicad_cli_path() const { return kicad_cli_path_; }
    const std::string& kicad_version() const { return kicad_version_; }
    // What "Detected Version" says when no version was read: kicad-cli not found, with a hint.
    static constexpr const char* KICAD_CLI_NOT_FOUND =
        "not found: install KiCad, or choose kicad-cli with \"Browse...\"";
    // What it says when the kicad-cli file is there but this user may not run it.
    static constexpr const char* KICAD_CLI_CANNOT_RUN =
        "cannot run: Permission denied (choose kicad-cli with \"Browse...\")";
    // What it says when kicad-cli is there but did not tell its version.
    static constexpr const char* KICAD_VERSION_UNAVAILABLE =
        "unavailable: kicad-cli did not report its version";
    // Schematic refreshes whose results reached the window.
    int schematic_updates() const { return schematic_updates_; }

  private:
    WorkerContext worker_context();
    // Submits the refresh and the lookup for that schematic under their task ids.
    void submit_schematic_refresh(const std::string& schematic_path);
    void submit_schematic_lookup(const std::string& schematic_path);
    // Why no export can run with the current kicad-cli (none known, missing, not executable), in
    // words for the user; none when it can.
    std::optional<std::string> kicad_cli_problem() const;
    // Opens the address in the default browser; says so when no browser could be started.
    void open_url(const std::string& url) const;
    // The path the user chose in a file dialog that answered OK.
    static std::string chosen_path(const wxFileDialog& dialog);
    // Moves the frame up when its bottom edge lies below its display's work area.
    void keep_on_screen();
    // Leaving (see the top of this file): the close handler, the start of the wait, and the timer
    // that looks for the workers' end.
    void on_close(wxCloseEvent& event);
    void begin_leaving();
    void on_leave_timer(wxTimerEvent& event);
    // Stops the watch of the schematic (a sign-out or close that goes ahead).
    void stop_watching();

    CaldrixAPI& api;
    Seams seams_;
    LivenessToken token_ = make_liveness_token();
    std::shared_ptr<bool> sign_out_flag_ = std::make_shared<bool>(false);
    TaskManager& task_manager;
    bool leaving_ = false;
    std::shared_ptr<std::atomic<bool>> leaving_flag_ = std::make_shared<std::atomic<bool>>(false);
    wxTimer leave_timer_;
    wxWeakRef<ProgressDialog> stopping_dialog_;
    // The running BOM run's progress (its Cancel), null when none was started.
    std::shared_ptr<ProgressDialog::Reporter> bom_progress_;
    std::unique_ptr<FileWatchManager> file_watcher;
    // The one watch of the current schematic (none when no schematic is known).
    std::string watched_path_;
    // A refresh or lookup asked for while the previous one still ran: submitted when that ends.
    std::optional<std::string> pending_refresh_;
    std::optional<std::string> pending_lookup_;
    void submit_pending(std::optional<std::string>& pending);
    SubscriptionId watch_id_ = 0;

    // Frame and sections.
    std::string email;
    bool is_admin_ = false;
    bool team_enforced_ = false;
    bool is_read_only_ = false;
    std::vector<std::string> team_msg;
    wxPanel* panel = nullptr;
    wxBoxSizer* outer_sizer = nullptr;
    wxWindow* sections_area = nullptr;
    wxBoxSizer* sections_sizer = nullptr;
    bool sections_is_scrolled_ = false;
    wxCollapsiblePane* kicad_section = nullptr;
    wxCollapsiblePane* general_section = nullptr;
    bool kicad_section_expanded = false;
    bool general_section_expanded = false;
    wxStaticLine* divider = nullptr;
    wxSizer* button_section = nullptr;
    wxButton* signout_btn = nullptr;

    // KiCad setup.
    std::string kicad_cli_path_;
    std::string kicad_version_ = "0.0.0";
    bool kicad_version_read_ = false;  // kicad_version_ came from kicad-cli or KiCad
    std::shared_ptr<NetlistCache> netlist_cache_ = std::make_shared<NetlistCache>();
    std::string kicad_project_path;
    std::optional<std::vector<std::string>> libraries;
    std::vector<std::string> libraryFields;
    int part_number_index = 0;
    std::optional<std::string> bom_part_number;
    std::optional<std::string> bom_id;
    int schematic_updates_ = 0;
    wxTextCtrl* kicad_cli_control = nullptr;
    wxButton* kicad_browse_btn = nullptr;
    wxStaticBitmap* version_icon = nullptr;
    wxStaticText* kicad_version_lbl = nullptr;
    wxTextCtrl* kicad_project_control = nullptr;
    wxButton* kicad_proj_browse_btn = nullptr;
    wxTextCtrl* schematic_control = nullptr;
    wxStaticText* symbols_lbl = nullptr;
    wxListBox* symbols_list = nullptr;

    // General BOM settings.
    Serializable KICAD_ITEMS_CATALOG;
    std::vector<Serializable> catalog_list;
    int catalog_index = 0;
    std::vector<Serializable> template_list;
    int template_index = 0;
    int thumbnail_index = 0;
    wxChoice* catalog_choice = nullptr;
    wxChoice* bom_choice = nullptr;
    wxChoice* thumb_choice = nullptr;
    wxChoice* part_selector_choice = nullptr;
    wxTextCtrl* existing_bom_path = nullptr;
    wxButton* locate_bom_btn = nullptr;

    // Main buttons.
    wxButton* get_logs_btn = nullptr;
    wxButton* bom_btn = nullptr;
    wxButton* save_btn = nullptr;
};

}  // namespace caldrix::gui
