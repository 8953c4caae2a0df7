// SettingsWindow: the row of main buttons, the BOM run and "Get Logs".
#include <wx/filedlg.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "caldrix_sdk/caldrix_api.h"
#include "caldrix_sdk/caldrix_exceptions.h"
#include "common/constants.h"
#include "common/logger.h"
#include "common/task_manager.h"
#include "extraction/extraction_driver.h"
#include "gui/log_archive.h"
#include "gui/preview_dialog.h"
#include "gui/run_report_dialog.h"
#include "gui/settings_window.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace caldrix::gui {

namespace fs = std::filesystem;

namespace {

// Runs the action when it goes out of scope unless dismissed.
class OnExit {
  public:
    explicit OnExit(std::function<void()> action) : action_(std::move(action)) {}
    ~OnExit() {
        if (action_) action_();
    }
    void dismiss() { action_ = nullptr; }

  private:
    std::function<void()> action_;
};

// The last look before the run sends anything (worker thread): the preview, shown in turn with the
// other boxes; the run waits for the answer. A run cancelled meanwhile (the window closed, a sign-out)
// stops waiting and sends nothing, whatever the answer later.
bool ask_to_send(const RunPreview& preview, const std::shared_ptr<ProgressDialog::Reporter>& progress) {
    struct Answer {
        std::mutex mutex;
        std::condition_variable answered;
        std::optional<bool> send;
        void give(bool value) {
            {
                std::lock_guard lock(mutex);
                if (!send) send = value;
            }
            answered.notify_all();
        }
    };
    auto answer = std::make_shared<Answer>();
    if (progress->is_cancelled()) return false;
    progress->set_message("Waiting for you to look over the part list...");
    UIHelper::post_box([content = preview_content(preview), answer, progress]() mutable {
        // Whatever happens here, the run is not left waiting: no answer is Cancel.
        OnExit no_answer([answer] { answer->give(false); });
        if (progress->is_cancelled()) return;  // the run stopped before its preview came up
        PreviewDialog dialog(UIHelper::actual_parent(), std::move(content));
        // A run cancelled meanwhile (the window closing, a sign-out) takes its preview away.
        wxTimer watch;
        watch.Bind(wxEVT_TIMER, [&dialog, progress](wxTimerEvent&) {
            if (progress->is_cancelled() && dialog.IsModal()) dialog.EndModal(wxID_CANCEL);
        });
        watch.Start(200);
        answer->give(dialog.ShowModal() == wxID_OK);
    });
    std::unique_lock lock(answer->mutex);
    while (!answer->send) {
        if (progress->is_cancelled()) return false;
        answer->answered.wait_for(lock, std::chrono::milliseconds(200));
    }
    if (*answer->send) progress->set_message("Sending to Caldrix...");
    return *answer->send;
}

// The end of a delivered run (worker thread): the plain success box, or, when the run found things
// the user should know, the one box that reports them.
void show_run_report(const RunSummary& summary) {
    std::optional<RunReport> report = delivered_run_report(summary);
    if (!report) {
        UIHelper::show_info(RUN_SUCCESS_TEXT, "[CALDRIX] Information", true);
        return;
    }
    UIHelper::post_box([report = std::move(*report)] {
        RunReportDialog dialog(UIHelper::actual_parent(), "[CALDRIX] Information", report.message,
                               report.details);
        dialog.ShowModal();
    });
}

}  // namespace

wxSizer* SettingsWindow::create_main_buttons(wxWindow* parent) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    get_logs_btn = new wxButton(parent, wxID_ANY, "Get Logs");
    get_logs_btn->SetName("get_logs_btn");
    get_logs_btn->SetToolTip("Download application logs for troubleshooting purposes");
    row->Add(get_logs_btn, 0);
    row->AddStretchSpacer();
    bom_btn = new wxButton(parent, wxID_ANY, "Create/Update BOM");
    bom_btn->SetName("bom_btn");
    bom_btn->SetToolTip("Create or update the BOM for the configured schematic file");
    row->Add(bom_btn, 0, wxRIGHT, 10);
    save_btn = new wxButton(parent, wxID_ANY, "Save Settings");
    save_btn->SetName("save_btn");
    save_btn->SetToolTip("Save KiCad-specific and general application settings");
    row->Add(save_btn, 0);

    get_logs_btn->Bind(wxEVT_BUTTON, &SettingsWindow::on_get_logs, this);
    bom_btn->Bind(wxEVT_BUTTON, &SettingsWindow::on_bom, this);
    save_btn->Bind(wxEVT_BUTTON, &SettingsWindow::on_save, this);
    return row;
}

void SettingsWindow::on_bom(wxCommandEvent&) {
    // Disabled at the click, so a second click can never start a second run; enabled again on every
    // way out before the run is under way (the run itself enables it when it ends).
    bom_btn->Disable();
    OnExit enable_again([this] { bom_btn->Enable(); });

    const std::string schematic_path = utf8(schematic_control->GetValue());
    if (schematic_path.empty() || schematic_path == SCHEMATIC_FAILURE_TEXT) {
        UIHelper::show_warning("Please ensure that the schematic file is detected correctly");
        return;
    }
    // Said before anything is saved or asked: without kicad-cli the run could only fail.
    if (const auto problem = kicad_cli_problem()) {
        CLOG_ERROR(window_log(), "No BOM run: {}", *problem);
        _verify_kicad_cli();
        UIHelper::show_error(*problem);
        return;
    }
    try {
        save_config();
    } catch (const std::exception& e) {
        UIHelper::show_error(save_failure_message(e));
        return;
    }

    const bool thumbnails =
        api.config().get(ConfigKeys::THUMBNAIL_METHOD) == std::string(constants::THUMBNAIL_WITH_IMAGES);

    // Reading the parts and sending the catalogs, then (with thumbnails) drawing and sending them,
    // then the part list.
    auto* dialog = new ProgressDialog(this, "Initializing...", thumbnails ? 4 : 2, true);
    dialog->Show();
    const std::shared_ptr<ProgressDialog::Reporter> progress = dialog->reporter();
    bom_progress_ = progress;  // a close or sign-out cancels through it

    const WorkerContext context = worker_context();
    const auto submitted = task_manager.submit(
        [context, schematic_path, progress] {
            start_bom_process(context, schematic_path, progress);
            return std::any();
        },
        std::string(START_BOM_PROCESS),
        [context](const std::string& task_id) { refresh_ui(context, task_id); });
    if (!submitted) {
        // A run of an earlier window (before a sign-out) has not ended yet.
        dialog->destroy();
        UIHelper::show_warning("A BOM run is still finishing. Try again once it has ended.");
        return;
    }
    enable_again.dismiss();
}

void SettingsWindow::start_bom_process(const WorkerContext& context, const std::string& schematic_path,
                                       const std::shared_ptr<ProgressDialog::Reporter>& progress) {
    SettingsWindow* window = context.window;
    post_to_window(context.token, [window] { window->bom_btn->Disable(); });
    RunSummary summary;
    try {
        // The last refresh's netlist while no sheet changed since; otherwise a new export, which the
        // user's Cancel ends at once.
        std::shared_ptr<const BomXmlParser> record =
            context.netlist_cache ? context.netlist_cache->find(context.kicad_cli_path,
                                                                platform::path_from_utf8(schematic_path))
                                  : nullptr;
        if (record) {
            CLOG_INFO(window_log(), "No sheet of {} changed since the last refresh: its netlist is used",
                      schematic_path);
        } else {  // a usable kicad-cli was checked for before the run was started
            progress->set_message("Reading the schematic with kicad-cli...");
            record =
                _schematic_worker(context, schematic_path, [progress] { return progress->is_cancelled(); });
        }
        if (record) {
            GuiNotifier notifier;
            RunOptions options;
            options.findings_in_summary_only = true;  // reported together in one box below
            options.preview = [progress](const RunPreview& preview) {
                return ask_to_send(preview, progress);
            };
            if (extract_schematic(*context.api, &*record, platform::path_from_utf8(schematic_path), *progress,
                                  notifier, options, &summary)) {
                _locate_schematic_bom(context, schematic_path);
                show_run_report(summary);
            } else if (progress->is_cancelled()) {
                UIHelper::show_info(cancelled_run_report(summary), "[CALDRIX] Information", true);
            }
        } else if (progress->is_cancelled()) {
            UIHelper::show_info(cancelled_run_report(summary), "[CALDRIX] Information", true);
        }
    } catch (const std::exception& e) {
        CLOG_ERROR(window_log(), "Failed to start bom process: {}", e.what());
        if (progress->is_cancelled()) {
            // A step that Cancel cut short fails; what counts for the user is what was sent.
            UIHelper::show_info(cancelled_run_report(summary), "[CALDRIX] Information", true);
            progress->destroy();
            return;
        }
        UIHelper::show_error(run_failure_text(e), "[CALDRIX] Error", true);
    }
    progress->destroy();
}

std::string SettingsWindow::run_failure_text(const std::exception& failure) {
    return "We were unable to process the schematic BOM. If the issue persists, please contact Caldrix "
           "support for further assistance.\n\n" +
           describe_error(failure) + "\n\nGet Logs collects the details for support.";
}

void SettingsWindow::refresh_ui(const WorkerContext& context, const std::string& task_id) {
    if (task_id != START_BOM_PROCESS) return;
    SettingsWindow* window = context.window;
    post_to_window(context.token, [window] { window->bom_btn->Enable(); });
}

void SettingsWindow::on_get_logs(wxCommandEvent&) {
    const std::string name = log_archive_name(api.username().value_or(""), std::time(nullptr));
    wxFileDialog dialog(this, "Save logs as...", wxEmptyString, wxs(name), "Zip archives (*.zip)|*.zip",
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK) return;
    const fs::path archive = fs::path(chosen_path(dialog));

    std::error_code error;
    if (!fs::is_directory(constants::LOG_FOLDER(), error)) {
        UIHelper::show_warning("Logs folder does not exist");
        return;
    }
    // Zipped on a worker: large logs take a while and the window stays usable meanwhile.
    auto* dialog_progress = new ProgressDialog(this, "Collecting the logs...", 1, false);
    dialog_progress->Show();
    const std::shared_ptr<ProgressDialog::Reporter> progress = dialog_progress->reporter();
    progress->pulse();
    const LivenessToken token = worker_context().token;
    const auto submitted = task_manager.submit(
        [token, archive, progress] {
            std::optional<std::string> failure;
            try {
                write_log_archive(constants::LOG_FOLDER(), archive);
            } catch (const std::exception& e) {
                CLOG_ERROR(window_log(), "Failed to zip logs: {}", e.what());
                failure = e.what();
            }
            progress->destroy();
            post_to_window(token, [archive, failure] { show_log_archive(archive, failure); });
            return std::any();
        },
        std::string(GET_LOGS_TASK));
    if (!submitted) {
        dialog_progress->destroy();
        UIHelper::show_warning("The logs are still being collected; try again once that has finished.");
    }
}

void SettingsWindow::show_log_archive(const fs::path& archive, const std::optional<std::string>& failure) {
    if (failure) {
        UIHelper::show_error("The logs could not be saved as " + archive.string() + ":\n\n" + *failure);
        return;
    }
    // Started on its own, without pipes and without waiting: a file manager that stays open (or
    // a launcher that hands its pipes on) must never hold the window.
    const std::vector<std::string> command = platform::file_manager_command(archive);
    std::vector<const char*> argv;
    for (const auto& argument : command) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    const bool shown = !command.empty() && wxExecute(argv.data(), wxEXEC_ASYNC) > 0;
    if (!shown) CLOG_WARNING(window_log(), "No file manager could be started for {}", archive.string());
    UIHelper::show_info("The logs were saved as " + archive.string() +
                        (shown ? "." : ".\n\nNo file manager could be started to show it."));
}

}  // namespace caldrix::gui
