// The item builder on netlists that the real kicad-cli writes for KiCad's demo projects and for the
// 5k-reference benchmark project. The invariants below hold for any correct grouping, so they catch a
// builder that loses, duplicates or mis-groups components without restating its code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/notifier.h"
#include "extraction/extractor.h"
#include "extraction/schematic_symbols.h"
#include "extraction/thumbnails.h"
#include "kicad_interface/bom_xml_parser.h"
#include "kicad_interface/kicad_wrapper.h"
#include "one_by_one.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace caldrix {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds EXPORT_LIMIT{240000};  // bench_5k takes ~5 s alone, more when busy

// Walks PATH from left to right and returns the first folder's executable kicad-cli, as a shell
// would. Empty PATH entries are skipped, and without PATH only /usr/bin is searched. It throws
// when nothing is found, so a test fails with a clear message instead of being skipped.
fs::path find_kicad_cli() {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        auto candidate = fs::path(folder) / "kicad-cli";
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error("kicad-cli is not installed (not found in PATH)");
}

// The name doubles as the key in projects() and as the stem of the cached netlist, so it must be
// unique. The schematic is a path relative to folder.
struct Project {
    std::string name;
    fs::path folder;  // read-only original
    std::string schematic;
};

// The project's netlist, exported once per build tree: a copy of the project (schematics and libraries
// only; boards, 3D models and documents are not read by the export) goes to a temp folder, kicad-cli
// writes there, and the file is renamed into the cache, so parallel tests never read a partial file.
// A writable copy of the project's schematics and libraries in folder copy.
void copy_project(const Project& project, const fs::path& copy) {
    for (const auto& entry : fs::recursive_directory_iterator(project.folder)) {
        const auto relative = fs::relative(entry.path(), project.folder);
        const auto extension = entry.path().extension();
        // Directories are created even when nothing in them gets copied, so the folder layout
        // stays the same as in the original.
        if (entry.is_directory()) {
            fs::create_directories(copy / relative);
        } else if (extension != ".kicad_pcb" && extension != ".step" && extension != ".wrl" &&
                   extension != ".pdf" && extension != ".kicad_mod") {
            fs::create_directories((copy / relative).parent_path());
            fs::copy_file(entry.path(), copy / relative);
            // copy_file carries the original's permissions over, and the installed demos are
            // read-only, so write access has to be added to each copy.
            fs::permissions(copy / relative, fs::perms::owner_write, fs::perm_options::add);
        }
    }
}

fs::path cached_netlist(const Project& project) {
    const fs::path cache = test::binary_dir() / "netlist-cache" / (project.name + ".xml");
    // An existing file is returned without looking at its age. After a change to a project or an
    // update of kicad-cli the cache has to be deleted by hand, or the tests go on using the old
    // netlist.
    if (fs::exists(cache)) return cache;
    fs::create_directories(cache.parent_path());
    test::TempDir work("caldrix-netlist");
    const fs::path copy = work / project.name;
    copy_project(project, copy);
    const fs::path written = work / "netlist.xml";
    KiCadWrapper::export_legacy_bom(find_kicad_cli(), copy / project.schematic, written, EXPORT_LIMIT);
    // The process id keeps parallel test processes from writing to the same staging file: process
    // 4711 would write "video.xml.4711". Two processes may both export the same project; the later
    // rename then replaces the earlier file with an equivalent one.
    const fs::path staged = cache.string() + "." + std::to_string(::getpid());
    // Copied and not renamed straight from the temp folder, since that may lie on another file
    // system, where rename fails. Overwriting covers a leftover from an earlier process that had
    // the same id.
    fs::copy_file(written, staged, fs::copy_options::overwrite_existing);
    // Staged and final file share a folder, so the rename replaces the name in one step and
    // readers see either no file or a whole one.
    fs::rename(staged, cache);
    return cache;
}

// Built on the first call and kept until the process ends, so references to its entries stay
// valid. Callers use at(), which throws on an unknown name instead of adding an empty project.
const std::map<std::string, Project>& projects() {
    static const std::map<std::string, Project> all = {
        {"complex_hierarchy",
         {"complex_hierarchy", "/usr/share/kicad/demos/complex_hierarchy", "complex_hierarchy.kicad_sch"}},
        {"video", {"video", "/usr/share/kicad/demos/video", "video.kicad_sch"}},
        {"vme-wren", {"vme-wren", "/usr/share/kicad/demos/vme-wren", "vme-wren.kicad_sch"}},
        {"tiny_tapeout",
         {"tiny_tapeout", "/usr/share/kicad/demos/tiny_tapeout", "tinytapeout-demo.kicad_sch"}},
        {"bench_5k", {"bench_5k", test::bench_projects_dir() / "bench_5k", "bench_5k.kicad_sch"}},
    };
    return all;
}

// One parameter set of RealNetlist: the project to read, the symbol field that supplies the part
// number, and the two extractor switches. PrintTo and run_name both turn it into text.
struct NetlistRun {
    std::string project;
    std::string field;
    bool thumbnails;
    bool update;
};

// gtest finds this by argument-dependent lookup, so it must stay in the same namespace as
// NetlistRun; otherwise failures print the parameter as raw bytes.
void PrintTo(const NetlistRun& run, std::ostream* out) {
    *out << run.project << " field=" << run.field << (run.thumbnails ? " thumbnails" : "")
         << (run.update ? " update" : "");
}

// gtest accepts only letters, digits and underscores in these names, and they must differ within a
// suite. {"vme-wren", "Part Number", true, false} first gives "vme-wren_Part Number_thumbnails"
// and ends as "vme_wren_Part_Number_thumbnails".
std::string run_name(const testing::TestParamInfo<NetlistRun>& info) {
    std::string name = info.param.project + "_" +
                       (info.param.field == "Symbol Full Name (Default)" ? "default" : info.param.field) +
                       (info.param.thumbnails ? "_thumbnails" : "") + (info.param.update ? "_update" : "");
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// Cuts the designator text at each ", ". In "C1, C22" the comma is found at 2, "C1" is taken and
// the search goes on at 4; no further comma is found, so the rest, "C22", is the last entry. An
// empty text gives one empty entry, not an empty list.
std::vector<std::string> split_designators(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(", ", start);
        // On the last entry comma is npos, so the length is far too large, and substr cuts it to
        // the end of the text.
        out.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 2;
    }
}

class RealNetlist : public testing::TestWithParam<NetlistRun> {};

// Works out from the parsed netlist which components should be accepted, then checks the part
// list, the catalog and the JSON payloads against that set. The expected data comes from the
// parser and two static helpers of Extractor, not from the grouping under test.
TEST_P(RealNetlist, BuilderInvariantsHold) {
    const NetlistRun& run = GetParam();
    const Project& project = projects().at(run.project);
    BomXmlParser parsed(cached_netlist(project));
    ASSERT_FALSE(parsed.components.empty());

    // The symbols that yield a part number for the chosen field. An empty set would leave nothing
    // to group, and the checks further down would prove nothing.
    const auto accepted_symbols = Extractor::collect_attribute_items(parsed.library_parts, run.field);
    ASSERT_FALSE(accepted_symbols.empty()) << "the field must select some symbols for the run to proceed";
    Extractor extractor(parsed, project.folder / project.schematic, run.field, run.update,
                        {"kicad-cli", run.thumbnails});
    // Has to run before the checks, which read what it leaves in the extractor: bom_document,
    // item_list, invalid_items and thumbnails.
    extractor.get_part_list();

    // Which components a correct builder accepts: a known library symbol with a part number.
    std::set<std::string> known_symbols;
    for (const auto& part : parsed.library_parts) known_symbols.insert(Extractor::symbol_full_name(part));
    // The values point into parsed.components, so parsed must stay alive and unchanged while this
    // map is in use.
    std::map<std::string, const NetlistComponent*> accepted;  // reference -> component
    std::set<std::string> skipped_symbols;
    for (const auto& component : parsed.components) {
        if (!component.libsource) continue;
        const std::string symbol = Extractor::symbol_full_name(*component.libsource);
        if (!known_symbols.contains(symbol)) continue;
        // Tested before the part-number check, so a symbol whose components are all marked
        // do-not-populate is not expected among the invalid items.
        if (component.properties.contains("dnp")) continue;  // do-not-populate: left out
        // Many components can share one symbol without a part number; the set records that symbol
        // once, as the extractor's list is expected to do.
        if (!accepted_symbols.contains(symbol)) {
            skipped_symbols.insert(symbol);
            continue;
        }
        const bool unique = accepted.emplace(component.ref, &component).second;
        ASSERT_TRUE(unique) << "references are unique in a netlist";
    }
    ASSERT_FALSE(accepted.empty());
    // With the default field the symbol's own full name is the part number, so no symbol can lack
    // one.
    if (run.field == "Symbol Full Name (Default)") {
        EXPECT_TRUE(extractor.invalid_items.empty());
    }
    // Compared as sets because the order of the list does not matter here. A set would hide
    // repeated entries, which is why the size is checked separately.
    EXPECT_EQ(std::set<std::string>(extractor.invalid_items.begin(), extractor.invalid_items.end()),
              skipped_symbols);
    EXPECT_EQ(extractor.invalid_items.size(), skipped_symbols.size()) << "each skipped symbol is listed once";

    // Part list: every accepted reference in exactly one item, quantities add up, sourceId is
    // "{part number}_{value}" and every member of an item has that value.
    std::map<std::string, int> seen;
    std::set<std::string> source_ids;
    std::int64_t quantity_sum = 0;
    for (const auto& item : extractor.bom_document->items()) {
        // Both are optional and are dereferenced below, so the test stops here if either is
        // absent.
        ASSERT_TRUE(item.sourceId && item.name);
        EXPECT_TRUE(source_ids.insert(*item.sourceId).second)
            << "duplicate part-list item " << *item.sourceId;
        const BomProperty* value = item.find_property("Schematic Value");
        const BomProperty* designators = item.find_property("Reference Designator");
        ASSERT_TRUE(value && designators);
        EXPECT_EQ(*item.sourceId, *item.name + "_" + value->value);
        // Holds even in runs with thumbnails: the pictures belong to the catalog items, not to the
        // part-list lines.
        EXPECT_FALSE(item.thumbnail.has_value());
        // A new part list gives every item a sheet name, an update request never a placeholder.
        const BomProperty* sheet = item.find_property("Sheet Name");
        if (run.update) {
            // A sheet property without a sourcePropertyId counts as a placeholder, which an update
            // must not send.
            EXPECT_TRUE(sheet == nullptr || sheet->sourcePropertyId);
        } else {
            EXPECT_NE(sheet, nullptr);
        }
        const auto references = split_designators(designators->value);
        // The quantity has to match the names listed: "C1, C2, C3" needs a quantity of 3.
        EXPECT_EQ(static_cast<std::int64_t>(references.size()), item.quantity);
        // Natural order compares digit runs as numbers, so R2 comes before R10, unlike in plain
        // string order.
        EXPECT_TRUE(std::is_sorted(
            references.begin(), references.end(),
            [](const std::string& a, const std::string& b) { return Extractor::natural_less(a, b); }))
            << *item.sourceId << ": " << designators->value;
        quantity_sum += item.quantity;
        for (const auto& reference : references) {
            ++seen[reference];
            auto component = accepted.find(reference);
            // Stops at an unexpected reference, since the next check would otherwise dereference
            // the end iterator.
            ASSERT_NE(component, accepted.end()) << reference << " is not an accepted component";
            EXPECT_EQ(component->second->value, value->value) << reference;
        }
    }
    // Together with the loop below this rules out loss and duplication: the total must fit, and
    // each accepted reference must turn up once.
    EXPECT_EQ(quantity_sum, static_cast<std::int64_t>(accepted.size()));
    // operator[] yields 0 for a reference that was never seen, so a lost component is reported as
    // 0 against 1, under its own name.
    for (const auto& [reference, component] : accepted) EXPECT_EQ(seen[reference], 1) << reference;

    // Catalog list: the root assembly, then one item per part number of the part list.
    std::set<std::string> part_numbers;
    for (const auto& item : extractor.bom_document->items()) part_numbers.insert(*item.name);
    std::set<std::string> catalog_names;
    // Starts at 1 because entry 0 is the root assembly, which has no counterpart in the part list.
    // Each insert must succeed, so a part number that occurs twice fails here, before the two sets
    // are compared.
    for (std::size_t i = 1; i < extractor.item_list.size(); ++i)
        EXPECT_TRUE(catalog_names.insert(extractor.item_list[i].name.value_or("")).second);
    EXPECT_EQ(catalog_names, part_numbers);
    // Merging repeated components gives what building each one gives.
    const test::BuiltDocuments built = test::documents_of(extractor);
    const test::BuiltDocuments expected = test::build_one_by_one(extractor);
    EXPECT_EQ(built.part_list, expected.part_list);
    EXPECT_EQ(built.catalog, expected.catalog);
    // A reference into item_list, not a copy: the loop below tells the root from the parts by
    // comparing addresses.
    const BomItem& root = extractor.item_list.front();
    EXPECT_EQ(root.type, "Assembly");
    // The root is named after the schematic without its extension: "vme-wren.kicad_sch" gives
    // "vme-wren".
    EXPECT_EQ(root.name, fs::path(project.schematic).stem().string());
    EXPECT_EQ(root.sourceId, project.schematic);
    std::set<std::string> thumbnail_names;
    for (const auto& item : extractor.item_list) {
        // Applies to the root assembly as well, so with thumbnails on, each catalog item has a
        // picture name, and with them off none has.
        EXPECT_EQ(item.thumbnail.has_value(), run.thumbnails);
        if (item.thumbnail) {
            // The names become files in one folder, so two items with the same name would end up
            // with the same picture.
            EXPECT_TRUE(thumbnail_names.insert(*item.thumbnail).second);
        }
        // Designators belong to a line of the part list; a catalog item describes the part itself,
        // wherever it is used.
        EXPECT_EQ(item.find_property("Reference Designator"), nullptr);
        if (&item != &root) {
            EXPECT_EQ(item.type, "Part");
            ASSERT_NE(item.find_property("Library Reference"), nullptr);
            for (const auto& property : *item.properties) {
                std::string lowered = property.name;
                // Lower-casing catches any spelling, such as "Part Number" or "QUANTITY". The cast
                // to unsigned char is needed because tolower has undefined behaviour for negative
                // values, which bytes of non-ASCII names can have.
                for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                EXPECT_TRUE(lowered != "part number" && lowered != "quantity" && lowered != "thumbnail");
            }
            if (run.thumbnails) {
                // The map is keyed by part number, so each part in the catalog must be found there
                // under its name.
                EXPECT_EQ(extractor.thumbnails.count(*item.name), 1u) << *item.name;
            }
        }
    }

    // The payloads read back to the same record, text for text.
    BomStructure part_list;
    part_list.add_bom(*extractor.bom_document);
    const std::string text = part_list.toJson();
    // Two separate checks: the text parses to the same JSON value as to_json(), and a record
    // rebuilt from that value writes the identical text. The second would reveal a field that
    // from_json() drops or changes.
    EXPECT_EQ(parse_json_text(text), part_list.to_json());
    EXPECT_EQ(BomStructure::from_json(parse_json_text(text)).toJson(), text);
    BomDocument catalog("KiCad Items", "KiCad Items");
    // The catalog payload is built from the whole item_list, root assembly included.
    for (const auto& item : extractor.item_list) catalog.add_item(item);
    BomStructure catalog_payload;
    catalog_payload.add_part_catalog(catalog);
    const std::string catalog_text = catalog_payload.toJson();
    EXPECT_EQ(BomStructure::from_json(parse_json_text(catalog_text)).toJson(), catalog_text);
}

// The runs vary the field, thumbnails and update over small to large demos; vme-wren is used with
// three different fields, which select its part numbers in different ways.
INSTANTIATE_TEST_SUITE_P(Demos, RealNetlist,
                         testing::Values(NetlistRun{"complex_hierarchy", "Symbol Full Name (Default)", false,
                                                    false},
                                         NetlistRun{"video", "Symbol Full Name (Default)", true, false},
                                         NetlistRun{"vme-wren", "Part Number", true, false},
                                         NetlistRun{"vme-wren", "Manufacturer Part Number", false, false},
                                         NetlistRun{"vme-wren", "Symbol Full Name (Default)", false, true}),
                         run_name);
INSTANTIATE_TEST_SUITE_P(Bench, RealNetlist,
                         testing::Values(NetlistRun{"bench_5k", "Footprint", true, false},
                                         NetlistRun{"bench_5k", "Symbol Full Name (Default)", false, false}),
                         run_name);

// Returns the footprint text of the line with this sourceId. The two bracketed texts let a failed
// comparison show whether the line or just its property is missing.
std::string footprint_of(const Extractor& extractor, const std::string& source_id) {
    for (const auto& item : extractor.bom_document->items())
        if (item.sourceId == source_id) {
            const BomProperty* footprint = item.find_property("Schematic Footprint");
            return footprint ? footprint->value : "<absent>";
        }
    return "<no item>";
}

TEST(RealNetlistFindings, TinyTapeoutLeavesOutItsDoNotPopulatePartsAndKeepsEveryFootprint) {
    const Project& project = projects().at("tiny_tapeout");
    BomXmlParser parsed(cached_netlist(project));
    const std::string field = "Symbol Full Name (Default)";
    // Keyed by include_dnp, so that the totals of both passes can be compared after the loop.
    std::map<bool, std::int64_t> quantities;
    for (const bool include_dnp : {false, true}) {
        SCOPED_TRACE(include_dnp ? "kept" : "left out");
        ExtractorSettings settings;
        settings.include_dnp = include_dnp;
        Extractor extractor(parsed, project.folder / project.schematic, field, false, settings);
        extractor.get_part_list();
        std::vector<std::string> left_out = extractor.left_out_dnp;
        std::sort(left_out.begin(), left_out.end());
        // In plain string order, "J17" before "J2", to match the std::sort above. Sorting these by
        // natural order would break the comparison.
        const std::vector<std::string> dnp = {"C3", "J1", "J10", "J11", "J17", "J2",
                                              "J8", "J9", "R16", "R42", "U7"};
        EXPECT_EQ(left_out, include_dnp ? std::vector<std::string>() : dnp);
        std::int64_t quantity = 0;
        for (const auto& item : extractor.bom_document->items()) quantity += item.quantity;
        quantities[include_dnp] = quantity;
        // C6 and C7 are 0805, C16 and C21 0603: one line, both footprints.
        EXPECT_EQ(footprint_of(extractor, "TinyTapeout:C_Small_10uF"),
                  "Capacitor_SMD:C_0805_2012Metric, Capacitor_SMD:C_0603_1608Metric");
        // Showing both footprints on the line is not enough: the extractor must also record the
        // merge, identified by part number and value.
        const auto merged =
            std::find_if(extractor.merged_footprints.begin(), extractor.merged_footprints.end(),
                         [](const MergedFootprints& group) {
                             return group.part_number == "TinyTapeout:C_Small" && group.value == "10uF";
                         });
        EXPECT_NE(merged, extractor.merged_footprints.end());
        // Every line's designators in natural order: the netlist lists C42, C43, C56 ... before C29.
        for (const auto& item : extractor.bom_document->items()) {
            const auto references = split_designators(item.find_property("Reference Designator")->value);
            EXPECT_TRUE(std::is_sorted(
                references.begin(), references.end(),
                [](const std::string& a, const std::string& b) { return Extractor::natural_less(a, b); }))
                << *item.sourceId;
        }
        // Kept do-not-populate parts sit on marked lines of their own: the flash U5 is fitted, its twin
        // U7 is not, and the two must never read as "fit 2".
        std::set<std::string> on_marked_lines;
        for (const auto& item : extractor.bom_document->items()) {
            // The property's presence is the mark; its value is not looked at.
            const BomProperty* marked = item.find_property("DNP");
            for (const auto& reference :
                 split_designators(item.find_property("Reference Designator")->value)) {
                if (marked != nullptr) on_marked_lines.insert(reference);
                if (reference == "U5" || reference == "U7") {
                    EXPECT_EQ(item.quantity, 1) << reference << " shares its line";
                }
            }
        }
        const std::set<std::string> dnp_set(dnp.begin(), dnp.end());
        // Equality works in both directions: no fitted part sits on a marked line, and no kept
        // do-not-populate part sits on an unmarked one. When such parts are left out, there may be
        // no marked line at all.
        EXPECT_EQ(on_marked_lines, include_dnp ? dnp_set : std::set<std::string>());
    }
    // The 11 references listed above, each counting once. A fitted part lost or counted twice in
    // just one of the two passes would shift this difference.
    EXPECT_EQ(quantities[true] - quantities[false], 11);
}

TEST(RealNetlistFindings, VideoSymbolsChangedInTheSchematicGroupAsKiCadGroupsThem) {
    // rams.kicad_sch places eight SIM4X32 memories, seven of them as changed copies that the netlist
    // names ":SIM4X32_1" ... without library; muxdata.kicad_sch does the same with 74LS245.
    test::TempDir work("caldrix-video");
    const fs::path copy = work / "video";
    copy_project(projects().at("video"), copy);
    const fs::path netlist = work / "video.xml";
    // Exported from this test's own copy and not through cached_netlist, so the netlist and the
    // schematic given to the extractor belong to the same folder.
    KiCadWrapper::export_legacy_bom(find_kicad_cli(), copy / "video.kicad_sch", netlist, EXPORT_LIMIT);
    BomXmlParser parsed(netlist);
    std::size_t unnamed = 0;
    for (const auto& component : parsed.components)
        if (component.libsource && component.libsource->lib.empty()) ++unnamed;
    // Guards the test's premise: seven changed SIM4X32 copies are expected without a library name.
    // With fewer, the grouping below could succeed without having merged anything.
    ASSERT_GE(unnamed, 7u) << "the demo no longer has symbols changed in the schematic";

    Extractor extractor(parsed, copy / "video.kicad_sch", "Symbol Full Name (Default)", false,
                        {find_kicad_cli().string(), true});
    extractor.get_part_list();
    std::map<std::string, std::pair<std::int64_t, std::string>> lines;  // by value: quantity, designators
    for (const auto& item : extractor.bom_document->items()) {
        const std::string value = item.find_property("Schematic Value")->value;
        if (value != "SIM4X32" && value != "74LS245") continue;
        // emplace() refuses a second line with the same value, which is what happens if the
        // changed copies are not grouped with their original.
        EXPECT_TRUE(lines.emplace(value, std::pair{item.quantity, *item.name}).second)
            << value << " is on more than one line";
        EXPECT_EQ(item.sourceId, "video_schlib:" + value + "_" + value);
    }
    // operator[] yields {0, ""} when the line is missing, so the failure prints a readable
    // difference instead of throwing. The 8 covers the seven copies and the one unchanged symbol.
    EXPECT_EQ(lines["SIM4X32"], (std::pair<std::int64_t, std::string>{8, "video_schlib:SIM4X32"}));
    EXPECT_EQ(lines["74LS245"], (std::pair<std::int64_t, std::string>{4, "video_schlib:74LS245"}));
    // No catalog item is named after a copy, and each is drawn from the demo's own library.
    for (const auto& item : extractor.item_list) EXPECT_NE(item.name->rfind(":", 0), 0u) << *item.name;
    // The two maps are read together: one gives the symbol's name inside the library, the other
    // the library file to draw it from.
    EXPECT_EQ(extractor.thumbnails.at("video_schlib:SIM4X32"), "SIM4X32");
    const auto library = extractor.library_references.at("video_schlib:SIM4X32");
    ASSERT_TRUE(library);
    EXPECT_EQ(fs::path(*library).filename(), "video_schlib.kicad_sym");
}

TEST(StockLibraries, SymbolsOfKiCadsOwnLibrariesAreDrawnForAUserWithoutAGlobalTable) {
    // A user who never opened KiCad: no global symbol table, so the netlist names no file for Device.
    test::TempDir work("caldrix-stock");
    // The variables are set before the export and the extractor run, as both have to work without
    // a user's settings. The configuration folder lies in a new temp folder and is never created
    // here.
    test::ScopedEnvironment environment;
    environment.set("KICAD_CONFIG_HOME", (work / "fresh-config").string());
    environment.set("XDG_CONFIG_HOME", std::nullopt);
    environment.set("KICAD9_TEMPLATE_DIR", std::nullopt);
    environment.set("KICAD9_SYMBOL_DIR", std::nullopt);
    const fs::path project = work / "bench_1k";
    fs::create_directories(project);
    // Goes through one level only, and copy_file fails on a directory, so bench_1k has to remain a
    // flat folder.
    for (const auto& entry : fs::directory_iterator(test::bench_projects_dir() / "bench_1k")) {
        fs::copy_file(entry.path(), project / entry.path().filename());
        fs::permissions(project / entry.path().filename(), fs::perms::owner_write, fs::perm_options::add);
    }
    const fs::path netlist = work / "bench_1k.xml";
    KiCadWrapper::export_legacy_bom(find_kicad_cli(), project / "bench_1k.kicad_sch", netlist, EXPORT_LIMIT);
    BomXmlParser parsed(netlist);
    // Confirms the premise: had the netlist named a file for Device, the path found below would
    // not show that the extractor falls back to the installed libraries.
    for (const auto& library : parsed.libraries) EXPECT_NE(library.logical, "Device");

    Extractor extractor(parsed, project / "bench_1k.kicad_sch", "Symbol Full Name (Default)", false,
                        {find_kicad_cli().string(), true});
    extractor.get_part_list();
    EXPECT_EQ(extractor.library_references["Device:R"],
              std::optional<std::string>("/usr/share/kicad/symbols/Device.kicad_sym"));

    RecordingProgress reporter;
    RunProgress progress(reporter);
    // Each entry pairs a catalog name with its images, and each image pairs a part number with the
    // file name wanted for it.
    const CatalogImages catalogs = {
        {"catalog",
         {{"Device:R", "resistor.png"}, {"Device:C", "capacitor.png"}, {"Device:L", "inductor.png"}}}};
    ThumbnailOptions options;
    options.folder = work / "thumbnails";
    options.drawing_jobs = 2;
    options.drawing_timeout = EXPORT_LIMIT;
    const CatalogThumbnails drawn = prepare_thumbnails(extractor, catalogs, progress, options);
    ASSERT_EQ(drawn.size(), 1u);
    // The paths come back in the order in which the images were requested, not in the order in
    // which the drawing jobs finish.
    EXPECT_EQ(drawn[0].second,
              (std::vector<fs::path>{options.folder / "resistor.png", options.folder / "capacitor.png",
                                     options.folder / "inductor.png"}));
    // A PNG file starts with the byte 0x89 followed by the letters "PNG", so three characters are
    // read from position 1.
    for (const auto& png : drawn[0].second) EXPECT_EQ(test::read_file(png).substr(1, 3), "PNG") << png;
}

TEST(SchematicCopies, AHierarchyWhoseLibraryIsGoneIsDrawnWholeFromItsCopiesInOneRun) {
    // The video demo without its library file: eight sheets, and symbols changed in the schematic
    // (SIM4X32, 74LS245) whose copies KiCad keeps under other names.
    test::TempDir work("caldrix-video-copies");
    const fs::path copy = work / "video";
    copy_project(projects().at("video"), copy);
    // Removed from the copy before the export, so the symbols can be drawn only from what the
    // schematic files themselves hold.
    fs::remove(copy / "libs" / "video_schlib.kicad_sym");
    const fs::path netlist = work / "video.xml";
    KiCadWrapper::export_legacy_bom(find_kicad_cli(), copy / "video.kicad_sch", netlist, EXPORT_LIMIT);
    BomXmlParser parsed(netlist);
    Extractor extractor(parsed, copy / "video.kicad_sch", "Symbol Full Name (Default)", false,
                        {find_kicad_cli().string(), true});
    extractor.get_part_list();
    // The symbol must still be known under its library name although the library is gone;
    // otherwise the drawing step would have nothing to ask for.
    ASSERT_TRUE(extractor.thumbnails.count("video_schlib:SIM4X32"));

    CatalogImages catalogs = {{"catalog", {}}};
    std::vector<fs::path> expected;
    ThumbnailOptions options;
    options.folder = work / "thumbnails";
    options.drawing_jobs = 2;
    options.drawing_timeout = EXPORT_LIMIT;
    // Request and expected path are added in the same pass, so both lists share one order. The
    // root assembly is included, and its picture is the schematic sheet.
    for (const auto& item : extractor.item_list) {
        catalogs[0].second.emplace_back(*item.name, item.thumbnail);
        expected.push_back(options.folder / *item.thumbnail);
    }
    std::vector<std::pair<std::string, std::string>> not_drawn;
    // The options hold a plain pointer, so not_drawn has to outlive the call to
    // prepare_thumbnails.
    options.not_drawn = &not_drawn;
    RecordingProgress reporter;
    RunProgress progress(reporter);
    ThumbnailStats stats;
    const CatalogThumbnails drawn = prepare_thumbnails(extractor, catalogs, progress, options, &stats);

    // Checked first because it names the items without a picture, which says more than a
    // difference between paths.
    EXPECT_TRUE(not_drawn.empty()) << ::testing::PrintToString(not_drawn);
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0].second, expected);
    for (const auto& png : drawn[0].second) EXPECT_EQ(test::read_file(png).substr(1, 3), "PNG") << png;
    // The root sheet, and one run for every copy.
    EXPECT_EQ(stats.drawings_started, 2u);
    EXPECT_EQ(stats.drawings_failed, 0u);
}

TEST(SchematicCopies, CopiesOfSeveralLibrariesAndFormatsShareOneLibraryKiCadDraws) {
    // ecc83 (KiCad 9) and rectifier (KiCad 7, the older layout) both keep an "R" of a library of
    // their own, and rectifier a changed copy "R_1"; ecc83's ECC83 has three units.
    SchematicSymbolCopies copies = SchematicSymbolCopies::from_files(
        {"/usr/share/kicad/demos/ecc83/ecc83-pp.kicad_sch",
         "/usr/share/kicad/demos/simulation/rectifier/rectifier.kicad_sch"});
    // Pairs the name to look up with the name expected in the shared library. The first "R" keeps
    // its name and the one from rectifier_schlib becomes "R_2"; "C" goes the same way. The names
    // depend on the order of adding, so reordering the rows changes what is expected.
    const std::vector<std::pair<std::string, std::string>> wanted = {
        {"ecc83-pp:R", "R"},           {"rectifier_schlib:R", "R_2"}, {"R_1", "R_1"},
        {"ecc83-pp:C", "C"},           {"rectifier_schlib:C", "C_2"}, {"ecc83-pp:ECC83", "ECC83"},
        {"power:PWR_FLAG", "PWR_FLAG"}};
    CopyLibrary library;
    for (const auto& [copy_name, name] : wanted) {
        const SymbolCopy* copy = copies.find(copy_name);
        // find() returns null for an unknown name, and the pointer is dereferenced on the next
        // line.
        ASSERT_NE(copy, nullptr) << copy_name;
        EXPECT_EQ(library.add(*copy), name);
    }
    EXPECT_EQ(library.add(*copies.find("ecc83-pp:R")), "R");  // the same copy keeps its name
    // Adding "ecc83-pp:R" a second time must not create another entry, so the size stays at 7.
    EXPECT_EQ(library.size(), wanted.size());

    test::TempDir work("caldrix-copies");
    test::write_file(work / "copies.kicad_sym", library.text());
    KiCadWrapper::export_symbol_svg(find_kicad_cli(), work / "copies.kicad_sym", work / "all", {},
                                    EXPORT_LIMIT);
    // A set, because directory iteration has no defined order.
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(work / "all")) files.insert(entry.path().filename());
    // One file per unit: ECC83 gives three and the six other symbols one each, nine in all. The
    // new names must also have reached the units inside the symbols, or KiCad would not draw these
    // files.
    EXPECT_EQ(files, (std::set<std::string>{"R_unit1.svg", "R_2_unit1.svg", "R_1_unit1.svg", "C_unit1.svg",
                                            "C_2_unit1.svg", "ECC83_unit1.svg", "ECC83_unit2.svg",
                                            "ECC83_unit3.svg", "PWR_FLAG_unit1.svg"}));
    // A library of one copy alone, under its new name.
    test::write_file(work / "one.kicad_sym", library.text_of(*copies.find("rectifier_schlib:R")));
    KiCadWrapper::export_symbol_svg(find_kicad_cli(), work / "one.kicad_sym", work / "one", {}, EXPORT_LIMIT);
    EXPECT_TRUE(fs::is_regular_file(work / "one" / "R_2_unit1.svg"));
    // Counts the folder's entries: just the one symbol was written, none of the others from the
    // shared library.
    EXPECT_EQ(std::distance(fs::directory_iterator(work / "one"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace caldrix
