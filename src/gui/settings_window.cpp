// SettingsWindow: construction, the sections area and its plain/scrolling switch, the team notice and
// the user section.
#include "gui/settings_window.h"

#include <wx/display.h>
#include <wx/scrolwin.h>

#include "caldrix_sdk/caldrix_api.h"
#include "common/constants.h"
#include "common/logger.h"
#include "common/run_concurrently.h"
#include "common/task_manager.h"

namespace caldrix::gui {

Logger& window_log() {
    static Logger log = LoggerFactory::get_logger("settingsWindow");
    return log;
}

wxString SettingsWindow::TITLE() {
    return versioned_title("Integration Settings");
}

wxSize SettingsWindow::DEFAULT_SIZE() {
#ifdef __WXOSX__
    return {800, -1};
#else
    return {700, -1};
#endif
}

Serializable SettingsWindow::KICAD_ITEMS_CATALOG_PLACEHOLDER() {
    return Serializable{{"id", nullptr}, {"name", std::string(constants::CATALOG_DEFAULT)}};
}

Serializable SettingsWindow::BOM_TEMPLATE_NONE() {
    return Serializable{{"id", nullptr}, {"name", std::string(constants::TEMPLATE_DEFAULT)}};
}

SettingsWindow::SettingsWindow(CaldrixAPI& api) : SettingsWindow(api, Seams{}) {}

SettingsWindow::SettingsWindow(CaldrixAPI& client, Seams seams)
    : api(client),
      seams_(std::move(seams)),
      task_manager(TaskManager::get_manager()),
      file_watcher(std::make_unique<FileWatchManager>()),
      KICAD_ITEMS_CATALOG(KICAD_ITEMS_CATALOG_PLACEHOLDER()) {
    // The three service calls at once; a failed one gives null and the window opens without it.
    std::map<std::string, Json> results = run_concurrently({
        {"check_team_settings", [this] { return Json(api.check_team_settings()); }},
        {"get_catalog_list", [this] { return api.get_catalog_list(); }},
        {"get_template_list", [this] { return api.get_template_list(); }},
    });

    const std::optional<std::string> environment = api.get_environment();
    const std::string username = api.username().value_or("");
    email = environment ? username + " (" + *environment + ")" : username;

    is_admin_ = api.is_admin();
    const Json& enforced = results["check_team_settings"];
    team_enforced_ = enforced.is_boolean() && enforced.get<bool>();
    is_read_only_ = team_enforced_ && !is_admin_ && api.team_settings().has_value();
    team_msg = _default_team_msg();

    _initialize_kicad();
    _initialize_catalog_list(results);
    _initialize_template_list(results);
    _initialize_thumbnails_pn();

    long style = wxDEFAULT_FRAME_STYLE & ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX | wxMINIMIZE_BOX);
    create(nullptr, std::nullopt, std::nullopt, style, TITLE(), DEFAULT_SIZE());
    Bind(wxEVT_CLOSE_WINDOW, &SettingsWindow::on_close, this);
    leave_timer_.SetOwner(this);
    Bind(wxEVT_TIMER, &SettingsWindow::on_leave_timer, this, leave_timer_.GetId());
    // Message boxes attach to this window from now on (earlier ones, such as a version error during
    // construction, have no parent).
    UIHelper::set_actual_parent(this);

    const std::string schematic_path = utf8(schematic_control->GetValue());
    submit_schematic_refresh(schematic_path);
    submit_schematic_lookup(schematic_path);
}

SettingsWindow::~SettingsWindow() {
    // Posted updates that arrive from now on do nothing; the watcher's destructor ends the watches.
    *token_ = false;
    leave_timer_.Stop();
    // Deleted without the wait (a close that could not be refused): the workers stop as soon as they
    // can, and the session loop waits for them.
    *leaving_flag_ = true;
    if (bom_progress_) bom_progress_->cancel();
}

namespace {

// Every task a settings window submits.
constexpr const char* WINDOW_TASKS[] = {SettingsWindow::START_BOM_PROCESS,
                                        SettingsWindow::SCHEMATIC_WORKER_TASK,
                                        SettingsWindow::LOCATE_SCHEMATIC_BOM, SettingsWindow::GET_LOGS_TASK};

}  // namespace

bool SettingsWindow::background_work_under_way() {
    const TaskManager& tasks = TaskManager::get_manager();
    for (const char* id : WINDOW_TASKS)
        if (!tasks.wait(id, std::chrono::milliseconds(0))) return true;
    return false;
}

void SettingsWindow::wait_for_background_work() {
    if (!background_work_under_way()) return;
    CLOG_INFO(window_log(), "Waiting for the settings window's background work to end");
    for (const char* id : WINDOW_TASKS) TaskManager::get_manager().wait(id);
}

void SettingsWindow::stop_watching() {
    file_watcher->stop_all();
    watch_id_ = 0;
    watched_path_.clear();
}

void SettingsWindow::on_close(wxCloseEvent& event) {
    if (leaving_ && event.CanVeto()) {
        event.Veto();  // already on its way out
        return;
    }
    if (!event.CanVeto()) {
        // Nothing may hold this close back; the destructor stops the workers.
        stop_watching();
        event.Skip();
        return;
    }
    // A run the user has already cancelled needs no question.
    const bool run = !TaskManager::get_manager().wait(START_BOM_PROCESS, std::chrono::milliseconds(0)) &&
                     !(bom_progress_ && bom_progress_->is_cancelled());
    if (run) {
        const bool yes = UIHelper::ask_confirmation(sign_out_requested ? SIGN_OUT_DURING_RUN_QUESTION
                                                                       : CLOSE_DURING_RUN_QUESTION)
                             .value_or(false);
        if (!yes) {
            // Everything stays as it was: the run, the watch, and the user stays signed in.
            sign_out_requested = false;
            *sign_out_flag_ = false;
            event.Veto();
            return;
        }
    }
    stop_watching();
    if (!background_work_under_way()) {
        event.Skip();  // closes now
        return;
    }
    event.Veto();
    begin_leaving();
}

void SettingsWindow::begin_leaving() {
    leaving_ = true;
    *leaving_flag_ = true;
    pending_refresh_.reset();
    pending_lookup_.reset();
    if (bom_progress_) {
        bom_progress_->cancel();
        bom_progress_->hide();  // the note below speaks for the run now
    }
    // Nothing new can be started while the window waits; it still paints and moves.
    panel->Disable();
    CLOG_INFO(window_log(), "Leaving: waiting for the running work to stop");
    auto* note = new ProgressDialog(this, STOPPING_TEXT, 1, false);
    note->Show();
    note->pulse();
    stopping_dialog_ = note;
    leave_timer_.Start(50);
}

void SettingsWindow::on_leave_timer(wxTimerEvent&) {
    if (!leaving_ || background_work_under_way()) {
        if (stopping_dialog_) stopping_dialog_->pulse();
        return;
    }
    leave_timer_.Stop();
    // Queued behind what the workers posted before they ended (their last updates and boxes); a box
    // of theirs still open keeps the window, whose loop runs beneath it, until it is answered.
    post_to_window(token_, [this] {
        if (UIHelper::posted_box_open()) {
            leave_timer_.Start(50);
            return;
        }
        if (stopping_dialog_) stopping_dialog_->destroy();
        CLOG_INFO(window_log(), "Leaving: the running work has stopped");
        Destroy();
    });
}

std::vector<std::string> SettingsWindow::_default_team_msg() const {
    return {"Caldrix Team Settings are being enforced.",
            is_admin_ ? "You are going to save General BOM Settings for all team members."
                      : "General BOM Settings will be restricted and read-only."};
}

SettingsWindow::WorkerContext SettingsWindow::worker_context() {
    return WorkerContext{&api, kicad_cli_path_, token_, this, netlist_cache_, leaving_flag_};
}

void SettingsWindow::setup_ui() {
    panel = new wxPanel(this, wxID_ANY);
    panel->SetName("panel");
    outer_sizer = new wxBoxSizer(wxVERTICAL);
    panel->SetSizer(outer_sizer);

    _create_sections_area(false);
    _add_bottom_section();

    // The height the content needs (every control at its best size) from the start, and again once
    // pending layout has run; then centred on the screen at that size.
    _adjust_sections_for_content();
    Centre(wxBOTH);
    post_to_window(token_, [this] {
        _adjust_sections_for_content();
        Centre(wxBOTH);
    });
}

void SettingsWindow::keep_on_screen() {
    // The frame grows downwards from where it stands; one that would reach past the bottom of its
    // display's work area moves up as far as needed (never above the work area's top).
    const wxRect area = wxDisplay(this).GetClientArea();
    // Where the window really is: under a window manager the toolkit's own idea of a frame's position
    // can lag behind (it said 0,0 and the window jumped to the left edge); the client area is exact.
    const wxPoint client = ClientToScreen(wxPoint(0, 0));
    const wxSize decorations = GetSize() - GetClientSize();
    const wxRect frame(client.x - decorations.x / 2, client.y - (decorations.y - decorations.x / 2),
                       GetSize().x, GetSize().y);
    if (frame.GetBottom() > area.GetBottom())
        Move(frame.x, std::max(area.y, area.GetBottom() + 1 - frame.height));
}

void SettingsWindow::_create_sections_area(bool scrolled) {
    if (sections_area != nullptr) {
        sections_area->Destroy();
        sections_area = nullptr;
    }
    if (scrolled) {
        auto* area = new wxScrolledWindow(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL);
        area->SetScrollRate(0, 15);
        sections_area = area;
        sections_is_scrolled_ = true;
    } else {
        sections_area = new wxPanel(panel, wxID_ANY);
        sections_is_scrolled_ = false;
    }
    sections_area->SetName("sections_area");

    sections_sizer = new wxBoxSizer(wxVERTICAL);
    const int flags = wxEXPAND | wxLEFT | wxRIGHT | wxTOP;
    if (team_enforced_) sections_sizer->Add(create_team_section(sections_area), 0, flags, 15);
    sections_sizer->Add(create_user_section(sections_area), 0, flags, 15);

    kicad_section = create_kicad_section(sections_area);
    if (kicad_section_expanded) kicad_section->Expand();
    general_section = create_general_section(sections_area);
    if (general_section_expanded) general_section->Expand();
    sections_sizer->Add(kicad_section, 0, flags, 15);
    sections_sizer->Add(general_section, 0, flags, 15);

    sections_area->SetSizer(sections_sizer);
    if (outer_sizer->GetItemCount() > 0)
        outer_sizer->Insert(0, sections_area, 1, wxEXPAND);
    else
        outer_sizer->Add(sections_area, 1, wxEXPAND);

    // Bound only now, so that expanding the panes above does not run the handler.
    kicad_section->Bind(wxEVT_COLLAPSIBLEPANE_CHANGED, &SettingsWindow::on_collapse, this);
    general_section->Bind(wxEVT_COLLAPSIBLEPANE_CHANGED, &SettingsWindow::on_collapse, this);

    _set_schematic_data();
    _set_schematic_bom();
}

void SettingsWindow::_add_bottom_section() {
    divider = new wxStaticLine(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL);
    divider->SetName("divider");
    outer_sizer->Add(divider, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 15);
    outer_sizer->AddSpacer(8);
    button_section = create_main_buttons(panel);
    outer_sizer->Add(button_section, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 15);
}

void SettingsWindow::on_collapse(wxCollapsiblePaneEvent& event) {
    kicad_section_expanded = kicad_section->IsExpanded();
    general_section_expanded = general_section->IsExpanded();
    // After the pane has finished its own layout.
    post_to_window(token_, [this] { _adjust_sections_for_content(); });
    event.Skip();
}

int SettingsWindow::_get_max_win_height() const {
    if (seams_.max_win_height) return seams_.max_win_height();
    // The work area of the window's display: the screen without the desktop's panels and task bars.
    return wxDisplay(this).GetClientArea().GetHeight();
}

int SettingsWindow::_get_total_height() const {
    // Everything below the sections (divider, spacer, buttons, with their borders) and the frame's
    // own decorations.
    int rest = GetSize().GetHeight() - GetClientSize().GetHeight();
    for (const wxSizerItem* item : outer_sizer->GetChildren())
        if (item->GetWindow() != sections_area && item->IsShown())
            rest += item->GetMinSizeWithBorder().GetHeight();
    return sections_sizer->GetMinSize().GetHeight() + rest;
}

void SettingsWindow::_adjust_sections_for_content() {
    const int max = _get_max_win_height();
    outer_sizer->GetMinSize();  // brings every item's minimum up to date
    const int total = _get_total_height();
    const bool scroll = total > max;
    if (scroll != sections_is_scrolled_) {
        outer_sizer->Detach(sections_area);
        _create_sections_area(scroll);
    }
    // Scrolling: the sections get what the display leaves them. Plain: their content's height.
    const int content = sections_sizer->GetMinSize().GetHeight();
    sections_area->SetMinSize(wxSize(-1, scroll ? std::max(0, content - (total - max)) : -1));
    panel->Layout();
    fit_to_content();
    if (scroll) sections_area->FitInside();
    keep_on_screen();
}

wxPanel* SettingsWindow::create_team_section(wxWindow* parent) {
    auto* notice = new wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_THEME);
    notice->SetName("team_section");
    notice->SetBackgroundColour(wxColour(240, 248, 255));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    const wxColour second = is_admin_ ? wxColour(0, 160, 80) : wxColour(200, 32, 32);
    for (std::size_t i = 0; i < team_msg.size(); ++i) {
        auto* line = new wxStaticText(notice, wxID_ANY, wxs(team_msg[i]));
        line->SetName(i == 0 ? "team_msg_1" : "team_msg_2");
        wxFont font = line->GetFont();
        font.SetPointSize(font.GetPointSize() + 1);
        line->SetFont(font);
        line->SetForegroundColour(i == 0 ? wxColour(0, 120, 215) : second);
        sizer->Add(line, 0, wxALIGN_CENTER_HORIZONTAL);
    }
    sizer->AddSpacer(5);
    notice->SetSizer(sizer);
    return notice;
}

wxSizer* SettingsWindow::create_user_section(wxWindow* parent) {
    auto* box = new wxStaticBoxSizer(wxVERTICAL, parent, "User Information");
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* label = new wxStaticText(parent, wxID_ANY, "Email:");
    row->Add(label, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 8);
    auto* value = new wxStaticText(parent, wxID_ANY, wxs(email));
    value->SetName("email_lbl");
    value->SetFont(value->GetFont().Bold());
    row->Add(value, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 6);
    row->AddStretchSpacer();
    signout_btn = new wxButton(parent, wxID_ANY, "Sign Out");
    signout_btn->SetName("signout_btn");
    row->Add(signout_btn, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    signout_btn->Bind(wxEVT_BUTTON, &SettingsWindow::on_signout, this);
    box->Add(row, 0, wxEXPAND | wxTOP | wxBOTTOM, 12);
    return box;
}

void SettingsWindow::on_signout(wxCommandEvent&) {
    // The close handler asks first while a run is under way; No takes the request back.
    sign_out_requested = true;
    *sign_out_flag_ = true;
    Close();
}

}  // namespace caldrix::gui
