#pragma once
// What an upload would change in the part list the service already holds: the two lists compared
// line by line (a line is known by its sourceId), as the preview and `caldrix-bom --dry-run` show it.
// Pure functions: no service, no window.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "caldrix_sdk/bom_document.h"
#include "common/serializable.h"

namespace caldrix {

// One part-list line as compared: the members a reader of a BOM looks at.
struct PartListLine {
    std::string source_id;
    std::string part_number;  // the item's name
    std::int64_t quantity = 0;
    std::vector<std::string> references;  // as listed in the line's "Reference Designator"
    std::string value;                    // "Schematic Value"
    std::string footprint;                // "Schematic Footprint" (several, comma-separated, when merged)
    // Every other property, by name (the first of a name counts).
    std::map<std::string, std::string> properties;
};

// The lines of a part list about to be sent.
std::vector<PartListLine> part_list_lines(const BomDocument& part_list);
// The lines of a part list as the service gave it back (its "items"). Throws std::runtime_error,
// naming what is wrong, when the answer holds no list of items.
std::vector<PartListLine> stored_part_list_lines(const Json& stored);

struct FieldChange {
    std::string field;  // "Value", "Footprint" or a property's name
    std::string before;
    std::string after;
    bool operator==(const FieldChange&) const = default;
};

struct LineChange {
    enum class Kind { added, removed, changed };
    Kind kind = Kind::changed;
    PartListLine line;  // as it will be sent (added, changed) or as the service holds it (removed)
    std::optional<std::int64_t> quantity_before;  // changed lines whose quantity differs
    std::vector<std::string> references_added;    // changed lines: references that came...
    std::vector<std::string> references_removed;  // ...and went, in natural order
    std::vector<FieldChange> fields;              // value, footprint, then properties by name
};

struct PartListChanges {
    std::vector<LineChange> added;    // in the order of the list about to be sent
    std::vector<LineChange> removed;  // in the order of the stored list
    std::vector<LineChange> changed;  // in the order of the list about to be sent
    bool empty() const { return added.empty() && removed.empty() && changed.empty(); }
    // "3 added, 1 removed, 5 changed" (kinds with none left out), or "No changes".
    std::string heading() const;
};

PartListChanges compare_part_lists(const std::vector<PartListLine>& stored,
                                   const std::vector<PartListLine>& sending);

// One change in words, without its kind: "quantity 2 -> 3; references +C5 -C7; Value 10k -> 4k7".
// Added and removed lines: "quantity 2, C1, C2".
std::string describe_change(const LineChange& change);
// The changes as text, one line per change under a heading, for a terminal.
std::string changes_as_text(const PartListChanges& changes);
// The changes as JSON: {"added": [...], "removed": [...], "changed": [...]}, each line with its
// fields ("sourceId", "partNumber", "quantity", "references", "value", "footprint"); changed lines
// also say what changed ("quantityBefore", "referencesAdded", "referencesRemoved", "fields").
Json changes_to_json(const PartListChanges& changes);

}  // namespace caldrix
