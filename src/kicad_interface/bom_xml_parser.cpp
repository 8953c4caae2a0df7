/*
 * Loads a netlist XML file into memory in one piece, has one of two netlist readers turn the text
 * into records, and keeps those as components, library parts and libraries. Failures to read or
 * parse leave the constructor as std::runtime_error with the path in the text, so no half-filled
 * parser exists. The name-to-text lists inside the records keep document order, and the JSON
 * conversions rely on their names being unique.
 */
#include "kicad_interface/bom_xml_parser.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "kicad_interface/netlist_reading.h"
#include "platform/files.h"

namespace caldrix {
// Goes through set, so a repeated name collapses: {A,1}, {B,2}, {A,3} gives A=3, B=2.
NamedTexts::NamedTexts(std::initializer_list<Entry> entries) {
    for (const auto& [name, text] : entries) set(name, text);
}

// A linear search, so filling a list costs quadratic time in its length. Adding a name may move
// the entries, which invalidates pointers obtained from find and iterators.
void NamedTexts::set(std::string_view name, std::string_view text) {
    for (auto& entry : entries_) {
        if (entry.first == name) {
            entry.second.assign(text);
            return;
        }
    }
    if (entries_.empty()) entries_.reserve(8);  // a netlist's lists are mostly a few entries long
    entries_.emplace_back(std::string(name), std::string(text));
}

const std::string* NamedTexts::find(std::string_view name) const {
    for (const auto& entry : entries_)
        if (entry.first == name) return &entry.second;
    return nullptr;
}

namespace {

// Appends straight to the object's underlying member list, skipping the duplicate check of
// operator[]. This is correct only because NamedTexts holds each name once.
Json object_of(const NamedTexts& texts) {
    Json object(Json::value_t::object);
    auto& members = object.get_ref<Json::object_t&>();
    members.reserve(texts.size());
    for (const auto& [name, text] : texts) members.emplace_back(name, text);
    return object;
}

}  // namespace

Json to_json(const NetlistComponent& component) {
    Json entry = Json::object();
    entry["ref"] = component.ref;
    entry["value"] = component.value;
    entry["footprint"] = component.footprint;
    entry["description"] = component.description;
    entry["fields"] = object_of(component.fields);
    // Set before the check so that a component without a source still gets the member, as {}.
    entry["libsource"] = Json::object();
    if (component.libsource) {
        entry["libsource"]["lib"] = component.libsource->lib;
        entry["libsource"]["part"] = component.libsource->part;
        entry["libsource"]["description"] = component.libsource->description;
    }
    entry["properties"] = object_of(component.properties);
    entry["tstamps"] = component.tstamps;
    return entry;
}

Json to_json(const NetlistLibraryPart& part) {
    Json entry = Json::object();
    entry["lib"] = part.lib;
    entry["part"] = part.part;
    entry["description"] = part.description;
    entry["fields"] = object_of(part.fields);
    // Made an array up front, so a part without pins gives [] and not null.
    entry["pins"] = Json::array();
    for (const auto& pin : part.pins) entry["pins"].push_back({{"num", pin.num}, {"name", pin.name}, {"type", pin.type}});
    return entry;
}

Json to_json(const NetlistLibrary& library) {
    Json entry = Json::object();
    entry["logical"] = library.logical;
    entry["uri"] = library.uri;
    return entry;
}

// Takes the records as given; the path is only stored and no file is opened.
BomXmlParser::BomXmlParser(std::filesystem::path path, std::vector<NetlistComponent> components_,
                           std::vector<NetlistLibraryPart> library_parts_, std::vector<NetlistLibrary> libraries_)
    : xml_path(std::move(path)),
      components(std::move(components_)),
      library_parts(std::move(library_parts_)),
      libraries(std::move(libraries_)) {}

BomXmlParser::BomXmlParser(std::filesystem::path path) : xml_path(std::move(path)) {
    // A folder opens like a file but its size reads as 2^63 bytes, which the reader would try to allocate.
    std::error_code kind_error;
    // The error_code overload returns false when the check itself fails, so a missing path goes on
    // to the open below and is reported there.
    if (std::filesystem::is_directory(xml_path, kind_error))
        throw std::runtime_error("Cannot read BOM XML file " + xml_path.string() + ": " + std::strerror(EISDIR));
    // The whole file at once, left uninitialised until read (a netlist can be tens of megabytes).
    std::unique_ptr<char[]> buffer;
    std::size_t length = 0;
    {
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(platform::open_for_reading(xml_path), &std::fclose);
        if (!file)
            throw std::runtime_error("Cannot read BOM XML file " + xml_path.string() + ": " + std::strerror(errno));
        std::error_code size_error;
        // One byte more than the size, so the end of the file is found without growing the buffer.
        std::size_t capacity = static_cast<std::size_t>(std::filesystem::file_size(xml_path, size_error)) + 1;
        // On failure file_size returns the largest value, which the + 1 wraps to 0; start with
        // 65536 bytes instead.
        if (size_error) capacity = 1 << 16;
        buffer = std::make_unique_for_overwrite<char[]>(capacity);
        int error = 0;
        for (;;) {
            // A file that grew since its size was taken is read to its end.
            if (length == capacity) {
                const std::size_t grown = capacity + capacity / 2;
                auto larger = std::make_unique_for_overwrite<char[]>(grown);
                if (length > 0) std::memcpy(larger.get(), buffer.get(), length);
                buffer = std::move(larger);
                capacity = grown;
            }
            // A short read does not end the loop, only a read of nothing does. For a 1000-byte
            // file the capacity is 1001: the first call gets 1000, the second asks for the 1 byte
            // left and gets 0.
            const std::size_t got = std::fread(buffer.get() + length, 1, capacity - length, file.get());
            length += got;
            if (got == 0) {
                // fread returns 0 both at the end and on failure; ferror tells them apart, and
                // errno is taken before closing the file can change it.
                error = std::ferror(file.get()) ? errno : 0;
                break;
            }
        }
        if (error != 0)
            throw std::runtime_error("Cannot read BOM XML file " + xml_path.string() + ": " + std::strerror(error));
    }
    // The buffer has no terminating zero, so the length must travel with it. The view is valid
    // only while buffer lives, that is, until this constructor returns.
    const std::string_view text(buffer.get(), length);
    netlist::Records records;
    try {
        // Both readers give the same Records type and run inside the try, so malformed XML found
        // by either is reported with the path.
        records = netlist::needs_tree_reader(text) ? netlist::read_with_tree(text) : netlist::read_streaming(text);
    } catch (const netlist::NotWellFormed& e) {
        throw std::runtime_error("BOM XML file " + xml_path.string() + " is not well-formed XML: " + e.what());
    }
    components = std::move(records.components);
    library_parts = std::move(records.library_parts);
    libraries = std::move(records.libraries);
}

}  // namespace caldrix
