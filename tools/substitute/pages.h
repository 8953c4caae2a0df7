#pragma once
// Server-rendered HTML pages of the substitute's web front end and identity provider. Plain forms, no
// scripts, stable element ids (listed in substitute_server.h) so a headless browser can drive them.
#include <string>
#include <vector>

namespace caldrix::substitute::pages {

std::string layout(const std::string& title, const std::string& body);
// An error page with the message in the element id "error".
std::string error(const std::string& title, const std::string& message);
std::string idp_sign_in(const std::string& action, const std::string& transaction, const std::string& error);
std::string second_factor(const std::string& action, const std::string& transaction,
                          const std::string& username, const std::string& error);
std::string web_sign_in(const std::string& next, const std::string& error);

struct BomRow {
    std::string part_number;
    std::string quantity;
    std::string designators;
    std::string value;
    std::string thumbnail_url;  // empty: no image
};
std::string part_list(const std::string& id, const std::string& name, int version,
                      const std::string& view_mode, const std::vector<BomRow>& rows);

std::string sign_up(const std::string& error);
std::string sign_up_done(const std::string& email);
std::string password_recovery();
std::string password_recovery_done(const std::string& email);
std::string home();

}  // namespace caldrix::substitute::pages
