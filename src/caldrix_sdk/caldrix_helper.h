#pragma once
// Checks run before a BOM run sends anything: the user's rights and the team's default documents.
// Each refusal shows one warning through the notifier (which returns at once) and answers false.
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
};

}  // namespace caldrix
