#pragma once
// run_concurrently: a handful of independent calls (usually service requests) at the same time.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/serializable.h"

namespace caldrix {

// One call and the name its result is filed under: the operation's own name, as in
// {"get_catalog_list", [&] { return api.get_catalog_list(); }}.
struct NamedCall {
    std::string name;
    std::function<Json()> call;
};

// Runs every call at once, each on a thread of its own, and blocks until all have ended. The result
// maps each name to its call's result; a call that throws gives null and nothing else (neither logged
// nor passed on). Of two calls with one name, the later in the list wins. A call may itself use
// run_concurrently.
std::map<std::string, Json> run_concurrently(std::vector<NamedCall> calls);

}  // namespace caldrix
