/*
 * Turns a run's preview into plain text and rows, then shows them in a dialog that ends with Send
 * or Cancel. preview_content touches no window, so the wording is settled before the dialog
 * exists. The constructor keeps that content and builds the controls from it, and the CSV copy
 * reads the same rows. Both lists go through one table builder, which hands the cells to a model
 * the list control keeps alive. The sizing comes last, because it measures texts already wrapped
 * and a sizer already filled.
 */
#include "gui/preview_dialog.h"

#include <fmt/ranges.h>
#include <wx/clipbrd.h>
#include <wx/sizer.h>

#include <algorithm>
#include <numeric>

#include "gui/base_form.h"
#include "gui/ui_helper.h"

namespace caldrix::gui {

namespace {

// What the box asks for before the screen limits it.
constexpr int WIDTH_CHARS = 130;
// Both counts are multiplied by the dialog font's character size, so the box grows with the font:
// at 7 by 15 pixels a character it asks for 910 by 780.
constexpr int HEIGHT_LINES = 52;
// Of a line that lists many references or reasons, this much is shown; the lists' cells have it all.
constexpr std::size_t LISTED = 20;

// Diff colours, light enough for dark text on either theme's list.
const wxColour ADDED_COLOUR(0xd4, 0xf4, 0xd4);
const wxColour REMOVED_COLOUR(0xf8, 0xd4, 0xd4);
const wxColour CHANGED_COLOUR(0xfc, 0xe8, 0xb8);

// A table of text cells (a number column sorts by number), rows optionally coloured. Rows are
// handed over at once: the control asks only for the cells it shows, so thousands open at once.
class TableModel : public wxDataViewIndexListModel {
  public:
    // The base class is initialised before the members, so the row count is taken while cells is
    // still full. The control works from that count, and the cells do not change afterwards.
    TableModel(std::vector<std::vector<std::string>> cells, std::vector<wxColour> colours, int number_column)
        : wxDataViewIndexListModel(static_cast<unsigned>(cells.size())),
          cells_(std::move(cells)),
          colours_(std::move(colours)),
          number_column_(number_column) {}

    // The first row decides the column count, so every row must have the same length; a shorter
    // one would make at() throw in GetValueByRow. With no rows there is no first row to ask, hence
    // the zero.
    unsigned GetColumnCount() const override {
        return cells_.empty() ? 0u : static_cast<unsigned>(cells_.front().size());
    }
    // This type, the variant filled in GetValueByRow and the renderer type in make_table have to
    // agree for each column.
    wxString GetColumnType(unsigned column) const override {
        return static_cast<int>(column) == number_column_ ? "long" : "string";
    }
    void GetValueByRow(wxVariant& value, unsigned row, unsigned column) const override {
        const std::string& text = cells_.at(row).at(column);
        // A long in the variant makes the control's sort numeric: 9 comes before 10, while as text
        // "10" would come before "9". Text that does not start with a number counts as 0.
        if (static_cast<int>(column) == number_column_)
            value = static_cast<long>(std::strtol(text.c_str(), nullptr, 10));
        else
            value = wxs(text);
    }
    // False means the default look. A colour list shorter than the table, or an empty one, is
    // therefore fine: the rows past its end stay plain.
    bool GetAttrByRow(unsigned row, unsigned, wxDataViewItemAttr& attr) const override {
        if (row >= colours_.size() || !colours_[row].IsOk()) return false;
        attr.SetBackgroundColour(colours_[row]);
        // The text colour is set along with the background, since a dark theme's light text would
        // be hard to read on these pale colours.
        attr.SetColour(*wxBLACK);
        return true;
    }
    // Refusing every edit keeps the table read-only.
    bool SetValueByRow(const wxVariant&, unsigned, unsigned) override { return false; }

  private:
    std::vector<std::vector<std::string>> cells_;
    std::vector<wxColour> colours_;
    // Index of the column holding numbers; -1 matches no column, so all are text.
    int number_column_;
};

// headings, widths and the cells of each row are matched by position. widths counts characters,
// not pixels, and needs an entry for every heading, as it is indexed unchecked.
wxDataViewCtrl* make_table(wxWindow* parent, const char* name, const std::vector<std::string>& headings,
                           const std::vector<int>& widths, std::vector<std::vector<std::string>> cells,
                           std::vector<wxColour> colours, int number_column) {
    auto* view = new wxDataViewCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                    wxDV_ROW_LINES | wxDV_VERT_RULES | wxDV_SINGLE);
    view->SetName(name);
    auto* model = new TableModel(std::move(cells), std::move(colours), number_column);
    // The control takes its own reference here. The one that came with new is dropped only after
    // that; dropped earlier, it would delete the model.
    view->AssociateModel(model);
    model->DecRef();  // the control holds it now
    const int char_width = parent->GetCharWidth();
    for (std::size_t i = 0; i < headings.size(); ++i) {
        const int column = static_cast<int>(i);
        auto* renderer = new wxDataViewTextRenderer(column == number_column ? "long" : "string");
        // The index i doubles as the model column the control later asks for. A width of 24 at 7
        // pixels a character gives 168 pixels.
        auto* shown =
            new wxDataViewColumn(wxs(headings[i]), renderer, static_cast<unsigned>(i), widths[i] * char_width,
                                 column == number_column ? wxALIGN_RIGHT : wxALIGN_LEFT,
                                 wxDATAVIEW_COL_SORTABLE | wxDATAVIEW_COL_RESIZABLE);
        view->AppendColumn(shown);
    }
    return view;
}

// The changed case leaves the switch for the final return, so every path returns a name; a kind
// without a case of its own would also read "Changed".
const char* kind_name(LineChange::Kind kind) {
    switch (kind) {
        case LineChange::Kind::added:
            return "Added";
        case LineChange::Kind::removed:
            return "Removed";
        case LineChange::Kind::changed:
            break;
    }
    return "Changed";
}

// Returns a reference to one of the constants above, which live as long as the program.
const wxColour& kind_colour(LineChange::Kind kind) {
    switch (kind) {
        case LineChange::Kind::added:
            return ADDED_COLOUR;
        case LineChange::Kind::removed:
            return REMOVED_COLOUR;
        case LineChange::Kind::changed:
            break;
    }
    return CHANGED_COLOUR;
}

}  // namespace

PreviewContent preview_content(const RunPreview& preview) {
    PreviewContent content;
    content.rows = preview_rows(preview);
    // accumulate sums in the type of its start value, so the 64-bit zero keeps the total from
    // being held in an int. Two lines with quantities 2 and 3 read "5 parts on 2 part-list lines".
    const std::int64_t parts =
        std::accumulate(content.rows.begin(), content.rows.end(), std::int64_t{0},
                        [](std::int64_t sum, const PreviewRow& row) { return sum + row.quantity; });

    std::string& summary = content.summary;
    summary = "ACTION SUMMARY\n\nSchematic: " + preview.schematic + ", " + std::to_string(parts) +
              " parts on " + std::to_string(content.rows.size()) + " part-list lines";
    // Both tests must hold for the same catalog: one that is created under another name does not
    // make the default catalog new.
    const bool new_catalog = std::any_of(
        preview.catalogs.begin(), preview.catalogs.end(),
        [&](const auto& catalog) { return catalog.created && catalog.name == preview.default_catalog; });
    summary += new_catalog ? "\nCatalog: a new catalog '" + preview.default_catalog +
                                 "' will be created for the parts no catalog holds yet"
                           : "\nCatalog: parts no catalog holds yet go to '" + preview.default_catalog +
                                 "'; the others update the catalog that holds them";
    summary += preview.thumbnails ? "\nThumbnails: on (each symbol is drawn and sent with its catalog item)"
                                  : "\nThumbnails: off";
    // Cuts at the last dot only: "amp.v2.kicad_sch" gives "amp.v2". Without a dot rfind returns
    // npos, and substr then keeps the whole name.
    const std::string stem = preview.schematic.substr(0, preview.schematic.rfind('.'));
    summary += preview.existing_part_list
                   ? "\nPart list: the existing part list " + *preview.existing_part_list + " will be updated"
                   : "\nPart list: a new part list " + stem + " will be created";
    if (preview.team_enforced)
        summary +=
            "\nTeam settings: your team enforces catalog '" + preview.default_catalog + "', template " +
            (preview.bom_template.empty() ? "none" : "'" + preview.bom_template + "'") + ", thumbnails " +
            (preview.thumbnails ? "on" : "off") + " and part number [" + preview.part_number_attribute + "]";

    // The order of the cases matters: a reason why the changes are unreadable wins over the other
    // two, and the comparison is used only when a part list already exists.
    if (preview.changes_unreadable) {
        content.changes_heading = *preview.changes_unreadable +
                                  ". The changes cannot be shown; sending still updates the part list.";
    } else if (!preview.existing_part_list) {
        content.changes_heading = "A new part list: all " + std::to_string(content.rows.size()) +
                                  " lines below are sent for the first time.";
    } else if (preview.changes) {
        const PartListChanges& changes = *preview.changes;
        // Set in this branch only, so a first upload or an unreadable part list keeps it false,
        // and the Send tooltip does not claim that nothing changes.
        content.no_changes = changes.empty();
        content.changes_heading = content.no_changes
                                      ? "No changes: the part list on Caldrix already matches the schematic. "
                                        "Sending changes nothing "
                                        "in it."
                                      : "Changes to the part list on Caldrix: " + changes.heading();
        // Looping over pointers avoids copying the three lists. Their order here is the order of
        // the rows handed to the changes table: added, removed, changed.
        for (const auto* kind : {&changes.added, &changes.removed, &changes.changed})
            for (const auto& change : *kind)
                content.changes.push_back({change.kind, change.line.part_number,
                                           fmt::format("{}", fmt::join(change.line.references, ", ")),
                                           describe_change(change)});
    }

    std::vector<std::string> left_out;
    if (!preview.left_out_dnp.empty())
        left_out.push_back(std::to_string(preview.left_out_dnp.size()) +
                           " do-not-populate parts left out of the part list: " +
                           listed_names(preview.left_out_dnp, LISTED));
    if (!preview.skipped_symbols.empty())
        left_out.push_back(std::to_string(preview.skipped_symbols.size()) + " symbols skipped because [" +
                           preview.part_number_attribute +
                           "] is blank: " + listed_names(preview.skipped_symbols, LISTED));
    if (!preview.no_catalog.empty())
        left_out.push_back(std::to_string(preview.no_catalog.size()) +
                           " parts go to no catalog, as each is in several catalogs: " +
                           listed_names(preview.no_catalog, LISTED));
    // The line break goes in front of every entry but the first, so the text has no trailing empty
    // line. It stays empty when nothing is left out, which the dialog takes as the sign to omit
    // that section.
    for (const auto& line : left_out) content.left_out += (content.left_out.empty() ? "" : "\n") + line;
    return content;
}

// Without wxDIALOG_NO_PARENT the toolkit would pick a parent itself when given null. The parameter
// is moved from here, so the body must read content_ and not content.
PreviewDialog::PreviewDialog(wxWindow* parent, PreviewContent content)
    : wxDialog(parent, wxID_ANY, CAPTION, wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER | wxMAXIMIZE_BOX |
                   (parent == nullptr ? wxDIALOG_NO_PARENT : 0)),
      content_(std::move(content)) {
    SetName("bom_preview");
    auto* main = new wxBoxSizer(wxVERTICAL);

    summary_lbl = new wxStaticText(this, wxID_ANY, wxs(content_.summary));
    summary_lbl->SetName("preview_summary");
    main->Add(summary_lbl, 0, wxEXPAND | wxALL, 12);

    changes_lbl = new wxStaticText(this, wxID_ANY, wxs(content_.changes_heading));
    changes_lbl->SetName("preview_changes_heading");
    // Bold has to be set before Wrap below, which measures the text in the label's current font.
    changes_lbl->SetFont(changes_lbl->GetFont().Bold());
    // Long lines (a reason the service gave, many settings) wrap within the box as it opens.
    const int text_width = std::min(WIDTH_CHARS * GetCharWidth(), screen_area().width * 9 / 10) - 24;
    // With 7-pixel characters and a screen area 1000 wide, the limit is the smaller of 910 and
    // 900, less 24 for the 12-pixel borders on both sides: 876.
    summary_lbl->Wrap(text_width);
    changes_lbl->Wrap(text_width);
    main->Add(changes_lbl, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 12);
    if (!content_.changes.empty()) {
        std::vector<std::vector<std::string>> cells;
        std::vector<wxColour> colours;
        for (const auto& change : content_.changes) {
            // The cells follow the order of the headings below, and one colour is pushed per row,
            // so row i of the table gets colour i.
            cells.push_back({kind_name(change.kind), change.part_number, change.references, change.details});
            colours.push_back(kind_colour(change.kind));
        }
        changes_view =
            make_table(this, "preview_changes", {"Change", "Part number", "References", "What changed"},
                       {10, 24, 24, 60}, std::move(cells), std::move(colours), -1);
        // The proportions 2 here and 3 for the part list share out the spare height between the
        // two tables; the other items keep their own height.
        main->Add(changes_view, 2, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 12);
    }

    auto* lines_lbl = new wxStaticText(
        this, wxID_ANY, "Part list to send (" + std::to_string(content_.rows.size()) + " lines)");
    lines_lbl->SetFont(lines_lbl->GetFont().Bold());
    main->Add(lines_lbl, 0, wxLEFT | wxRIGHT | wxBOTTOM, 12);
    std::vector<std::vector<std::string>> cells;
    cells.reserve(content_.rows.size());
    for (const auto& row : content_.rows)
        cells.push_back({std::to_string(row.quantity), row.references, row.value, row.footprint,
                         row.part_number, row.catalog, row.thumbnail});
    // Column 0, the quantity, is the numeric one. The empty colour list leaves every row in the
    // theme's own colours.
    lines_view =
        make_table(this, "preview_lines",
                   {"Qty", "References", "Value", "Footprint", "Part number", "Catalog", "Thumbnail"},
                   {6, 22, 14, 28, 26, 18, 10}, std::move(cells), {}, 0);
    main->Add(lines_view, 3, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 12);

    if (!content_.left_out.empty()) {
        auto* left_lbl = new wxStaticText(this, wxID_ANY, "Left out");
        left_lbl->SetFont(left_lbl->GetFont().Bold());
        main->Add(left_lbl, 0, wxLEFT | wxRIGHT | wxBOTTOM, 12);
        // Lines are not wrapped, so each reason stays on one line however many names it lists, and
        // the text scrolls sideways.
        left_out_text = new wxTextCtrl(this, wxID_ANY, wxs(content_.left_out), wxDefaultPosition,
                                       wxDefaultSize, wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP);
        left_out_text->SetName("preview_left_out");
        // Room for about four lines of text; the width of -1 leaves that side to the toolkit. With
        // proportion 0 the field does not grow with the box.
        left_out_text->SetMinSize(wxSize(-1, 4 * GetCharHeight()));
        main->Add(left_out_text, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 12);
    }

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    copy_btn = new wxButton(this, wxID_ANY, "Copy as CSV");
    copy_btn->SetName("preview_copy_btn");
    copy_btn->SetToolTip("Copy the part list to the clipboard as CSV");
    buttons->Add(copy_btn, 0);
    buttons->AddStretchSpacer();
    // wxDialog itself handles the standard ids wxID_CANCEL and wxID_OK and ends with them as the
    // answer, so neither button needs a handler here.
    cancel_btn = new wxButton(this, wxID_CANCEL, "Cancel");
    cancel_btn->SetName("preview_cancel_btn");
    cancel_btn->SetToolTip("Send nothing");
    buttons->Add(cancel_btn, 0, wxRIGHT, 10);
    send_btn = new wxButton(this, wxID_OK, "Send");
    send_btn->SetName("preview_send_btn");
    send_btn->SetToolTip(content_.no_changes ? "Send the part list: it changes nothing on Caldrix"
                                             : "Send the catalogs, thumbnails and part list to Caldrix");
    buttons->Add(send_btn, 0);
    main->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 12);
    SetSizer(main);
    // Escape then acts as a press of Cancel.
    SetEscapeId(wxID_CANCEL);
    SetAffirmativeId(wxID_OK);
    send_btn->SetDefault();
    // The keyboard starts on Send, and no row starts selected: a selected row would hide its colour.
    send_btn->SetFocus();
    // The changes table exists only when there are changes to list, hence the null check.
    if (changes_view != nullptr) changes_view->UnselectAll();
    lines_view->UnselectAll();

    // Capturing this is sound because the button is a child of the dialog and goes with it. The
    // copy button has no standard id, so pressing it leaves the box open.
    copy_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        if (!copy_as_csv())
            UIHelper::show_error(
                "The clipboard could not be opened (another program may hold it): the part "
                "list was not copied. Try again.");
    });

    // As large as the lists want, within the screen; never smaller than the controls need.
    const wxSize least = GetSizer()->ComputeFittingWindowSize(this);
    // The wanted size is raised to the least size on each axis separately: a least size of 950 by
    // 600 against a wish of 910 by 780 gives 950 by 780.
    fit_on_screen(this,
                  wxSize(std::max(least.x, WIDTH_CHARS * GetCharWidth()),
                         std::max(least.y, HEIGHT_LINES * GetCharHeight())),
                  screen_area(), least);
}

wxRect PreviewDialog::screen_area() const {
    return display_area(this);
}

// The locker opens the clipboard and closes it again on every return. The CSV is built from the
// stored rows, so sorting a column on screen does not affect it.
bool PreviewDialog::copy_as_csv() {
    wxClipboardLocker locker;
    if (!locker) return false;
    // The clipboard takes ownership of the data object, so it must not be deleted here.
    wxTheClipboard->SetData(new wxTextDataObject(wxs(preview_csv(content_.rows))));
    wxTheClipboard->Flush();  // stays on the clipboard after the program ends, where the system allows
    return true;
}

}  // namespace caldrix::gui
