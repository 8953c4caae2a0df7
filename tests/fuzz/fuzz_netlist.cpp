// The netlist reader: kicad-cli's XML netlist, read into component, library-part and library records.
// The reader takes a file, so each input is written to one in the scratch folder. The same text also
// goes through both of the reader's ways (streaming and tree): where both accept it, their records
// must be the same.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "common/serializable.h"
#include "fuzz_support.h"
#include "kicad_interface/bom_xml_parser.h"
#include "kicad_interface/netlist_reading.h"

namespace {

std::string as_text(const caldrix::netlist::Records& records) {
    std::string text;
    for (const auto& record : records.components) text += caldrix::to_json_text(caldrix::to_json(record));
    text += '|';
    for (const auto& record : records.library_parts) text += caldrix::to_json_text(caldrix::to_json(record));
    text += '|';
    for (const auto& record : records.libraries) text += caldrix::to_json_text(caldrix::to_json(record));
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    caldrix::fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto file = caldrix::fuzz::scratch() / "bom.xml";
    caldrix::fuzz::write_file(file, data, size);
    try {
        caldrix::BomXmlParser parser(file);
        // The records go on to the item builder and into the service's JSON text.
        (void)as_text({parser.components, parser.library_parts, parser.libraries});
    } catch (const std::runtime_error&) {
        // Unreadable or not well-formed: the documented refusal.
    }

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (caldrix::netlist::needs_tree_reader(text)) return 0;
    std::string streamed, tree;
    try {
        streamed = as_text(caldrix::netlist::read_streaming(text));
        tree = as_text(caldrix::netlist::read_with_tree(text));
    } catch (const caldrix::netlist::NotWellFormed&) {
        // The tree reader lets through some of what XML forbids (undefined entities, repeated
        // attributes); only records both readers made are compared.
        return 0;
    }
    if (streamed != tree) std::abort();
    return 0;
}
