#pragma once
// BomXmlParser: the parsed-schematic record read from kicad-cli's "python-bom" XML netlist.
#include <filesystem>
#include <vector>

#include "common/serializable.h"

namespace caldrix {

class BomXmlParser {
public:
    // Parses the file at once. Throws std::runtime_error naming the file when it cannot be read, is
    // not XML, or is not a netlist.
    explicit BomXmlParser(std::filesystem::path xml_path);

    std::filesystem::path xml_path;
    // Plain ordered maps, keys in document order; a value the XML lacks is "".
    // component: ref, value, footprint, description, fields{}, libsource{lib, part, description} or {},
    //            properties{}, tstamps
    std::vector<Json> components;
    // library part: lib, part, description, fields{}, pins[{num, name, type}]
    std::vector<Json> library_parts;
    // library: logical, uri
    std::vector<Json> libraries;

private:
    void parse();
};

}  // namespace caldrix
