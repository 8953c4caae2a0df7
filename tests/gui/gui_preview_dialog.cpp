// The preview before a run sends anything, as a real window under Xvfb: changes coloured by kind and
// counted in the heading, every line of a large part list within the screen, the team's enforced
// settings in the summary, "Copy as CSV" on the real clipboard, and the answers Send and Cancel.
#include <gtest/gtest.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/uiaction.h>

#include <string>
#include <vector>

#include "common/constants.h"
#include "extraction/part_list_changes.h"
#include "gui/preview_dialog.h"
#include "gui/ui_helper.h"
#include "gui/wx_test_support.h"

#ifdef __WXMSW__
#include <wx/msw/wrapwin.h>
#endif

namespace caldrix::test {
namespace {

using gui::PreviewDialog;

// A part list of lines R1..Rn, each of its own value; a line every seventh has two parts.
BomDocument part_list_of(int lines) {
    BomDocument part_list("board.kicad_sch", "board");
    for (int i = 1; i <= lines; ++i) {
        const std::string value = std::to_string(i) + "k";
        BomItem item("Device:R_" + value, "Device:R", 1);
        item.quantity = i % 7 == 0 ? 2 : 1;
        item.add_property(BomInstanceProperties::SCHEMATIC_VALUE_PROPERTY, value);
        item.add_property(BomInstanceProperties::REFERENCE_DESIGNATOR_PROPERTY,
                          "R" + std::to_string(i) + (i % 7 == 0 ? ", R" + std::to_string(1000 + i) : ""));
        item.add_property(BomInstanceProperties::SCHEMATIC_FOOTPRINT_PROPERTY,
                          "Resistor_SMD:R_0603_1608Metric");
        part_list.add_item(item);
    }
    return part_list;
}

// The background colour the changes list gives a row.
wxColour row_colour(wxDataViewCtrl* view, unsigned row) {
    auto* model = dynamic_cast<wxDataViewIndexListModel*>(view->GetModel());
    wxDataViewItemAttr attr;
    if (model == nullptr || !model->GetAttrByRow(row, 0, attr)) return wxNullColour;
    return attr.GetBackgroundColour();
}

// A real click on the button, through the pointer.
void press(wxWindow* button) {
    focus_window(wxGetTopLevelParent(button));
    ASSERT_TRUE(point_at(button));
    wxUIActionSimulator().MouseClick();
}

unsigned row_count(wxDataViewCtrl* view) {
    auto* model = dynamic_cast<wxDataViewIndexListModel*>(view->GetModel());
    return model == nullptr ? 0u : model->GetCount();
}

TEST(PreviewWindow, ChangesAreColouredAndCountedAndALargeListStaysOnScreen) {
    // Stored: 2000 lines. About to be sent: line 5 gone, line 2000 with a part more, one line new.
    const BomDocument stored = part_list_of(2000);
    BomDocument sending = part_list_of(2001);
    auto& items = sending.mutable_items();
    items.erase(items.begin() + 4);
    items.back().find_property(BomInstanceProperties::REFERENCE_DESIGNATOR_PROPERTY)->value = "R9000";
    BomItem& last = items[items.size() - 2];
    last.quantity = 3;
    last.find_property(BomInstanceProperties::REFERENCE_DESIGNATOR_PROPERTY)->value = "R2000, R3000, R3001";
    BomDocument catalog("Passives", "Passives");
    catalog.add_item(BomItem("Device:R", "Device:R", 1));

    RunPreview preview;
    preview.schematic = "board.kicad_sch";
    preview.part_list = &sending;
    preview.catalogs.push_back({"Passives", false, &catalog});
    preview.default_catalog = "Passives";
    preview.bom_template = "Standard";
    preview.part_number_attribute = "MPN";
    preview.thumbnails = true;
    preview.team_enforced = true;
    preview.existing_part_list = "board";
    preview.left_out_dnp = {"R77", "R78"};
    preview.changes = compare_part_lists(stored_part_list_lines(stored.to_json()), part_list_lines(sending));

    auto* dialog = new PreviewDialog(nullptr, gui::preview_content(preview));
    dialog->Show();
    ASSERT_TRUE(wait_until_on_screen(dialog));
    EXPECT_TRUE(usable_layout(dialog));
    EXPECT_TRUE(gui::display_area(dialog).Contains(dialog->GetScreenRect()))
        << "the preview reaches past the screen's work area";
    save_screenshot(dialog, "bom_preview_large_list");

    const std::string heading = std::string(dialog->changes_lbl->GetLabel().utf8_str());
    EXPECT_EQ(heading, "Changes to the part list on Caldrix: 1 added, 1 removed, 1 changed");
    ASSERT_NE(dialog->changes_view, nullptr);
    ASSERT_EQ(row_count(dialog->changes_view), 3u);
    // Added, removed and changed lines, each in its own colour (green, red, amber).
    const wxColour added = row_colour(dialog->changes_view, 0);
    const wxColour removed = row_colour(dialog->changes_view, 1);
    const wxColour changed = row_colour(dialog->changes_view, 2);
    EXPECT_GT(added.Green(), added.Red());
    EXPECT_GT(removed.Red(), removed.Green());
    EXPECT_GT(changed.Red(), changed.Blue());
    EXPECT_GT(changed.Green(), changed.Blue());
    EXPECT_EQ(dialog->content().changes[2].details, "quantity 1 -> 3; references +R3000 +R3001");
    EXPECT_EQ(row_count(dialog->lines_view), 2000u);
    const std::string summary = std::string(dialog->summary_lbl->GetLabel().utf8_str());
    EXPECT_NE(summary.find("Team settings: your team enforces catalog 'Passives', template 'Standard', "
                           "thumbnails on and part number [MPN]"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("the existing part list board will be updated"), std::string::npos) << summary;
    ASSERT_NE(dialog->left_out_text, nullptr);
    EXPECT_NE(dialog->left_out_text->GetValue().Find("2 do-not-populate parts left out"), wxNOT_FOUND);

    // Copy as CSV: the part list on the real clipboard, as the pure CSV says it.
    ASSERT_TRUE(dialog->copy_as_csv());
    {
        wxClipboardLocker locker;
        ASSERT_TRUE(!!locker);
#ifdef __WXMSW__
        // What a paste gets: the system's text as it is (the toolkit's reading makes "\r\n" "\n").
        ASSERT_TRUE(::OpenClipboard(nullptr)) << "the clipboard could not be opened";
        wxString pasted;
        if (const HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
            pasted = static_cast<const wchar_t*>(::GlobalLock(data));
            ::GlobalUnlock(data);
        }
        ::CloseClipboard();
        EXPECT_EQ(std::string(pasted.utf8_str()), preview_csv(dialog->content().rows));
#else
        wxTextDataObject text;
        ASSERT_TRUE(wxTheClipboard->GetData(text));
        EXPECT_EQ(std::string(text.GetText().utf8_str()), preview_csv(dialog->content().rows));
#endif
    }
    dialog->Destroy();
    pump_pending();
}

TEST(PreviewWindow, SendAnswersOkCancelAndEscapeSendNothing) {
    BomDocument sending = part_list_of(3);
    RunPreview preview;
    preview.schematic = "board.kicad_sch";
    preview.part_list = &sending;
    preview.default_catalog = "Passives";
    preview.existing_part_list = "board";
    preview.changes = compare_part_lists(part_list_lines(sending), part_list_lines(sending));
    const gui::PreviewContent content = gui::preview_content(preview);
    EXPECT_TRUE(content.no_changes);
    EXPECT_EQ(content.changes_heading.rfind("No changes", 0), 0u) << content.changes_heading;

    struct Case {
        const char* what;
        std::function<void(PreviewDialog&)> act;
        int answer;
    };
    const std::vector<Case> cases = {
        {"Send", [](PreviewDialog& d) { press(d.send_btn); }, wxID_OK},
        {"Cancel", [](PreviewDialog& d) { press(d.cancel_btn); }, wxID_CANCEL},
        {"Escape",
         [](PreviewDialog& d) {
             focus_window(&d);
             wxUIActionSimulator().Char(WXK_ESCAPE);
         },
         wxID_CANCEL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PreviewDialog dialog(nullptr, content);
        EXPECT_EQ(dialog.changes_view, nullptr) << "nothing to list when nothing changes";
        run_when_modal([&] {
            ASSERT_TRUE(wait_until_on_screen(&dialog));
            c.act(dialog);
        });
        EXPECT_EQ(dialog.ShowModal(), c.answer);
    }
}

}  // namespace
}  // namespace caldrix::test
