#include "gui/run_report_dialog.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/display.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>

#include <algorithm>

#include "gui/base_form.h"
#include "gui/ui_helper.h"

namespace caldrix::gui {

namespace {

// What the details area asks for before the screen limits it: a readable width and this many lines.
constexpr int DETAIL_COLUMNS = 80;
constexpr int DETAIL_LINES = 12;
// The least the details area keeps when the screen is small.
constexpr int LEAST_DETAIL_LINES = 3;

const char* art_for(long icon) {
    if (icon & wxICON_ERROR) return wxART_ERROR;
    if (icon & wxICON_WARNING) return wxART_WARNING;
    return wxART_INFORMATION;
}

}  // namespace

std::optional<RunReport> delivered_run_report(const RunSummary& summary) {
    const std::vector<std::string> lines = finding_summary(summary);
    if (lines.empty()) return std::nullopt;
    RunReport report;
    report.message = std::string(RUN_SUCCESS_TEXT) + "\n";
    for (const auto& line : lines) report.message += "\n" + line;
    for (const auto& line : summary.warnings) report.details += (report.details.empty() ? "" : "\n") + line;
    return report;
}

RunReportDialog::RunReportDialog(wxWindow* parent, const std::string& caption, const std::string& message,
                                 const std::string& details, long icon)
    : wxDialog(parent, wxID_ANY, wxs(caption), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER | (parent == nullptr ? wxDIALOG_NO_PARENT : 0)),
      message_(message),
      details_(details),
      icon_(icon) {
    SetName("run_report");
    const wxRect area = screen_area();
    const int char_width = GetCharWidth();
    const int text_width = std::min(DETAIL_COLUMNS * char_width, area.width * 7 / 10);

    auto* main = new wxBoxSizer(wxVERTICAL);
    auto* top = new wxBoxSizer(wxHORIZONTAL);
    top->Add(new wxStaticBitmap(this, wxID_ANY, wxArtProvider::GetBitmap(art_for(icon), wxART_MESSAGE_BOX)),
             0, wxRIGHT, 12);
    message_lbl = new wxStaticText(this, wxID_ANY, wxs(message));
    message_lbl->SetName("report_message");
    message_lbl->Wrap(text_width);
    top->Add(message_lbl, 1, wxALIGN_CENTER_VERTICAL);
    main->Add(top, 0, wxEXPAND | wxALL, 12);

    details_pane = new wxCollapsiblePane(this, wxID_ANY, "Details", wxDefaultPosition, wxDefaultSize,
                                         wxCP_DEFAULT_STYLE | wxCP_NO_TLW_RESIZE);
    details_pane->SetName("report_details_pane");
    wxWindow* pane = details_pane->GetPane();
    details_text = new wxTextCtrl(pane, wxID_ANY, wxs(details), wxDefaultPosition, wxDefaultSize,
                                  wxTE_MULTILINE | wxTE_READONLY);
    details_text->SetName("report_details");
    details_text->SetMinSize(wxSize(text_width, DETAIL_LINES * GetCharHeight()));
    auto* pane_sizer = new wxBoxSizer(wxVERTICAL);
    pane_sizer->Add(details_text, 1, wxEXPAND);
    pane->SetSizer(pane_sizer);
    main->Add(details_pane, 1, wxEXPAND | wxLEFT | wxRIGHT, 12);

    auto* buttons = CreateStdDialogButtonSizer(wxOK);
    main->Add(buttons, 0, wxEXPAND | wxALL, 12);
    SetSizer(main);
    SetEscapeId(wxID_OK);

    details_pane->Bind(wxEVT_COLLAPSIBLEPANE_CHANGED,
                       [this](wxCollapsiblePaneEvent&) { fit_within_screen(); });
    // At the first showing the window manager frames the box and the toolkit learns the controls'
    // real sizes; whenever the client area comes out smaller than the content, the box is fitted
    // again (a bounded number of times: content larger than the screen stays clamped).
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        const wxSize client = GetClientSize();
        const wxSize needed = GetSizer()->GetMinSize();
        if ((client.x >= needed.x && client.y >= needed.y) || refits_left_ <= 0) return;
        --refits_left_;
        CallAfter([this] { fit_within_screen(); });
    });
    fit_within_screen();
}

wxRect RunReportDialog::screen_area() const {
    return display_area(this);
}

bool RunReportDialog::details_shown() const {
    return details_pane->IsExpanded();
}

void RunReportDialog::show_details(bool shown) {
    if (shown == details_shown()) return;
    details_pane->Collapse(!shown);
    fit_within_screen();
}

void RunReportDialog::fit_within_screen() {
    const wxRect area = screen_area();
    // A tenth of the area is left for the window manager's frame around the box.
    const wxSize limit(area.width * 9 / 10, area.height * 9 / 10);
    const int text_width = std::min(DETAIL_COLUMNS * GetCharWidth(), area.width * 7 / 10);
    wxSize text(text_width, DETAIL_LINES * GetCharHeight());
    details_text->SetMinSize(text);
    // The old limits would clamp the new size.
    SetSizeHints(wxDefaultSize, wxDefaultSize);
    wxSize fitted = GetSizer()->ComputeFittingWindowSize(this);
    if (details_shown() && (fitted.x > limit.x || fitted.y > limit.y)) {
        // The details area gives up what the screen lacks; it scrolls its text.
        text.x = std::max(20 * GetCharWidth(), text.x - std::max(0, fitted.x - limit.x));
        text.y = std::max(LEAST_DETAIL_LINES * GetCharHeight(), text.y - std::max(0, fitted.y - limit.y));
        details_text->SetMinSize(text);
        fitted = GetSizer()->ComputeFittingWindowSize(this);
    }
    // Keep the whole box on the screen.
    fit_on_screen(this, fitted, area);
}

}  // namespace caldrix::gui
