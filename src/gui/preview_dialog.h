#pragma once
// PreviewDialog: the last look before a BOM run sends anything. What the run will do (the summary of
// the confirmation it replaces), what the upload changes in the part list on the service (added,
// removed and changed lines, coloured), every line of the part list about to be sent, and what is
// left out. "Send" lets the run go on, "Cancel" (or closing the box) ends it with nothing sent, and
// "Copy as CSV" puts the part list on the clipboard. The box keeps inside the screen; both lists are
// sortable by any column and scroll.
#include <wx/button.h>
#include <wx/dataview.h>
#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <string>
#include <vector>

#include "extraction/extraction_driver.h"

namespace caldrix::gui {

// One row of the changes list.
struct ChangeRow {
    LineChange::Kind kind = LineChange::Kind::changed;
    std::string part_number;
    std::string references;
    std::string details;  // what changed, in words
};

// Everything the box shows, taken from the run's preview (on the run's thread: the box keeps no
// pointer into the run).
struct PreviewContent {
    std::string summary;          // "ACTION SUMMARY" and what the run will do, a line each
    std::string changes_heading;  // the count per kind, "No changes...", a first upload, or why unknown
    std::vector<ChangeRow> changes;
    bool no_changes = false;  // an update that changes nothing in the part list
    std::vector<PreviewRow> rows;
    std::string left_out;  // do-not-populate parts, skipped symbols and parts no catalog takes, with reasons
};
PreviewContent preview_content(const RunPreview& preview);

class PreviewDialog : public wxDialog {
  public:
    static constexpr const char* CAPTION = "[CALDRIX] Confirmation";

    // Shows Send (answer wxID_OK) and Cancel (wxID_CANCEL).
    PreviewDialog(wxWindow* parent, PreviewContent content);

    const PreviewContent& content() const { return content_; }
    // The area the box keeps inside: the client area of the display its parent (or the box) is on.
    wxRect screen_area() const;
    // Puts the part list on the clipboard as CSV; false when the clipboard could not be opened.
    bool copy_as_csv();

    wxStaticText* summary_lbl = nullptr;
    wxStaticText* changes_lbl = nullptr;
    wxDataViewCtrl* changes_view = nullptr;  // none when there is nothing to list
    wxDataViewCtrl* lines_view = nullptr;
    wxTextCtrl* left_out_text = nullptr;  // none when nothing is left out
    wxButton* copy_btn = nullptr;
    wxButton* cancel_btn = nullptr;
    wxButton* send_btn = nullptr;

  private:
    PreviewContent content_;
};

}  // namespace caldrix::gui
