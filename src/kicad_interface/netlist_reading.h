#pragma once
// The two ways BomXmlParser reads a netlist's text. The streaming reader reads UTF-8 text in one pass
// straight into the records, without a tree; the tree reader (pugixml) reads the other encodings a
// file may be written in (UTF-16, UTF-32, Latin-1). Both follow the same reading rules, which the tests
// hold them to on the same inputs.
#include <stdexcept>
#include <string_view>
#include <vector>

#include "kicad_interface/bom_xml_parser.h"

namespace caldrix::netlist {

struct Records {
    std::vector<NetlistComponent> components;
    std::vector<NetlistLibraryPart> library_parts;
    std::vector<NetlistLibrary> libraries;
};

// Text that is not well-formed XML; what() is the reason and where ("... at offset N").
class NotWellFormed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Whether the text is in an encoding other than UTF-8 (or its ASCII subset): a byte-order mark of
// UTF-16 or UTF-32, zero bytes at the start, or another encoding named in the XML declaration.
bool needs_tree_reader(std::string_view text);

// Both throw NotWellFormed.
Records read_streaming(std::string_view text);
Records read_with_tree(std::string_view text);

}  // namespace caldrix::netlist
