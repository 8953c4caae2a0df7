#include "kicad_interface/kicad_helper.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "platform/environment.h"

namespace caldrix {

std::filesystem::path KiCadHelper::get_root_schematic_path(const std::filesystem::path& project_file) {
    std::string extension = platform::path_to_utf8(project_file.extension());
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c < 0x80 ? std::tolower(c) : c); });
    if (extension != ".kicad_pro") {
        throw std::invalid_argument("Provided file does not have .kicad_pro extension: " +
                                    platform::path_to_utf8(project_file));
    }
    std::filesystem::path schematic = project_file;
    schematic.replace_extension(".kicad_sch");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(schematic, ec)) {
        throw FileNotFoundError("Schematic file not found: " + platform::path_to_utf8(schematic));
    }
    return schematic;
}

namespace {

// The quoted text that starts at `at` (just after its opening quote), unescaped; `at` ends on the
// closing quote.
std::string quoted_text(const std::string& text, std::size_t& at) {
    std::string value;
    for (; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\' && at + 1 < text.size()) ++at;
        value += text[at];
    }
    return value;
}

// The "Sheetfile" values of the sheets a schematic file places, in file order, unescaped.
std::vector<std::string> sheet_files_of(const std::string& text) {
    static const std::string key = "(property \"Sheetfile\" \"";
    std::vector<std::string> files;
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        at += key.size();
        files.push_back(quoted_text(text, at));
    }
    return files;
}

// A placed symbol whose copy in the file differs from its library's is written with that copy's name
// before its library id: (lib_name "SIM4X32_4") (lib_id "video_schlib:SIM4X32").
void renamed_symbols_of(const std::string& text, std::map<std::string, std::set<std::string>>& renamed) {
    static const std::string name_key = "(lib_name \"";
    static const std::string id_key = "(lib_id \"";
    for (std::size_t at = text.find(name_key); at != std::string::npos; at = text.find(name_key, at)) {
        at += name_key.size();
        std::string name = quoted_text(text, at);
        // The closing quote, the closing parenthesis, then the library id.
        if (at + 1 >= text.size() || text[at + 1] != ')') continue;
        std::size_t next = text.find_first_not_of(" \t\r\n", at + 2);
        if (next == std::string::npos || text.compare(next, id_key.size(), id_key) != 0) continue;
        next += id_key.size();
        renamed[std::move(name)].insert(quoted_text(text, next));
        at = next;
    }
}

}  // namespace

std::vector<std::string> KiCadHelper::missing_sheet_files(const std::filesystem::path& root_schematic) {
    return read_hierarchy(root_schematic).missing;
}

SchematicHierarchy KiCadHelper::read_hierarchy(const std::filesystem::path& root_schematic) {
    namespace fs = std::filesystem;
    SchematicHierarchy hierarchy;
    // Each file's sheets in file order, one entry per placement, by index into hierarchy.files.
    std::vector<std::vector<std::size_t>> placed;
    std::map<fs::path, std::size_t> index_of;
    const auto stamp = [](const fs::path& path) {
        std::error_code error;
        SheetFile file;
        file.path = path;
        file.exists = fs::is_regular_file(path, error);
        if (file.exists) {
            file.size = fs::file_size(path, error);
            file.modified = fs::last_write_time(path, error);
        }
        return file;
    };
    hierarchy.project = stamp(fs::path(root_schematic).replace_extension(".kicad_pro"));
    const auto add_file = [&](const fs::path& path) {
        std::error_code error;
        fs::path key = fs::weakly_canonical(path, error);
        if (error) key = path;
        const auto [at, added] = index_of.emplace(key, hierarchy.files.size());
        if (added) {
            hierarchy.files.push_back(stamp(path));
            placed.emplace_back();
        }
        return std::pair{at->second, added};
    };

    const fs::path root_folder = root_schematic.parent_path();
    std::vector<std::size_t> pending{add_file(root_schematic).first};
    while (!pending.empty()) {
        const std::size_t sheet = pending.back();
        pending.pop_back();
        std::ifstream file(hierarchy.files[sheet].path, std::ios::binary);
        if (!file) continue;
        std::ostringstream text;
        text << file.rdbuf();
        const fs::path folder = hierarchy.files[sheet].path.parent_path();
        std::vector<std::size_t> children;
        const std::string content = text.str();
        renamed_symbols_of(content, hierarchy.renamed_symbols);
        for (const auto& written : sheet_files_of(content)) {
            if (written.empty()) continue;
            const fs::path child = fs::path(written).is_absolute() ? fs::path(written) : folder / written;
            const auto [index, added] = add_file(child);
            placed[sheet].push_back(index);
            if (hierarchy.files[index].exists) {
                if (added) children.push_back(index);
                continue;
            }
            // Named as the user finds it: relative to the project folder where it lies below it.
            const fs::path shown = child.lexically_relative(root_folder);
            const std::string name =
                !shown.empty() && *shown.begin() != ".." ? shown.generic_string() : child.string();
            if (std::find(hierarchy.missing.begin(), hierarchy.missing.end(), name) ==
                hierarchy.missing.end())
                hierarchy.missing.push_back(name);
        }
        // Depth first, in file order.
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }

    // Placements along every path from the root; a sheet that places itself (KiCad refuses that, a
    // hand-edited file may not) is not followed round again, and a bound keeps odd files cheap.
    std::vector<bool> on_path(hierarchy.files.size(), false);
    std::size_t visits = 0;
    const std::function<void(std::size_t)> count = [&](std::size_t sheet) {
        if (on_path[sheet] || ++visits > 1000000) return;
        ++hierarchy.files[sheet].placements;
        on_path[sheet] = true;
        for (const std::size_t child : placed[sheet]) count(child);
        on_path[sheet] = false;
    };
    count(0);
    return hierarchy;
}

std::uintmax_t SchematicHierarchy::placed_bytes() const {
    std::uintmax_t total = 0;
    for (const auto& file : files) total += file.size * file.placements;
    return total;
}

bool SchematicHierarchy::same_files_as(const SchematicHierarchy& other) const {
    const auto same = [](const SheetFile& a, const SheetFile& b) {
        return a.path == b.path && a.exists == b.exists && a.size == b.size && a.modified == b.modified;
    };
    return same(project, other.project) &&
           std::equal(files.begin(), files.end(), other.files.begin(), other.files.end(), same);
}

std::optional<std::string> SchematicHierarchy::library_id_of(const std::string& lib_name) const {
    const auto found = renamed_symbols.find(lib_name);
    if (found == renamed_symbols.end() || found->second.size() != 1) return std::nullopt;
    return *found->second.begin();
}

std::chrono::milliseconds KiCadHelper::export_timeout(const SchematicHierarchy& hierarchy) {
    return limit_for_size(EXPORT_TIMEOUT_FLOOR, EXPORT_TIMEOUT_PER_MIB, hierarchy.placed_bytes());
}

std::vector<std::string> KiCadHelper::extract_unique_libpart_fields(const BomXmlParser& parser) {
    // std::string compares by char value: upper-case letters sort before lower-case ones.
    std::set<std::string> names;
    for (const auto& part : parser.library_parts) {
        for (const auto& [name, value] : part.fields) {
            if (!name.empty()) names.insert(name);
        }
    }
    return {names.begin(), names.end()};
}

}  // namespace caldrix
