#pragma once
// The import document model: what the service's import endpoints receive.
//
// The records are typed classes rather than free-form JSON bags: the builder touches every item and
// property of a 20k-component schematic, and typed members make that cheap and make a misspelt member
// a compile error. The wire text is produced in one place (to_json), member by member in the order the
// service expects; null members are written as null, absent ones (std::nullopt where noted) are left
// out. from_json reads that wire form back, strictly, for round-trip checks and for servers that
// receive it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/serializable.h"

namespace caldrix {

// Document types; values() enumerates them in definition order.
struct BomType {
    static constexpr const char* CATALOG = "PartCatalog";
    static constexpr const char* PART_LIST = "PartList";
    static constexpr const char* SINGLE_LEVEL_BOM = "SingleLevelBOM";
    static constexpr const char* MULTI_LEVEL_BOM = "MultiLevelBOM";
    static std::vector<std::string> values() {
        return {CATALOG, PART_LIST, SINGLE_LEVEL_BOM, MULTI_LEVEL_BOM};
    }
    // Text for messages; an unknown type is returned unchanged.
    static std::string display_name(std::string_view bom_type);
};

// A fresh thumbnail file name: a random (version 4) UUID as 32 lowercase hex digits, then ".png".
// Throws std::runtime_error when the system's random source fails.
std::string new_thumbnail_name();

class BomProperty {
  public:
    BomProperty(std::string name, std::string value, std::string type = "string");

    // Wire members, in wire order.
    std::optional<std::string> sourcePropertyId;  // null for placeholders
    std::string name;
    std::string value;
    std::string type;
    std::optional<std::string> displayName;  // absent until setUnits
    std::optional<std::string> valueLabel;   // absent until setValueLabel

    // "{name} ({units})" as displayName; empty units change nothing.
    void setUnits(const std::string& units);
    // Empty label changes nothing.
    void setValueLabel(const std::string& label);

    Json to_json() const;
    static BomProperty from_json(const Json& json);
    bool operator==(const BomProperty&) const = default;
};

class BomItem {
  public:
    // The thumbnail name is made afresh for every constructed item; copies (clone) keep it.
    BomItem(std::optional<std::string> source_id, std::optional<std::string> name, int level = 0);

    // Wire members, in wire order (configurationName is always null and has no member here).
    std::optional<std::string> sourceId;
    std::optional<std::string> name;
    std::optional<std::string> thumbnail;  // absent when removed (no thumbnail applies)
    std::int64_t itemLevel = 0;
    std::string type;
    std::int64_t quantity = 1;
    std::optional<std::vector<BomProperty>> properties;  // null until the first property
    std::optional<std::vector<BomItem>> itemsList;       // null until the first child

    // Creates a property, applies setUnits, appends it and returns it. The reference stays valid
    // until the next property is added.
    BomProperty& add_property(const std::string& name, const std::string& value,
                              const std::string& type = "string", const std::string& units = "");
    // A "link" property; the label is dropped when the value is empty.
    BomProperty& add_link_property(const std::string& name, const std::string& value,
                                   const std::string& label = "");
    // Adds a child: the first child turns this item into an assembly; a child whose name is already
    // present adds its quantity to that child instead. Null is logged and ignored.
    void add_item(std::optional<BomItem> child);
    // First property with exactly this name, or nullptr.
    BomProperty* find_property(std::string_view property_name);
    const BomProperty* find_property(std::string_view property_name) const;

    BomItem clone() const { return *this; }

    Json to_json() const;
    static BomItem from_json(const Json& json);
    bool operator==(const BomItem&) const = default;

  private:
    BomItem() = default;  // for from_json
};

class BomGenerationParams {
  public:
    explicit BomGenerationParams(std::string bom_type) : bomType(std::move(bom_type)) {}
    std::string bomType;

    Json to_json() const;
    static BomGenerationParams from_json(const Json& json);
    bool operator==(const BomGenerationParams&) const = default;
};

class BomDocument {
  public:
    BomDocument(std::string source_id, std::string name);

    // Wire members, in wire order (configurationName is always null; items via items()).
    std::string extractorVersion;
    std::string sourceProduct;
    std::string sourceProductVersion;
    std::string sourceId;
    std::string name;
    Json templateId = nullptr;  // an identifier as the service gave it (text), or null
    std::string created;
    std::string createdBy;
    std::optional<BomGenerationParams> generationParams;  // absent until set_generation_params
    std::optional<Json> mergeDocumentId;                  // absent unless bound to an existing catalog

    void set_generation_params(const std::string& bom_type) { generationParams.emplace(bom_type); }

    // Appends the item, or merges it into the first item with the same sourceId: the new item's
    // "Reference Designator" is appended to the existing one after ", " and the quantities are summed;
    // its other properties are dropped. Null is logged and ignored.
    void add_item(std::optional<BomItem> item);
    const std::vector<BomItem>& items() const { return items_; }
    // The item add_item would merge an item with this sourceId into, or nullptr. The caller may edit
    // it but not its sourceId.
    BomItem* find_item(const std::string& source_id);
    // For edits in place; the merge index is rebuilt on the next add_item.
    std::vector<BomItem>& mutable_items() {
        index_valid_ = false;
        return items_;
    }

    Json to_json() const;
    std::string toJson() const { return to_json_text(to_json()); }
    static BomDocument from_json(const Json& json);

  private:
    void rebuild_index_();

    std::vector<BomItem> items_;
    // sourceId -> position of the first item with it, so merging stays linear on large schematics.
    std::unordered_map<std::string, std::size_t> index_;
    std::optional<std::size_t> null_source_index_;  // first item whose sourceId is null
    bool index_valid_ = true;
};

// The payload of one import request.
class BomStructure {
  public:
    std::optional<std::vector<BomDocument>> bomdocument;        // part lists, null until add_bom
    std::optional<std::vector<BomDocument>> inventorydocument;  // catalogs, null until add_part_catalog

    void add_bom(BomDocument document);
    void add_part_catalog(BomDocument document);

    Json to_json() const;
    std::string toJson() const { return to_json_text(to_json()); }
    static BomStructure from_json(const Json& json);
};

}  // namespace caldrix
