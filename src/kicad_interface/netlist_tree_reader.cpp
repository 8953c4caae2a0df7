// The tree reader, for netlists not in UTF-8: pugixml's document of the whole text, then the records
// from it.
#include <pugixml.hpp>

#include <string>

#include "kicad_interface/netlist_reading.h"

namespace caldrix::netlist {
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

NamedTexts fields_of(const pugi::xml_node& container) {
    NamedTexts fields;
    if (!container) return fields;
    fields.reserve(count_children(container, "field"));
    // A repeated name keeps its first position and takes the last value.
    for (pugi::xml_node field : container.children("field"))
        fields.set(field.attribute("name").value(), element_text(field));
    return fields;
}

std::optional<NetlistLibSource> libsource_of(const pugi::xml_node& source) {
    if (!source) return std::nullopt;
    return NetlistLibSource{attribute(source, "lib"), attribute(source, "part"), attribute(source, "description")};
}

// The "property" map from the first such element on; count: how many there are.
NamedTexts properties_of(pugi::xml_node first, std::size_t count) {
    NamedTexts properties;
    properties.reserve(count);
    for (pugi::xml_node property = first; property; property = property.next_sibling("property")) {
        const char* name = property.attribute("name").value();
        if (*name != '\0') properties.set(name, property.attribute("value").value());
    }
    return properties;
}

std::vector<NetlistPin> pins_of(const pugi::xml_node& libpart) {
    std::vector<NetlistPin> pins;
    pugi::xml_node container = libpart.child("pins");
    if (!container) return pins;
    pins.reserve(count_children(container, "pin"));
    for (pugi::xml_node pin : container.children("pin"))
        pins.push_back({attribute(pin, "num"), attribute(pin, "name"), attribute(pin, "type")});
    return pins;
}

}  // namespace

Records read_with_tree(std::string_view text) {
    pugi::xml_document document;
    // Keep whitespace-only text (a value of " " stays " ", text around a comment is joined as it
    // stands); no DTD processing. Fragment mode keeps text beside the root, so junk around the
    // document can be refused below.
    const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_fragment;
    const pugi::xml_parse_result result = document.load_buffer(text.data(), text.size(), options);
    if (!result)
        throw NotWellFormed(std::string(result.description()) + " at offset " + std::to_string(result.offset));
    Records records;
    auto& components = records.components;
    auto& library_parts = records.library_parts;
    auto& libraries = records.libraries;
    // The reader is lenient about what surrounds the root element; a well-formed document has
    // exactly one root and no text beside it.
    pugi::xml_node root;
    for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
        if (node.type() == pugi::node_element) {
            if (root) throw NotWellFormed("more than one root element");
            root = node;
        } else if ((node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) &&
                   !is_blank(node.value())) {
            throw NotWellFormed("text outside the root element");
        }
    }
    if (!root) throw NotWellFormed("no root element");

    if (pugi::xml_node section = root.child("components")) {
        components.reserve(count_children(section, "comp"));
        for (pugi::xml_node comp : section.children("comp")) {
            components.push_back({attribute(comp, "ref"), child_text(comp, "value"), child_text(comp, "footprint"),
                                  child_text(comp, "description"), fields_of(comp.child("fields")),
                                  libsource_of(comp.child("libsource")),
                                  properties_of(comp.child("property"), count_children(comp, "property")),
                                  child_text(comp, "tstamps")});
        }
    }
    if (pugi::xml_node section = root.child("libparts")) {
        library_parts.reserve(count_children(section, "libpart"));
        for (pugi::xml_node libpart : section.children("libpart")) {
            library_parts.push_back({attribute(libpart, "lib"), attribute(libpart, "part"),
                                     child_text(libpart, "description"), fields_of(libpart.child("fields")),
                                     pins_of(libpart)});
        }
    }
    if (pugi::xml_node section = root.child("libraries")) {
        libraries.reserve(count_children(section, "library"));
        for (pugi::xml_node library : section.children("library")) {
            libraries.push_back({attribute(library, "logical"), child_text(library, "uri")});
        }
    }
    return records;
}

}  // namespace caldrix::netlist
