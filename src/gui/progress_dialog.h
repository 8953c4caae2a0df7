#pragma once
// ProgressDialog: the modeless dialog beside long background work: a message, a bar of a fixed
// number of steps and (optionally) Cancel, which only raises a flag the worker reads at its checks.
//
// Workers never hold the dialog itself: they use reporter(), which posts every update to the GUI
// thread and checks there that the dialog still exists, and reads the cancel flag directly. Posted
// work runs in posting order, so a destroy posted after updates is applied after them, and an update
// that still arrives after the dialog is gone does nothing.
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/stattext.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/notifier.h"
#include "gui/base_form.h"

namespace caldrix::gui {

class ProgressDialog;

// State shared by the dialog and its reporters. dialog is read and cleared on the GUI thread only.
struct ProgressDialogShared {
    std::atomic<bool> cancelled{false};  // written once, false to true, on the GUI thread
    ProgressDialog* dialog = nullptr;    // GUI thread only; null once the dialog is destroyed
};

class ProgressDialog : public BaseDialog {
  public:
    static wxString TITLE() { return "[CALDRIX] Progress Dialog"; }
    static wxSize DEFAULT_SIZE() { return {500, -1}; }
    static constexpr const char* CANCELLING_TEXT = "Cancelling, please wait...";

    explicit ProgressDialog(wxWindow* parent = nullptr, const std::string& message = "Processing...",
                            int maximum = 100, bool cancelable = true);
    ~ProgressDialog() override;

    void set_progress(int value, bool from_thread = false);
    void pulse(bool from_thread = false);
    void set_message(const std::string& text, bool from_thread = false);
    void on_cancel(wxCommandEvent& event, bool from_thread = false);
    bool is_cancelled() const { return shared_->cancelled.load(); }
    bool destroy() override { return destroy(false); }
    bool destroy(bool from_thread);

    // What a worker holds: progress and cancel through the ProgressReporter interface, plus the
    // posted destroy. Outlives the dialog safely.
    class Reporter final : public ProgressReporter {
      public:
        void set_message(const std::string& message) override;
        void set_progress(int value) override;
        bool is_cancelled() const override { return shared_->cancelled.load(); }
        void pulse();
        void destroy();
        // Cancels as the button does: the flag is up at once (any thread), the dialog shows it soon.
        void cancel();
        // Takes the dialog off the screen (another note speaks for the work now); it still ends by
        // destroy().
        void hide();

      private:
        friend class ProgressDialog;
        explicit Reporter(std::shared_ptr<ProgressDialogShared> shared) : shared_(std::move(shared)) {}
        std::shared_ptr<ProgressDialogShared> shared_;
    };
    std::shared_ptr<Reporter> reporter();

    int maximum() const { return maximum_; }
    wxGauge* progress_bar = nullptr;
    wxStaticText* message_label = nullptr;
    wxButton* cancel_btn = nullptr;
    wxPanel* panel = nullptr;

  protected:
    void setup_ui() override;

  private:
    // Runs work on the GUI thread while the dialog exists.
    void post(std::function<void(ProgressDialog&)> work);

    std::string message_;
    int maximum_;
    bool cancelable_;
    std::shared_ptr<ProgressDialogShared> shared_;
};

}  // namespace caldrix::gui
