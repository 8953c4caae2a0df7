#pragma once
// A plain reference for Extractor::get_part_list: each component's items built one by one through
// get_bom_item_from_schematic and merged with add_item. get_part_list merges a repeated component
// into its existing part-list line and catalog item without building it again; both must give the
// same documents.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/constants.h"
#include "common/serializable.h"
#include "extraction/extractor.h"

namespace caldrix::test {

struct BuiltDocuments {
    std::string part_list;
    std::vector<std::string> catalog;  // each catalog item's JSON text, thumbnail names left out
};

inline BuiltDocuments documents_of(const Extractor& extractor) {
    BuiltDocuments built{extractor.bom_document->toJson(), {}};
    for (BomItem item : extractor.item_list) {
        if (item.thumbnail) item.thumbnail = "<random>";
        built.catalog.push_back(to_json_text(item.to_json()));
    }
    return built;
}

// The documents a run with the same schematic and settings as `like` gives, built one by one.
inline BuiltDocuments build_one_by_one(const Extractor& like) {
    Extractor reference(like.instances, like.library_items, like.libraries, like.schematic_path,
                        like.part_number_attribute, like.is_update_request,
                        {like.kicad_cli, like.is_thumbnail_mode, like.include_dnp});
    reference.attributeItems = like.attributeItems;
    reference.bom_document = reference.init_bom_document();
    reference.item_list.push_back(reference.create_root_item_from_schematic());
    std::map<std::string, std::vector<std::string>> footprints;  // by part-list line (sourceId)
    std::map<std::string, std::vector<std::string>> references;  // by part-list line, in netlist order
    for (const auto& component : like.instances) {
        if ((!like.include_dnp && component.properties.contains("dnp")) || !component.libsource) continue;
        const NetlistLibraryPart* part = nullptr;
        for (const auto& candidate : like.library_items)
            if (!part && candidate.lib == component.libsource->lib &&
                candidate.part == component.libsource->part)
                part = &candidate;
        auto item = reference.get_bom_item_from_schematic(&component, part);
        if (!item) continue;
        // A line whose members sit on different footprints names each once, in order of appearance.
        const BomProperty* footprint =
            item->find_property(BomInstanceProperties::SCHEMATIC_FOOTPRINT_PROPERTY);
        references[*item->sourceId].push_back(component.ref);
        auto& seen = footprints[*item->sourceId];
        if (footprint != nullptr && !footprint->value.empty() &&
            std::find(seen.begin(), seen.end(), footprint->value) == seen.end())
            seen.push_back(footprint->value);
        reference.bom_document->add_item(std::move(item));
    }
    const auto joined = [](const std::vector<std::string>& texts) {
        std::string text;
        for (const auto& each : texts) text += (text.empty() ? "" : ", ") + each;
        return text;
    };
    for (auto& line : reference.bom_document->mutable_items()) {
        // The designators the components gave, in natural order.
        auto& refs = references[*line.sourceId];
        BomProperty* designators = line.find_property(BomInstanceProperties::REFERENCE_DESIGNATOR_PROPERTY);
        if (designators != nullptr && designators->value == joined(refs)) {
            std::stable_sort(refs.begin(), refs.end(), [](const std::string& a, const std::string& b) {
                return Extractor::natural_less(a, b);
            });
            designators->value = joined(refs);
        }
        const auto& seen = footprints[*line.sourceId];
        if (seen.size() < 2) continue;
        std::string joined;
        for (const auto& footprint : seen) joined += (joined.empty() ? "" : ", ") + footprint;
        line.find_property(BomInstanceProperties::SCHEMATIC_FOOTPRINT_PROPERTY)->value = joined;
    }
    return documents_of(reference);
}

}  // namespace caldrix::test
