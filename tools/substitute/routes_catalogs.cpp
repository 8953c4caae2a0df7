// API routes of catalogs and templates: the user's catalogs, the catalogs holding a part, a catalog
// by id, the team's templates and the user's own part lists.

#include <string>

#include "substitute/server_impl.h"

namespace caldrix::substitute {

// The catalog lists name a catalog by "id" or, in the fixture's other form, by "itemsId" alone.
Json Impl::catalog_list(Json list) const {
    if (store.answer_forms.catalog_id == "itemsId")
        for (auto& catalog : list) {
            catalog["itemsId"] = catalog["id"];
            catalog.erase("id");
        }
    return list;
}

void Impl::user_inventories(Ctx& c) {
    User* user = authenticate(c);
    if (user == nullptr) return;
    const bool mine = c.match[1].matched && c.match[1].length() > 0;
    reply_json(c.res, 200, catalog_list(visible_documents(*user, [&](const Document& d) {
                   return d.type == kCatalogType && (!mine || d.owner == user->username);
               })));
}

void Impl::part_inventories(Ctx& c) {
    User* user = authenticate(c);
    if (user == nullptr) return;
    const std::string part = c.param("partNumber");
    if (!http::has(c.params, "partNumber")) {
        reply_error(c.res, 400, "The query pair \"partNumber\" is required.");
        return;
    }
    reply_json(c.res, 200, catalog_list(visible_documents(*user, [&](const Document& d) {
                   if (d.type != kCatalogType) return false;
                   for (const auto& item : d.items)
                       if (item.value("name", "") == part) return true;
                   return false;
               })));
}

void Impl::inventory_by_id(Ctx& c) {
    User* user = authenticate(c);
    if (user == nullptr) return;
    Document* d = visible_document(c, *user, c.match[1].str(), kCatalogType);
    if (d == nullptr) return;
    Json j = store.summary(user, *d);
    j["items"] = d->items;
    reply_json(c.res, 200, j);
}

void Impl::templates_mine(Ctx& c) {
    User* user = authenticate(c);
    if (user == nullptr) return;
    Json out = Json::array();
    for (const auto& t : store.templates)
        if (t.team.empty() || t.team == user->team) out.push_back({{"id", t.id}, {"name", t.name}});
    reply_json(c.res, 200, in_answer_order(std::move(out)));
}

void Impl::boms_mine(Ctx& c) {
    User* user = authenticate(c);
    if (user == nullptr) return;
    reply_json(c.res, 200, visible_documents(*user, [&](const Document& d) {
                   return d.type == kPartListType && d.owner == user->username;
               }));
}

}  // namespace caldrix::substitute
