#include "kicad_interface/bom_xml_parser.h"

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

bool is_blank(const char* text) {
    for (; *text; ++text) {
        if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r') return false;
    }
    return true;
}

}  // namespace

Json BomXmlParser::_extract_fields(const pugi::xml_node& parent) {
    Json fields = Json::object();
    pugi::xml_node container = parent.child("fields");
    if (!container) return fields;
    for (pugi::xml_node field : container.children("field")) {
        // A repeated name keeps its first position and takes the last value.
        fields[attribute(field, "name")] = element_text(field);
    }
    return fields;
}

Json BomXmlParser::_extract_libsource(const pugi::xml_node& comp) {
    Json libsource = Json::object();
    pugi::xml_node source = comp.child("libsource");
    if (!source) return libsource;
    libsource["lib"] = attribute(source, "lib");
    libsource["part"] = attribute(source, "part");
    libsource["description"] = attribute(source, "description");
    return libsource;
}

Json BomXmlParser::_extract_properties(const pugi::xml_node& comp) {
    Json properties = Json::object();
    for (pugi::xml_node property : comp.children("property")) {
        std::string name = attribute(property, "name");
        if (name.empty()) continue;
        properties[name] = attribute(property, "value");
    }
    return properties;
}

Json BomXmlParser::_extract_pins(const pugi::xml_node& libpart) {
    Json pins = Json::array();
    pugi::xml_node container = libpart.child("pins");
    if (!container) return pins;
    for (pugi::xml_node pin : container.children("pin")) {
        Json entry = Json::object();
        entry["num"] = attribute(pin, "num");
        entry["name"] = attribute(pin, "name");
        entry["type"] = attribute(pin, "type");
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

    if (pugi::xml_node section = root.child("components")) {
        for (pugi::xml_node comp : section.children("comp")) {
            Json entry = Json::object();
            entry["ref"] = attribute(comp, "ref");
            entry["value"] = child_text(comp, "value");
            entry["footprint"] = child_text(comp, "footprint");
            entry["description"] = child_text(comp, "description");
            entry["fields"] = _extract_fields(comp);
            entry["libsource"] = _extract_libsource(comp);
            entry["properties"] = _extract_properties(comp);
            entry["tstamps"] = child_text(comp, "tstamps");
            components.push_back(std::move(entry));
        }
    }
    if (pugi::xml_node section = root.child("libparts")) {
        for (pugi::xml_node libpart : section.children("libpart")) {
            Json entry = Json::object();
            entry["lib"] = attribute(libpart, "lib");
            entry["part"] = attribute(libpart, "part");
            entry["description"] = child_text(libpart, "description");
            entry["fields"] = _extract_fields(libpart);
            entry["pins"] = _extract_pins(libpart);
            library_parts.push_back(std::move(entry));
        }
    }
    if (pugi::xml_node section = root.child("libraries")) {
        for (pugi::xml_node library : section.children("library")) {
            Json entry = Json::object();
            entry["logical"] = attribute(library, "logical");
            entry["uri"] = child_text(library, "uri");
            libraries.push_back(std::move(entry));
        }
    }
}

}  // namespace caldrix
