// BomXmlParser on small hand-made netlists that show each reading rule, its two readers (streaming
// for UTF-8, tree for other encodings) on the same inputs, and KiCadHelper.
#include <gtest/gtest.h>

#include "kicad_interface/bom_xml_parser.h"
#include "kicad_interface/netlist_reading.h"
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

// What the components of NETLIST must become. A repeated name keeps its first place but takes its
// last value, so MPN comes before Manufacturer with RC0603FR-074K7L. A field without a name is
// kept under "", a property without one is dropped. The description is the component's own child,
// not the attribute of libsource, so R1 has "". A missing libsource gives {}, an empty one gives
// three empty texts.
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

// Pins stay a list in file order. An absent name attribute gives "", whereas "~" is kept as
// written. The second part has no lib, fields or pins and still yields a full record.
constexpr const char* EXPECTED_LIBPARTS = R"([
 {"lib": "Device", "part": "R", "description": "Resistor",
  "fields": {"Reference": "R", "Value": "R", "Datasheet": ""},
  "pins": [{"num": "1", "name": "~", "type": "passive"}, {"num": "2", "name": "", "type": "passive"}]},
 {"lib": "", "part": "NoLib", "description": "", "fields": {}, "pins": []}
])";

// The second library has neither a logical name nor text in its uri, yet it is listed with empty
// texts instead of being skipped.
constexpr const char* EXPECTED_LIBRARIES = R"([
 {"logical": "Device", "uri": "/usr/share/kicad/symbols/Device.kicad_sym"},
 {"logical": "", "uri": ""}
])";

template <typename Record>
Json as_json(const std::vector<Record>& entries) {
    // Starts as an array so that no entries give [] and not null, which would not match an
    // expected empty list.
    Json list = Json::array();
    for (const auto& entry : entries) list.push_back(to_json(entry));
    return list;
}

// The three lists as one JSON text (key order counts).
std::string dump(const std::vector<NetlistComponent>& components, const std::vector<NetlistLibraryPart>& parts,
                 const std::vector<NetlistLibrary>& libraries) {
    // Comparing one text covers the three lists at once, including the order of records and keys,
    // and a failed check prints both sides whole.
    return Json::array({as_json(components), as_json(parts), as_json(libraries)}).dump();
}
std::string dump(const netlist::Records& records) {
    return dump(records.components, records.library_parts, records.libraries);
}

// UTF-8 text as UTF-16 (little-endian, with its byte-order mark).
std::string utf16le(std::string_view utf8) {
    std::string out = "\xFF\xFE";
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        // The lead byte tells how many bytes the character takes. The input must be valid UTF-8,
        // since continuation bytes are read without a check of the remaining length.
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // The mask strips the length bits from the lead byte, and each further byte adds six bits.
        // For C3 A9 the length is 2, the mask 0x1F, the start 3, and (3 << 6) | 0x29 gives 0xE9.
        char32_t code = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += length;
        const auto unit = [&out](char32_t u) {
            // Low byte first, to agree with the FF FE mark at the start.
            out += static_cast<char>(u & 0xFF);
            out += static_cast<char>(u >> 8);
        };
        // Codes above 0xFFFF need two units. For U+1F600 the rest is 0xF600: its upper bits 0x3D
        // give D83D and its lower ten bits 0x200 give DE00.
        if (code >= 0x10000) {
            unit(0xD800 + ((code - 0x10000) >> 10));
            unit(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            unit(code);
        }
    }
    return out;
}

// Runs NETLIST through the parser twice, as UTF-8 against the expected lists and as UTF-16 against
// the first result, so a rule that differs between the readers shows up in the second half.
TEST(BomXmlParser, ReadsEveryRuleOfTheNetlistInDocumentOrder) {
    test::TempDir dir;
    test::write_file(dir / "bom.xml", NETLIST);
    BomXmlParser parser(dir / "bom.xml");
    EXPECT_EQ(parser.xml_path, dir / "bom.xml");
    // Compared as text so the key order counts too.
    EXPECT_EQ(as_json(parser.components).dump(), Json::parse(EXPECTED_COMPONENTS).dump());
    EXPECT_EQ(as_json(parser.library_parts).dump(), Json::parse(EXPECTED_LIBPARTS).dump());
    EXPECT_EQ(as_json(parser.libraries).dump(), Json::parse(EXPECTED_LIBRARIES).dump());

    // The same rules for a file in UTF-16, which the tree reader reads.
    test::write_file(dir / "utf16.xml", utf16le(std::string(NETLIST).replace(30, 5, "UTF-16")));
    // The replaced five characters at offset 30 are the encoding name in the declaration, which
    // has to agree with the new bytes. This check makes sure the comparison below really exercises
    // the tree reader and not the streaming one twice.
    ASSERT_TRUE(netlist::needs_tree_reader(test::read_file(dir / "utf16.xml")));
    BomXmlParser utf16(dir / "utf16.xml");
    EXPECT_EQ(dump(utf16.components, utf16.library_parts, utf16.libraries),
              dump(parser.components, parser.library_parts, parser.libraries));
}

// Inputs where the two readers could part ways: line ends, references, whitespace beside comments and
// CDATA, document types, byte-order marks, quoting. Each must give the same records from both.
TEST(BomXmlParser, StreamingAndTreeReadersGiveTheSameRecords) {
    // Opens one component and leaves it open, so a case adds just the children it is about and
    // ends with comp_close.
    const std::string comp_open = "<export><components><comp ref=\"R1\">";
    const std::string comp_close = "</comp></components></export>";
    // The order matters: the checks after the loop pick cases by index (0 to 4 and 10) and take
    // the last one through back(). A new case put in between would shift what they look at.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"CRLF and CR line ends in text", comp_open + "<value>a\r\nb\rc\r\n</value>" + comp_close},
        {"line ends and tabs in attributes",
         "<export><components><comp ref=\"R\r\n1\tx\ry\nz\"/></components></export>"},
        {"character references",
         comp_open + "<value>&#x41;&#66;&#x1F600;&#10;&amp;&lt;&gt;&apos;&quot;</value>" +
             "<property name=\"&#10;n\" value=\"a&#9;&#13;b\"/>" + comp_close},
        {"whitespace beside a comment", comp_open + "<value>  <!-- c -->x <!-- d -->  </value>" + comp_close},
        {"whitespace beside CDATA", comp_open + "<value> <![CDATA[ a\r\n ]]> </value>" + comp_close},
        {"whitespace only", comp_open + "<value> \n\t </value><footprint>\r\n</footprint>" + comp_close},
        {"text after a child element is not the element's",
         comp_open + "<value>a<b>inner</b>after</value><description><x/>late</description>" + comp_close},
        {"first element of a kind counts",
         comp_open + "<value>1</value><value>2</value><fields><field name=\"A\">1</field></fields>"
                     "<fields><field name=\"B\">2</field></fields><libsource lib=\"L\" part=\"P\"/>"
                     "<libsource lib=\"M\"/><tstamps>t1</tstamps><tstamps>t2</tstamps>" + comp_close},
        {"single quotes and '>' in values", "<export><components><comp ref='R\"1>'><libsource lib='a>b' "
                                            "part = \"p'\" /></comp></components></export>"},
        {"declaration, byte-order mark, document type, processing instructions",
         "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE export [ <!ENTITY e \"]>\"> "
         "<!-- ]> --> ]>\n<?pi data?><export><?inner pi?><components><comp ref=\"R1\"><value>v<?p?>w"
         "</value></comp></components></export>\n<!-- after -->\n<?after?>\n"},
        {"elements of the same name deeper down",
         "<export><x><components><comp ref=\"no\"/></components></x><components><comp ref=\"yes\">"
         "<x><value>no</value></x><fields><x><field name=\"no\"/></x><field name=\"yes\">1<field "
         "name=\"inner\">2</field>3</field></fields></comp></components></export>"},
        {"libparts and libraries in any order, one of each section",
         "<export><libraries><library logical=\"L\"><uri>u&amp;1</uri><uri>u2</uri></library></libraries>"
         "<libparts><libpart lib=\"L\" part=\"P\"><pins><pin num=\"1\"/></pins><pins><pin num=\"2\"/></pins>"
         "<description>d</description></libpart></libparts><libparts><libpart part=\"no\"/></libparts>"
         "<libraries><library logical=\"no\"/></libraries></export>"},
        {"non-ASCII names and text", comp_open + "<fields><field name=\"Ähnlich\">µ Ω 😀</field></fields>"
                                                 "<\xC3\xA9l\xC3\xA9ment/>" + comp_close},
        {"empty root", "<export/>"},
        {"many attributes", "<export><components><comp a0=\"0\" a1=\"1\" a2=\"2\" a3=\"3\" a4=\"4\" a5=\"5\" "
                            "a6=\"6\" a7=\"7\" a8=\"8\" a9=\"9\" b0=\"0\" b1=\"1\" b2=\"2\" b3=\"3\" b4=\"4\" "
                            "b5=\"5\" b6=\"6\" b7=\"7\" b8=\"8\" b9=\"9\" ref=\"R20\"/></components></export>"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // Covers inputs with no declaration, with a lower-case "utf-8" and with a UTF-8 byte-order
        // mark: none of them may be sent to the tree reader.
        ASSERT_FALSE(netlist::needs_tree_reader(text));
        netlist::Records streamed, tree;
        // The assertions stop the test on an exception, because comparing a half-filled record set
        // would say nothing about the rules.
        ASSERT_NO_THROW(streamed = netlist::read_streaming(text));
        ASSERT_NO_THROW(tree = netlist::read_with_tree(text));
        EXPECT_EQ(dump(streamed), dump(tree));
    }
    // A few of the cases' records spelled out, so both readers cannot be wrong the same way.
    const auto records = netlist::read_streaming(cases[0].second + "");
    // XML turns both CR LF and a lone CR into one LF before the text is seen, so "a\r\nb\rc\r\n"
    // ends up with three line feeds.
    EXPECT_EQ(records.components.at(0).value, "a\nb\nc\n");
    // In an attribute a literal line end or tab becomes a blank. CR LF counts as one line end, so
    // "R\r\n1" has one blank between R and 1, not two.
    EXPECT_EQ(netlist::read_streaming(cases[1].second).components.at(0).ref, "R 1 x y z");
    const auto references = netlist::read_streaming(cases[2].second).components.at(0);
    // &#x41; and &#66; are A and B, and &#x1F600; becomes four UTF-8 bytes. The five named
    // entities follow the line feed in the order they were written.
    EXPECT_EQ(references.value, "AB\xF0\x9F\x98\x80\n&<>'\"");
    // Characters written as references escape the attribute rule above: &#9; stays a tab and &#13;
    // a carriage return, where the literal characters would have become a blank and a line feed's
    // blank.
    EXPECT_EQ(references.properties, (NamedTexts{{"\nn", "a\t\rb"}}));
    // Comments vanish but the blanks around them are joined: two before x, then one and two after
    // it, making three.
    EXPECT_EQ(netlist::read_streaming(cases[3].second).components.at(0).value, "  x   ");
    // The blank outside the CDATA section joins the one inside it on both sides, and the CR LF
    // within the section still becomes one LF.
    EXPECT_EQ(netlist::read_streaming(cases[4].second).components.at(0).value, "  a\n  ");
    // ref comes after twenty other attributes, so a reader that stopped collecting early would
    // give an empty ref here.
    EXPECT_EQ(netlist::read_streaming(cases.back().second).components.at(0).ref, "R20");
    // Sections, values and fields count just as direct children of their proper parent. The
    // component and the value under x are therefore passed over, and the field "yes" keeps "1",
    // the text before its first child element, without the "3" behind it.
    const auto deeper = netlist::read_streaming(cases[10].second).components;
    ASSERT_EQ(deeper.size(), 1u);
    EXPECT_EQ(deeper[0].ref, "yes");
    EXPECT_EQ(deeper[0].value, "");
    EXPECT_EQ(deeper[0].fields, (NamedTexts{{"yes", "1"}}));
}

// What XML does not allow is refused by the streaming reader, wherever in the file it is.
TEST(BomXmlParser, StreamingReaderRefusesWhatIsNotWellFormed) {
    // The head closes the components and then opens a net, so the cases built on it place their
    // error in a part that yields no records. This shows that such parts are checked too and not
    // merely skipped.
    const std::string head = "<export><components><comp ref=\"R1\"/></components><nets><net code=\"1\">";
    const std::string tail = "</net></nets></export>";
    std::string many_attributes;
    // Builds a0 to a39. The case that uses them repeats a7 at the very end, 33 places after the
    // first, so duplicates must be found across a long list as well as between neighbours.
    for (int i = 0; i < 40; ++i) many_attributes += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    // The cases range from references and attributes to markup that never closes and content
    // outside the root. The NUL case builds its byte as a counted string, because a NUL inside a
    // literal would cut the text short.
    for (const auto& [name, text] : std::vector<std::pair<const char*, std::string>>{
             {"undefined entity", head + "<node ref=\"R&nbsp;1\"/>" + tail},
             {"bare ampersand", head + "a & b" + tail},
             {"reference without its ';'", head + "&amp" + tail},
             {"character reference to NUL", head + "&#0;" + tail},
             {"character reference to a surrogate", head + "&#xD800;" + tail},
             {"character reference out of range", head + "&#x110000;" + tail},
             {"'<' in an attribute value", head + "<node ref=\"a<b\"/>" + tail},
             {"attribute given twice", head + "<node ref=\"1\" ref=\"2\"/>" + tail},
             {"attribute given twice among many", head + "<node" + many_attributes + " a7=\"x\"/>" + tail},
             {"attribute without quotes", head + "<node ref=1/>" + tail},
             {"attributes without space between", head + "<node a=\"1\"b=\"2\"/>" + tail},
             {"unterminated comment", head + "<!-- open" + tail},
             {"unterminated CDATA", head + "<![CDATA[ open" + tail},
             {"mismatched end tag deep down", head + "<node></nod>" + tail},
             {"NUL byte", head + std::string(1, '\0') + tail},
             {"element not closed", head},
             {"CDATA outside the root", "<export/><![CDATA[x]]>"},
             {"text before the root", "x<export/>"},
             {"a second document type after the root", "<export/><!DOCTYPE x>"},
             {"name starting with a digit", "<1export/>"},
         }) {
        SCOPED_TRACE(name);
        try {
            netlist::read_streaming(text);
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const netlist::NotWellFormed& e) {
            // The message has to say where the error is, not just what it is.
            EXPECT_NE(std::string(e.what()).find(" at offset "), std::string::npos) << e.what();
        }
    }
}

// A well-formed file is not an error merely because it is no netlist: even an html root is
// accepted and yields three empty lists.
TEST(BomXmlParser, DocumentWithoutTheSectionsGivesEmptyLists) {
    test::TempDir dir;
    for (const char* text : {"<export version=\"E\"><design/></export>", "<html><body>hello</body></html>",
                             "<?xml version=\"1.0\"?>\n<!-- only a comment -->\n<root/>\n"}) {
        // The same file is overwritten for each text, so a fresh parser is needed each time.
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
    // Covers a file that is absent, ones without a root element, ones cut off or wrongly nested,
    // and content after the root. The bad entity sits in nets, outside the sections that are read,
    // and must still fail the whole file.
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
             {"undefined-entity.xml", "<export><nets><net name=\"&bogus;\"/></nets></export>"},
         }) {
        auto file = dir / c.name;
        // A null content leaves the file uncreated, which is how the missing-file case arises; an
        // empty text does create a file, with no bytes in it.
        if (c.content) test::write_file(file, c.content);
        try {
            BomXmlParser parser(file);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const std::runtime_error& e) {
            // The full path must appear in the message, so that a user with several projects can
            // tell which file failed.
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
        }
    }
    // A folder is not a readable file either, and is said to be one (not read as a file of 2^63 bytes).
    try {
        BomXmlParser parser(dir.path());
        ADD_FAILURE() << "a folder was accepted";
    } catch (const std::runtime_error& e) {
        // Looks for the path followed directly by the reason, so the text has to name both.
        EXPECT_NE(std::string(e.what()).find(dir.path().string() + ": Is a directory"), std::string::npos) << e.what();
    }
}

TEST(KiCadHelper, RootSchematicBesideTheProjectFile) {
    test::TempDir dir;
    test::write_file(dir / "Board.kicad_sch", "(kicad_sch)");
    // The extension is matched without regard to case, while the schematic's own extension is
    // always written in lower case.
    EXPECT_EQ(KiCadHelper::get_root_schematic_path(dir / "Board.KICAD_PRO"), dir / "Board.kicad_sch");
    EXPECT_EQ(KiCadHelper::get_root_schematic_path(dir / "Board.kicad_pro"), dir / "Board.kicad_sch");

    try {
        KiCadHelper::get_root_schematic_path(dir / "Board.sch");
        FAIL();
    } catch (const std::invalid_argument& e) {
        // The whole message is compared, path included, so a change of wording breaks this test.
        EXPECT_EQ(std::string(e.what()),
                  "Provided file does not have .kicad_pro extension: " + (dir / "Board.sch").string());
    }
    // Just the last extension counts: here it is .bak, and the name "kicad_pro" in the next check
    // has no dot and so no extension at all.
    EXPECT_THROW(KiCadHelper::get_root_schematic_path(dir / "Board.kicad_pro.bak"), std::invalid_argument);
    EXPECT_THROW(KiCadHelper::get_root_schematic_path(dir / "kicad_pro"), std::invalid_argument);

    try {
        // The extension is right here but no schematic lies beside it, so the other exception type
        // is expected, naming the schematic and not the project.
        KiCadHelper::get_root_schematic_path(dir / "Other.kicad_pro");
        FAIL();
    } catch (const FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "Schematic file not found: " + (dir / "Other.kicad_sch").string());
    }
    // Only a regular file counts.
    std::filesystem::create_directory(dir / "Folder.kicad_sch");
    // The folder has exactly the name looked for, so a check for mere existence would wrongly
    // accept it.
    EXPECT_THROW(KiCadHelper::get_root_schematic_path(dir / "Folder.kicad_pro"), FileNotFoundError);
    // The last extension is replaced, the rest of the name kept.
    test::write_file(dir / "v1.2 board.kicad_sch", "(kicad_sch)");
    // The dot in "v1.2" must not be taken for the start of the extension.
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
    // Value appears in two parts but is listed once, the nameless field is left out, and
    // OnlyOnComponent is absent because component fields do not count. The order follows the
    // bytes: capitals come before lower-case letters, so manufacturer follows Value, and "Ä",
    // which starts with byte C3, comes last.
    EXPECT_EQ(KiCadHelper::extract_unique_libpart_fields(parser),
              (std::vector<std::string>{"Datasheet", "MPN", "Value", "manufacturer", "Ähnlich"}));
}

}  // namespace
}  // namespace caldrix
