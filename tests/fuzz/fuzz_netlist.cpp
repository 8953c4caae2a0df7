// The netlist reader: kicad-cli's XML netlist, read into component, library-part and library records.
// The reader takes a file, so each input is written to one in the scratch folder.
#include <stdexcept>

#include "common/serializable.h"
#include "fuzz_support.h"
#include "kicad_interface/bom_xml_parser.h"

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
        for (const auto& record : parser.components) (void)caldrix::to_json_text(caldrix::to_json(record));
        for (const auto& record : parser.library_parts) (void)caldrix::to_json_text(caldrix::to_json(record));
        for (const auto& record : parser.libraries) (void)caldrix::to_json_text(caldrix::to_json(record));
    } catch (const std::runtime_error&) {
        // Unreadable or not well-formed: the documented refusal.
    }
    return 0;
}
