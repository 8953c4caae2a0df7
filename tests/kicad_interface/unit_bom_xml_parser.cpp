// BomXmlParser on small hand-made netlists that show each reading rule, and KiCadHelper.
#include <gtest/gtest.h>

#include "kicad_interface/bom_xml_parser.h"
#include "kicad_interface/kicad_helper.h"
#include "support/temp_dir.h"

namespace caldrix {
namespace {

// Every rule in one file: untrimmed text, missing children and attributes, repeated fields and
// properties, nameless properties, comments inside text, CDATA, entities, other elements ignored.
constexpr const char* NETLIST = R"(<?xml version="1.0" encoding="UTF-8"?>
<export version="E">
  <design><source>/p/board.kicad_sch</source></design>
  <components>
    <comp ref="R1">
      <value>  4k7 </value>
      <footprint>Resistor_SMD:R_0603</footprint>
      <datasheet>~</datasheet>
      <fields>
        <field name="MPN">RC0603</field>
        <field name="Manufacturer">Yageo</field>
        <field name="MPN">RC0603FR-074K7L</field>
        <field name="Empty"/>
        <field>no name</field>
      </fields>
      <libsource lib="Device" part="R" description="Resistor &amp; more"/>
      <property name="Sheetname" value="Root"/>
      <property value="orphan"/>
      <property name="dnp"/>
      <property name="Sheetname" value="Power"/>
      <sheetpath names="/" tstamps="/"/>
      <tstamps>0001</tstamps>
    </comp>
    <comp ref="U7">
      <value>L<!-- split -->M358<![CDATA[ <A>]]></value>
      <fields/>
      <comp ref="nested-not-read"/>
    </comp>
    <comp>
      <value>   </value>
      <libsource/>
    </comp>
    <other ref="X"/>
  </components>
  <components><comp ref="second-section-ignored"/></components>
  <libparts>
    <libpart lib="Device" part="R">
      <description>Resistor</description>
      <fields>
        <field name="Reference">R</field>
        <field name="Value">R</field>
        <field name="Datasheet"></field>
      </fields>
      <pins>
        <pin num="1" name="~" type="passive"/>
        <pin num="2" type="passive"/>
      </pins>
    </libpart>
    <libpart part="NoLib"/>
  </libparts>
  <libraries>
    <library logical="Device">
      <uri>/usr/share/kicad/symbols/Device.kicad_sym</uri>
    </library>
    <library><uri/></library>
  </libraries>
</export>
)";

constexpr const char* EXPECTED_COMPONENTS = R"([
 {"ref": "R1", "value": "  4k7 ", "footprint": "Resistor_SMD:R_0603", "description": "",
  "fields": {"MPN": "RC0603FR-074K7L", "Manufacturer": "Yageo", "Empty": "", "": "no name"},
  "libsource": {"lib": "Device", "part": "R", "description": "Resistor & more"},
  "properties": {"Sheetname": "Power", "dnp": ""},
  "tstamps": "0001"},
 {"ref": "U7", "value": "LM358 <A>", "footprint": "", "description": "", "fields": {}, "libsource": {},
  "properties": {}, "tstamps": ""},
 {"ref": "", "value": "   ", "footprint": "", "description": "", "fields": {},
  "libsource": {"lib": "", "part": "", "description": ""}, "properties": {}, "tstamps": ""}
])";

constexpr const char* EXPECTED_LIBPARTS = R"([
 {"lib": "Device", "part": "R", "description": "Resistor",
  "fields": {"Reference": "R", "Value": "R", "Datasheet": ""},
  "pins": [{"num": "1", "name": "~", "type": "passive"}, {"num": "2", "name": "", "type": "passive"}]},
 {"lib": "", "part": "NoLib", "description": "", "fields": {}, "pins": []}
])";

constexpr const char* EXPECTED_LIBRARIES = R"([
 {"logical": "Device", "uri": "/usr/share/kicad/symbols/Device.kicad_sym"},
 {"logical": "", "uri": ""}
])";

Json as_json(const std::vector<Json>& entries) {
    return Json(entries);
}

TEST(BomXmlParser, ReadsEveryRuleOfTheNetlistInDocumentOrder) {
    test::TempDir dir;
    test::write_file(dir / "bom.xml", NETLIST);
    BomXmlParser parser(dir / "bom.xml");
    EXPECT_EQ(parser.xml_path, dir / "bom.xml");
    // Compared as text so the key order counts too.
    EXPECT_EQ(as_json(parser.components).dump(), Json::parse(EXPECTED_COMPONENTS).dump());
    EXPECT_EQ(as_json(parser.library_parts).dump(), Json::parse(EXPECTED_LIBPARTS).dump());
    EXPECT_EQ(as_json(parser.libraries).dump(), Json::parse(EXPECTED_LIBRARIES).dump());
}

TEST(BomXmlParser, DocumentWithoutTheSectionsGivesEmptyLists) {
    test::TempDir dir;
    for (const char* text : {"<export version=\"E\"><design/></export>", "<html><body>hello</body></html>",
                             "<?xml version=\"1.0\"?>\n<!-- only a comment -->\n<root/>\n"}) {
        test::write_file(dir / "bom.xml", text);
        BomXmlParser parser(dir / "bom.xml");
        EXPECT_TRUE(parser.components.empty()) << text;
        EXPECT_TRUE(parser.library_parts.empty()) << text;
        EXPECT_TRUE(parser.libraries.empty()) << text;
    }
}

TEST(BomXmlParser, UnreadableOrMalformedFilesFailNamingTheFile) {
    test::TempDir dir;
    struct Case {
        const char* name;
        const char* content;  // null: the file does not exist
    };
    for (const auto& c : std::vector<Case>{
             {"missing.xml", nullptr},
             {"empty.xml", ""},
             {"blank.xml", "  \n "},
             {"json.xml", "{\"components\": []}"},
             {"truncated.xml", "<export><components><comp ref=\"R1\"><value>1k</value>"},
             {"mismatched.xml", "<export><components></export></components>"},
             {"two-roots.xml", "<export/><export/>"},
             {"trailing-text.xml", "<export/>garbage"},
             {"binary.xml", "\x89PNG\r\n\x1a\n\x00\x00"},
         }) {
        auto file = dir / c.name;
        if (c.content) test::write_file(file, c.content);
        try {
            BomXmlParser parser(file);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
        }
    }
    // A folder is not a readable file either, and is said to be one (not read as a file of 2^63 bytes).
    try {
        BomXmlParser parser(dir.path());
        ADD_FAILURE() << "a folder was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(dir.path().string() + ": Is a directory"), std::string::npos) << e.what();
    }
}

TEST(KiCadHelper, RootSchematicBesideTheProjectFile) {
    test::TempDir dir;
    test::write_file(dir / "Board.kicad_sch", "(kicad_sch)");
    EXPECT_EQ(KiCadHelper::get_root_schematic_path(dir / "Board.KICAD_PRO"), dir / "Board.kicad_sch");
    EXPECT_EQ(KiCadHelper::get_root_schematic_path(dir / "Board.kicad_pro"), dir / "Board.kicad_sch");

    try {
        KiCadHelper::get_root_schematic_path(dir / "Board.sch");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Provided file does not have .kicad_pro extension: " + (dir / "Board.sch").string());
    }
    EXPECT_THROW(KiCadHelper::get_root_schematic_path(dir / "Board.kicad_pro.bak"), std::invalid_argument);
    EXPECT_THROW(KiCadHelper::get_root_schematic_path(dir / "kicad_pro"), std::invalid_argument);

    try {
        KiCadHelper::get_root_schematic_path(dir / "Other.kicad_pro");
        FAIL();
    } catch (const FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "Schematic file not found: " + (dir / "Other.kicad_sch").string());
    }
    // Only a regular file counts.
    std::filesystem::create_directory(dir / "Folder.kicad_sch");
    EXPECT_THROW(KiCadHelper::get_root_schematic_path(dir / "Folder.kicad_pro"), FileNotFoundError);
    // The last extension is replaced, the rest of the name kept.
    test::write_file(dir / "v1.2 board.kicad_sch", "(kicad_sch)");
    EXPECT_EQ(KiCadHelper::get_root_schematic_path(dir / "v1.2 board.kicad_pro"),
              dir / "v1.2 board.kicad_sch");
}

TEST(KiCadHelper, UniqueLibpartFieldsSortedByCharacterCode) {
    test::TempDir dir;
    test::write_file(dir / "bom.xml", R"(<export><libparts>
      <libpart lib="A" part="1"><fields><field name="Value"/><field name="MPN">x</field></fields></libpart>
      <libpart lib="A" part="2"><fields><field name="Value"/><field name="Datasheet"/><field>anon</field>
        <field name="manufacturer"/><field name="Ähnlich"/></fields></libpart>
      <libpart lib="A" part="3"/>
    </libparts><components><comp ref="R1"><fields><field name="OnlyOnComponent"/></fields></comp></components>
    </export>)");
    BomXmlParser parser(dir / "bom.xml");
    EXPECT_EQ(KiCadHelper::extract_unique_libpart_fields(parser),
              (std::vector<std::string>{"Datasheet", "MPN", "Value", "manufacturer", "Ähnlich"}));
}

}  // namespace
}  // namespace caldrix
