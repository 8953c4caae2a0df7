/*
 * Builds two results from a parsed schematic netlist: a part list with one line per part number
 * and value, and a catalog list with one item per part number, headed by an assembly item for the
 * schematic. get_part_list drives the work: a component goes through a full build, or, once its
 * library part has been seen, through a shorter merge into an existing line. Template plans,
 * worked out from property names, decide which properties go to the line and which to the catalog
 * item. Plans and symbol names are cached by the address of the library part, so library_items
 * must keep its elements in place while the extractor is in use. A second pass over the finished
 * lines sorts the designators and joins differing footprints.
 */
#include "extraction/extractor.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <system_error>

#include "common/constants.h"
#include "common/logger.h"
#include "common/utf8.h"
#include "extraction/extraction_log.h"

namespace caldrix {

namespace {

// Whether the named text is there and not empty.
bool has_text(const NamedTexts& texts, std::string_view name) {
    const std::string* text = texts.find(name);
    return text != nullptr && !text->empty();
}

// Joins with a colon even when lib is empty: ("Device", "R") gives "Device:R", while ("", "R_1")
// gives ":R_1". Lookup keys built elsewhere must follow the same form.
std::string full_name_of(std::string_view lib, std::string_view part) {
    std::string name;
    name.reserve(lib.size() + 1 + part.size());
    name.append(lib).append(":").append(part);
    return name;
}

// Maps one code point to one code point, so a letter whose lower case needs several characters is
// not expanded. Whatever falls outside the ranges below comes back unchanged.
char32_t lower_code_point(char32_t cp) {
    if (cp >= 'A' && cp <= 'Z') return cp + 0x20;
    // Between 'Z' and U+00C0 there are no capitals to fold, so everything left below that point
    // can return early.
    if (cp < 0xC0) return cp;
    if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) ||
        (cp >= 0x410 && cp <= 0x42F))
        return cp + 0x20;  // Latin-1, Greek, Cyrillic capitals
    // This Cyrillic block sits further from its small letters than the main alphabet: U+0401
    // becomes U+0451, whereas U+0410 becomes U+0430.
    if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
    if (cp >= 0x100 && cp <= 0x17F && cp != 0x130 && cp != 0x131 && cp != 0x138 && cp != 0x149 &&
        cp != 0x178 && cp != 0x17F) {
        // Latin Extended-A pairs capital/small: even capitals up to U+0137, odd ones in U+0139..U+0148 and
        // U+0179..U+017E, even ones again from U+014A.
        const bool odd_block = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
        // Parity tells capital from small: U+0100 is even and becomes U+0101, while U+0139 lies in
        // an odd block and becomes U+013A. The code points excluded above have no partner right
        // beside them, so the parity rule would map them to an unrelated letter.
        const bool is_capital = odd_block ? (cp % 2 == 1) : (cp % 2 == 0);
        return is_capital ? cp + 1 : cp;
    }
    // The small form of U+0178 lies back in Latin-1, not at the next code point, so it needs a
    // case of its own.
    if (cp == 0x178) return 0xFF;
    return cp;
}

// Case-folds a property name for the template lookup: ASCII and the common European scripts; other
// characters are compared as written. Malformed UTF-8 bytes pass through unchanged.
std::string lower_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead + 0x20 : lead);
            ++i;
            continue;
        }
        // The lead byte gives the sequence length. A continuation byte in lead position (0x80 to
        // 0xBF) gets length 1, which the next line treats as invalid.
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // The bounds check has to come before the loop, which reads up to text[i + length - 1]; a
        // sequence cut off by the end of the text is rejected here.
        bool valid = length > 1 && i + length <= text.size();
        // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three
        // and 0x07 for four. For the bytes C3 89 this leaves 3, and the loop makes it (3 << 6) | 9
        // = 0xC9, which folds to 0xE9.
        char32_t cp = lead & (0xFF >> (length + 1));
        for (std::size_t k = 1; valid && k < length; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            valid = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Only one byte is copied before decoding resumes, so a well-formed character right after
        // a stray byte is still folded.
        if (!valid) {
            out += text[i];
            ++i;
            continue;
        }
        append_utf8(out, lower_code_point(cp));
        i += length;
    }
    return out;
}

// Whether name case-folds (as lower_name does) to the already folded text lowered. ASCII names, nearly
// all of them, are compared in place without building the folded copy.
bool folds_to(std::string_view name, std::string_view lowered) {
    // A single non-ASCII byte sends the whole name through lower_name. The argument lowered must
    // already be folded, since a capital in it can never match.
    for (const char c : name)
        if (static_cast<unsigned char>(c) >= 0x80) return lower_name(name) == lowered;
    // ASCII folding keeps the length, so names of different size cannot be equal.
    if (name.size() != lowered.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c) != lowered[i]) return false;
    }
    return true;
}

// Ends the sourceId of a line of do-not-populate parts.
constexpr const char* DNP_SOURCE_SUFFIX = "_DNP";

// Expects a name already passed through lower_name; "Part Number" as written would not be
// recognised. template_plan_ drops these names, so a template can neither rename a property to
// them nor create an empty one.
bool is_reserved_template_name(const std::string& lowered) {
    return lowered == "part number" || lowered == "quantity" || lowered == "thumbnail";
}

// Uses the error_code overloads, so a path the file system cannot resolve degrades to the absolute
// path, or to the path as given, instead of throwing. An absolute path matters because
// library_uri_ takes its parent directory, which would be empty for a bare file name.
std::filesystem::path resolved_path(const std::filesystem::path& path) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    if (error) return path;
    auto resolved = std::filesystem::weakly_canonical(absolute, error);
    return error ? absolute : resolved;
}

}  // namespace

// This list divides the properties: template_plans_for_ uses it as the template of the part-list
// line and sends the remaining names to the catalog item. Adding a name here therefore also takes
// it out of the catalog template.
const std::vector<std::string>& Extractor::instance_property_names() {
    static const std::vector<std::string> names{
        BomInstanceProperties::SCHEMATIC_VALUE_PROPERTY, BomInstanceProperties::REFERENCE_DESIGNATOR_PROPERTY,
        BomInstanceProperties::SCHEMATIC_FOOTPRINT_PROPERTY,
        BomInstanceProperties::SCHEMATIC_DESCRIPTION_PROPERTY, BomInstanceProperties::SHEET_NAME_PROPERTY};
    return names;
}

Extractor::Extractor(const BomXmlParser& schematic, const std::filesystem::path& path, std::string attribute,
                     bool update_request, ExtractorSettings settings)
    : Extractor(schematic.components, schematic.library_parts, schematic.libraries, path,
                std::move(attribute), update_request, std::move(settings)) {}

// The id and name come from the path as given, not from the resolved one, so a linked file keeps
// the name the caller used: "proj/board.kicad_sch" gives the id "board.kicad_sch" and the name
// "board". attributeItems reads part_number_attribute, which therefore has to be declared before
// it in the class.
Extractor::Extractor(const std::vector<NetlistComponent>& components,
                     const std::vector<NetlistLibraryPart>& library_parts,
                     const std::vector<NetlistLibrary>& libraries_, const std::filesystem::path& path,
                     std::string attribute, bool update_request, ExtractorSettings settings)
    : part_number_attribute(std::move(attribute)),
      kicad_cli(std::move(settings.kicad_cli)),
      is_thumbnail_mode(settings.is_thumbnail_mode),
      include_dnp(settings.include_dnp),
      schematic_path(resolved_path(path)),
      bom_id(path.filename().string()),
      bom_name(path.stem().string()),
      is_update_request(update_request),
      instances(components),
      library_items(library_parts),
      libraries(libraries_),
      attributeItems(collect_attribute_items(library_parts, part_number_attribute)) {}

// The result is the gate that create_bom_item_from_schematic checks: a symbol missing from it
// yields no item. Names are kept in the netlist's own form, including a leading colon when the
// library is empty.
std::set<std::string> Extractor::collect_attribute_items(const std::vector<NetlistLibraryPart>& library_parts,
                                                         std::string_view attribute) {
    std::set<std::string> accepted;
    // With the default attribute the symbol name can serve as the part number, so no library field
    // is required and every part is accepted.
    const bool by_symbol_name = attribute == constants::DEFAULT_PART_NUMBER;
    for (const auto& part : library_parts) {
        if (!by_symbol_name && !has_text(part.fields, attribute)) continue;
        accepted.insert(symbol_full_name(part));
    }
    return accepted;
}

// Finds symbols whose library part lacks the part-number field although at least one of their
// components has it filled in. Such components are not accepted by the extraction, which looks at
// the library part alone. Names are returned once each, in the order the netlist first shows them.
std::vector<std::string> Extractor::symbols_with_field_only_on_instances(
    const std::vector<NetlistComponent>& components, const std::vector<NetlistLibraryPart>& library_parts,
    std::string_view attribute, bool include_dnp) {
    std::vector<std::string> symbols;
    if (attribute == constants::DEFAULT_PART_NUMBER) return symbols;
    const std::set<std::string> accepted = collect_attribute_items(library_parts, attribute);
    std::set<std::string> known;
    for (const auto& part : library_parts) known.insert(symbol_full_name(part));
    for (const auto& component : components) {
        // Components that the part list would leave out anyway must not cause a symbol to be
        // reported.
        if (!component.libsource || (!include_dnp && is_dnp(component))) continue;
        std::string symbol = symbol_full_name(*component.libsource);
        // A symbol without a library part in the netlist is skipped too, since nothing can be said
        // about its library fields.
        if (!known.contains(symbol) || accepted.contains(symbol)) continue;
        if (!has_text(component.fields, attribute)) continue;
        if (std::find(symbols.begin(), symbols.end(), symbol) == symbols.end())
            symbols.push_back(std::move(symbol));
    }
    return symbols;
}

// Orders text case-insensitively with digit runs compared by value, so R2 comes before R10.
// Returns false for identical strings, as a sort comparison must.
bool Extractor::natural_less(std::string_view left, std::string_view right) {
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; };
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < left.size() && j < right.size()) {
        if (is_digit(left[i]) && is_digit(right[j])) {
            std::size_t end_i = i;
            std::size_t end_j = j;
            while (end_i < left.size() && is_digit(left[end_i])) ++end_i;
            while (end_j < right.size() && is_digit(right[end_j])) ++end_j;
            std::string_view a = left.substr(i, end_i - i);
            std::string_view b = right.substr(j, end_j - j);
            while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
            while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
            // With leading zeros gone, the longer run is the larger number, and runs of equal
            // length compare correctly as text. Nothing is converted to an integer, so a digit run
            // of any length cannot overflow: "007" against "12" becomes "7" against "12", and one
            // digit is less than two.
            if (a.size() != b.size()) return a.size() < b.size();
            if (a != b) return a < b;
            i = end_i;
            j = end_j;
            continue;
        }
        const char a = upper(left[i]);
        const char b = upper(right[j]);
        // Compared as unsigned so that bytes of non-ASCII characters sort after ASCII whether or
        // not char is signed on the platform.
        if (a != b) return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
        ++i;
        ++j;
    }
    // At least one side is used up here, so the shorter remainder goes first: "R1" comes before
    // "R1A".
    const std::size_t rest_left = left.size() - i;
    const std::size_t rest_right = right.size() - j;
    if (rest_left != rest_right) return rest_left < rest_right;
    return left < right;  // the same for the eye (R01 and R1, r1 and R1): any fixed order
}

// The presence of the property decides; its value is not looked at.
bool Extractor::is_dnp(const NetlistComponent& component) {
    return component.properties.contains("dnp");
}

// Gives the library and name under which a symbol is listed, which can differ from the netlist's
// own. The result is cached even when the schematic offers no library id, in which case the
// netlist's names stay, so a part is looked up and logged at most once.
const Extractor::SymbolName& Extractor::symbol_name(const NetlistLibraryPart& part) {
    const auto known = symbol_names_.find(&part);
    if (known != symbol_names_.end()) return known->second;
    SymbolName name{part.lib, part.part, full_name_of(part.lib, part.part)};
    if (part.lib.empty()) {
        // The schematic files are read only when the first symbol without a library turns up, and
        // then kept for the others.
        if (!schematic_files_) schematic_files_ = KiCadHelper::read_hierarchy(schematic_path);
        if (const auto library_id = schematic_files_->library_id_of(part.part)) {
            // "Device:R" splits into library "Device" and name "R"; an id without a colon becomes
            // the name and leaves the library empty.
            const std::size_t colon = library_id->find(':');
            name.library = colon == std::string::npos ? "" : library_id->substr(0, colon);
            name.name = colon == std::string::npos ? *library_id : library_id->substr(colon + 1);
            name.full_name = full_name_of(name.library, name.name);
            CLOG_INFO(extractor_log(),
                      "Symbol '{}' was changed in the schematic (the netlist names it without library); "
                      "it is listed as {}, its library id in the schematic",
                      symbol_full_name(part), name.full_name);
        }
    }
    return symbol_names_.emplace(&part, std::move(name)).first->second;
}

// Must produce the same text as the overload for NetlistLibSource, because components are matched
// to library parts by comparing the two.
std::string Extractor::symbol_full_name(const NetlistLibraryPart& part) {
    return full_name_of(part.lib, part.part);
}

std::string Extractor::symbol_full_name(const NetlistLibSource& source) {
    return full_name_of(source.lib, source.part);
}

// Returns null when the component names no symbol or one the netlist does not define;
// get_part_list then ends up producing no item for it. The index is built on the first call, and
// of several parts with the same full name the first is kept.
const NetlistLibraryPart* Extractor::find_library_part_(const NetlistComponent& component) {
    if (!component.libsource) return nullptr;
    if (!library_part_index_) {
        library_part_index_.emplace();
        library_part_index_->reserve(library_items.size());
        for (const auto& part : library_items)
            library_part_index_->try_emplace(symbol_full_name(part), &part);
    }
    // Reuses one member buffer so that no new string is needed for each component. The spelling
    // has to match full_name_of, which produced the keys of the index.
    symbol_key_.assign(component.libsource->lib).append(":").append(component.libsource->part);
    auto found = library_part_index_->find(std::string_view(symbol_key_));
    return found == library_part_index_->end() ? nullptr : found->second;
}

// Asks three sources in order: the netlist's own library list, the answers already worked out, and
// finally the resolver. An entry in the netlist wins even if the library tables point elsewhere.
std::optional<std::string> Extractor::library_uri_(const std::string& library) {
    if (!library_index_) {
        library_index_.emplace();
        for (const auto& entry : libraries) library_index_->try_emplace(entry.logical, &entry);
    }
    auto found = library_index_->find(std::string_view(library));
    if (found != library_index_->end()) return found->second->uri;
    // kicad-cli names files only for libraries its own tables list; a user who never ran KiCad has no
    // global table, so KiCad's stock libraries are looked up as KiCad itself would.
    auto known = resolved_libraries_.find(library);
    // Failed lookups are remembered as well, so the warning below appears once per library and not
    // once per component.
    if (known != resolved_libraries_.end()) return known->second;
    if (!library_resolver_) library_resolver_.emplace(schematic_path.parent_path());
    std::optional<std::string> uri;
    if (auto file = library_resolver_->resolve(library))
        uri = file->string();
    else
        CLOG_WARNING(extractor_log(),
                     "Symbol library '{}' is in no library table: its symbols get no thumbnail", library);
    resolved_libraries_.emplace(library, uri);
    return uri;
}

// Can be called again on the same object: results and per-run indexes are reset first, while the
// symbol names and library lookups are kept, as they depend only on the input.
void Extractor::get_part_list() {
    // Two DEBUG lines per component: written out together rather than one write each.
    LogBatch log_batch;
    // These containers must be reset together. catalog_index_ holds positions in item_list, and
    // repeat_plans_ lets components skip the full build, so stale entries would point at items of
    // an earlier run.
    item_list.clear();
    template_plans_.clear();
    invalid_items.clear();
    library_references.clear();
    thumbnails.clear();
    symbol_copies.clear();
    bom_document = init_bom_document();
    CLOG_DEBUG(extractor_log(), "preparing PartList. {}", bom_name);
    left_out_dnp.clear();
    merged_footprints.clear();
    catalog_index_.clear();
    repeat_plans_.clear();
    // The root item takes its id and name from bom_document, which is why the document is set up
    // first. It occupies position 0, and its index entry has no library part, so
    // merge_repeated_component_ does not match that entry.
    item_list.push_back(create_root_item_from_schematic());
    catalog_index_.try_emplace(item_list.front().name.value_or(""), CatalogEntry{0, nullptr});
    LineMembersMap lines;
    for (const auto& component : instances) {
        // Checked before the symbol lookup, so a part left out here cannot put its symbol into
        // invalid_items either.
        if (!include_dnp && is_dnp(component)) {
            left_out_dnp.push_back(component.ref);
            continue;
        }
        const NetlistLibraryPart* library_part = find_library_part_(component);
        // A successful merge has already updated the line, the catalog item and the member lists,
        // so nothing below may run for this component.
        if (library_part != nullptr && merge_repeated_component_(component, *library_part, lines)) continue;
        auto item = get_bom_item_from_schematic(&component, library_part);
        if (!item) continue;
        const BomProperty* footprint =
            item->find_property(BomInstanceProperties::SCHEMATIC_FOOTPRINT_PROPERTY);
        // Members are collected under the final sourceId, including any do-not-populate suffix.
        // This has to happen before the item is moved into the document, because footprint points
        // into the item's properties.
        LineMembers& line = lines[item->sourceId.value_or("")];
        line.references.push_back(component.ref);
        if (footprint != nullptr && !footprint->value.empty() &&
            std::find(line.footprints.begin(), line.footprints.end(), footprint->value) ==
                line.footprints.end())
            line.footprints.push_back(footprint->value);
        bom_document->add_item(std::move(item));
    }
    if (!left_out_dnp.empty())
        CLOG_INFO(extractor_log(), "{} do-not-populate parts left out of the part list: {}",
                  left_out_dnp.size(), fmt::join(left_out_dnp, ", "));

    // Runs only after all components are placed, since a line's references and footprints are not
    // complete before that.
    for (auto& item : bom_document->mutable_items()) {
        const auto line = lines.find(item.sourceId.value_or(""));
        if (line == lines.end()) continue;
        // References in the order every BOM prints them, not the netlist's (unless a library field took
        // the designator's place: that text is left as it is).
        std::vector<std::string>& references = line->second.references;
        BomProperty* designators = item.find_property(BomInstanceProperties::REFERENCE_DESIGNATOR_PROPERTY);
        if (references.size() > 1 && designators != nullptr &&
            designators->value == fmt::format("{}", fmt::join(references, ", "))) {
            std::stable_sort(references.begin(), references.end(),
                             [](const std::string& a, const std::string& b) { return natural_less(a, b); });
            designators->value = fmt::format("{}", fmt::join(references, ", "));
        }
        // A line whose members sit on different footprints names all of them, so none is lost in the
        // merge.
        const std::vector<std::string>& footprints = line->second.footprints;
        // With fewer than two distinct footprints there is nothing to join. Empty footprints were
        // never collected, so they do not count as a difference.
        if (footprints.size() < 2) continue;
        const std::string joined = fmt::format("{}", fmt::join(footprints, ", "));
        if (BomProperty* property = item.find_property(BomInstanceProperties::SCHEMATIC_FOOTPRINT_PROPERTY))
            property->value = joined;
        const BomProperty* value = item.find_property(BomInstanceProperties::SCHEMATIC_VALUE_PROPERTY);
        merged_footprints.push_back({item.name.value_or(""), value ? value->value : "", footprints});
        CLOG_WARNING(extractor_log(), "Footprints merged in '{}': {}", item.sourceId.value_or(""), joined);
    }
}

BomDocument Extractor::init_bom_document() const {
    BomDocument document(bom_id, bom_name);
    document.set_generation_params(BomType::PART_LIST);
    return document;
}

// Works with or without a document: before one exists, the id and name fall back to the values
// derived from the path.
BomItem Extractor::create_root_item_from_schematic() {
    BomItem root(bom_document ? bom_document->sourceId : bom_id, bom_document ? bom_document->name : bom_name,
                 0);
    root.type = constants::ASSEMBLY_TYPE;
    root.add_property(BomInventoryProperties::TYPE_PROPERTY, std::string(constants::ASSEMBLY_TYPE));
    if (is_thumbnail_mode)
        thumbnails[*root.name] = *root.name;
    else
        root.thumbnail.reset();
    CLOG_DEBUG(extractor_log(), "Creating item. id: \"{}\" name: \"{}\"", *root.sourceId, *root.name);
    return root;
}

// Builds one item holding all properties, before the templates divide them. Returns nothing for a
// missing component or library part and for a symbol that is not accepted.
std::optional<BomItem> Extractor::create_bom_item_from_schematic(const NetlistComponent* component,
                                                                 const NetlistLibraryPart* library_part) {
    if (component == nullptr || library_part == nullptr) return std::nullopt;
    const SymbolName& symbol = symbol_name(*library_part);
    const std::string& library = symbol.library;
    const std::string& part_name = symbol.name;
    // The accepted names are the netlist's own, as the part-number validation collected them.
    if (!attributeItems.contains(full_name_of(library_part->lib, library_part->part))) {
        // A rejected symbol is recorded once, however many components use it, and under its listed
        // name rather than the netlist's.
        if (std::find(invalid_items.begin(), invalid_items.end(), symbol.full_name) == invalid_items.end())
            invalid_items.push_back(symbol.full_name);
        return std::nullopt;
    }

    BomItem item(std::nullopt, std::nullopt, 0);
    const NamedTexts& library_fields = library_part->fields;
    item.properties.emplace().reserve(9 + library_fields.size());  // the fixed ones and the fields
    const std::string& value = component->value;
    // The order of these first properties is a contract: value, designator, footprint,
    // description, then the sheet name if there is one. learn_repeat_plan_ and
    // merge_repeated_component_ address them by index, so a property inserted or moved here must
    // be changed there as well.
    item.add_property(BomInstanceProperties::SCHEMATIC_VALUE_PROPERTY, value);
    item.add_property(BomInstanceProperties::REFERENCE_DESIGNATOR_PROPERTY, component->ref);
    item.add_property(BomInstanceProperties::SCHEMATIC_FOOTPRINT_PROPERTY, component->footprint);
    item.add_property(BomInstanceProperties::SCHEMATIC_DESCRIPTION_PROPERTY, component->description);
    const std::string* sheet =
        component->properties.find(BomInstanceProperties::SHEET_NAME_PROPERTY_INTERNAL);
    if (sheet != nullptr) item.add_property(BomInstanceProperties::SHEET_NAME_PROPERTY, *sheet);
    item.type = constants::PART_TYPE;
    item.add_property(BomInventoryProperties::TYPE_PROPERTY, std::string(constants::PART_TYPE));
    item.add_property(BomInventoryProperties::NAME_PROPERTY, part_name);
    item.add_property(BomInventoryProperties::LIBRARY_PROPERTY, library);
    for (const auto& [field, field_value] : library_fields) item.add_property(field, field_value);

    // Without a property of that name the listed symbol name serves as the part number. The lookup
    // covers the component's own properties too, so an attribute such as the value can make the
    // part number differ between components of one symbol.
    const BomProperty* part_number_property = item.find_property(part_number_attribute);
    std::string part_number = part_number_property ? part_number_property->value : symbol.full_name;
    // Part number "X1" with value "10k" gives "X1_10k". The same part number with value "22k"
    // therefore gets a line of its own, while both share one catalog item, which is keyed by the
    // part number alone.
    item.sourceId = part_number + "_" + value;
    item.name = std::move(part_number);

    CLOG_DEBUG(extractor_log(), "Creating item. id: \"{}\" name: \"{}\"", *item.sourceId, *item.name);
    CLOG_DEBUG(extractor_log(), "Properties initialized. name: \"{}\" id: \"{}\" count: \"{}\"\n", *item.name,
               *item.sourceId, item.properties->size());

    if (is_thumbnail_mode) {
        // All three maps are keyed by part number, so a later component with the same part number
        // replaces the entry.
        library_references[*item.name] = library_uri_(library);
        thumbnails[*item.name] = part_name;
        // The copy under the library id, or the changed copy the netlist names (without library).
        std::vector<std::string> copies{symbol.full_name};
        // A symbol without a library is given by its bare name here, without the leading colon
        // that full_name_of would add. For an unchanged symbol this equals the first entry and is
        // not listed twice.
        std::string own = library_part->lib.empty() ? library_part->part
                                                    : full_name_of(library_part->lib, library_part->part);
        if (own != copies.front()) copies.push_back(std::move(own));
        symbol_copies[*item.name] = std::move(copies);
    }
    return item;
}

// Turns one component into two items: the catalog item is stored in item_list, and the part-list
// line is returned for the caller to add.
std::optional<BomItem> Extractor::get_bom_item_from_schematic(const NetlistComponent* component,
                                                              const NetlistLibraryPart* library_part) {
    auto item = create_bom_item_from_schematic(component, library_part);
    if (!item) return std::nullopt;
    // Both items take their properties from the built list: the part-list line copies the few it keeps,
    // the catalog item then takes the rest over, so no property is copied that is not kept.
    std::optional<std::vector<BomProperty>> properties = std::move(item->properties);
    // A moved-from optional still counts as holding a value, so it is reset explicitly; the clones
    // below then carry no properties.
    item->properties.reset();
    // One catalog item per part number, kept where the first one went (the service is sent each part
    // number once, as its last component made it).
    auto [entry, added] =
        catalog_index_.try_emplace(*item->name, CatalogEntry{item_list.size(), library_part});
    if (added) {
        item_list.push_back(item->clone());
    } else {
        // The library part is updated along with the item, because merge_repeated_component_ may
        // only take its short path while the catalog item stems from the same library part.
        item_list[entry->second.position] = item->clone();
        entry->second.library_part = library_part;
    }
    // Taken after the insertion above, since adding to item_list can move its elements.
    BomItem& catalog_item = item_list[entry->second.position];

    // The plans and the repeat plan read the property list, and the line copies from it, so all
    // three steps must come before the list is moved into the catalog item.
    const TemplatePlans& plans = template_plans_for_(library_part, properties);
    if (properties) learn_repeat_plan_(*component, library_part, *properties, plans);
    item->properties = apply_template_plan_(plans.part_list, properties, false);
    // With no names left for the catalog template, the item keeps the whole list, just as
    // assign_template leaves an item alone when given no names.
    catalog_item.properties = std::move(properties);
    if (!plans.catalog_names_empty)
        catalog_item.properties = apply_template_plan_(plans.catalog, catalog_item.properties, true);

    item->thumbnail.reset();
    if (!is_thumbnail_mode) catalog_item.thumbnail.reset();
    // A do-not-populate part kept in the part list never shares a line with fitted ones: a merged line
    // would order it to be fitted.
    if (is_dnp(*component)) {
        // The catalog item was cloned earlier and keeps the plain sourceId; only the part-list
        // line gets the suffix.
        item->sourceId = *item->sourceId + DNP_SOURCE_SUFFIX;
        item->add_property(DNP_PROPERTY, DNP_PROPERTY);
    }
    return item;
}

// Records what merge_repeated_component_ needs to compute a part number without building an item.
// Components with and without a sheet name get separate plans, because the extra property shifts
// the positions after it.
void Extractor::learn_repeat_plan_(const NetlistComponent& component, const NetlistLibraryPart* library_part,
                                   const std::vector<BomProperty>& properties, const TemplatePlans& plans) {
    const bool has_sheet = component.properties.contains(BomInstanceProperties::SHEET_NAME_PROPERTY_INTERNAL);
    // The first component of a pair settles its plan; later ones return at once. An unusable plan
    // is kept as well, and components of that pair then go through the full build.
    auto [known, added] = repeat_plans_.try_emplace({library_part, has_sheet});
    if (!added) return;
    RepeatPlan& plan = known->second;
    plan.property_count = properties.size();
    // The part-list line's designator and footprint must be the component's own (properties 1 and 2,
    // as create_bom_item_from_schematic lists them), not a library field the template matched to the
    // same name.
    const auto first_slot = [&](const char* name) -> const TemplateSlot* {
        for (const auto& slot : plans.part_list)
            if (slot.name == name) return &slot;
        return nullptr;
    };
    const TemplateSlot* designator = first_slot(BomInstanceProperties::REFERENCE_DESIGNATOR_PROPERTY);
    const TemplateSlot* footprint = first_slot(BomInstanceProperties::SCHEMATIC_FOOTPRINT_PROPERTY);
    plan.usable =
        designator != nullptr && designator->source == 1 && footprint != nullptr && footprint->source == 2;
    // Below this index the properties belong to the component, from there on they are the same for
    // all components of the library part. An attribute found at index 0 is thus stored as a
    // position, to be read from each component's value, while one found among the library fields
    // is stored as text.
    const std::size_t instance_count = has_sheet ? 5 : 4;
    for (std::size_t i = 0; i < properties.size(); ++i) {
        if (properties[i].name != part_number_attribute) continue;
        if (i < instance_count)
            plan.part_number_source = i;
        else
            plan.part_number = properties[i].value;
        return;
    }
    // Mirrors the fallback in create_bom_item_from_schematic, so that both ways arrive at the same
    // part number.
    plan.part_number = symbol_name(*library_part).full_name;
}

// Adds a component to an existing line without building an item. When it returns false, no line or
// catalog item has been changed and the caller must do the full build.
bool Extractor::merge_repeated_component_(const NetlistComponent& component,
                                          const NetlistLibraryPart& library_part, LineMembersMap& lines) {
    const std::string* sheet = component.properties.find(BomInstanceProperties::SHEET_NAME_PROPERTY_INTERNAL);
    const auto known = repeat_plans_.find({&library_part, sheet != nullptr});
    if (known == repeat_plans_.end() || !known->second.usable) return false;
    const RepeatPlan& plan = known->second;
    const std::string* part_number = &plan.part_number;
    if (plan.part_number_source) {
        // The order must match the first properties in create_bom_item_from_schematic. The sheet
        // pointer is null only under the plan without a sheet name, whose positions end at 3, so
        // it is not picked in that case.
        const std::string* instance_texts[] = {&component.value, &component.ref, &component.footprint,
                                               &component.description, sheet};
        part_number = instance_texts[*plan.part_number_source];
    }
    source_id_.assign(*part_number).append("_").append(component.value);
    const bool dnp = is_dnp(component);
    if (dnp) source_id_.append(DNP_SOURCE_SUFFIX);
    // The short path needs a line with this exact id and a catalog item last built from this
    // library part. If two library parts share a part number, a switch from one to the other goes
    // through the full build, so the catalog item follows the latest component.
    BomItem* line = bom_document->find_item(source_id_);
    const auto catalog = catalog_index_.find(std::string_view(*part_number));
    if (line == nullptr || catalog == catalog_index_.end() || catalog->second.library_part != &library_part)
        return false;
    // Looked up only after the checks, because the subscript would otherwise leave an empty entry
    // behind, and before the suffix is removed, because the lines are keyed with it.
    LineMembers& members = lines[source_id_];
    // The catalog item's sourceId is the part's, whether or not this part is fitted.
    if (dnp) source_id_.resize(source_id_.size() - std::string_view(DNP_SOURCE_SUFFIX).size());

    CLOG_DEBUG(extractor_log(), "Creating item. id: \"{}\" name: \"{}\"", source_id_, *part_number);
    CLOG_DEBUG(extractor_log(), "Properties initialized. name: \"{}\" id: \"{}\" count: \"{}\"\n",
               *part_number, source_id_, plan.property_count);
    // The catalog item is the same but for its sourceId (and its thumbnail name, random either way).
    item_list[catalog->second.position].sourceId = source_id_;
    if (BomProperty* designators =
            line->find_property(BomInstanceProperties::REFERENCE_DESIGNATOR_PROPERTY)) {
        // The separator has to be the one get_part_list joins with, as it sorts the designators
        // only if the text equals the joined references.
        designators->value += ", ";
        designators->value += component.ref;
    } else {
        line->add_property(BomInstanceProperties::REFERENCE_DESIGNATOR_PROPERTY, component.ref);
    }
    line->quantity += 1;
    members.references.push_back(component.ref);
    if (!component.footprint.empty() && std::find(members.footprints.begin(), members.footprints.end(),
                                                  component.footprint) == members.footprints.end())
        members.footprints.push_back(component.footprint);
    return true;
}

// Returns a reference into the library part's own list of plans; the caller finishes with it
// before another item can add to that list.
const Extractor::TemplatePlans& Extractor::template_plans_for_(
    const NetlistLibraryPart* library_part, const std::optional<std::vector<BomProperty>>& properties) {
    // The components of one library part build the same property names (the sheet name aside), so the
    // plans are made once per list of names and checked against the names of every item.
    static const std::vector<BomProperty> none;
    const std::vector<BomProperty>& list = properties ? *properties : none;
    auto& known = template_plans_[library_part];
    for (const auto& plans : known) {
        // The kind of request is part of the match because a plan made for an update contains no
        // empty placeholders.
        if (plans.update_request != is_update_request || plans.names.size() != list.size()) continue;
        bool same = true;
        // Names must agree in order as well as in spelling, since a plan refers to properties by
        // position.
        for (std::size_t i = 0; same && i < list.size(); ++i) same = plans.names[i] == list[i].name;
        if (same) return plans;
    }
    TemplatePlans plans;
    plans.update_request = is_update_request;
    for (const auto& property : list) plans.names.push_back(property.name);
    const auto& instance_names = instance_property_names();
    std::vector<std::string> catalog_names;
    for (const auto& name : plans.names)
        if (std::find(instance_names.begin(), instance_names.end(), name) == instance_names.end())
            catalog_names.push_back(name);
    plans.part_list = template_plan_(list, instance_names);
    // The catalog item's template runs on what is left after the part-list line's, which is the same
    // list: the part-list line only copies.
    plans.catalog = template_plan_(list, catalog_names);
    plans.catalog_names_empty = catalog_names.empty();
    return known.emplace_back(std::move(plans));
}

// An empty list of names means no template, and the item stays as it is. An item without
// properties is planned against an empty list, so the plan has no sources and at most adds
// placeholders.
void Extractor::assign_template(BomItem& item, const std::vector<std::string>& names) const {
    if (names.empty()) return;
    static const std::vector<BomProperty> none;
    item.properties = apply_template_plan_(template_plan_(item.properties ? *item.properties : none, names),
                                           item.properties, true);
}

// Works on names and positions only and copies no values, which is what lets one plan serve many
// items. For properties [Value, MPN] and names [mpn, MPN], both names find index 1; the two slots
// end up named "MPN", and only the second is marked as the last use.
Extractor::TemplatePlan Extractor::template_plan_(const std::vector<BomProperty>& old_properties,
                                                  const std::vector<std::string>& names) const {
    // The property a folded name finds: of several with the same folded name, the later one wins.
    const auto find_folded = [&](std::string_view lowered) -> std::optional<std::size_t> {
        // Counts down with the decrement inside the test, so an empty list gives no iterations and
        // the unsigned index never wraps below zero in the body.
        for (std::size_t i = old_properties.size(); i-- > 0;)
            if (folds_to(old_properties[i].name, lowered)) return i;
        return std::nullopt;
    };

    // A property that two names find is kept twice; like one shared object it ends up named by the
    // later of the two, so the renaming is applied after all names are placed.
    TemplatePlan plan;
    plan.reserve(names.size());
    std::vector<const std::string*> final_names(old_properties.size(), nullptr);
    for (const auto& name : names) {
        const std::string lowered = lower_name(name);
        if (is_reserved_template_name(lowered)) continue;
        if (const auto found = find_folded(lowered)) {
            final_names[*found] = &name;
            plan.push_back({*found, name, false});
        } else if (!is_update_request) {
            // A name that finds nothing becomes an empty property on a first request; on an update
            // it is left out.
            plan.push_back({std::nullopt, name, false});
        }
    }
    std::vector<bool> seen(old_properties.size(), false);
    // Walking backwards, the first slot met for a property is its last use in forward order, the
    // only one from which the property may be moved.
    for (auto slot = plan.rbegin(); slot != plan.rend(); ++slot) {
        if (!slot->source) continue;
        slot->name = *final_names[*slot->source];
        slot->last_use = !seen[*slot->source];
        seen[*slot->source] = true;
    }
    return plan;
}

// The plan must have been made for a list with the same names in the same order, as its positions
// are used without a check. With take_over the list is left with moved-from elements, so callers
// replace or drop it afterwards.
std::vector<BomProperty> Extractor::apply_template_plan_(const TemplatePlan& plan,
                                                         std::optional<std::vector<BomProperty>>& properties,
                                                         bool take_over) {
    std::vector<BomProperty> kept;
    kept.reserve(plan.size());
    for (const auto& slot : plan) {
        if (!slot.source) {
            BomProperty& placeholder = kept.emplace_back(slot.name, "", "string");
            placeholder.sourcePropertyId.reset();
            continue;
        }
        BomProperty& source = (*properties)[*slot.source];
        // An earlier slot for the same property must copy; moving there would leave the later slot
        // with an emptied source. Without take_over everything is copied and the list stays intact
        // for the catalog item.
        BomProperty& property =
            take_over && slot.last_use ? kept.emplace_back(std::move(source)) : kept.emplace_back(source);
        // The template's spelling replaces the property's own, which may differ in case because
        // the match was made on folded names.
        property.name = slot.name;
    }
    return kept;
}

}  // namespace caldrix
