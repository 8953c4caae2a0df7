#pragma once
// BomXmlParser: the parsed-schematic record read from kicad-cli's "python-bom" XML netlist.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/serializable.h"

namespace caldrix {

// A name -> text map in document order: every name once, at the position where it first appeared.
class NamedTexts {
  public:
    using Entry = std::pair<std::string, std::string>;

    NamedTexts() = default;
    NamedTexts(std::initializer_list<Entry> entries);

    // Sets the text of a name: a new name goes last, a known one keeps its position.
    void set(std::string_view name, std::string_view text);
    // The text of a name, or nullptr.
    const std::string* find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }

    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void reserve(std::size_t count) { entries_.reserve(count); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    bool operator==(const NamedTexts&) const = default;

  private:
    std::vector<Entry> entries_;
};

// The symbol a placed component was made from.
struct NetlistLibSource {
    std::string lib, part, description;
    bool operator==(const NetlistLibSource&) const = default;
};

// A "comp" element. A text the XML lacks is "".
struct NetlistComponent {
    std::string ref, value, footprint, description;
    NamedTexts fields;                         // "fields/field" by name
    std::optional<NetlistLibSource> libsource;  // none without a "libsource" element
    NamedTexts properties;                     // "property" name -> value (nameless ones left out)
    std::string tstamps;
    bool operator==(const NetlistComponent&) const = default;
};

struct NetlistPin {
    std::string num, name, type;
    bool operator==(const NetlistPin&) const = default;
};

// A "libpart" element: a library symbol.
struct NetlistLibraryPart {
    std::string lib, part, description;
    NamedTexts fields;
    std::vector<NetlistPin> pins;
    bool operator==(const NetlistLibraryPart&) const = default;
};

// A "library" element: a symbol library and its file.
struct NetlistLibrary {
    std::string logical, uri;
    bool operator==(const NetlistLibrary&) const = default;
};

// The records as JSON objects, members in document order (for logs, tests and diagnostics):
// component: ref, value, footprint, description, fields{}, libsource{lib, part, description} or {},
//            properties{}, tstamps
// library part: lib, part, description, fields{}, pins[{num, name, type}]
// library: logical, uri
Json to_json(const NetlistComponent& component);
Json to_json(const NetlistLibraryPart& part);
Json to_json(const NetlistLibrary& library);

class BomXmlParser {
  public:
    // Reads the file at once. Throws std::runtime_error naming the file when it cannot be read or is
    // not well-formed XML. Well-formed XML without the netlist sections gives three empty lists
    // (the extraction then stops with its own warnings).
    explicit BomXmlParser(std::filesystem::path xml_path);
    // Records made elsewhere (tests, tools).
    BomXmlParser(std::filesystem::path xml_path, std::vector<NetlistComponent> components,
                 std::vector<NetlistLibraryPart> library_parts, std::vector<NetlistLibrary> libraries);

    std::filesystem::path xml_path;
    // Of the first "components", "libparts" and "libraries" sections under the root, in document order.
    std::vector<NetlistComponent> components;
    std::vector<NetlistLibraryPart> library_parts;
    std::vector<NetlistLibrary> libraries;
};

}  // namespace caldrix
