#pragma once
// RunReportDialog: the one box at the end of a BOM run that found things the user should know: the
// message first (the success text, then one summary line per kind of finding), and below it every
// finding in a scrolled, read-only text area that can be selected and copied, inside a "Details"
// pane that starts collapsed. However many findings there are, the box stays inside the client area
// of its parent's display, collapsed or expanded: the text area scrolls instead of growing.
#include <wx/collpane.h>
#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <optional>
#include <string>

#include "extraction/extraction_driver.h"

namespace caldrix::gui {

// What a delivered run's box says: the success text, then a line per kind of finding; the details
// hold every finding, a line each. None when the run found nothing (the plain success box then).
struct RunReport {
    std::string message;
    std::string details;
};
std::optional<RunReport> delivered_run_report(const RunSummary& summary);
inline constexpr const char* RUN_SUCCESS_TEXT =
    "The BOM has been successfully prepared! Click the 'Locate' button to view it";

class RunReportDialog : public wxDialog {
  public:
    // icon: wxICON_INFORMATION, wxICON_WARNING or wxICON_ERROR. details: one finding per line.
    RunReportDialog(wxWindow* parent, const std::string& caption, const std::string& message,
                    const std::string& details, long icon = wxICON_INFORMATION);

    const std::string& message() const { return message_; }
    const std::string& details() const { return details_; }
    long icon() const { return icon_; }

    // Opens or closes the details as a click on the pane does, and sizes the box again.
    void show_details(bool shown);
    bool details_shown() const;

    // The area the box keeps inside: the client area of the display its parent (or the box) is on.
    wxRect screen_area() const;

    wxStaticText* message_lbl = nullptr;
    wxCollapsiblePane* details_pane = nullptr;
    wxTextCtrl* details_text = nullptr;

  private:
    // Fits the box to its content, but no larger than the screen's client area allows.
    void fit_within_screen();

    std::string message_;
    std::string details_;
    long icon_;
    int refits_left_ = 10;
};

}  // namespace caldrix::gui
