#include "kicad_interface/bom_xml_parser.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <pugixml.hpp>
#include <stdexcept>

namespace caldrix {
namespace {

// Text directly inside the element before its first child element, unchanged; comments and
// processing instructions in between are skipped and the text around them joined.
std::string element_text(const pugi::xml_node& element) {
    std::string text;
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        auto type = child.type();
        if (type == pugi::node_element) break;
        if (type == pugi::node_pcdata || type == pugi::node_cdata) text += child.value();
    }
    return text;
}

std::string child_text(const pugi::xml_node& parent, const char* name) {
    pugi::xml_node child = parent.child(name);
    return child ? element_text(child) : std::string();
}

std::string attribute(const pugi::xml_node& element, const char* name) {
    return element.attribute(name).value();  // "" when missing
}

// An object built member by member: the members are reserved up front and appended without the
// by-name search Json's operator[] makes (the readers below give every member its own name).
Json object_of_size(std::size_t members) {
    Json object(Json::value_t::object);
    object.get_ref<Json::object_t&>().reserve(members);
    return object;
}

void append_member(Json& object, const char* name, Json value) {
    object.get_ref<Json::object_t&>().emplace_back(name, std::move(value));
}

std::size_t count_children(const pugi::xml_node& parent, const char* name) {
    std::size_t count = 0;
    for (pugi::xml_node child = parent.child(name); child; child = child.next_sibling(name)) ++count;
    return count;
}

bool is_blank(const char* text) {
    for (; *text; ++text) {
        if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r') return false;
    }
    return true;
}

}  // namespace

Json BomXmlParser::_extract_fields(const pugi::xml_node& parent) {
    return fields_of(parent.child("fields"));
}

Json BomXmlParser::fields_of(const pugi::xml_node& container) {
    if (!container) return Json::object();
    Json fields = object_of_size(count_children(container, "field"));
    auto& members = fields.get_ref<Json::object_t&>();
    for (pugi::xml_node field : container.children("field")) {
        // A repeated name keeps its first position and takes the last value.
        const char* name = field.attribute("name").value();
        auto found = std::find_if(members.begin(), members.end(),
                                  [name](const auto& member) { return member.first == name; });
        if (found != members.end())
            found->second = element_text(field);
        else
            members.emplace_back(name, element_text(field));
    }
    return fields;
}

Json BomXmlParser::_extract_libsource(const pugi::xml_node& comp) {
    return libsource_of(comp.child("libsource"));
}

Json BomXmlParser::libsource_of(const pugi::xml_node& source) {
    if (!source) return Json::object();
    Json libsource = object_of_size(3);
    append_member(libsource, "lib", attribute(source, "lib"));
    append_member(libsource, "part", attribute(source, "part"));
    append_member(libsource, "description", attribute(source, "description"));
    return libsource;
}

Json BomXmlParser::_extract_properties(const pugi::xml_node& comp) {
    return properties_of(comp.child("property"), count_children(comp, "property"));
}

// The "property" map from the first such element on; count: how many there are.
Json BomXmlParser::properties_of(pugi::xml_node first, std::size_t count) {
    Json properties = object_of_size(count);
    auto& members = properties.get_ref<Json::object_t&>();
    for (pugi::xml_node property = first; property; property = property.next_sibling("property")) {
        const char* name = property.attribute("name").value();
        if (*name == '\0') continue;
        // A repeated name keeps its first position and takes the last value.
        auto found = std::find_if(members.begin(), members.end(),
                                  [name](const auto& member) { return member.first == name; });
        if (found != members.end())
            found->second = attribute(property, "value");
        else
            members.emplace_back(name, attribute(property, "value"));
    }
    return properties;
}

Json BomXmlParser::_extract_pins(const pugi::xml_node& libpart) {
    Json pins = Json::array();
    pugi::xml_node container = libpart.child("pins");
    if (!container) return pins;
    pins.get_ref<Json::array_t&>().reserve(count_children(container, "pin"));
    for (pugi::xml_node pin : container.children("pin")) {
        Json entry = object_of_size(3);
        append_member(entry, "num", attribute(pin, "num"));
        append_member(entry, "name", attribute(pin, "name"));
        append_member(entry, "type", attribute(pin, "type"));
        pins.push_back(std::move(entry));
    }
    return pins;
}

BomXmlParser::BomXmlParser(std::filesystem::path path) : xml_path(std::move(path)) {
    parse();
}

void BomXmlParser::parse() {
    pugi::xml_document document;
    // Keep whitespace-only text of leaf elements (a value of " " stays " "); no DTD processing.
    // Fragment mode keeps text beside the root, so junk around the document can be refused below.
    const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_fragment;
    // A folder opens like a file but its size reads as 2^63 bytes, which the reader would try to allocate.
    std::error_code kind_error;
    if (std::filesystem::is_directory(xml_path, kind_error))
        throw std::runtime_error("Cannot read BOM XML file " + xml_path.string() + ": " + std::strerror(EISDIR));
    pugi::xml_parse_result result = document.load_file(xml_path.c_str(), options);
    if (result.status == pugi::status_file_not_found || result.status == pugi::status_io_error) {
        int error = errno;
        throw std::runtime_error("Cannot read BOM XML file " + xml_path.string() + ": " +
                                 (error ? std::strerror(error) : result.description()));
    }
    auto malformed = [this](const std::string& reason) {
        return std::runtime_error("BOM XML file " + xml_path.string() + " is not well-formed XML: " + reason);
    };
    if (!result) {
        throw malformed(std::string(result.description()) + " at offset " + std::to_string(result.offset));
    }
    // The reader is lenient about what surrounds the root element; a well-formed document has
    // exactly one root and no text beside it.
    pugi::xml_node root;
    for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
        if (node.type() == pugi::node_element) {
            if (root) throw malformed("more than one root element");
            root = node;
        } else if ((node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) &&
                   !is_blank(node.value())) {
            throw malformed("text outside the root element");
        }
    }
    if (!root) throw malformed("no root element");

    // The tree goes as soon as it is read, so the records take the memory it held: what is not read
    // first (the nets are a large part of a netlist), then each component once read.
    const pugi::xml_node read_sections[] = {root.child("components"), root.child("libparts"),
                                            root.child("libraries")};
    for (pugi::xml_node node = root.first_child(); node;) {
        const pugi::xml_node next = node.next_sibling();
        if (std::find(std::begin(read_sections), std::end(read_sections), node) == std::end(read_sections))
            root.remove_child(node);
        node = next;
    }

    if (pugi::xml_node section = root.child("components")) {
        components.reserve(count_children(section, "comp"));
        for (pugi::xml_node comp = section.child("comp"), next; comp; comp = next) {
            next = comp.next_sibling("comp");
            // One pass over the children finds the first of each kind (and counts the properties)
            // instead of a search from the start for each.
            pugi::xml_node value, footprint, description, fields, libsource, tstamps, first_property;
            std::size_t property_count = 0;
            for (pugi::xml_node child = comp.first_child(); child; child = child.next_sibling()) {
                if (child.type() != pugi::node_element) continue;
                const char* name = child.name();
                const auto take = [&](pugi::xml_node& slot, const char* wanted) {
                    if (!slot && std::strcmp(name, wanted) == 0) slot = child;
                };
                switch (name[0]) {
                    case 'v':
                        take(value, "value");
                        break;
                    case 'f':
                        take(footprint, "footprint");
                        take(fields, "fields");
                        break;
                    case 'd':
                        take(description, "description");
                        break;
                    case 'l':
                        take(libsource, "libsource");
                        break;
                    case 't':
                        take(tstamps, "tstamps");
                        break;
                    case 'p':
                        if (std::strcmp(name, "property") == 0) {
                            if (!first_property) first_property = child;
                            ++property_count;
                        }
                        break;
                    default:
                        break;
                }
            }
            Json entry = object_of_size(8);
            append_member(entry, "ref", attribute(comp, "ref"));
            append_member(entry, "value", value ? element_text(value) : std::string());
            append_member(entry, "footprint", footprint ? element_text(footprint) : std::string());
            append_member(entry, "description", description ? element_text(description) : std::string());
            append_member(entry, "fields", fields_of(fields));
            append_member(entry, "libsource", libsource_of(libsource));
            append_member(entry, "properties", properties_of(first_property, property_count));
            append_member(entry, "tstamps", tstamps ? element_text(tstamps) : std::string());
            components.push_back(std::move(entry));
            section.remove_child(comp);
        }
    }
    if (pugi::xml_node section = root.child("libparts")) {
        library_parts.reserve(count_children(section, "libpart"));
        for (pugi::xml_node libpart : section.children("libpart")) {
            Json entry = object_of_size(5);
            append_member(entry, "lib", attribute(libpart, "lib"));
            append_member(entry, "part", attribute(libpart, "part"));
            append_member(entry, "description", child_text(libpart, "description"));
            append_member(entry, "fields", _extract_fields(libpart));
            append_member(entry, "pins", _extract_pins(libpart));
            library_parts.push_back(std::move(entry));
        }
    }
    if (pugi::xml_node section = root.child("libraries")) {
        libraries.reserve(count_children(section, "library"));
        for (pugi::xml_node library : section.children("library")) {
            Json entry = object_of_size(2);
            append_member(entry, "logical", attribute(library, "logical"));
            append_member(entry, "uri", child_text(library, "uri"));
            libraries.push_back(std::move(entry));
        }
    }
}

}  // namespace caldrix
