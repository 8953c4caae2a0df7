// The real kicad-cli 9 on copies of KiCad's demo projects, read back with BomXmlParser.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "kicad_interface/bom_xml_parser.h"
#include "kicad_interface/kicad_helper.h"
#include "kicad_interface/kicad_wrapper.h"
#include "kicad_test_helpers.h"
#include "platform/process.h"

namespace caldrix {
namespace {

namespace fs = std::filesystem;

// Exports the demo's root schematic (found from its project file) and reads it.
struct ExportedDemo {
    // Declared first, so the folder is removed last, after the parsed record is gone.
    test::TempDir dir{"caldrix-demo"};
    fs::path project_dir;
    fs::path schematic;
    fs::path xml;
    // Held by pointer because the parser takes its file on construction, and that file exists only
    // after the export in the constructor body.
    std::unique_ptr<BomXmlParser> record;

    // Each step needs the one before: the copy holds the project file, which leads to the root
    // schematic, which the tool exports to the XML that the parser reads. An exception from a step
    // leaves the constructor and fails the test.
    ExportedDemo(const std::string& demo, const std::string& project_file) {
        project_dir = test::copy_demo(demo, dir.path());
        schematic = KiCadHelper::get_root_schematic_path(project_dir / project_file);
        xml = dir / "out" / "bom.xml";
        // The output folder lies beside the project copy and is made before the tool has to write
        // into it.
        fs::create_directories(xml.parent_path());
        KiCadWrapper::export_legacy_bom(test::real_kicad_cli(), schematic, xml, test::REAL_CLI_TIMEOUT);
        record = std::make_unique<BomXmlParser>(xml);
    }

    // The reference points into record->components, so it is valid only while the demo lives. An
    // unknown ref throws and ends the test there, instead of comparing against an empty component.
    const NetlistComponent& component(const std::string& ref) const {
        for (const auto& c : record->components) {
            if (c.ref == ref) return c;
        }
        throw std::out_of_range("no component " + ref);
    }
    // The set merges duplicates, so a size equal to the number of components proves that no
    // reference occurs twice.
    std::set<std::string> refs() const {
        std::set<std::string> result;
        for (const auto& c : record->components) result.insert(c.ref);
        return result;
    }
};

// A second reading of the same file with Python's ElementTree, as JSON.
Json python_reading(const fs::path& xml) {
    auto script = test::source_dir() / "tests/kicad_interface/data/et_reader.py";
    // The whole reading: it is larger than what the runner keeps of a stream by default.
    auto result = platform::run_process({"python3", script.string(), xml.string()},
                                        {.timeout = std::chrono::minutes(5), .output_limit = 1u << 30});
    // Stops with the script's own error text before its output is parsed as if it were complete.
    if (result.exit_code != 0) throw std::runtime_error("et_reader.py failed: " + result.stderr_text);
    return Json::parse(result.stdout_text);
}

// The records as one JSON array, in the shape the Python reading has.
template <typename Record>
Json json_list(const std::vector<Record>& records) {
    // Made an array explicitly, so that no records give an empty array and not a null value.
    Json list = Json::array();
    for (const auto& record : records) list.push_back(to_json(record));
    return list;
}

void expect_same_as_python(const ExportedDemo& demo) {
    // Both readers get the same XML file, so a difference points at the reading and not at the
    // export. This also covers the entries for which the tests name no expected value.
    Json python = python_reading(demo.xml);
    // Dumped as text, so the order of keys and entries counts.
    EXPECT_EQ(json_list(demo.record->components).dump(), python["components"].dump());
    EXPECT_EQ(json_list(demo.record->library_parts).dump(), python["library_parts"].dump());
    EXPECT_EQ(json_list(demo.record->libraries).dump(), python["libraries"].dump());
}

// The text of a name, or "<absent>".
std::string text_of(const NamedTexts& texts, const std::string& name) {
    // A missing name gives null, which keeps it apart from a name that is present with empty text.
    const std::string* text = texts.find(name);
    return text ? *text : "<absent>";
}

std::map<std::string, int> count_property(const BomXmlParser& record, const std::string& property) {
    std::map<std::string, int> counts;
    for (const auto& c : record.components) {
        // Components without the property are left out, while an empty value is counted under "":
        // the values "a", "" and one missing give {"": 1, "a": 1}.
        if (const std::string* value = c.properties.find(property)) ++counts[*value];
    }
    return counts;
}

TEST(RealKiCadCli, VersionIsNine) {
    std::string version = KiCadWrapper::get_version(test::real_kicad_cli(), test::REAL_CLI_TIMEOUT);
    // An exact match: even another 9.0 release fails here.
    EXPECT_EQ(version, "9.0.8");
}

TEST(RealKiCadCli, HierarchicalVideoDemo) {
    ExportedDemo demo("video", "video.kicad_pro");
    const auto& record = *demo.record;
    // 186 placed symbols on the root sheet and seven sub-sheets, each with its own reference.
    EXPECT_EQ(record.components.size(), 186u);
    // Equal to the component count above, so no reference is used twice.
    EXPECT_EQ(demo.refs().size(), 186u);
    EXPECT_EQ(record.library_parts.size(), 43u);
    // The eight counts add up to 5 + 29 + 8 + 30 + 34 + 39 + 5 + 36 = 186, so every component
    // carries the property. The seven names are the sub-sheets, which leaves the empty one for the
    // root sheet.
    EXPECT_EQ(count_property(record, "Sheetname"), (std::map<std::string, int>{{"", 5},
                                                                               {"ESVIDEO-RVB", 29},
                                                                               {"RAMS", 8},
                                                                               {"buspci.sch", 30},
                                                                               {"graphic", 34},
                                                                               {"modul", 39},
                                                                               {"muxdata", 5},
                                                                               {"pal-ntsc.sch", 36}}));

    // The EEPROM on the PCI sheet.
    EXPECT_EQ(to_json(demo.component("U1")).dump(),
              Json::parse(R"({"ref": "U1", "value": "24C16", "footprint": "Package_DIP:DIP-8_W7.62mm",
                 "description": "",
                 "fields": {"Footprint": "Package_DIP:DIP-8_W7.62mm", "Datasheet": "", "Description": ""},
                 "libsource": {"lib": "video_schlib", "part": "24C16", "description": ""},
                 "properties": {"Sheetname": "buspci.sch", "Sheetfile": "bus_pci.kicad_sch"},
                 "tstamps": "00000000-0000-0000-0000-00002f5f7e5c"})")
                  .dump());
    // The project's own symbol library, with the project folder filled in.
    ASSERT_EQ(record.libraries.size(), 1u);
    EXPECT_EQ(record.libraries[0].logical, "video_schlib");
    // The expected path lies in the temp copy, so a library path pointing at the installed demo
    // would fail.
    EXPECT_EQ(record.libraries[0].uri, (demo.project_dir / "libs/video_schlib.kicad_sym").string());

    // Multi-unit parts come out per unit; a 74LS245's first entry with its 20 pins.
    const NetlistLibraryPart& first = record.library_parts[0];
    EXPECT_EQ(first.part, "74LS245_1");
    EXPECT_EQ(first.pins.size(), 20u);
    // Compared as text, so the keys must also come in the order num, name, type.
    EXPECT_EQ(to_json(first)["pins"][0].dump(), R"({"num":"1","name":"A->B","type":"input"})");
    expect_same_as_python(demo);
}

TEST(RealKiCadCli, LargestDemoWithNestedRepeatedSheets) {
    ExportedDemo demo("vme-wren", "vme-wren.kicad_pro");
    const auto& record = *demo.record;
    EXPECT_EQ(record.components.size(), 1507u);
    EXPECT_EQ(demo.refs().size(), 1507u) << "every instance of a repeated sheet has its own references";
    EXPECT_EQ(record.library_parts.size(), 190u);
    // io_driver.kicad_sch sits four levels deep (32x -> 8x -> driver) and is placed many times.
    std::map<std::string, int> per_file = count_property(record, "Sheetfile");
    // A file name counts all placements of that sheet together, however deep they are nested.
    EXPECT_EQ(per_file["io_driver.kicad_sch"], 496);
    EXPECT_EQ(per_file["pp_driver_2x.kicad_sch"], 176);
    auto per_sheet = count_property(record, "Sheetname");
    // Sheets of the same name are counted together whichever parent they have; 4 x 124 = 496, the
    // number found for io_driver.kicad_sch above. A name that is missing reads as 0 and fails the
    // comparison without throwing.
    for (const char* sheet : {"io01", "io34", "io56", "io78"}) EXPECT_EQ(per_sheet[sheet], 124) << sheet;
    // This has to be an ASSERT: the next line indexes the list, which must not happen when it is
    // empty.
    ASSERT_EQ(record.libraries.size(), 1u);
    EXPECT_EQ(record.libraries[0].uri, (demo.project_dir / "vme-wren.kicad_sym").string());
    expect_same_as_python(demo);
}

TEST(RealKiCadCli, TinyTapeoutDnpAndExcludedParts) {
    ExportedDemo demo("tiny_tapeout", "tinytapeout-demo.kicad_pro");
    const auto& record = *demo.record;
    // 150 placed symbols, of which 17 (fiducials, jumpers, mounting holes, net tie, test point)
    // are excluded from the BOM and left out of the export.
    EXPECT_EQ(record.components.size(), 133u);
    auto refs = demo.refs();
    // A sample of nine from the 17, with at least one of each kind named above.
    for (const char* excluded : {"FID1", "FID2", "FID3", "JP1", "JP8", "MT1", "MT4", "NT1", "TP1"}) {
        EXPECT_FALSE(refs.count(excluded)) << excluded;
    }
    // Eleven do-not-populate parts (nine on the root sheet, J10 and J11 on the RP2040 sheet) carry an
    // empty "dnp" property.
    std::vector<std::string> dnp;
    for (const auto& c : record.components) {
        // Presence alone marks the part, so the pointer is tested and not the text, which is
        // empty.
        if (const std::string* value = c.properties.find("dnp")) {
            EXPECT_EQ(*value, "");
            dnp.push_back(c.ref);
        }
    }
    // Sorted as text, which is why J10, J11 and J17 stand before J2 in the expected list.
    std::sort(dnp.begin(), dnp.end());
    EXPECT_EQ(dnp, (std::vector<std::string>{"C3", "J1", "J10", "J11", "J17", "J2", "J8", "J9", "R16", "R42",
                                             "U7"}));

    // Field order as in the schematic; the leading blank of a field value is kept.
    const NetlistComponent& display = demo.component("U1");
    EXPECT_EQ(display.value, "157112V12700");
    // The same text is expected among the fields and among the properties, with its leading blank
    // in both.
    EXPECT_EQ(text_of(display.fields, "Characteristics"), " 7 SEGMENT COMMON CATHODE");
    EXPECT_EQ(text_of(display.properties, "Characteristics"), " 7 SEGMENT COMMON CATHODE");
    const NetlistComponent& c1 = demo.component("C1");
    std::vector<std::string> keys;
    // Collected in stored order and not sorted, since the order itself is what gets compared.
    for (const auto& [key, value] : c1.fields) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"MPN", "MPN_ALT", "Characteristics", "Footprint", "Datasheet",
                                              "Description"}));
    EXPECT_EQ(text_of(c1.fields, "MPN"), "CL10A105KA8NNNC");
    EXPECT_EQ(
        to_json(c1)["libsource"].dump(),
        R"({"lib":"TinyTapeout","part":"C_Small","description":"Unpolarized capacitor, small symbol"})");

    ASSERT_EQ(record.libraries.size(), 1u);
    EXPECT_EQ(record.libraries[0].logical, "TinyTapeout");
    EXPECT_EQ(record.libraries[0].uri,
              (demo.project_dir / "tinytapeout-kicad-libs/symbols/TinyTapeout.kicad_sym").string());
    EXPECT_EQ(record.library_parts.size(), 28u);
    // Names from the library parts, each once and in alphabetical order. MPN_ALT and
    // Characteristics, which C1 has as component fields, are not among them.
    EXPECT_EQ(KiCadHelper::extract_unique_libpart_fields(record),
              (std::vector<std::string>{"Datasheet", "Description", "Footprint", "MANUFACTURER",
                                        "MAXIMUM_PACKAGE_HEIGHT", "MPN", "Reference", "Value"}));
    expect_same_as_python(demo);
}

TEST(RealKiCadCli, ProjectWithABlankInItsPath) {
    ExportedDemo demo("sonde xilinx", "sonde xilinx.kicad_pro");
    EXPECT_EQ(demo.schematic.filename(), "sonde xilinx.kicad_sch");
    EXPECT_EQ(demo.record->components.size(), 25u);
    EXPECT_EQ(demo.record->library_parts.size(), 9u);
    ASSERT_EQ(demo.record->libraries.size(), 1u);
    EXPECT_EQ(demo.record->libraries[0].uri, (demo.project_dir / "sonde_xilinx.kicad_sym").string());
    expect_same_as_python(demo);
    // The export made by this demo accounts for the one expected line, so the count holds only if
    // the log has no runs from other tests in it.
    auto logged = test::log_lines_containing("Running: ");
    ASSERT_EQ(logged.size(), 1u);
    // Only the schematic's path has blanks in it, so it is expected in quotes while the output
    // path stands bare.
    EXPECT_NE(logged[0].find(" python-bom -o " + demo.xml.string() + " '" + demo.schematic.string() + "'"),
              std::string::npos)
        << logged[0];
}

TEST(RealKiCadCli, FailuresCarryTheToolsExitStatusAndMessage) {
    test::TempDir dir;
    auto cli = test::real_kicad_cli();
    struct Case {
        std::string what;
        std::function<void()> run;
        std::string expected_start;
    };
    // Both files break off inside open brackets, so they exist and can be opened but not parsed.
    test::write_file(dir / "broken.kicad_sch", "(kicad_sch (version 20231120) (generator \"eeschema\"");
    test::write_file(dir / "broken.kicad_sym", "(kicad_symbol_lib (version");
    // The lambdas hold references to cli and dir, so they may run only inside this test. Nothing
    // is run until the loop below calls them.
    std::vector<Case> cases{
        {"missing schematic",
         [&] {
             KiCadWrapper::export_legacy_bom(cli, dir / "missing.kicad_sch", dir / "a.xml",
                                             test::REAL_CLI_TIMEOUT);
         },
         "KiCad CLI failed (3):\n"},
        {"corrupt schematic",
         [&] {
             KiCadWrapper::export_legacy_bom(cli, dir / "broken.kicad_sch", dir / "a.xml",
                                             test::REAL_CLI_TIMEOUT);
         },
         "KiCad CLI failed (3):\n"},
        {"unknown symbol",
         [&] {
             // The library itself is a real one and only the symbol is unknown; this case expects
             // exit status 1 where the schematic cases expect 3.
             ExportSymbolSvgOptions o;
             o.symbol = "NoSuchSymbol";
             KiCadWrapper::export_symbol_svg(cli, "/usr/share/kicad/symbols/Device.kicad_sym", dir / "svg", o,
                                             test::REAL_CLI_TIMEOUT);
         },
         "KiCad CLI failed (1):\n"},
    };
    for (const auto& c : cases) {
        try {
            c.run();
            // Reached only when the call did not throw. It records a failure without leaving the
            // loop, so the remaining cases still run.
            ADD_FAILURE() << c.what << ": no error";
        } catch (const std::runtime_error& e) {
            std::string message = e.what();
            // Only the start is compared, as the rest is the tool's own wording; the next check
            // makes sure that some wording follows.
            EXPECT_EQ(message.substr(0, c.expected_start.size()), c.expected_start)
                << c.what << ": " << message;
            EXPECT_GT(message.size(), c.expected_start.size()) << c.what << ": the tool's message is missing";
        }
    }
}

TEST(RealKiCadCli, SymbolAndSchematicDrawings) {
    test::TempDir dir;
    auto cli = test::real_kicad_cli();
    auto project = test::copy_demo("video", dir.path());
    auto thumbnails = dir / "thumbnails";  // created by the tool

    ExportSymbolSvgOptions symbol;
    symbol.symbol = "24C16";
    symbol.include_hidden_pins = true;
    symbol.include_hidden_fields = true;
    KiCadWrapper::export_symbol_svg(cli, project / "libs/video_schlib.kicad_sym", thumbnails, symbol,
                                    test::REAL_CLI_TIMEOUT);
    // The tool chooses the file name: the symbol's name followed by the unit, here
    // "24C16_unit1.svg".
    EXPECT_NE(test::read_file(thumbnails / "24C16_unit1.svg").find("<svg"), std::string::npos);

    ExportSchematicSvgOptions sheet;
    // Limits the export to one page, the root sheet, whose drawing is named after the schematic:
    // "video.svg".
    sheet.pages = "1";
    KiCadWrapper::export_schematic_svg(cli, fs::absolute(project / "video.kicad_sch"), thumbnails, sheet,
                                       test::REAL_CLI_TIMEOUT);
    EXPECT_NE(test::read_file(thumbnails / "video.svg").find("<svg"), std::string::npos);
}

// Restores the working folder on the way out.
struct WorkingFolder {
    // Member initializers run before the constructor's body, so this still holds the folder from
    // before the change.
    fs::path saved = fs::current_path();
    explicit WorkingFolder(const fs::path& folder) { fs::current_path(folder); }
    // Without this, later tests in the process would resolve relative paths against a temp folder
    // that no longer exists.
    ~WorkingFolder() { fs::current_path(saved); }
};

TEST(RealKiCadCli, RelativePathsStartingWithADashReachTheToolAsFiles) {
    test::TempDir dir;
    auto cli = test::real_kicad_cli();
    test::copy_demo("ecc83", dir.path());
    // Renamed so that the relative paths below begin with a dash, which a command line tool would
    // otherwise take for options.
    fs::rename(dir / "ecc83", dir / "-rev2");
    // Declared after dir, so it is destroyed first: the process leaves the temp folder before that
    // is removed.
    WorkingFolder here(dir.path());
    KiCadWrapper::export_legacy_bom(cli, "-rev2/ecc83-pp.kicad_sch", "-out.xml", test::REAL_CLI_TIMEOUT);
    // Read back through the full path, which shows that the output landed in the working folder
    // under exactly this name.
    BomXmlParser record(dir / "-out.xml");
    EXPECT_FALSE(record.components.empty());

    ExportSymbolSvgOptions symbol;
    symbol.symbol = "ECC83";
    KiCadWrapper::export_symbol_svg(cli, "-rev2/ecc83-pp.kicad_sym", "-svg", symbol, test::REAL_CLI_TIMEOUT);
    EXPECT_NE(test::read_file(dir / "-svg" / "ECC83_unit1.svg").find("<svg"), std::string::npos);
}

TEST(RealKiCadCli, AUsageErrorOnStandardOutputIsTheMessage) {
    try {
        // Calls the runner directly, since it accepts a free argument list and so can be given an
        // option the tool does not know.
        KiCadWrapper::_run_cli(test::real_kicad_cli(), {"sch", "export", "python-bom", "--no-such-option"},
                               std::nullopt, std::nullopt, test::REAL_CLI_TIMEOUT);
        // FAIL returns from the test and does not throw a runtime_error, so the handler below sees
        // only the wrapper's error.
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        // rfind with position 0 can match only at the very start, so this is a prefix test; what
        // the tool prints after it is left open.
        EXPECT_EQ(message.rfind("KiCad CLI failed (1):\nUnknown argument: --no-such-option", 0), 0u)
            << message;
    }
}

TEST(RealKiCadCli, MissingSubSheetIsFoundWhileTheExportStaysSilent) {
    test::TempDir dir;
    const fs::path pic = test::copy_demo("pic_programmer", dir.path());
    // The root schematic still refers to this sheet, so the project is now incomplete.
    fs::remove(pic / "pic_sockets.kicad_sch");
    // kicad-cli exports what is left without a word.
    KiCadWrapper::export_legacy_bom(test::real_kicad_cli(), pic / "pic_programmer.kicad_sch", dir / "bom.xml",
                                    test::REAL_CLI_TIMEOUT);
    // The export succeeds with the 49 components that are left, so nothing in its result tells of
    // the loss; the check below has to find it from the schematic.
    EXPECT_EQ(BomXmlParser(dir / "bom.xml").components.size(), 49u);
    EXPECT_EQ(KiCadHelper::missing_sheet_files(pic / "pic_programmer.kicad_sch"),
              std::vector<std::string>{"pic_sockets.kicad_sch"});

    // Complete demos have none missing, sheets in sub-folders and sheets placed many times included.
    for (const auto& [demo, schematic] : std::vector<std::pair<std::string, std::string>>{
             {"royalblue54L_feather", "RoyalBlue54L-Feather.kicad_sch"},
             {"vme-wren", "vme-wren.kicad_sch"},
             {"video", "video.kicad_sch"}}) {
        // These demos are read where they are installed, without a copy, as the check needs only
        // the schematic files and no run of the tool.
        EXPECT_TRUE(
            KiCadHelper::missing_sheet_files(fs::path("/usr/share/kicad/demos") / demo / schematic).empty())
            << demo;
    }
}

}  // namespace
}  // namespace caldrix
