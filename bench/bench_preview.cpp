// The preview before a run sends anything, on bench_5k, on a display (run under xvfb-run):
//  - documents ready: the netlist read and the part list and catalog items built (the baseline);
//  - changes: the part list compared with a stored one that differs in about a tenth of its lines;
//  - open: from the run's preview (documents, changes) to the preview window drawn on screen: what it
//    shows taken from the run, the window built, shown and painted;
//  - scroll: the part list scrolled from top to bottom a row at a time, a repaint after each row,
//    the slowest step being the longest the window stalled; and one sort by the References column.
//
//   xvfb-run -a bench_preview [--project bench_5k]
#include <wx/app.h>
#include <wx/init.h>

#include <chrono>
#include <cstring>
#include <iostream>

#include "common/logger.h"
#include "extraction/extraction_driver.h"
#include "extraction/extractor.h"
#include "gui/preview_dialog.h"
#include "kicad_interface/bom_xml_parser.h"
#include "support/bench_support.h"

namespace {

using namespace caldrix;
namespace bench = caldrix::bench;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

void pump() {
    while (wxTheApp->Pending()) wxTheApp->Dispatch();
    wxTheApp->ProcessIdle();
}

}  // namespace

int main(int argc, char** argv) {
    std::string project = "bench_5k";
    int wx_argc = 1;  // the toolkit sees no option of ours
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--project") == 0 && i + 1 < argc)
            project = argv[++i];
        else
            argv[wx_argc++] = argv[i];
    LoggerFactory::use_stderr_console();  // the figures alone on standard output
    wxApp::SetInstance(new wxApp());
    if (!wxEntryStart(wx_argc, argv) || !wxTheApp->CallOnInit()) {
        std::cerr << "no display: run under xvfb-run -a\n";
        return 2;
    }
    const auto netlist = bench::exported_netlist(project);

    auto start = clock_type::now();
    const BomXmlParser parsed(netlist);
    Extractor extractor(parsed, std::filesystem::path("/bench") / (project + ".kicad_sch"),
                        "Symbol Full Name (Default)", true, {"kicad-cli", false});
    extractor.get_part_list();
    BomDocument catalog("KiCad Items", "KiCad Items");
    for (const auto& item : extractor.item_list) catalog.add_item(item);
    const double ready = seconds_since(start);

    // The part list on the service: the same, but every tenth line gone and every seventh one with
    // another quantity.
    Json stored = extractor.bom_document->to_json();
    Json kept = Json::array();
    for (std::size_t i = 0; i < stored["items"].size(); ++i) {
        if (i % 10 == 3) continue;
        Json item = stored["items"][i];
        if (i % 7 == 0) item["quantity"] = item["quantity"].get<std::int64_t>() + 1;
        kept.push_back(std::move(item));
    }
    stored["items"] = std::move(kept);
    start = clock_type::now();
    const PartListChanges changes =
        compare_part_lists(stored_part_list_lines(stored), part_list_lines(*extractor.bom_document));
    const double compared = seconds_since(start);

    RunPreview preview;
    preview.schematic = project + ".kicad_sch";
    preview.part_list = &*extractor.bom_document;
    preview.catalogs.push_back({"KiCad Items", false, &catalog});
    preview.default_catalog = "KiCad Items";
    preview.part_number_attribute = "Symbol Full Name (Default)";
    preview.existing_part_list = project;
    preview.changes = changes;

    start = clock_type::now();
    auto* dialog = new gui::PreviewDialog(nullptr, gui::preview_content(preview));
    dialog->Show();
    // On screen, and every paint it asked for done.
    while (!dialog->IsShownOnScreen() && seconds_since(start) < 60) pump();
    dialog->Refresh();
    dialog->Update();
    pump();
    const double opened = seconds_since(start);

    // Scrolling, a row at a time: the slowest step (scroll, repaint, events) is the longest stall.
    double longest_gap = 0;
    const auto* model = dynamic_cast<wxDataViewIndexListModel*>(dialog->lines_view->GetModel());
    const unsigned rows = model != nullptr ? model->GetCount() : 0;
    start = clock_type::now();
    for (unsigned row = 0; row < rows; ++row) {
        const auto step = clock_type::now();
        dialog->lines_view->EnsureVisible(model->GetItem(row));
        dialog->lines_view->Refresh();
        dialog->lines_view->Update();
        pump();
        longest_gap = std::max(longest_gap, seconds_since(step));
    }
    const double scrolled = seconds_since(start);
    start = clock_type::now();
    wxDataViewColumn* references = dialog->lines_view->GetColumn(1);
    references->SetSortOrder(true);
    dialog->lines_view->GetModel()->Resort();
    dialog->lines_view->Update();
    pump();
    const double sorted = seconds_since(start);
    dialog->Destroy();
    pump();

    std::cout << project << ": " << extractor.bom_document->items().size() << " part-list lines, "
              << changes.heading() << "\n"
              << "documents ready (read + build):  " << ready << " s\n"
              << "changes (compare with stored):    " << compared << " s\n"
              << "preview open (content + window):  " << opened << " s  = " << opened / ready
              << " x the time to make the documents\n"
              << "scroll top to bottom a row at a time (" << rows << " rows): " << scrolled
              << " s; longest GUI stall " << longest_gap * 1000 << " ms\n"
              << "sort by references:               " << sorted << " s\n";
    wxEntryCleanup();
    return 0;
}
