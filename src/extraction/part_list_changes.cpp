/*
 * Turns two part lists into comparable lines, pairs the lines up and reports the differences as
 * text or JSON. The list to be sent and the list the service returned go through separate readers,
 * but both feed take_property, so designators, value, footprint and other properties are split the
 * same way on each side. compare_part_lists pairs lines in two passes, first by sourceId and then
 * by shared references, and sorts them into added, removed and changed. The text and JSON writers
 * work from that result alone and can be called in any order.
 */
#include "extraction/part_list_changes.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "common/constants.h"
#include "extraction/extractor.h"

namespace caldrix {

namespace {

// Splits at commas and trims spaces and tabs, dropping blank pieces: "C1, ,C2 " gives C1 and C2,
// and an empty text gives an empty list.
std::vector<std::string> split_references(const std::string& text) {
    std::vector<std::string> references;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::size_t first = text.find_first_not_of(" \t", start);
        std::size_t last = text.find_last_not_of(" \t", end == 0 ? 0 : end - 1);
        // Both searches run over the whole text and can land outside the current piece. For a
        // blank piece, first stops at the next comma or beyond, so first < end rejects it.
        if (first != std::string::npos && first < end && last != std::string::npos && last >= first)
            references.push_back(text.substr(first, last - first + 1));
        // At the last piece end equals the text's size, so this step moves start past it and ends
        // the loop.
        start = end + 1;
    }
    return references;
}

// Fills the line's named members from one property; the others are kept by name.
void take_property(PartListLine& line, const std::string& name, const std::string& value) {
    if (name == BomInstanceProperties::REFERENCE_DESIGNATOR_PROPERTY) {
        // A later property of the same name fills the member only while it is still empty, so the
        // first value that yields something wins.
        if (line.references.empty()) line.references = split_references(value);
    } else if (name == BomInstanceProperties::SCHEMATIC_VALUE_PROPERTY) {
        if (line.value.empty()) line.value = value;
    } else if (name == BomInstanceProperties::SCHEMATIC_FOOTPRINT_PROPERTY) {
        if (line.footprint.empty()) line.footprint = value;
    } else {
        // try_emplace keeps the first entry of a name, even when its value is empty, unlike the
        // three members above.
        line.properties.try_emplace(name, value);
    }
}

// Gives a stored value of whatever JSON type as text, so it can be compared with the strings being
// sent: the number 5 becomes "5", true becomes "true", and null becomes empty.
std::string json_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    return value.dump();
}

// Accepts an integer, a fraction (2.9 is cut to 2) or a string with a leading number ("12" gives
// 12). Null, other types and strings that stoll refuses or finds out of range count as 0.
std::int64_t json_quantity(const Json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number()) return static_cast<std::int64_t>(value.get<double>());
    if (value.is_string()) {
        try {
            return std::stoll(value.get<std::string>());
        } catch (const std::exception&) {
        }
    }
    return 0;
}

// The entries of the first list that the second lacks, in natural order. Membership alone counts,
// so a line whose references are merely reordered yields nothing in either direction.
std::vector<std::string> sorted_difference(const std::vector<std::string>& from,
                                           const std::vector<std::string>& without) {
    const std::set<std::string> taken(without.begin(), without.end());
    std::vector<std::string> result;
    for (const auto& reference : from)
        if (!taken.contains(reference)) result.push_back(reference);
    std::stable_sort(result.begin(), result.end(), [](const std::string& a, const std::string& b) {
        return Extractor::natural_less(a, b);
    });
    return result;
}

// The prefix goes before each part and the separator only between parts: C5 and C6 with separator
// " " and prefix "+" give "+C5 +C6".
std::string joined(const std::vector<std::string>& parts, const std::string& separator,
                   const std::string& prefix = {}) {
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : separator) + prefix + part;
    return text;
}

Json line_json(const PartListLine& line) {
    return Json{{"sourceId", line.source_id}, {"partNumber", line.part_number},
                {"quantity", line.quantity},  {"references", line.references},
                {"value", line.value},        {"footprint", line.footprint}};
}

}  // namespace

std::vector<PartListLine> part_list_lines(const BomDocument& part_list) {
    std::vector<PartListLine> lines;
    lines.reserve(part_list.items().size());
    for (const auto& item : part_list.items()) {
        PartListLine line;
        // A line without a sourceId or name gets an empty one, so all lines lacking a sourceId
        // share one key and are paired in list order.
        line.source_id = item.sourceId.value_or("");
        line.part_number = item.name.value_or("");
        line.quantity = item.quantity;
        if (item.properties)
            for (const auto& property : *item.properties) take_property(line, property.name, property.value);
        lines.push_back(std::move(line));
    }
    return lines;
}

// Strict about the frame, lenient about the contents: a missing list or a line that is not an
// object throws, while missing members fall back to empty text or quantity 0.
std::vector<PartListLine> stored_part_list_lines(const Json& stored) {
    if (!stored.is_object()) throw std::runtime_error("the service gave back no part list");
    const auto items = stored.find("items");
    if (items == stored.end() || !items->is_array())
        throw std::runtime_error("the part list the service gave back holds no list of items");
    std::vector<PartListLine> lines;
    lines.reserve(items->size());
    for (const auto& item : *items) {
        // Must come before the value() calls below, which throw the JSON library's own type error
        // on anything but an object.
        if (!item.is_object())
            throw std::runtime_error("the part list the service gave back has a malformed line");
        PartListLine line;
        line.source_id = json_text(item.value("sourceId", Json()));
        line.part_number = json_text(item.value("name", Json()));
        line.quantity = json_quantity(item.value("quantity", Json()));
        const Json properties = item.value("properties", Json());
        // A line without a properties array is still kept, and entries that are not objects are
        // passed over.
        if (properties.is_array())
            for (const auto& property : properties)
                if (property.is_object())
                    take_property(line, json_text(property.value("name", Json())),
                                  json_text(property.value("value", Json())));
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string PartListChanges::heading() const {
    if (empty()) return "No changes";
    std::vector<std::string> counts;
    if (!added.empty()) counts.push_back(std::to_string(added.size()) + " added");
    if (!removed.empty()) counts.push_back(std::to_string(removed.size()) + " removed");
    if (!changed.empty()) counts.push_back(std::to_string(changed.size()) + " changed");
    return joined(counts, ", ");
}

PartListChanges compare_part_lists(const std::vector<PartListLine>& stored,
                                   const std::vector<PartListLine>& sending) {
    // A sourceId that occurs more than once (a list not made by this program) is paired by occurrence.
    std::unordered_map<std::string, std::vector<std::size_t>> stored_by_id;
    for (std::size_t i = 0; i < stored.size(); ++i) stored_by_id[stored[i].source_id].push_back(i);
    std::unordered_map<std::string, std::size_t> taken_of_id;
    // Set together with pair_of in both passes, so a stored line is taken at most once. Whatever
    // is still false at the end is reported as removed.
    std::vector<bool> matched(stored.size(), false);

    // The line's sourceId joins part number and value, so a part whose value was edited comes with
    // a sourceId of its own: a new line that shares its part number and a reference with a stored
    // line no other line took is that line, changed.
    std::vector<std::optional<std::size_t>> pair_of(sending.size());
    for (std::size_t i = 0; i < sending.size(); ++i) {
        const auto found = stored_by_id.find(sending[i].source_id);
        // Counts how many stored lines of this sourceId are used up. With two stored and three
        // sent, the first two pair in order and the third goes on to the reference pass.
        std::size_t& taken = taken_of_id[sending[i].source_id];
        if (found != stored_by_id.end() && taken < found->second.size()) {
            pair_of[i] = found->second[taken++];
            matched[*pair_of[i]] = true;
        }
    }
    // Candidates: an unpaired new line and an unpaired stored line of one part number sharing
    // references; the pairs sharing the most go first (in list order among equals).
    struct Candidate {
        std::size_t shared, sending, stored;
    };
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < sending.size(); ++i) {
        if (pair_of[i]) continue;
        const std::set<std::string> references(sending[i].references.begin(), sending[i].references.end());
        for (std::size_t j = 0; j < stored.size(); ++j) {
            if (matched[j] || stored[j].part_number != sending[i].part_number) continue;
            const auto shared = static_cast<std::size_t>(
                std::count_if(stored[j].references.begin(), stored[j].references.end(),
                              [&](const std::string& reference) { return references.contains(reference); }));
            if (shared > 0) candidates.push_back({shared, i, j});
        }
    }
    // Greedy choice by overlap. If stored P_10k holds R1, R2, R3 and the new lines of part P are
    // P_4k7 with R1, R2 and P_22k with R3, the overlaps are 2 and 1: P_4k7 takes the stored line
    // and P_22k counts as added. The sort must be stable to keep list order among equal overlaps.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.shared > b.shared; });
    for (const auto& candidate : candidates) {
        // An earlier candidate with at least as much overlap may already have used either side.
        if (pair_of[candidate.sending] || matched[candidate.stored]) continue;
        pair_of[candidate.sending] = candidate.stored;
        matched[candidate.stored] = true;
    }

    PartListChanges changes;
    for (std::size_t i = 0; i < sending.size(); ++i) {
        const PartListLine& line = sending[i];
        if (!pair_of[i]) {
            changes.added.push_back({LineChange::Kind::added, line, std::nullopt, {}, {}, {}});
            continue;
        }
        const PartListLine& before = stored[*pair_of[i]];

        LineChange change{LineChange::Kind::changed, line, std::nullopt, {}, {}, {}};
        if (before.quantity != line.quantity) change.quantity_before = before.quantity;
        change.references_added = sorted_difference(line.references, before.references);
        change.references_removed = sorted_difference(before.references, line.references);
        if (before.value != line.value) change.fields.push_back({"Value", before.value, line.value});
        if (before.footprint != line.footprint)
            change.fields.push_back({"Footprint", before.footprint, line.footprint});
        // The union of both sides' names catches properties that came or went; the set also puts
        // them in name order.
        std::set<std::string> names;
        for (const auto& [name, value] : before.properties) names.insert(name);
        for (const auto& [name, value] : line.properties) names.insert(name);
        for (const auto& name : names) {
            const auto old_value = before.properties.find(name);
            const auto new_value = line.properties.find(name);
            // A missing property reads as empty, so one that is absent on one side and empty on
            // the other is no change.
            const std::string was = old_value == before.properties.end() ? "" : old_value->second;
            const std::string now = new_value == line.properties.end() ? "" : new_value->second;
            if (was != now) change.fields.push_back({name, was, now});
        }
        // A paired line without any difference is left out, so an unchanged list gives an empty
        // result.
        if (change.quantity_before || !change.references_added.empty() ||
            !change.references_removed.empty() || !change.fields.empty())
            changes.changed.push_back(std::move(change));
    }
    for (std::size_t i = 0; i < stored.size(); ++i)
        if (!matched[i])
            changes.removed.push_back({LineChange::Kind::removed, stored[i], std::nullopt, {}, {}, {}});
    return changes;
}

std::string describe_change(const LineChange& change) {
    const PartListLine& line = change.line;
    // Added and removed lines have nothing to compare with, so they are described by their own
    // quantity and references.
    if (change.kind != LineChange::Kind::changed) {
        std::string text = "quantity " + std::to_string(line.quantity);
        if (!line.references.empty()) text += ", " + joined(line.references, ", ");
        return text;
    }
    std::vector<std::string> parts;
    if (change.quantity_before)
        parts.push_back("quantity " + std::to_string(*change.quantity_before) + " -> " +
                        std::to_string(line.quantity));
    if (!change.references_added.empty() || !change.references_removed.empty()) {
        std::string references = "references";
        if (!change.references_added.empty()) references += " " + joined(change.references_added, " ", "+");
        if (!change.references_removed.empty())
            references += " " + joined(change.references_removed, " ", "-");
        parts.push_back(references);
    }
    // An empty side is written as "(none)", so a newly filled value reads "Value (none) -> 10k".
    for (const auto& field : change.fields)
        parts.push_back(field.field + " " + (field.before.empty() ? "(none)" : field.before) + " -> " +
                        (field.after.empty() ? "(none)" : field.after));
    return joined(parts, "; ");
}

// Without changes the text is just the heading line, since the three lists add nothing.
std::string changes_as_text(const PartListChanges& changes) {
    std::string text = "Changes to the part list on Caldrix: " + changes.heading() + "\n";
    const auto list = [&](const std::vector<LineChange>& lines, const char* mark) {
        for (const auto& change : lines)
            text += std::string("  ") + mark + " " + change.line.part_number + " (" + change.line.source_id +
                    "): " + describe_change(change) + "\n";
    };
    list(changes.added, "+");
    list(changes.removed, "-");
    list(changes.changed, "~");
    return text;
}

Json changes_to_json(const PartListChanges& changes) {
    // Starting from explicit arrays keeps all three keys present as lists even when a kind has no
    // lines.
    Json out{{"added", Json::array()}, {"removed", Json::array()}, {"changed", Json::array()}};
    for (const auto& change : changes.added) out["added"].push_back(line_json(change.line));
    for (const auto& change : changes.removed) out["removed"].push_back(line_json(change.line));
    for (const auto& change : changes.changed) {
        Json line = line_json(change.line);
        // The line's own "quantity" is the new one. This key appears only when the quantity
        // differs, whereas the reference and field lists below are written even when empty.
        if (change.quantity_before) line["quantityBefore"] = *change.quantity_before;
        line["referencesAdded"] = change.references_added;
        line["referencesRemoved"] = change.references_removed;
        Json fields = Json::array();
        for (const auto& field : change.fields)
            fields.push_back({{"field", field.field}, {"before", field.before}, {"after", field.after}});
        line["fields"] = std::move(fields);
        out["changed"].push_back(std::move(line));
    }
    return out;
}

}  // namespace caldrix
