// End to end: a copy of KiCad's ecc83 demo through the real kicad-cli (netlist and drawings), the
// pipeline and the substitute service over HTTPS, then read back from the service.
// The copy and its netlist are made once per build tree and shared by the tests of this file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

#include "extraction/extraction_driver.h"
#include "kicad_interface/kicad_wrapper.h"
#include "pipeline_fixture.h"

namespace caldrix {
namespace {

namespace fs = std::filesystem;
using test::Pipeline;

// Thumbnail method for settings(): runs that use it draw and upload pictures, while
// test::NO_THUMBNAILS leaves the service without images.
constexpr const char* THUMBNAILS = "Schematic Library Images";
// Serves both as the file name of the root schematic and as the sourceId under which the part list
// is looked up, so a copy of the demo has to keep this file name.
constexpr const char* SOURCE = "ecc83-pp.kicad_sch";

// Takes the first folder of PATH, from left to right, that holds a kicad-cli this process may
// execute; without a PATH only /usr/bin is tried. Finding none throws, so a test that needs the
// tool fails instead of being skipped.
fs::path kicad_cli() {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin");
    // Two colons in a row give an empty folder, which is passed over: "/opt/bin::/usr/bin" tries
    // /opt/bin and then /usr/bin.
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && ::access((fs::path(folder) / "kicad-cli").c_str(), X_OK) == 0)
            return fs::path(folder) / "kicad-cli";
    throw std::runtime_error("kicad-cli is not installed (not found in PATH)");
}

// The demo copy (schematics and symbol libraries only) and its netlist, made once under a lock so
// that test processes running side by side share them.
struct Demo {
    fs::path schematic;
    // Written last, so its presence stands for the whole copy being complete.
    fs::path netlist;
};
// Two guards work together: the static runs the lambda once per process, and the file lock lets
// one process at a time build the cache. If the lambda throws, the static stays unset and the next
// call tries again.
const Demo& ecc83() {
    static const Demo demo = [] {
        const fs::path cache = test::binary_dir() / "pipeline-cache";
        fs::create_directories(cache);
        // O_CLOEXEC keeps a started kicad-cli from inheriting the descriptor; a child holding it
        // would keep the lock after this process closes its own.
        const int lock = ::open((cache / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
            throw std::runtime_error("cannot lock the pipeline cache");
        Demo result{cache / "ecc83" / SOURCE, cache / "ecc83.xml"};
        try {
            // Whoever gets the lock later finds the netlist and skips the build. An existing cache
            // is not compared with the installed demo, so a changed demo is picked up only after
            // ecc83.xml is removed.
            if (!fs::exists(result.netlist)) {
                // A build that stopped midway may have left files here, and copy_file throws when
                // its target exists, so each build starts from an empty folder.
                fs::remove_all(cache / "ecc83");
                fs::create_directories(cache / "ecc83");
                for (const auto& entry : fs::directory_iterator("/usr/share/kicad/demos/ecc83")) {
                    const auto extension = entry.path().extension();
                    // The library table is matched by its whole name because it has no extension.
                    if (extension != ".kicad_sch" && extension != ".kicad_sym" && extension != ".kicad_pro" &&
                        entry.path().filename() != "sym-lib-table")
                        continue;
                    const fs::path target = cache / "ecc83" / entry.path().filename();
                    fs::copy_file(entry.path(), target);
                    // copy_file carries over the permissions of the installed file, which may be
                    // read-only; the owner's write bit is added and the other bits stay as they
                    // are.
                    fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
                }
                // The export goes to a second name and is renamed only once it has succeeded. Both
                // names are in one folder, so ecc83.xml is either absent or complete, and a failed
                // export is never taken for a finished cache.
                const fs::path staged = cache / "ecc83.xml.partial";
                KiCadWrapper::export_legacy_bom(kicad_cli(), result.schematic, staged, test::KICAD_CLI_LIMIT);
                fs::rename(staged, result.netlist);
            }
        } catch (...) {
            ::close(lock);
            // The descriptor is closed before this, which releases the lock, so waiting processes
            // get their turn to build.
            throw;
        }
        ::close(lock);
        return result;
    }();
    return demo;
}

// Tests that leave out default_catalog look for the result in the catalog named "KiCad Items"; the
// re-run test passes a catalog with an id of its own instead.
Pipeline::Settings settings(const char* thumbnail_method,
                            Json default_catalog = test::catalog_ref("", "KiCad Items")) {
    Pipeline::Settings s;
    s.thumbnail_method = thumbnail_method;
    s.default_catalog = std::move(default_catalog);
    s.kicad_cli = kicad_cli().string();
    return s;
}

RunOptions drawing_options() {
    RunOptions options;
    options.drawing_jobs = 2;
    options.drawing_timeout = test::KICAD_CLI_LIMIT;
    return options;
}

// Symbol full names of the components that have a library part.
std::set<std::string> used_symbols(const BomXmlParser& netlist) {
    // A component counts only if it names a library source and the netlist's library parts list
    // that same "lib:part". The result is a set, so several components of ecc83-pp:C give one
    // entry.
    std::set<std::string> symbols;
    for (const auto& part : netlist.library_parts) symbols.insert(part.lib + ":" + part.part);
    std::set<std::string> used;
    for (const auto& component : netlist.components) {
        if (!component.libsource) continue;
        const std::string symbol = component.libsource->lib + ":" + component.libsource->part;
        if (symbols.count(symbol)) used.insert(symbol);
    }
    return used;
}

// sourceId -> (quantity, sorted designators) of the part list the netlist should give.
using Grouped = std::map<std::string, std::pair<int, std::set<std::string>>>;
Grouped expected_part_list(const BomXmlParser& netlist) {
    // The expectation is worked out from the netlist alone, with one line per symbol and value.
    // For example, C1 and C2 of symbol ecc83-pp:C with value 10uF give "ecc83-pp:C_10uF" -> (2,
    // {C1, C2}), and a C3 of value 100nF gets a line of its own.
    const std::set<std::string> symbols = used_symbols(netlist);
    Grouped grouped;
    for (const auto& component : netlist.components) {
        if (!component.libsource) continue;
        const std::string symbol = component.libsource->lib + ":" + component.libsource->part;
        if (!symbols.count(symbol)) continue;
        // The first component of a group creates the entry with quantity 0 and no designators, so
        // the increment below can count from there.
        auto& entry = grouped[symbol + "_" + component.value];
        entry.first += 1;
        entry.second.insert(component.ref);
    }
    return grouped;
}
// Brings the service's JSON into the same form as expected_part_list, so that the two compare with
// ==. The quantity is taken as stored, not counted from the designators, so a disagreement between
// the two shows up.
Grouped stored_part_list(const Json& part_list) {
    Grouped grouped;
    for (const auto& item : part_list["items"]) {
        auto& entry = grouped[item["sourceId"].get<std::string>()];
        entry.first = item["quantity"].get<int>();
        for (const auto& property : item["properties"])
            if (property["name"] == "Reference Designator") {
                // "C1, C2" splits at the comma into "C1" and " C2", and the leading space is then
                // cut off. Each piece needs a character other than a space, since substr throws
                // std::out_of_range otherwise.
                std::istringstream refs(property["value"].get<std::string>());
                for (std::string ref; std::getline(refs, ref, ',');)
                    entry.second.insert(ref.substr(ref.find_first_not_of(' ')));
            }
    }
    return grouped;
}

// Reads only the header, without decoding the picture. A PNG has 8 signature bytes, then the
// header chunk's 4-byte length and 4-byte type, so the width is at 16 and the height at 20, ending
// at byte 24. Anything shorter or not a PNG gives {0, 0}, which fails the size checks.
std::pair<int, int> png_size(const std::string& bytes) {
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
    // The cast to uint8_t matters where char is signed: a byte such as 0xC8 would otherwise become
    // negative and spoil the sum. Bytes 00 00 01 2C give 256 + 44 = 300.
    const auto be32 = [&](std::size_t at) {
        return (int(uint8_t(bytes[at])) << 24) | (int(uint8_t(bytes[at + 1])) << 16) |
               (int(uint8_t(bytes[at + 2])) << 8) | int(uint8_t(bytes[at + 3]));
    };
    return {be32(16), be32(20)};
}

TEST(PipelineKiCad, ThumbnailModeDeliversPartListCatalogImagesAndLinks) {
    const Demo& demo = ecc83();
    Pipeline p(test::EDITOR_USER, test::EDITOR_PASSWORD, settings(THUMBNAILS));
    // A fresh export of its own, as a run makes it.
    const BomXmlParser netlist =
        export_schematic(kicad_cli().string(), demo.schematic, p.work / "export", test::KICAD_CLI_LIMIT);
    // The parser keeps the path of the exported XML, but the file itself is already removed; the
    // run below works from the parsed content.
    EXPECT_FALSE(fs::exists(netlist.xml_path));
    ASSERT_FALSE(netlist.components.empty());

    RunSummary summary;
    ASSERT_TRUE(p.run(netlist, demo.schematic, drawing_options(), &summary));
    EXPECT_TRUE(p.notifier.entries().empty());
    // Four steps: the catalogs, drawing (counted per library run and per symbol), sending the
    // thumbnails, the part list.
    std::vector<std::string> steps, symbol_counts;
    // rfind(text, 0) == 0 tests for a prefix. The opening bracket in it tells the counting
    // messages, "(0 of 6)", from the plain step message "Drawing symbol thumbnails...", which
    // stays among the steps.
    for (const auto& message : p.progress.messages())
        (message.rfind("Drawing symbol thumbnails (", 0) == 0 ? symbol_counts : steps).push_back(message);
    // The messages per library run are dropped without checking how many there were.
    steps.erase(
        std::remove_if(steps.begin(), steps.end(),
                       [](const std::string& m) { return m.rfind("Drawing symbol libraries", 0) == 0; }),
        steps.end());
    EXPECT_EQ(steps,
              (std::vector<std::string>{"Checking part numbers and assembling catalog data...",
                                        "Drawing symbol thumbnails...", "Sending thumbnails to Caldrix",
                                        "Sending Part list to Caldrix"}));
    // One count for each of the four steps; the counting messages do not move the value. The run
    // without thumbnails ends at 2.
    EXPECT_EQ(p.progress.value(), 4);
    const std::size_t symbols = used_symbols(netlist).size() + 1;  // and the root sheet
    ASSERT_FALSE(symbol_counts.empty());
    // With 5 used symbols the count runs from "0 of 6" to "6 of 6", the sixth being the root
    // sheet.
    EXPECT_EQ(symbol_counts.front(), "Drawing symbol thumbnails (0 of " + std::to_string(symbols) + ")...");
    EXPECT_EQ(symbol_counts.back(), "Drawing symbol thumbnails (" + std::to_string(symbols) + " of " +
                                        std::to_string(symbols) + ")...");
    // The drawn pictures are temporary: the folder has to be gone after a good run as well as
    // after a failed one.
    EXPECT_FALSE(fs::exists(p.work / "thumbnails"));

    auto& server = p.service.server();
    const auto part_list = server.part_list_by_source(SOURCE);
    ASSERT_TRUE(part_list);
    EXPECT_EQ(stored_part_list(*part_list), expected_part_list(netlist));
    // Pictures belong to the catalog's items; the part list only links to the catalog.
    for (const auto& item : (*part_list)["items"]) EXPECT_FALSE(item.contains("thumbnail"));

    const auto catalog = test::catalog_named(server, "KiCad Items");
    ASSERT_TRUE(catalog);
    std::set<std::string> expected_parts = used_symbols(netlist);
    // The root assembly is a catalog item too, named as the schematic file without its extension.
    expected_parts.insert("ecc83-pp");
    EXPECT_EQ(test::item_names(*catalog), expected_parts);
    EXPECT_EQ((*part_list)["inventories"], Json::array({(*catalog)["id"]}));
    EXPECT_EQ(summary.catalogs_sent, std::vector<std::string>{(*catalog)["id"].get<std::string>()});

    // Every item has its picture: a 300x300 PNG named as the item's thumbnail, in the same catalog.
    std::set<std::string> thumbnails;
    // An item without a thumbnail puts an empty name into the set, which then has to match an
    // image in the comparison at the end, so it does not go unnoticed.
    for (const auto& item : (*catalog)["items"]) thumbnails.insert(item.value("thumbnail", ""));
    const auto images = server.images();
    std::set<std::string> image_names;
    for (const auto& image : images) {
        SCOPED_TRACE(image.name);
        EXPECT_EQ(image.document_id, (*catalog)["id"]);
        EXPECT_EQ(image.content_type, "image/png");
        EXPECT_EQ(png_size(image.bytes), std::make_pair(300, 300));
        EXPECT_TRUE(thumbnails.count(image.name));
        image_names.insert(image.name);
    }
    // Equality covers both directions: a thumbnail name with no uploaded image fails as well as an
    // image no item names.
    EXPECT_EQ(image_names, thumbnails);
}

TEST(PipelineKiCad, WithoutThumbnailsCatalogTargetingAndReRunUpdatesTheSamePartList) {
    const Demo& demo = ecc83();
    // Three ways a part can be placed: ECC83 is in one catalog and goes there, C is in two and so
    // is sent to neither, and the remaining parts go to the default catalog.
    const Json state = {{"catalogs",
                         {test::acme_catalog("5f1e0000000000000000e001", "Tubes", {"ecc83-pp:ECC83"}),
                          test::acme_catalog("5f1e0000000000000000e002", "Caps A", {"ecc83-pp:C"}),
                          test::acme_catalog("5f1e0000000000000000e003", "Caps B", {"ecc83-pp:C"})}}};
    Pipeline p(test::EDITOR_USER, test::EDITOR_PASSWORD,
               settings(test::NO_THUMBNAILS, test::catalog_ref(test::PASSIVES_ID, "Passives")), state);
    // Parses the shared netlist directly, with no kicad-cli export of its own.
    const BomXmlParser netlist(demo.netlist);
    auto& server = p.service.server();

    ASSERT_TRUE(p.run(netlist, demo.schematic));
    EXPECT_TRUE(p.notifier.entries().empty());
    EXPECT_EQ(p.progress.value(), 2);
    // Grouping by target makes the comparison below catch a part sent to the wrong catalog as well
    // as an import into a catalog that should get nothing.
    std::map<std::string, std::set<std::string>> sent;  // mergeDocumentId -> part numbers
    for (const auto& document : p.catalog_imports()) {
        for (const auto& item : document["items"]) EXPECT_FALSE(item.contains("thumbnail"));
        for (const auto& name : test::item_names(document))
            sent[document.value("mergeDocumentId", "")].insert(name);
    }
    // Starts from all parts plus the root assembly and takes out the two that the existing
    // catalogs already hold.
    std::set<std::string> to_default = used_symbols(netlist);
    to_default.insert("ecc83-pp");
    to_default.erase("ecc83-pp:ECC83");
    to_default.erase("ecc83-pp:C");
    EXPECT_EQ(sent, (std::map<std::string, std::set<std::string>>{
                        {test::PASSIVES_ID, to_default}, {"5f1e0000000000000000e001", {"ecc83-pp:ECC83"}}}));
    EXPECT_TRUE(server.images().empty());

    const auto first = server.part_list_by_source(SOURCE);
    ASSERT_TRUE(first);
    EXPECT_EQ(stored_part_list(*first), expected_part_list(netlist));  // the ambiguous C still listed
    EXPECT_EQ((*first)["inventories"].get<std::set<std::string>>(),
              (std::set<std::string>{test::PASSIVES_ID, "5f1e0000000000000000e001"}));

    // Second run: the same part list is updated, not a second one made.
    server.clear_journal();
    ASSERT_TRUE(p.run(netlist, demo.schematic));
    std::size_t made_from_source = 0;
    // Each comparison adds 1 when true, so the sum is the number of part lists made from this
    // schematic.
    for (const auto& part_list : server.part_lists()) made_from_source += part_list["sourceId"] == SOURCE;
    EXPECT_EQ(made_from_source, 1u);
    const auto second = server.part_list_by_source(SOURCE);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["id"], (*first)["id"]);
    // The unchanged id alone would also hold if the second run had sent nothing; the higher
    // version shows that it was written again.
    EXPECT_GT((*second)["documentUpdatedVersion"].get<int>(), (*first)["documentUpdatedVersion"].get<int>());
    EXPECT_EQ(stored_part_list(*second), expected_part_list(netlist));
}

TEST(PipelineKiCad, PartListSendFailureRaisesKeepsCatalogsAndRemovesTheThumbnails) {
    const Demo& demo = ecc83();
    Pipeline p(test::EDITOR_USER, test::EDITOR_PASSWORD, settings(THUMBNAILS));
    auto& server = p.service.server();
    // The path has no wildcard, so it is the sending of the part list that fails; the image
    // uploads go to longer paths below it.
    server.add_fault(
        test::fault("POST", "/v1/api/import/bom", 500, R"({"message": "Part list store unavailable"})"));
    const BomXmlParser netlist(demo.netlist);
    EXPECT_THROW(p.run(netlist, demo.schematic, drawing_options()), std::runtime_error);
    EXPECT_FALSE(fs::exists(p.work / "thumbnails"));
    // Catalogs are sent before the part list and are not rolled back when that fails.
    EXPECT_TRUE(test::catalog_named(server, "KiCad Items"));
    EXPECT_FALSE(server.part_list_by_source(SOURCE));
    // The failure reaches the caller as the exception alone, with no notification besides.
    EXPECT_TRUE(p.notifier.entries().empty());
}

TEST(PipelineKiCad, FailedThumbnailUploadsAreIgnored) {
    const Demo& demo = ecc83();
    Pipeline p(test::EDITOR_USER, test::EDITOR_PASSWORD, settings(THUMBNAILS));
    auto& server = p.service.server();
    // The wildcard matches the image uploads below this path but not the part list's own POST,
    // which has to succeed here.
    server.add_fault(test::fault("POST", "/v1/api/import/bom/*", 500));
    const BomXmlParser netlist(demo.netlist);
    ASSERT_TRUE(p.run(netlist, demo.schematic, drawing_options()));
    // Shows that an upload was tried; without this, the empty image list below would also pass if
    // no picture had been sent at all.
    EXPECT_GE(server.count_requests("POST", "/v1/api/import/bom/" +
                                                test::catalog_named(server, "KiCad Items")->value("id", "") +
                                                "/image"),
              1u);
    EXPECT_TRUE(server.images().empty());
    const auto part_list = server.part_list_by_source(SOURCE);
    ASSERT_TRUE(part_list);
    // The part list still links to its catalog although the catalog's pictures never arrived.
    EXPECT_EQ((*part_list)["inventories"].size(), 1u);
    EXPECT_FALSE(fs::exists(p.work / "thumbnails"));
}

// A copy of the ecc83 demo as it reaches someone without its symbol library: the schematic and the
// project file, and a library table whose entry leads nowhere (none at all when uri is null).
fs::path project_without_library(const test::TempDir& work, const char* uri) {
    const fs::path folder = work / "ecc83";
    fs::create_directories(folder);
    // The library file ecc83-pp.kicad_sym is left out on purpose, so the schematic's embedded
    // copies are the only place its symbols can come from.
    for (const char* name : {SOURCE, "ecc83-pp.kicad_pro"}) {
        fs::copy_file(fs::path("/usr/share/kicad/demos/ecc83") / name, folder / name);
        fs::permissions(folder / name, fs::perms::owner_write, fs::perm_options::add);
    }
    // The entry is named "ecc83-pp" because that is the library the schematic's symbols refer to.
    // The uri is inserted as it is, so it must not contain a quote.
    if (uri != nullptr)
        test::write_file(
            folder / "sym-lib-table",
            std::string("(sym_lib_table\n  (version 7)\n  (lib (name \"ecc83-pp\")(type \"KiCad\")(uri \"") +
                uri + "\")(options \"\")(descr \"\"))\n)\n");
    return folder / SOURCE;
}

// The catalog's items without a thumbnail name, after checking that every other item's picture is
// on the service: a 300x300 PNG under the item's thumbnail name, and no picture of anything else.
std::set<std::string> items_without_picture(const substitute::SubstituteServer& server, const Json& catalog) {
    // The checks inside are EXPECTs, so a mismatch is recorded and the set is still returned for
    // the caller's own comparison.
    std::set<std::string> thumbnails, without;
    for (const auto& item : catalog["items"]) {
        // Tests whether the key is there at all: an item without a picture is to have no thumbnail
        // name, not a name that leads to no image.
        if (item.contains("thumbnail"))
            thumbnails.insert(item["thumbnail"].get<std::string>());
        else
            without.insert(item.value("name", ""));
    }
    std::set<std::string> images;
    for (const auto& image : server.images()) {
        SCOPED_TRACE(image.name);
        EXPECT_EQ(image.document_id, catalog["id"]);
        EXPECT_EQ(png_size(image.bytes), std::make_pair(300, 300));
        images.insert(image.name);
    }
    EXPECT_EQ(images, thumbnails);
    return without;
}

TEST(PipelineKiCad, SymbolsWhoseLibraryCannotBeFoundAreDrawnFromTheSchematicsCopies) {
    struct Case {
        const char* title;
        const char* uri;  // the project table's entry for the demo's library; null: no table
    };
    // C++ leaves the ${...} parts alone; they reach the library table literally and are for
    // KiCad's own path variables. KIPRJMOD stands for the project folder, where the library file
    // was not copied.
    const Case cases[] = {
        {"the table names a file that is not there", "${KIPRJMOD}/ecc83-pp.kicad_sym"},
        {"the table's path uses a variable nobody set", "${CALDRIX_UNSET_LIBRARIES}/ecc83-pp.kicad_sym"},
        {"no table names the library", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Folder and service are new for each case, so pictures and catalogs of one case cannot
        // satisfy the checks of the next.
        test::TempDir work("caldrix-lost-library");
        const fs::path schematic = project_without_library(work, c.uri);
        Pipeline p(test::EDITOR_USER, test::EDITOR_PASSWORD, settings(THUMBNAILS));
        const BomXmlParser netlist =
            export_schematic(kicad_cli().string(), schematic, work / "export", test::KICAD_CLI_LIMIT);
        RunSummary summary;
        ASSERT_TRUE(p.run(netlist, schematic, drawing_options(), &summary));
        // Drawing from the schematic's copies is a full replacement: it leaves neither a finding
        // nor a part without a thumbnail.
        EXPECT_TRUE(summary.findings.empty()) << ::testing::PrintToString(summary.warnings);
        EXPECT_TRUE(summary.no_thumbnail.empty());

        const auto catalog = test::catalog_named(p.service.server(), "KiCad Items");
        ASSERT_TRUE(catalog);
        std::set<std::string> expected_parts = used_symbols(netlist);
        expected_parts.insert("ecc83-pp");
        EXPECT_EQ(test::item_names(*catalog), expected_parts);
        // Empty means every item has its picture, the root assembly included.
        EXPECT_EQ(items_without_picture(p.service.server(), *catalog), std::set<std::string>{});
    }
}

TEST(PipelineKiCad, ASymbolItsSchematicCopyCannotDrawIsReportedAndItsItemNamesNoImage) {
    // The netlist is made first; then the schematic's copy of CP is damaged, as a file saved since.
    struct Case {
        const char* title;
        // Pairs of old and new text; only the first occurrence of each is replaced, and the test
        // stops if it is not found.
        std::vector<std::pair<std::string, std::string>> edits;  // texts of the copy replaced
        // Decides how much is reported: one finding when the sheet is drawn, two when it is not.
        bool sheet_drawn;                                        // kicad-cli still loads the root sheet
    };
    // The first case renames a unit but not its symbol, so the two names no longer belong
    // together. The second renames the symbol and both its units alike: the file stays readable,
    // but it holds no CP.
    const Case cases[] = {
        {"units renamed, so that kicad-cli can read neither the copy nor the sheet",
         {{"(symbol \"CP_0_1\"", "(symbol \"XX_0_1\""}},
         false},
        {"the copy gone (another symbol in its place)",
         {{"(symbol \"ecc83-pp:CP\"", "(symbol \"ecc83-pp:GONE\""},
          {"(symbol \"CP_0_1\"", "(symbol \"GONE_0_1\""},
          {"(symbol \"CP_1_1\"", "(symbol \"GONE_1_1\""}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        test::TempDir work("caldrix-damaged-copy");
        // With the library file missing, the damaged copy is the only source left for CP.
        const fs::path schematic = project_without_library(work, "${KIPRJMOD}/ecc83-pp.kicad_sym");
        Pipeline p(test::EDITOR_USER, test::EDITOR_PASSWORD, settings(THUMBNAILS));
        const BomXmlParser netlist =
            export_schematic(kicad_cli().string(), schematic, work / "export", test::KICAD_CLI_LIMIT);
        std::string text = test::read_file(schematic);
        for (const auto& [from, to] : c.edits) {
            const auto at = text.find(from);
            // Guards against a demo whose text differs from what the edits look for; the case
            // would otherwise not have the damage it is about.
            ASSERT_NE(at, std::string::npos) << from;
            text.replace(at, from.size(), to);
        }
        test::write_file(schematic, text);

        RunSummary summary;
        ASSERT_TRUE(p.run(netlist, schematic, drawing_options(), &summary));
        // Only parts are listed here; a root sheet that was not drawn is reported as a finding but
        // not in this list.
        EXPECT_EQ(summary.no_thumbnail, std::vector<std::string>{"ecc83-pp:CP"});
        ASSERT_EQ(summary.findings.size(), c.sheet_drawn ? 1u : 2u)
            << ::testing::PrintToString(summary.warnings);
        // The symbol's finding is the last one in both cases; when the sheet fails too, that
        // finding comes before it.
        const Finding& finding = summary.findings.back();
        EXPECT_EQ(finding.kind, FindingKind::no_thumbnail);
        // Compares the beginning only, up to "and ", because what follows depends on how the copy
        // failed. The path is expected with KIPRJMOD already replaced by the project folder.
        EXPECT_EQ(
            finding.line.rfind("no thumbnail: ecc83-pp:CP (symbol CP: its library " +
                                   (work / "ecc83").string() + "/ecc83-pp.kicad_sym cannot be found and ",
                               0),
            0u)
            << finding.line;
        // The summary puts the parts first and the root sheet second, the reverse of the order in
        // findings.
        std::vector<std::string> report{"1 part has no thumbnail: its symbol could not be drawn"};
        std::set<std::string> without_picture{"ecc83-pp:CP"};
        if (!c.sheet_drawn) {
            report.push_back("The root sheet was not drawn: the root assembly has no thumbnail");
            without_picture.insert("ecc83-pp");
        }
        EXPECT_EQ(finding_summary(summary), report);

        const auto catalog = test::catalog_named(p.service.server(), "KiCad Items");
        ASSERT_TRUE(catalog);
        EXPECT_EQ(items_without_picture(p.service.server(), *catalog), without_picture);
        // A missing picture does not cost the part its place: CP is still in the catalog, so the
        // count is every used symbol plus the root assembly.
        EXPECT_EQ(test::item_names(*catalog).size(), used_symbols(netlist).size() + 1);
    }
}

}  // namespace
}  // namespace caldrix
