#pragma once
// BomXmlParser: the parsed-schematic record read from kicad-cli's "python-bom" XML netlist.
#include <filesystem>
#include <vector>

#include "common/serializable.h"

namespace pugi {
class xml_node;
}

namespace caldrix {

class BomXmlParser {
  public:
    // Parses the file at once. Throws std::runtime_error naming the file when it cannot be read or is
    // not well-formed XML. Well-formed XML without the netlist sections gives three empty lists
    // (the extraction then stops with its own warnings).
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
    // Per-element readers: a "fields" map, a "libsource" map, the "property" map, the "pins" list.
    static Json _extract_fields(const pugi::xml_node& element);
    static Json _extract_libsource(const pugi::xml_node& comp);
    static Json _extract_properties(const pugi::xml_node& comp);
    static Json _extract_pins(const pugi::xml_node& libpart);
    // The same from the element itself (null: absent), for a reader that found it already.
    static Json fields_of(const pugi::xml_node& container);
    static Json libsource_of(const pugi::xml_node& source);
    static Json properties_of(pugi::xml_node first, std::size_t count);
};

}  // namespace caldrix
