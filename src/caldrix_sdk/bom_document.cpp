/*
 * Builds import documents in memory and converts them to and from JSON. Items enter a document
 * through its add_item, which merges by sourceId using an index of positions that is rebuilt on
 * demand; children enter an item through BomItem::add_item, which merges by name. to_json descends
 * from the structure through documents and items to properties. from_json takes the same path,
 * checking the names and order of an object's members before it reads their values, and a mismatch
 * found there throws std::invalid_argument.
 */
#include "caldrix_sdk/bom_document.h"

#include <stdexcept>

#include "common/constants.h"
#include "common/logger.h"
#include "platform/crypto.h"

namespace caldrix {

namespace {

// BomDocument::add_item looks this name up by exact match; a property spelled differently is
// treated like the others and dropped on a merge.
constexpr const char* REFERENCE_DESIGNATOR = "Reference Designator";

Logger& api_log() {
    static Logger log = LoggerFactory::get_logger("caldrixAPI");
    return log;
}

Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// Strict readers for from_json: the wire form is ours, so a wrong type or a stray member is an error.
[[noreturn]] void bad(const std::string& what) {
    throw std::invalid_argument("Import document: " + what);
}

// Keeps "missing" apart from "null": an absent member throws here, while a null one is returned
// for the caller to judge.
const Json& member(const Json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end()) bad(std::string("missing member \"") + name + "\"");
    return *found;
}

std::string text_member(const Json& object, const char* name) {
    const Json& value = member(object, name);
    if (!value.is_string()) bad(std::string("member \"") + name + "\" must be text");
    return value.get<std::string>();
}

// Gives nullopt only for a null that is written out; leaving the member out altogether is still an
// error, raised by member().
std::optional<std::string> nullable_text_member(const Json& object, const char* name) {
    const Json& value = member(object, name);
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) bad(std::string("member \"") + name + "\" must be text or null");
    return value.get<std::string>();
}

// A number written with a fraction, such as 2.0, is refused even though its value is whole.
std::int64_t integer_member(const Json& object, const char* name) {
    const Json& value = member(object, name);
    if (!value.is_number_integer()) bad(std::string("member \"") + name + "\" must be an integer");
    return value.get<std::int64_t>();
}

// For a member that has no field in these classes: any other value would be lost on reading, so it
// is refused.
void expect_null(const Json& object, const char* name) {
    if (!member(object, name).is_null()) bad(std::string("member \"") + name + "\" must be null");
}

// Checks that the object holds exactly the expected members, in the expected order.
void expect_members(const Json& object, std::initializer_list<const char*> names, const char* what) {
    if (!object.is_object()) bad(std::string(what) + " must be an object");
    // One cursor walks the object while the names advance, and a name that does not match is
    // passed over. Absent members therefore get through here, and the required ones are caught
    // later by member(). For a property written as "value", "name", the cursor matches "value",
    // then stays on "name" because that name has already gone by, and "name" is reported as
    // misplaced.
    auto it = object.begin();
    for (const char* name : names) {
        if (it == object.end()) break;
        if (it.key() == name) ++it;
    }
    if (it != object.end()) bad(std::string(what) + ": unexpected or misplaced member \"" + it.key() + "\"");
}

// Null and an empty array stay distinct: null gives nullopt, [] gives an empty vector, and
// nullable_array writes each back as it came. For BomItem the element reader calls this function
// again for itemsList, so nesting is followed to its full depth.
template <typename T>
std::optional<std::vector<T>> nullable_array_member(const Json& object, const char* name) {
    const Json& value = member(object, name);
    if (value.is_null()) return std::nullopt;
    if (!value.is_array()) bad(std::string("member \"") + name + "\" must be an array or null");
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& element : value) out.push_back(T::from_json(element));
    return out;
}

template <typename T>
Json nullable_array(const std::optional<std::vector<T>>& values) {
    if (!values) return nullptr;
    Json out = Json::array();
    for (const auto& value : *values) out.push_back(value.to_json());
    return out;
}

}  // namespace

std::string BomType::display_name(std::string_view bom_type) {
    if (bom_type == CATALOG) return "Catalog";
    if (bom_type == PART_LIST) return "Part list";
    if (bom_type == SINGLE_LEVEL_BOM) return "Single level BOM";
    if (bom_type == MULTI_LEVEL_BOM) return "Multi Level BOM";
    return std::string(bom_type);
}

std::string new_thumbnail_name() {
    // Every item gets a name, so a run of 20,000 parts asks for 20,000 of them: the random bytes are
    // drawn a block at a time (one call per 256 names) rather than 16 bytes per call.
    thread_local unsigned char block[16 * 256];
    // Starting at the end of the block makes the first call on a thread fill it. Block and
    // position belong to the thread, so concurrent callers need no lock.
    thread_local std::size_t used = sizeof block;
    if (used == sizeof block) {
        platform::secure_random_bytes(block, sizeof block);
        // Reset only after the fill has succeeded: if the random source throws, the position stays
        // at the end and the next call draws again instead of reusing old bytes.
        used = 0;
    }
    unsigned char* bytes = block + used;
    // 256 steps of 16 land exactly on the block size of 4096, which the equality test above
    // depends on; a block size that is not a multiple of 16 would be overrun.
    used += 16;
    // Only the top bits are replaced: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes
    // 0xBF. The 13th hex digit is thus always 4 and the 17th one of 8, 9, a or b.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // 32 hex digits plus the four characters of ".png".
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        const unsigned char b = bytes[i];
        out += hex[b >> 4];
        out += hex[b & 0x0F];
    }
    out += ".png";
    return out;
}

// ---- BomProperty ----

BomProperty::BomProperty(std::string name_, std::string value_, std::string type_)
    : sourcePropertyId(name_), name(std::move(name_)), value(std::move(value_)), type(std::move(type_)) {}

// "Length" with units "mm" gives the displayName "Length (mm)". name itself is unchanged, so
// find_property still matches it; a later change of name does not update displayName.
void BomProperty::setUnits(const std::string& units) {
    if (!units.empty()) displayName = name + " (" + units + ")";
}

void BomProperty::setValueLabel(const std::string& label) {
    if (!label.empty()) valueLabel = label;
}

Json BomProperty::to_json() const {
    Json out = Json::object();
    out["sourcePropertyId"] = optional_text(sourcePropertyId);
    out["name"] = name;
    out["value"] = value;
    out["type"] = type;
    // Left out when unset, not written as null: from_json reads these two with text_member, which
    // refuses null.
    if (displayName) out["displayName"] = *displayName;
    if (valueLabel) out["valueLabel"] = *valueLabel;
    return out;
}

BomProperty BomProperty::from_json(const Json& json) {
    expect_members(json, {"sourcePropertyId", "name", "value", "type", "displayName", "valueLabel"},
                   "property");
    BomProperty property(text_member(json, "name"), text_member(json, "value"), text_member(json, "type"));
    // The constructor has set this to the name; the wire value replaces it, null included.
    property.sourcePropertyId = nullable_text_member(json, "sourcePropertyId");
    if (json.contains("displayName")) property.displayName = text_member(json, "displayName");
    if (json.contains("valueLabel")) property.valueLabel = text_member(json, "valueLabel");
    return property;
}

// ---- BomItem ----

BomItem::BomItem(std::optional<std::string> source_id, std::optional<std::string> name_, int level)
    : sourceId(std::move(source_id)),
      name(std::move(name_)),
      thumbnail(new_thumbnail_name()),
      itemLevel(level),
      type(constants::PART_TYPE) {}

BomProperty& BomItem::add_property(const std::string& property_name, const std::string& value,
                                   const std::string& property_type, const std::string& units) {
    // Created with the first property, so an item without any is written with null and not with an
    // empty array.
    if (!properties) properties.emplace();
    BomProperty& property = properties->emplace_back(property_name, value, property_type);
    property.setUnits(units);
    return property;
}

BomProperty& BomItem::add_link_property(const std::string& property_name, const std::string& value,
                                        const std::string& label) {
    if (!properties) properties.emplace();
    BomProperty& property = properties->emplace_back(property_name, value, "link");
    property.setValueLabel(value.empty() ? std::string() : label);
    return property;
}

void BomItem::add_item(std::optional<BomItem> child) {
    if (!child) {
        CLOG_WARNING(api_log(), "BoMItem:Empty item cannot be include in teh BOM");
        return;
    }
    if (!itemsList) {
        itemsList.emplace();
        type = constants::ASSEMBLY_TYPE;
    }
    // Names are compared as optionals, so two children without a name count as the same child.
    // With quantities 2 and 3 the kept child ends at 5; the newcomer's properties and own children
    // are dropped. The scan is linear in the number of children.
    for (auto& existing : *itemsList) {
        if (existing.name == child->name) {
            existing.quantity += child->quantity;
            return;
        }
    }
    itemsList->push_back(std::move(*child));
}

BomProperty* BomItem::find_property(std::string_view property_name) {
    if (!properties) return nullptr;
    for (auto& property : *properties)
        if (property.name == property_name) return &property;
    return nullptr;
}

const BomProperty* BomItem::find_property(std::string_view property_name) const {
    // The other overload only reads the list, so nothing is modified through the cast.
    return const_cast<BomItem*>(this)->find_property(property_name);
}

Json BomItem::to_json() const {
    Json out = Json::object();
    out["sourceId"] = optional_text(sourceId);
    out["name"] = optional_text(name);
    if (thumbnail) out["thumbnail"] = *thumbnail;
    out["configurationName"] = nullptr;
    out["itemLevel"] = itemLevel;
    out["type"] = type;
    out["quantity"] = quantity;
    out["properties"] = nullable_array(properties);
    out["itemsList"] = nullable_array(itemsList);
    return out;
}

BomItem BomItem::from_json(const Json& json) {
    expect_members(json,
                   {"sourceId", "name", "thumbnail", "configurationName", "itemLevel", "type", "quantity",
                    "properties", "itemsList"},
                   "item");
    // The private constructor makes no thumbnail name, so an item written without one also reads
    // back without one and compares equal to its source.
    BomItem item;
    item.sourceId = nullable_text_member(json, "sourceId");
    item.name = nullable_text_member(json, "name");
    if (json.contains("thumbnail")) item.thumbnail = text_member(json, "thumbnail");
    expect_null(json, "configurationName");
    item.itemLevel = integer_member(json, "itemLevel");
    item.type = text_member(json, "type");
    item.quantity = integer_member(json, "quantity");
    item.properties = nullable_array_member<BomProperty>(json, "properties");
    item.itemsList = nullable_array_member<BomItem>(json, "itemsList");
    return item;
}

// ---- BomGenerationParams ----

Json BomGenerationParams::to_json() const {
    Json out = Json::object();
    out["bomType"] = bomType;
    return out;
}

BomGenerationParams BomGenerationParams::from_json(const Json& json) {
    expect_members(json, {"bomType"}, "generationParams");
    return BomGenerationParams(text_member(json, "bomType"));
}

// ---- BomDocument ----

BomDocument::BomDocument(std::string source_id, std::string name_)
    : extractorVersion(constants::VERSION()),
      sourceProduct(constants::SOURCE_PRODUCT_NAME),
      sourceProductVersion(constants::SOURCE_PRODUCT_VERSION),
      sourceId(std::move(source_id)),
      name(std::move(name_)) {}

void BomDocument::rebuild_index_() {
    // Positions may have shifted since the last build, so the old entries go first. try_emplace
    // then keeps the earliest position of a repeated id: for ids A, B, A the index holds A at 0
    // and B at 1.
    index_.clear();
    null_source_index_.reset();
    for (std::size_t i = 0; i < items_.size(); ++i) {
        const auto& id = items_[i].sourceId;
        if (id)
            index_.try_emplace(*id, i);
        else if (!null_source_index_)
            null_source_index_ = i;
    }
    index_valid_ = true;
}

// The pointer leads into items_, so an add_item that appends can invalidate it.
BomItem* BomDocument::find_item(const std::string& source_id) {
    if (!index_valid_) rebuild_index_();
    const auto found = index_.find(source_id);
    return found == index_.end() ? nullptr : &items_[found->second];
}

void BomDocument::add_item(std::optional<BomItem> item) {
    if (!item) {
        CLOG_WARNING(api_log(), "BomDocument:Empty item cannot be include in the BOM");
        return;
    }
    if (!index_valid_) rebuild_index_();
    std::optional<std::size_t> existing_index;
    if (item->sourceId) {
        auto found = index_.find(*item->sourceId);
        if (found != index_.end()) existing_index = found->second;
    } else {
        existing_index = null_source_index_;
    }
    // The index entry is made before the append because items_.size() is then the position the
    // item will take, and because its sourceId is gone once the item has been moved.
    if (!existing_index) {
        if (item->sourceId)
            index_.emplace(*item->sourceId, items_.size());
        else
            null_source_index_ = items_.size();
        items_.push_back(std::move(*item));
        return;
    }
    BomItem& existing = items_[*existing_index];
    // An existing "R1" of quantity 1 merged with "R2" of quantity 1 becomes "R1, R2" with quantity
    // 2. Designators are joined as text, without a check for repeats.
    const BomProperty* added = item->find_property(REFERENCE_DESIGNATOR);
    if (added) {
        if (BomProperty* kept = existing.find_property(REFERENCE_DESIGNATOR))
            kept->value += ", " + added->value;
        else  // keep the designators of an item that arrived without the property
            existing.add_property(added->name, added->value, added->type);
    }
    existing.quantity += item->quantity;
}

Json BomDocument::to_json() const {
    // The order of these assignments matches the name list in from_json, which rejects a misplaced
    // member; a new member needs the same place in both.
    Json out = Json::object();
    out["extractorVersion"] = extractorVersion;
    out["sourceProduct"] = sourceProduct;
    out["sourceProductVersion"] = sourceProductVersion;
    out["sourceId"] = sourceId;
    out["name"] = name;
    out["configurationName"] = nullptr;
    out["templateId"] = templateId;
    out["created"] = created;
    out["createdBy"] = createdBy;
    Json items = Json::array();
    for (const auto& item : items_) items.push_back(item.to_json());
    out["items"] = std::move(items);
    if (generationParams) out["generationParams"] = generationParams->to_json();
    if (mergeDocumentId) out["mergeDocumentId"] = *mergeDocumentId;
    return out;
}

BomDocument BomDocument::from_json(const Json& json) {
    expect_members(
        json,
        {"extractorVersion", "sourceProduct", "sourceProductVersion", "sourceId", "name", "configurationName",
         "templateId", "created", "createdBy", "items", "generationParams", "mergeDocumentId"},
        "document");
    // The constructor fills in this program's own version and product values; the next lines
    // replace them with those of the payload.
    BomDocument document(text_member(json, "sourceId"), text_member(json, "name"));
    document.extractorVersion = text_member(json, "extractorVersion");
    document.sourceProduct = text_member(json, "sourceProduct");
    document.sourceProductVersion = text_member(json, "sourceProductVersion");
    expect_null(json, "configurationName");
    // Must be present but may be of any JSON type, since it is stored as it stands.
    document.templateId = member(json, "templateId");
    document.created = text_member(json, "created");
    document.createdBy = text_member(json, "createdBy");
    const Json& items = member(json, "items");
    if (!items.is_array()) bad("member \"items\" must be an array");
    // Kept as written: a payload is read back item by item, not merged again.
    document.items_.reserve(items.size());
    for (const auto& item : items) document.items_.push_back(BomItem::from_json(item));
    // The items went in directly, so the index is empty although the flag starts out true. Without
    // this line find_item would find nothing and add_item would append duplicates instead of
    // merging.
    document.index_valid_ = false;
    if (json.contains("generationParams"))
        document.generationParams = BomGenerationParams::from_json(json["generationParams"]);
    if (json.contains("mergeDocumentId")) document.mergeDocumentId = json["mergeDocumentId"];
    return document;
}

// ---- BomStructure ----

void BomStructure::add_bom(BomDocument document) {
    // The list comes into being with its first document; until then to_json writes null for it,
    // not an empty array.
    if (!bomdocument) bomdocument.emplace();
    bomdocument->push_back(std::move(document));
}

void BomStructure::add_part_catalog(BomDocument document) {
    if (!inventorydocument) inventorydocument.emplace();
    inventorydocument->push_back(std::move(document));
}

Json BomStructure::to_json() const {
    Json out = Json::object();
    out["bomdocument"] = nullable_array(bomdocument);
    out["inventorydocument"] = nullable_array(inventorydocument);
    return out;
}

BomStructure BomStructure::from_json(const Json& json) {
    // Both names are listed and both are read through member(), so a payload with only one kind of
    // document must still carry the other as null or as an array.
    expect_members(json, {"bomdocument", "inventorydocument"}, "payload");
    BomStructure structure;
    structure.bomdocument = nullable_array_member<BomDocument>(json, "bomdocument");
    structure.inventorydocument = nullable_array_member<BomDocument>(json, "inventorydocument");
    return structure;
}

}  // namespace caldrix
