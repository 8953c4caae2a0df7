/*
 * Builds the progress dialog and routes changes to it from worker threads onto the GUI thread. The
 * dialog and its reporters share one heap object with a cancel flag and a pointer back to the
 * dialog; the constructor sets that pointer and the destructor clears it. Reporter calls queue a
 * closure that looks the pointer up when it runs, then calls the dialog's own method with
 * from_thread false. Cancelling raises the flag and updates the controls, but the dialog stays
 * until destroy is called.
 */
#include "gui/progress_dialog.h"

#include <wx/sizer.h>
#include <wx/statline.h>

#include <algorithm>

#include "gui/ui_helper.h"

namespace caldrix::gui {

namespace {

// Posts work for the dialog behind shared; it runs only while that dialog exists.
void post_shared(const std::shared_ptr<ProgressDialogShared>& shared,
                 std::function<void(ProgressDialog&)> work) {
    // The closure owns a share of the state, so the null test reads valid memory even when the
    // dialog died between posting and running.
    UIHelper::post([shared, work = std::move(work)] {
        if (shared->dialog != nullptr) work(*shared->dialog);
    });
}

}  // namespace

ProgressDialog::ProgressDialog(wxWindow* parent, const std::string& message, int maximum, bool cancelable)
    : message_(message),
      maximum_(maximum),
      cancelable_(cancelable),
      shared_(std::make_shared<ProgressDialogShared>()) {
    // Work posted before this assignment would find null and be dropped.
    shared_->dialog = this;
    create(parent, std::nullopt, std::nullopt, wxDEFAULT_DIALOG_STYLE, TITLE(), DEFAULT_SIZE());
}

ProgressDialog::~ProgressDialog() {
    shared_->dialog = nullptr;
}

void ProgressDialog::setup_ui() {
    panel = new wxPanel(this, wxID_ANY);
    panel->SetName("panel");
    auto* sizer = new wxBoxSizer(wxVERTICAL);

    // Without auto-resize the label keeps the width the sizer gives it, so a later message stays
    // centred.
    message_label = new wxStaticText(panel, wxID_ANY, wxs(message_), wxDefaultPosition, wxDefaultSize,
                                     wxALIGN_CENTRE_HORIZONTAL | wxST_NO_AUTORESIZE);
    message_label->SetName("message_label");
    wxFont font = message_label->GetFont();
    font.SetPointSize(font.GetPointSize() + 1);
    message_label->SetFont(font);
    sizer->Add(message_label, 0, wxEXPAND | wxTOP | wxLEFT | wxRIGHT, 18);  // the text centres itself
    sizer->AddSpacer(8);

    progress_bar = new wxGauge(panel, wxID_ANY, maximum_, wxDefaultPosition, wxDefaultSize,
                               wxGA_HORIZONTAL | wxGA_SMOOTH);
    progress_bar->SetName("progress_bar");
    sizer->Add(progress_bar, 0, wxEXPAND | wxLEFT | wxRIGHT, 28);
    sizer->AddSpacer(12);
    sizer->Add(new wxStaticLine(panel, wxID_ANY), 0, wxEXPAND | wxLEFT | wxRIGHT, 18);
    sizer->AddSpacer(8);

    if (cancelable_) {
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        cancel_btn = new wxButton(panel, wxID_CANCEL, "Cancel");
        cancel_btn->SetName("cancel_btn");
        row->AddStretchSpacer();
        row->Add(cancel_btn, 0);
        row->AddStretchSpacer();
        sizer->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 18);
        // The event is not skipped, so wxDialog's own handling of wxID_CANCEL does not close the
        // dialog.
        cancel_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent& event) { on_cancel(event); });
    } else {
        sizer->AddSpacer(18);
    }
    panel->SetSizer(sizer);
    // Closing through the frame counts as Cancel; the owner destroys the dialog when its work stops.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
        if (!event.CanVeto()) {
            event.Skip();
            return;
        }
        event.Veto();
        // A second close request finds the flag already up and does nothing; a dialog without
        // Cancel just refuses.
        if (cancelable_ && !is_cancelled()) {
            wxCommandEvent cancel(wxEVT_BUTTON, wxID_CANCEL);
            on_cancel(cancel);
        }
    });

    // The size the content needs, from the start (a window manager's frame must not squeeze it), and
    // again once pending layout has run; centred on the window it belongs to.
    fit_to_content(true);
    post([](ProgressDialog& self) { self.fit_to_content(true); });
}

// Reads shared_ through this, so the dialog must still exist at the moment of the call; a Reporter
// has its own share and needs no such care.
void ProgressDialog::post(std::function<void(ProgressDialog&)> work) {
    post_shared(shared_, std::move(work));
}

void ProgressDialog::set_progress(int value, bool from_thread) {
    if (from_thread) return post([value](ProgressDialog& self) { self.set_progress(value, false); });
    // With a maximum of 100, 130 shows as 100 and -5 as 0. The maximum must not be negative, since
    // std::clamp needs ordered bounds.
    progress_bar->SetValue(std::clamp(value, 0, maximum_));
    UIHelper::refresh_ui(progress_bar);
}

void ProgressDialog::pulse(bool from_thread) {
    if (from_thread) return post([](ProgressDialog& self) { self.pulse(false); });
    progress_bar->Pulse();
    UIHelper::refresh_ui(progress_bar);
}

void ProgressDialog::set_message(const std::string& text, bool from_thread) {
    // The text is captured by copy because the caller's string may be gone when the closure runs.
    if (from_thread) return post([text](ProgressDialog& self) { self.set_message(text, false); });
    message_label->SetLabel(wxs(text));
    panel->Layout();
    Layout();
    UIHelper::refresh_ui(this);
}

// With from_thread the flag rises only once the posted call runs, whereas Reporter::cancel raises
// it immediately. The posted call builds its own event, as the caller's may not live that long.
void ProgressDialog::on_cancel(wxCommandEvent& event, bool from_thread) {
    if (from_thread) {
        return post([](ProgressDialog& self) {
            wxCommandEvent posted(wxEVT_BUTTON, wxID_CANCEL);
            self.on_cancel(posted, false);
        });
    }
    (void)event;
    shared_->cancelled = true;
    // The button is null when the dialog was made without Cancel.
    if (cancel_btn != nullptr) cancel_btn->Disable();
    set_message(CANCELLING_TEXT, false);
}

// For a posted request, true means only that it was queued.
bool ProgressDialog::destroy(bool from_thread) {
    if (from_thread) {
        post([](ProgressDialog& self) { self.destroy(false); });
        return true;
    }
    return BaseDialog::destroy();
}

std::shared_ptr<ProgressDialog::Reporter> ProgressDialog::reporter() {
    // Reporter's constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<Reporter>(new Reporter(shared_));
}

void ProgressDialog::Reporter::set_message(const std::string& message) {
    post_shared(shared_, [message](ProgressDialog& dialog) { dialog.set_message(message, false); });
}

void ProgressDialog::Reporter::set_progress(int value) {
    post_shared(shared_, [value](ProgressDialog& dialog) { dialog.set_progress(value, false); });
}

void ProgressDialog::Reporter::pulse() {
    post_shared(shared_, [](ProgressDialog& dialog) { dialog.pulse(false); });
}

void ProgressDialog::Reporter::cancel() {
    // Raised before posting, so the worker sees it even if the dialog is already gone; on_cancel
    // setting it again is harmless.
    shared_->cancelled = true;
    post_shared(shared_, [](ProgressDialog& dialog) {
        wxCommandEvent posted(wxEVT_BUTTON, wxID_CANCEL);
        dialog.on_cancel(posted, false);
    });
}

void ProgressDialog::Reporter::hide() {
    post_shared(shared_, [](ProgressDialog& dialog) { dialog.Hide(); });
}

void ProgressDialog::Reporter::destroy() {
    post_shared(shared_, [](ProgressDialog& dialog) { dialog.destroy(false); });
}

}  // namespace caldrix::gui
