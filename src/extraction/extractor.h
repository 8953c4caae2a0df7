#pragma once
// Extractor: one BOM run over a parsed schematic. This file holds the item builder, which turns the
// netlist's components into the part list (instances grouped by part number and value) and the catalog
// item list (root assembly first, then one item per accepted component), plus the thumbnail
// bookkeeping the drawing step needs.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "caldrix_sdk/bom_document.h"
#include "common/serializable.h"
#include "kicad_interface/bom_xml_parser.h"
#include "kicad_interface/kicad_helper.h"
#include "kicad_interface/symbol_library_table.h"

namespace caldrix {

// Settings a run reads once at its start.
struct ExtractorSettings {
    std::string kicad_cli;           // the "kicadCli" setting
    bool is_thumbnail_mode = false;  // "thumbnailMethod" is "Schematic Library Images"
    bool include_dnp = false;        // do-not-populate parts stay in the part list
};

// A part-list group whose members carry different footprints.
struct MergedFootprints {
    std::string part_number;
    std::string value;
    std::vector<std::string> footprints;  // distinct, in order of first appearance
};

class Extractor {
  public:
    // The part-list line property that marks do-not-populate parts kept in the part list; such parts
    // get lines of their own.
    static constexpr const char* DNP_PROPERTY = "DNP";
    // Order of reference designators on a line, as KiCad sorts them: letters compared ignoring case,
    // digit runs by their numbers, so C2 before C10 and R1 before R1A before R2.
    static bool natural_less(std::string_view left, std::string_view right);
    // Whether the netlist marks the component do-not-populate.
    static bool is_dnp(const NetlistComponent& component);

    // The part-list properties taken from a component instance, in part-list order.
    static const std::vector<std::string>& instance_property_names();

    // The run borrows the schematic's lists: the parsed schematic must outlive the Extractor.
    // attributeItems starts as collect_attribute_items(library parts, part_number_attribute); a driver
    // that validated the field itself may replace it before get_part_list.
    Extractor(const BomXmlParser& schematic, const std::filesystem::path& schematic_path,
              std::string part_number_attribute, bool is_update_request, ExtractorSettings settings = {});
    Extractor(BomXmlParser&&, const std::filesystem::path&, std::string, bool,
              ExtractorSettings = {}) = delete;
    Extractor(const std::vector<NetlistComponent>& components,
              const std::vector<NetlistLibraryPart>& library_parts,
              const std::vector<NetlistLibrary>& libraries, const std::filesystem::path& schematic_path,
              std::string part_number_attribute, bool is_update_request, ExtractorSettings settings = {});
    Extractor(const Extractor&) = delete;
    Extractor& operator=(const Extractor&) = delete;

    // Accepted symbol full names ("{lib}:{part}") for a part-number field: with the default field every
    // library part; otherwise those whose fields hold a non-empty value under exactly that name. An
    // empty result means no component can be built (the driver refuses the run).
    static std::set<std::string> collect_attribute_items(const std::vector<NetlistLibraryPart>& library_parts,
                                                         std::string_view part_number_attribute);
    // Symbols ("{lib}:{part}") whose library entry has the field empty or missing while a placed
    // component of the symbol carries a value for it, in order of first such component. Such parts
    // would be skipped like any other without a part number, so the driver refuses the run. Without
    // include_dnp, do-not-populate components (left out anyway) do not count. Empty for the default
    // field.
    static std::vector<std::string> symbols_with_field_only_on_instances(
        const std::vector<NetlistComponent>& components, const std::vector<NetlistLibraryPart>& library_parts,
        std::string_view part_number_attribute, bool include_dnp = true);
    // "{lib}:{part}" of a library part or of a component's libsource.
    static std::string symbol_full_name(const NetlistLibraryPart& part);
    static std::string symbol_full_name(const NetlistLibSource& source);
    // The library and name a library part is known by in the part list and catalog. A symbol edited in
    // the schematic comes in the netlist without a library, as the schematic's renamed copy
    // (":SIM4X32_4"); it is known by the library id the schematic keeps for it (video_schlib:SIM4X32),
    // so that all its parts group as in KiCad's own BOM. Otherwise the netlist's library and name.
    struct SymbolName {
        std::string library;
        std::string name;
        std::string full_name;  // "{library}:{name}"
    };
    const SymbolName& symbol_name(const NetlistLibraryPart& part);

    // Builds bom_document, item_list, invalid_items, library_references and thumbnails from scratch.
    void get_part_list();
    // An empty part list for this schematic, typed "PartList".
    BomDocument init_bom_document() const;
    // The root assembly item (catalog list only); records its thumbnail in thumbnail mode.
    BomItem create_root_item_from_schematic();
    // The full item of one component (instance and library properties), or null when the component
    // or its library part is missing or the symbol has no part number (then listed in invalid_items).
    std::optional<BomItem> create_bom_item_from_schematic(const NetlistComponent* component,
                                                          const NetlistLibraryPart* library_part);
    // The part-list item of one component, or null. Its catalog item goes into item_list: appended for a
    // new part number, or in place of the one item_list holds for it. A do-not-populate component's
    // item is a line of its own ("{part number}_{value}_DNP") marked with DNP_PROPERTY.
    std::optional<BomItem> get_bom_item_from_schematic(const NetlistComponent* component,
                                                       const NetlistLibraryPart* library_part);
    // Keeps and orders the item's properties by the given names (matched ignoring case). Names with no
    // property get an empty placeholder, except in an update request.
    void assign_template(BomItem& item, const std::vector<std::string>& names) const;

    // Run fields.
    std::string part_number_attribute;
    std::string kicad_cli;
    bool is_thumbnail_mode = false;
    bool include_dnp = false;
    std::filesystem::path schematic_path;  // absolute, symbolic links resolved
    std::string bom_id;                    // schematic file name with extension
    std::string bom_name;                  // schematic file name without its last extension
    bool is_update_request = false;
    const std::vector<NetlistComponent>& instances;
    const std::vector<NetlistLibraryPart>& library_items;
    const std::vector<NetlistLibrary>& libraries;
    std::set<std::string> attributeItems;

    // Filled by get_part_list.
    std::optional<BomDocument> bom_document;
    // The catalog items: the root assembly, then one per part number in order of first appearance,
    // each as the last component with that part number made it.
    std::vector<BomItem> item_list;
    std::vector<std::string> invalid_items;  // distinct, in order of first occurrence
    std::map<std::string, std::optional<std::string>> library_references;  // part number -> library file
    std::map<std::string, std::string> thumbnails;                         // part number -> symbol name
    // Part number -> the names the schematic's copies of its symbol may have (lib_symbols), preferred
    // first: drawn from when the library file cannot be.
    std::map<std::string, std::vector<std::string>> symbol_copies;
    std::vector<std::string> left_out_dnp;            // references of do-not-populate parts left out
    std::vector<MergedFootprints> merged_footprints;  // groups listing several footprints, in item order

  private:
    const NetlistLibraryPart* find_library_part_(const NetlistComponent& component);
    std::optional<std::string> library_uri_(const std::string& library);
    // symbol_name's answers, and the renamed copies read from the schematic files (once, when the
    // netlist has a symbol without library).
    std::unordered_map<const NetlistLibraryPart*, SymbolName> symbol_names_;
    std::optional<SchematicHierarchy> schematic_files_;
    // What a template keeps of a property list, in template order: the position of each kept property
    // (none for a placeholder), the name it gets, and whether no later slot takes the same property.
    struct TemplateSlot {
        std::optional<std::size_t> source;
        std::string name;
        bool last_use = false;
    };
    using TemplatePlan = std::vector<TemplateSlot>;
    // The plans of the part-list line and of the catalog item for one list of property names.
    struct TemplatePlans {
        std::vector<std::string> names;
        bool update_request = false;
        TemplatePlan part_list;
        TemplatePlan catalog;
        bool catalog_names_empty = false;  // the catalog item then keeps its properties as they are
    };
    TemplatePlan template_plan_(const std::vector<BomProperty>& properties,
                                const std::vector<std::string>& names) const;
    // take_over: the list is not used afterwards, so a property's last use moves it out.
    static std::vector<BomProperty> apply_template_plan_(const TemplatePlan& plan,
                                                         std::optional<std::vector<BomProperty>>& properties,
                                                         bool take_over);
    const TemplatePlans& template_plans_for_(const NetlistLibraryPart* library_part,
                                             const std::optional<std::vector<BomProperty>>& properties);

    // Libraries the netlist names no file for, looked up in KiCad's library tables once each.
    std::optional<SymbolLibraryResolver> library_resolver_;
    std::map<std::string, std::optional<std::string>> resolved_libraries_;
    // A record per name, looked up by std::string_view without building a key string.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept {
            return std::hash<std::string_view>{}(name);
        }
    };
    template <typename Record>
    using NameIndex = std::unordered_map<std::string, const Record*, NameHash, std::equal_to<>>;
    // First entry per symbol full name / per library name; built on first use.
    std::optional<NameIndex<NetlistLibraryPart>> library_part_index_;
    std::optional<NameIndex<NetlistLibrary>> library_index_;
    std::string symbol_key_;  // find_library_part_'s "{lib}:{part}", reused from component to component
    // Template plans per library part, one per list of property names seen.
    std::unordered_map<const NetlistLibraryPart*, std::vector<TemplatePlans>> template_plans_;

    // Where item_list holds each part number's catalog item, and the library part that made it.
    struct CatalogEntry {
        std::size_t position = 0;
        const NetlistLibraryPart* library_part = nullptr;
    };
    std::unordered_map<std::string, CatalogEntry, NameHash, std::equal_to<>> catalog_index_;
    // A component whose part-list line and catalog item already exist changes only the line's
    // designators and quantity and the catalog item's sourceId: what such a component of a library part
    // (with or without a sheet name) needs to know, learnt from the first one fully built.
    struct RepeatPlan {
        bool usable = false;  // the part-list template keeps the designator and footprint as they are
        std::optional<std::size_t> part_number_source;  // property giving the part number, if any
        std::string part_number;                        // when it does not depend on the component
        std::size_t property_count = 0;
    };
    std::map<std::pair<const NetlistLibraryPart*, bool>, RepeatPlan> repeat_plans_;
    std::string source_id_;  // merge_repeated_component_'s sourceId, reused
    void learn_repeat_plan_(const NetlistComponent& component, const NetlistLibraryPart* library_part,
                            const std::vector<BomProperty>& properties, const TemplatePlans& plans);
    // Merges a component into its existing part-list line and catalog item; false when it needs the
    // full build (its line or catalog item is new, or the plan does not apply).
    // Members of each part-list line (by sourceId), in order of appearance: its references and its
    // distinct footprints.
    struct LineMembers {
        std::vector<std::string> references;
        std::vector<std::string> footprints;
    };
    using LineMembersMap = std::unordered_map<std::string, LineMembers>;
    bool merge_repeated_component_(const NetlistComponent& component, const NetlistLibraryPart& library_part,
                                   LineMembersMap& lines);
};

}  // namespace caldrix
