// SettingsWindow: "KiCad Setup": kicad-cli and its version, the project and its root schematic, the
// watch on that schematic, the schematic refresh and the lookup of the part list made from it.
#include <wx/artprov.h>
#include <wx/filedlg.h>
#include <wx/statbox.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "caldrix_sdk/caldrix_api.h"
#include "caldrix_sdk/caldrix_helper.h"
#include "caldrix_sdk/catalog_choice.h"
#include "common/constants.h"
#include "common/logger.h"
#include "common/task_manager.h"
#include "extraction/extraction_driver.h"
#include "gui/settings_window.h"
#include "kicad_interface/kicad_cli_lookup.h"
#include "kicad_interface/kicad_helper.h"
#include "kicad_interface/kicad_ipc_client.h"
#include "kicad_interface/kicad_wrapper.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/program_search.h"

namespace caldrix::gui {

namespace fs = std::filesystem;

namespace {

// The unsigned char parameter matters: bytes above 127 in UTF-8 text would otherwise reach
// std::tolower as negative values, which is undefined behaviour.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Only the text is lowered, so the suffix must be passed in lower case. The size check comes first
// because the subtraction would wrap for a shorter text. "Amp.KICAD_SCH" has 13 characters and
// ".kicad_sch" 10, so the part from position 3 is lowered and matches.
bool ends_with_ci(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && lower(text.substr(text.size() - suffix.size())) == suffix;
}

// A value that is not a string reads as empty, so callers need only one test for "nothing stored".
std::string stored_text(CaldrixAPI& api, const char* key) {
    const Json value = api.config().get(key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

wxBitmap art(const wxArtID& id, const wxArtClient& client = wxART_OTHER) {
    return wxArtProvider::GetBitmap(id, client, wxSize(16, 16));
}

constexpr const char* EXPORT_FAILED_TEXT =
    "Failed to extract the BOM from the document. Please verify that the KiCad CLI version is compatible "
    "with "
    "the project file format.";

// What the user reads when the schematic's export failed; none when the user stopped it. A kicad-cli
// that ran out of time or could not start says so: its version has nothing to do with it.
std::optional<std::string> export_failure_message(const std::exception& error) {
    if (dynamic_cast<const KiCadCliStopped*>(&error) != nullptr) return std::nullopt;
    if (dynamic_cast<const KiCadCliTimeout*>(&error) != nullptr)
        return std::string("Failed to read the schematic: ") + error.what() +
               "\n\nThe computer may be busy with other work. Save the schematic again or use "
               "\"Create/Update BOM\" to try again.";
    if (dynamic_cast<const std::system_error*>(&error) != nullptr)
        return std::string("Failed to read the schematic: kicad-cli could not be started.\n\n") +
               error.what() + "\n\nChoose a working kicad-cli under \"KiCad Setup\".";
    return std::string(EXPORT_FAILED_TEXT) + "\n\n" + error.what();
}

}  // namespace

std::string SettingsWindow::chosen_path(const wxFileDialog& dialog) {
    // GTK answers GetPath only from a chooser that was on screen; the folder and the name are kept
    // by the dialog itself, so they also serve a dialog answered without being shown.
    const wxString path = dialog.GetPath();
    // An empty file name means there is nothing to rebuild, so the empty path is returned as it
    // is. Otherwise a folder "/work" and a name "amp.kicad_pro" give "/work/amp.kicad_pro".
    if (!path.empty() || dialog.GetFilename().empty()) return utf8(path);
    return (fs::path(utf8(dialog.GetDirectory())) / utf8(dialog.GetFilename())).string();
}

// The stored path has to be loaded before _initialize_version, which decides by its being empty
// whether to search at all. No control is touched here; create_kicad_section fills the fields from
// these members.
void SettingsWindow::_initialize_kicad() {
    kicad_cli_path_ = stored_text(api, ConfigKeys::KICAD_CLI);
    kicad_project_path = stored_text(api, ConfigKeys::KICAD_PROJECT);
    _initialize_version();
}

// Tries up to three sources in order: the path already set, a running KiCad, then a search of the
// disk. It only updates the members; _set_version brings them to the screen. kicad_version_ counts
// as real only while kicad_version_read_ is true, so a failure may leave an old text behind
// without it being shown.
void SettingsWindow::_initialize_version() {
    if (!kicad_cli_path_.empty()) {
        try {
            kicad_version_ = KiCadWrapper::get_version(platform::path_from_utf8(kicad_cli_path_));
            kicad_version_read_ = true;
        } catch (const std::exception& e) {
            CLOG_ERROR(window_log(), "Failed to initialize kicad version: {}", e.what());
            // The version shown belonged to another kicad-cli, if any.
            kicad_version_read_ = false;
            UIHelper::show_error(
                std::string("Failed to initialize KiCad: version information unavailable\n\n") + e.what());
        }
        // A path that is set is final, even when its version could not be read: the sources below
        // never replace the user's choice with another kicad-cli.
        return;
    }
    // No stored kicad-cli: ask a running KiCad.
    try {
        KiCadIpcClient kicad;
        // Stored before the version is asked for, so if get_version throws, the path survives the
        // catch block and the search below is skipped.
        kicad_cli_path_ = kicad.get_kicad_binary_path(std::string(constants::KICAD_CLI)).string();
        kicad_version_ = kicad.get_version();
        kicad_version_read_ = true;
        return;
    } catch (const std::exception&) {
        kicad_version_ = "0.0.0";
        kicad_version_read_ = false;
    }
    // Nor a running KiCad: look where KiCad installs it.
    if (!kicad_cli_path_.empty()) return;  // KiCad named its kicad-cli, then stopped answering
    // A finder set in seams_ takes the place of the real search.
    const std::optional<FoundKiCadCli> found =
        seams_.find_kicad_cli ? seams_.find_kicad_cli() : find_kicad_cli();
    if (!found) {
        CLOG_WARNING(window_log(), "kicad-cli not found on PATH nor in KiCad's install folders");
        return;
    }
    kicad_cli_path_ = platform::path_to_utf8(found->path);
    kicad_version_ = found->version;
    kicad_version_read_ = true;
}

// Looks at the disk on each call, so the answer holds for this moment and not for when the path
// was chosen. It does not run kicad-cli: a program that passes can still fail at the export. No
// value means that no problem was found.
std::optional<std::string> SettingsWindow::kicad_cli_problem() const {
    if (kicad_cli_path_.empty())
        return "kicad-cli, KiCad's command-line tool, was not found, so the schematic cannot be read.\n\n"
               "Install KiCad, or choose kicad-cli under \"KiCad Setup\" with \"Browse...\".";
    const fs::path cli = platform::path_from_utf8(kicad_cli_path_);
    std::error_code error;
    // The error_code overload does not throw; a path that cannot be examined counts as not found.
    if (!fs::exists(cli, error))
        return "kicad-cli was not found at " + kicad_cli_path_ +
               ".\n\nChoose kicad-cli under \"KiCad Setup\" with \"Browse...\".";
    if (!platform::is_executable_file(cli))
        return "kicad-cli at " + kicad_cli_path_ +
               " cannot be run (Permission denied, or not a program).\n\nChoose kicad-cli under \"KiCad "
               "Setup\" with \"Browse...\".";
    return std::nullopt;
}

// Expects _initialize_kicad to have run, since the fields take their first values from the members
// it sets. Building the schematic row also starts the watch on the schematic. The symbol list
// stays empty here and is filled by _set_schematic_data once a refresh has posted its result.
wxCollapsiblePane* SettingsWindow::create_kicad_section(wxWindow* parent) {
    auto* pane = new wxCollapsiblePane(parent, wxID_ANY, "KiCad Setup", wxDefaultPosition, wxDefaultSize,
                                       wxCP_DEFAULT_STYLE | wxCP_NO_TLW_RESIZE);
    pane->SetName("kicad_section");
    wxWindow* inner = pane->GetPane();
    auto* pane_sizer = new wxBoxSizer(wxVERTICAL);
    auto* box = new wxStaticBoxSizer(wxVERTICAL, inner, "Manage KiCad Configuration and Connected Version");
    wxWindow* owner = box->GetStaticBox();

    const auto bold_label = [&](const wxString& text) {
        auto* label = new wxStaticText(owner, wxID_ANY, text);
        label->SetFont(label->GetFont().Bold());
        return label;
    };
    const int centred = wxALIGN_CENTER_VERTICAL | wxRIGHT;
    const auto browse_button = [&](const char* name, const char* tooltip) {
        auto* button = new wxButton(owner, wxID_ANY, "Browse...");
        button->SetName(name);
        button->SetBitmap(art(wxART_FOLDER_OPEN, wxART_BUTTON));
        button->SetToolTip(tooltip);
        // 100 wide at least, never narrower than its label.
        button->SetMinSize(wxSize(std::max(100, button->GetBestSize().GetWidth()), -1));
        return button;
    };
    const auto path_field = [&](const char* name, const std::string& value) {
        // Read-only, so a path gets in only by detection or through the browse handlers, which
        // check it first.
        auto* field =
            new wxTextCtrl(owner, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
        field->SetName(name);
        set_path_value(field, value);
        return field;
    };
    std::vector<wxWindow*> path_labels;  // one width, so the path fields start in one line

    // 1. kicad-cli
    auto* cli_row = new wxBoxSizer(wxHORIZONTAL);
    cli_row->Add(new wxStaticBitmap(owner, wxID_ANY, art(wxART_EXECUTABLE_FILE)), 0, centred, 6);
    // emplace_back returns the new element, so the same label goes into the row and into the list
    // that same_width evens out below.
    cli_row->Add(path_labels.emplace_back(bold_label("KiCad CLI Path:")), 0, centred, 6);
    kicad_cli_control = path_field("kicad_cli_control", kicad_cli_path_);
    cli_row->Add(kicad_cli_control, 1, centred, 6);
    kicad_browse_btn = browse_button("kicad_browse_btn", "Browse for KiCad CLI executable");
    cli_row->Add(kicad_browse_btn, 0, wxALIGN_CENTER_VERTICAL);
    box->Add(cli_row, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);

    // 2. version
    auto* version_row = new wxBoxSizer(wxHORIZONTAL);
    version_icon = new wxStaticBitmap(owner, wxID_ANY, art(wxART_INFORMATION));
    version_icon->SetName("version_icon");
    version_row->Add(version_icon, 0, centred, 6);
    version_row->Add(bold_label("Detected Version:"), 0, centred, 6);
    kicad_version_lbl = new wxStaticText(owner, wxID_ANY, wxs(kicad_version_));
    kicad_version_lbl->SetName("kicad_version_lbl");
    version_row->Add(kicad_version_lbl, 1, wxALIGN_CENTER_VERTICAL);
    box->Add(version_row, 0, wxALIGN_RIGHT | wxRIGHT | wxTOP, 10);

    // 3. separator
    box->Add(new wxStaticLine(owner, wxID_ANY), 0, wxEXPAND | wxALL, 10);

    // 4. project
    auto* project_row = new wxBoxSizer(wxHORIZONTAL);
    project_row->Add(new wxStaticBitmap(owner, wxID_ANY, art(wxART_NORMAL_FILE)), 0, centred, 6);
    project_row->Add(path_labels.emplace_back(bold_label("Project File:")), 0, centred, 6);
    kicad_project_control = path_field("kicad_project_control", kicad_project_path);
    project_row->Add(kicad_project_control, 1, centred, 6);
    kicad_proj_browse_btn = browse_button("kicad_proj_browse_btn", "Browse for KiCad project file");
    project_row->Add(kicad_proj_browse_btn, 0, wxALIGN_CENTER_VERTICAL);
    box->Add(project_row, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);

    // 5. schematic
    auto* schematic_row = new wxBoxSizer(wxHORIZONTAL);
    schematic_row->Add(new wxStaticBitmap(owner, wxID_ANY, art(wxART_NORMAL_FILE)), 0, centred, 6);
    schematic_row->Add(path_labels.emplace_back(bold_label("Schematic File:")), 0, centred, 6);
    // This call does more than read: it subscribes to the file watcher. The field may end up
    // holding SCHEMATIC_FAILURE_TEXT instead of a path, which is why code reading it back compares
    // with that text before using it.
    schematic_control = path_field("schematic_control", _get_schematic_path());
    schematic_row->Add(schematic_control, 1, centred, 6);
    // Where the other rows have "Browse...": the field ends in line with theirs.
    schematic_row->AddSpacer(kicad_proj_browse_btn->GetEffectiveMinSize().GetWidth());
    // Has to follow the third path label, or that one would be left out of the common width.
    same_width(path_labels);
    box->Add(schematic_row, 0, wxEXPAND | wxALL, 10);

    // 6. libraries
    auto* libraries_group = new wxBoxSizer(wxVERTICAL);
    symbols_lbl = new wxStaticText(owner, wxID_ANY, "Symbol Libraries:");
    symbols_lbl->SetName("symbols_lbl");
    libraries_group->Add(symbols_lbl, 0, wxBOTTOM, 4);
    symbols_list = new wxListBox(owner, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxLB_SINGLE);
    symbols_list->SetName("symbols_list");
    // Room for about five lines: a character height of 16 pixels gives 5 * 16 + 10 = 90. The width
    // is left to the sizer.
    symbols_list->SetMinSize(wxSize(-1, symbols_list->GetCharHeight() * 5 + 10));
    libraries_group->Add(symbols_list, 1, wxEXPAND);
    box->Add(libraries_group, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);

    pane_sizer->Add(box, 1, wxEXPAND);
    inner->SetSizer(pane_sizer);
    pane_sizer->SetSizeHints(inner);

    kicad_browse_btn->Bind(wxEVT_BUTTON, &SettingsWindow::on_browse_kicad_cli, this);
    kicad_proj_browse_btn->Bind(wxEVT_BUTTON, &SettingsWindow::on_browse_project, this);
    // Comes last because it writes to version_icon, kicad_version_lbl and kicad_cli_control, which
    // must all exist by then.
    _set_version();
    return pane;
}

void SettingsWindow::on_browse_kicad_cli(wxCommandEvent&) {
    // Programs on Linux and macOS have no extension: the filter must not ask for one.
    wxFileDialog dialog(this, "Select KiCad CLI Executable", wxEmptyString, wxEmptyString,
                        wxs(platform::program_file_wildcard(constants::KICAD_CLI)),
                        wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dialog.ShowModal() != wxID_OK) return;
    const std::string chosen = chosen_path(dialog);
    // Tests the file name alone, so a folder with a matching name does not let another program
    // through. Searching for the name inside it, rather than comparing the two, leaves room for an
    // extension.
    if (fs::path(chosen).filename().string().find(constants::KICAD_CLI) == std::string::npos) {
        UIHelper::show_warning("Only the kicad-cli executable is allowed to be selected!");
        return;
    }
    kicad_cli_path_ = chosen;
    // With the path already set, this asks only the chosen program. If that fails the choice
    // stays, an error box appears, and _set_version then shows why there is no version.
    _initialize_version();
    _set_version();  // shows the chosen path too
    // Lists made without kicad-cli (or with another one) are filled anew.
    const std::string schematic = utf8(schematic_control->GetValue());
    if (!schematic.empty() && schematic != SCHEMATIC_FAILURE_TEXT) submit_schematic_refresh(schematic);
}

// Shows the version only if it was really read. Otherwise the label tells three cases apart: no
// path or no such file, a file that cannot be run, and a program that can be run but gave no
// version. The icon warns only when there is no path at all.
void SettingsWindow::_set_version() {
    version_icon->SetBitmap(art(kicad_cli_path_.empty() ? wxART_WARNING : wxART_INFORMATION));
    std::string shown = kicad_version_;
    if (!kicad_version_read_) {
        std::error_code error;
        const fs::path cli = platform::path_from_utf8(kicad_cli_path_);
        if (kicad_cli_path_.empty() || !fs::exists(cli, error))
            shown = KICAD_CLI_NOT_FOUND;
        else
            shown = platform::is_executable_file(cli) ? KICAD_VERSION_UNAVAILABLE : KICAD_CLI_CANNOT_RUN;
    }
    kicad_version_lbl->SetLabel(wxs(shown));
    // Shows the path that was found, not only a chosen one.
    if (kicad_cli_control->GetValue() != wxs(kicad_cli_path_))
        set_path_value(kicad_cli_control, kicad_cli_path_);
    // A new text has another width, so the row is laid out again to keep the label from being cut
    // off or misplaced.
    if (kicad_version_lbl->GetContainingSizer() != nullptr) kicad_version_lbl->GetContainingSizer()->Layout();
}

// Acts only on the change from working to not working. Clearing kicad_version_read_ makes the next
// call return at the first test, so the warning is logged once and not at every refresh. The path
// is kept, so the user still sees which program is meant. The null test allows a call before the
// section is built.
void SettingsWindow::_verify_kicad_cli() {
    if (!kicad_version_read_ || !kicad_cli_problem()) return;
    CLOG_WARNING(window_log(), "kicad-cli {} can no longer run; its version {} is cleared", kicad_cli_path_,
                 kicad_version_);
    kicad_version_ = "0.0.0";
    kicad_version_read_ = false;
    if (kicad_version_lbl != nullptr) _set_version();
}

void SettingsWindow::on_browse_project(wxCommandEvent&) {
    wxFileDialog dialog(this, "Select KiCad Project File", wxEmptyString, wxEmptyString,
                        "KiCad Project (*.kicad_pro)|*.kicad_pro|All files (*.*)|*.*",
                        wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dialog.ShowModal() != wxID_OK) return;
    const std::string chosen = chosen_path(dialog);
    // The dialog also offers "All files", so the extension has to be checked here. Case does not
    // matter: "AMP.KICAD_PRO" is accepted.
    if (!ends_with_ci(chosen, ".kicad_pro")) {
        UIHelper::show_warning("The provided file does not have a .kicad_pro extension!");
        return;
    }
    kicad_project_path = chosen;
    set_path_value(kicad_project_control, chosen);
    // Reads kicad_project_path, so it must follow the assignment above; it also moves the watch to
    // the new project's schematic.
    const std::string schematic = _get_schematic_path();
    // Set before any work is submitted: the results of both the refresh and the lookup are
    // compared with this field and dropped when it names another schematic.
    set_path_value(schematic_control, schematic);
    if (schematic.empty() || schematic == SCHEMATIC_FAILURE_TEXT) {
        // Nothing of the previous project holds any more: "Locate" would open its part list.
        libraries = std::vector<std::string>();
        bom_part_number.reset();
        bom_id.reset();
        _set_schematic_data();
        _set_schematic_bom();
        return;
    }
    // The refresh and the lookup are tasks with separate names, so neither is turned away because
    // the other is running.
    submit_schematic_refresh(schematic);
    submit_schematic_lookup(schematic);
}

// Returns the root schematic's path, SCHEMATIC_FAILURE_TEXT when it cannot be found or watched, or
// an empty string without a project. An empty project returns before the watch is touched.
std::string SettingsWindow::_get_schematic_path() {
    if (kicad_project_path.empty()) return {};
    // Exactly one watch, on the current project's schematic: a previous project's schematic is no
    // longer watched. The new watch is made before the old one ends, so renewing the same path keeps
    // its watching thread.
    const SubscriptionId previous = watch_id_;
    const std::string previous_path = watched_path_;
    // Cleared up front, so a failure below leaves the members saying "no watch"; an id of 0 stands
    // for that.
    watch_id_ = 0;
    watched_path_.clear();
    std::string result;
    try {
        const std::string schematic = platform::path_to_utf8(
            KiCadHelper::get_root_schematic_path(platform::path_from_utf8(kicad_project_path)));
        const WorkerContext context = worker_context();
        // The callback holds a copy of the context instead of this, and reaches the window only
        // through post_to_window.
        watch_id_ = file_watcher->subscribe(
            platform::path_from_utf8(schematic),
            [context](ChangeKind kind, const std::string& path) { _on_file_change(context, kind, path); });
        // Set only once subscribe has succeeded, so id and path belong to the same watch; the next
        // call needs both to end it.
        watched_path_ = schematic;
        result = schematic;
    } catch (const std::exception& e) {
        CLOG_ERROR(window_log(), "Failed to detect schematic file: {}", e.what());
        result = SCHEMATIC_FAILURE_TEXT;
    }
    // Outside the try block on purpose: the old watch also ends when the new schematic could not
    // be found.
    if (previous != 0) file_watcher->unsubscribe(platform::path_from_utf8(previous_path), previous);
    return result;
}

// The kind of change plays no part; whatever the watcher reports leads to a refresh. The work is
// posted because submit_schematic_refresh uses members and controls of the window.
void SettingsWindow::_on_file_change(const WorkerContext& context, ChangeKind, const std::string& path) {
    SettingsWindow* window = context.window;
    post_to_window(context.token, [window, path] { window->submit_schematic_refresh(path); });
}

// Runs the export as a named task, and submit refuses a second one under the same name. The
// refused path waits in pending_refresh_, and the callback at the task's end hands it to
// submit_pending. There is one slot, so three saves during a running refresh lead to a single
// further one, for the last path.
void SettingsWindow::submit_schematic_refresh(const std::string& schematic_path) {
    if (leaving_) return;
    _verify_kicad_cli();
    const WorkerContext context = worker_context();
    const auto submitted = task_manager.submit(
        [context, schematic_path] {
            // Ended at once when the window leaves: nobody would see its lists.
            _schematic_worker(context, schematic_path,
                              [leaving = context.leaving] { return leaving->load(); });
            return std::any();
        },
        std::string(SCHEMATIC_WORKER_TASK),
        [context](const std::string&) {
            SettingsWindow* window = context.window;
            post_to_window(context.token, [window] { window->submit_pending(window->pending_refresh_); });
        });
    // An earlier refresh (of this window, or of one before it) is still running: this one follows
    // when it ends, so the lists never stay as they were.
    if (!submitted) pending_refresh_ = schematic_path;
}

void SettingsWindow::submit_schematic_lookup(const std::string& schematic_path) {
    if (leaving_) return;
    const WorkerContext context = worker_context();
    const auto submitted = task_manager.submit(
        [context, schematic_path] {
            _locate_schematic_bom(context, schematic_path);
            return std::any();
        },
        std::string(LOCATE_SCHEMATIC_BOM),
        [context](const std::string&) {
            SettingsWindow* window = context.window;
            post_to_window(context.token, [window] { window->submit_pending(window->pending_lookup_); });
        });
    // As with the refresh, one slot is enough: a later path replaces the waiting one, and only the
    // schematic on show matters.
    if (!submitted) pending_lookup_ = schematic_path;
}

// Must be given the member itself, not a copy, because its address tells which kind of work is
// waiting.
void SettingsWindow::submit_pending(std::optional<std::string>& pending) {
    if (!pending) return;
    const std::string path = *pending;
    // Emptied before submitting: if the task is refused again, the submit method refills this same
    // slot, and a reset afterwards would lose that path.
    pending.reset();
    if (&pending == &pending_refresh_)
        submit_schematic_refresh(path);
    else
        submit_schematic_lookup(path);
}

// Shared by the refresh task and the BOM run, both on a worker thread. It exports the netlist,
// posts the lists to the window and returns the record, or null when there is none. Unusable input
// returns early and leaves the lists alone, while a failed or stopped export posts empty ones.
std::shared_ptr<const BomXmlParser> SettingsWindow::_schematic_worker(const WorkerContext& context,
                                                                      const std::string& schematic_path,
                                                                      const StopRequest& stop) {
    if (context.kicad_cli_path.empty() || schematic_path.empty() ||
        !ends_with_ci(schematic_path, ".kicad_sch"))
        return nullptr;

    std::shared_ptr<const BomXmlParser> record;
    std::vector<std::string> libraries;
    std::vector<std::string> fields;
    try {
        // Read before the export: a sheet saved while kicad-cli runs then counts as a change.
        const fs::path schematic = platform::path_from_utf8(schematic_path);
        SchematicHierarchy files = KiCadHelper::read_hierarchy(schematic);
        const auto limit = KiCadHelper::export_timeout(files);
        // Each export writes a file of its own, so refreshes and BOM runs that overlap never meet.
        fs::create_directories(constants::OUTPUT_FOLDER());
        record = std::make_shared<const BomXmlParser>(
            export_schematic(context.kicad_cli_path, schematic, constants::OUTPUT_FOLDER(), limit, stop));
        // A library with the logical name "Device" is listed as "Device.kicad_sym".
        for (const auto& library : record->libraries) libraries.push_back(library.logical + ".kicad_sym");
        fields = KiCadHelper::extract_unique_libpart_fields(*record);
        // Last in the try block, so only a netlist that was fully read is kept. The hierarchy is
        // moved away here, which is possible because the time limit was already worked out from
        // it.
        if (context.netlist_cache)
            context.netlist_cache->keep(context.kicad_cli_path, schematic, std::move(files), record);
    } catch (const std::exception& e) {
        CLOG_ERROR(window_log(), "Failed to prepare the bom: {}", e.what());
        // Without this, a later BOM run could find the netlist of an earlier export in the cache
        // and use it after this one failed.
        if (context.netlist_cache) context.netlist_cache->forget(platform::path_from_utf8(schematic_path));
        if (const auto message = export_failure_message(e))
            UIHelper::show_error(*message, "[CALDRIX] Error", true);
        // An exception may come after the record or some library names were filled in; clearing
        // all three keeps them in agreement.
        record.reset();
        libraries.clear();
        fields.clear();
    }
    std::sort(libraries.begin(), libraries.end());
    const PartNumberChoice choice =
        choose_part_number(std::move(fields), stored_text(*context.api, ConfigKeys::PART_NUMBER_SELECTOR));

    SettingsWindow* window = context.window;
    post_to_window(context.token, [window, schematic_path, libraries = std::move(libraries), choice] {
        // Counted before the test below, so refreshes whose result is dropped count too.
        ++window->schematic_updates_;
        // A refresh that ends after the user chose another project describes nothing on show.
        if (utf8(window->schematic_control->GetValue()) != schematic_path) return;
        window->libraries = libraries;
        // The user's pick, saved or not, stays while the schematic still offers it.
        const std::string picked = window->part_selector_choice == nullptr
                                       ? std::string()
                                       : utf8(window->part_selector_choice->GetStringSelection());
        const auto kept = std::find(choice.fields.begin(), choice.fields.end(), picked);
        window->libraryFields = choice.fields;
        // With the fields "MPN" and "Part No", a pick of "Part No" gives index 1. A pick that is
        // no longer offered, or none, falls back to the index from choose_part_number. The test
        // for an empty pick keeps it from matching a field without a name.
        window->part_number_index = static_cast<int>(
            !picked.empty() && kept != choice.fields.end() ? kept - choice.fields.begin() : choice.index);
        window->_set_schematic_data();
    });
    // Returned even if the window drops the lists, since a BOM run goes on with the record itself.
    return record;
}

// Redraws both lists from the members and copes with controls that are not built yet. An index out
// of range falls back to the first field: with three fields, 3 or -1 selects 0. Without fields
// nothing is selected.
void SettingsWindow::_set_schematic_data() {
    if (symbols_list != nullptr) {
        symbols_list->Clear();
        if (libraries)
            for (const auto& library : *libraries) symbols_list->Append(wxs(library));
    }
    if (part_selector_choice != nullptr) {
        part_selector_choice->Clear();
        for (const auto& field : libraryFields) part_selector_choice->Append(wxs(field));
        const int index = part_number_index >= 0 && part_number_index < static_cast<int>(libraryFields.size())
                              ? part_number_index
                              : 0;
        if (!libraryFields.empty()) part_selector_choice->SetSelection(index);
    }
}

// Runs on a worker thread, for the lookup task and again after a delivered BOM run, so that the
// window shows the part list just made. A failure is only logged, and the window keeps what it
// showed before.
void SettingsWindow::_locate_schematic_bom(const WorkerContext& context, const std::string& schematic_path) {
    if (schematic_path.empty() || !ends_with_ci(schematic_path, ".kicad_sch")) return;
    try {
        // Only the file name identifies the schematic: "/work/amp/amp.kicad_sch" is looked up as
        // "amp.kicad_sch", so moving the folder does not change the result.
        const std::string source_id =
            platform::path_to_utf8(platform::path_from_utf8(schematic_path).filename());
        const auto found = CaldrixHelper::find_part_list(context.api->get_bom_documents(source_id));
        const std::optional<std::string> id = found.id, part_number = found.part_number;
        SettingsWindow* window = context.window;
        post_to_window(context.token, [window, schematic_path, part_number, id] {
            // The user may have chosen another project while the request was under way; its field
            // must not receive this answer.
            if (utf8(window->schematic_control->GetValue()) != schematic_path) return;
            window->bom_part_number = part_number;
            window->bom_id = id;
            window->_set_schematic_bom();
        });
    } catch (const std::exception& e) {
        CLOG_ERROR(window_log(), "Failed to locate schematic bom: {}", e.what());
    }
}

// Both values may be unset, as after a project without a detectable schematic;
// existing_part_list_text is given them as they are and supplies the wording.
void SettingsWindow::_set_schematic_bom() {
    if (existing_bom_path == nullptr) return;
    existing_bom_path->SetValue(wxs(CaldrixHelper::existing_part_list_text(bom_part_number, bom_id)));
}

}  // namespace caldrix::gui
