#pragma once
// Checks run before a BOM run sends anything: the user's rights and the team's default documents.
// Each refusal shows one warning through the notifier (which returns at once) and answers false.
#include <optional>
#include <string>

#include "common/notifier.h"
#include "common/serializable.h"

namespace caldrix {

class CaldrixAPI;

class CaldrixHelper {
  public:
    static constexpr const char* USER_PERMISSION_WARNING =
        "You don't have the necessary permissions to execute this command. Please contact your administrator "
        "for assistance.";
    static constexpr const char* EDIT_PERMISSION_WARNING =
        "You don't have the necessary permissions to send the data. Please contact your administrator for "
        "assistance.";
    static constexpr const char* ITEM_PERMISSION_WARNING =
        "You don't have the necessary permissions to change the document. Please contact your administrator "
        "for assistance.";

    // The enforced default catalog and BOM template still exist for the user. Throws when the template
    // list cannot be fetched.
    static bool check_default_documents(CaldrixAPI& api, Notifier& notifier);
    static bool check_user_permission(CaldrixAPI& api, Notifier& notifier);
    static bool check_edit_permission(CaldrixAPI& api, Notifier& notifier);
    // item: a catalog or document record of the service.
    static bool check_item_permission(CaldrixAPI& api, const Json& item, Notifier& notifier);

    // The permission a service record carries: "userPermission" when present (even null), else
    // "permissionString", else null.
    static Json item_permission(const Json& item);

    // The schematic's part list among the documents of its source (get_bom_documents): the first whose
    // "generationParams"."bomType" is "PartList". Ids and part numbers are read as text or number.
    struct PartListRecord {
        std::optional<std::string> id;           // none: no part list found
        std::optional<std::string> part_number;  // "bomPartNumber"; none when the record lacks it
    };
    static PartListRecord find_part_list(const Json& documents);
    // What the "Existing BOM" field shows: "Part Number: {part number}; Id: {id}", the id alone with a
    // note when the service gave no part number, or "" without an id.
    static std::string existing_part_list_text(const std::optional<std::string>& part_number,
                                               const std::optional<std::string>& id);
};

}  // namespace caldrix
