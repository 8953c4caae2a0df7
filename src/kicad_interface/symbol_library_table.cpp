/*
 * Turns a library nickname into a file path by searching an ordered list of table files. A lookup
 * walks the tables in order, and each one is read, split into tokens and reduced to a map from
 * nickname to entry the first time a lookup reaches it. The maps stay in the resolver, so later
 * edits to a table file are not seen by the same object. The URI of the first enabled entry then
 * has its variables expanded, at lookup time rather than at parse time.
 */
#include "kicad_interface/symbol_library_table.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/environment.h"
#include "platform/program_search.h"

namespace caldrix {

namespace fs = std::filesystem;

namespace {

constexpr const char* DEFAULT_SYMBOL_DIR = "/usr/share/kicad/symbols";
// The KICAD9_ variable names below spell the version out separately, so a change here has to be
// matched there.
constexpr const char* KICAD_VERSION = "9.0";  // the settings and templates of KiCad 9
constexpr const char* TABLE_NAME = "sym-lib-table";

// A variable's value (UTF-8); std::nullopt when unset or empty.
std::optional<std::string> environment(const char* name) {
    auto value = platform::environment_variable(name);
    // Counting empty as unset lets the callers' fallbacks apply; an empty KICAD_CONFIG_HOME would
    // otherwise give a table path relative to the working directory.
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// The tokens of an s-expression text: "(", ")", and atoms (quoted strings unescaped).
std::vector<std::string> tokens_of(const std::string& text, std::vector<bool>& quoted) {
    // Each push to tokens is paired with one to quoted, so both share indexes as long as the
    // caller passes quoted in empty.
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (c == '(' || c == ')') {
            tokens.emplace_back(1, c);
            quoted.push_back(false);
            ++i;
        } else if (c == '"') {
            std::string atom;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                // The backslash is dropped and the next character taken literally, so an escaped
                // quote does not end the atom.
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                atom += text[i];
            }
            // Steps over the closing quote; if the text ended first, i lands past the end and the
            // outer loop stops.
            ++i;
            tokens.push_back(std::move(atom));
            quoted.push_back(true);
        } else {
            std::size_t end = i;
            while (end < text.size() &&
                   std::string_view(" \t\r\n()\"").find(text[end]) == std::string_view::npos)
                ++end;
            tokens.push_back(text.substr(i, end - i));
            quoted.push_back(false);
            i = end;
        }
    }
    return tokens;
}

}  // namespace

// The folder is copied, not moved, because default_tables reads it too and the evaluation order of
// the arguments is unspecified.
SymbolLibraryResolver::SymbolLibraryResolver(fs::path project_folder)
    : SymbolLibraryResolver(project_folder, default_tables(project_folder)) {}

// parsed_ is sized from the member tables_, as the parameter is already moved from; this relies on
// tables_ being declared before parsed_.
SymbolLibraryResolver::SymbolLibraryResolver(fs::path project_folder, std::vector<fs::path> tables)
    : project_folder_(std::move(project_folder)), tables_(std::move(tables)), parsed_(tables_.size()) {}

std::vector<fs::path> SymbolLibraryResolver::default_tables(const fs::path& project_folder) {
    fs::path user_folder;
    if (auto config = environment("KICAD_CONFIG_HOME")) {
        // This folder is used as it stands, while the fallback gets the version appended.
        user_folder = platform::path_from_utf8(*config);
    } else {
        user_folder = platform::kicad_settings_root() / KICAD_VERSION;
    }
    const auto template_dir = environment("KICAD9_TEMPLATE_DIR");
    const fs::path template_folder = template_dir ? platform::path_from_utf8(*template_dir)
                                                  : platform::kicad_template_folder(KICAD_VERSION);
    return {project_folder / TABLE_NAME, user_folder / TABLE_NAME, template_folder / TABLE_NAME};
}

std::optional<std::string> SymbolLibraryResolver::expand(const std::string& uri,
                                                         const fs::path& project_folder) {
    std::string out;
    for (std::size_t i = 0; i < uri.size();) {
        // At the last character compare sees only one character, so a trailing "$" is copied as
        // plain text.
        if (uri.compare(i, 2, "${") != 0) {
            out += uri[i++];
            continue;
        }
        const std::size_t close = uri.find('}', i + 2);
        if (close == std::string::npos) return std::nullopt;
        // For "${KIPRJMOD}/a", i is 0 and close is 10, so the name is the 8 characters from index
        // 2 and scanning resumes at 11.
        const std::string name = uri.substr(i + 2, close - i - 2);
        std::optional<std::string> value;
        if (name == "KIPRJMOD")
            value = platform::path_to_utf8(project_folder);
        else
            value = environment(name.c_str());
        if (!value && name == "KICAD9_SYMBOL_DIR") value = DEFAULT_SYMBOL_DIR;
        if (!value) return std::nullopt;
        // The inserted value is not scanned again, so a reference inside it stays as text.
        out += *value;
        i = close + 1;
    }
    return out;
}

std::optional<fs::path> SymbolLibraryResolver::resolve(const std::string& nickname) {
    for (std::size_t i = 0; i < tables_.size(); ++i) {
        const auto& entries = table_(i);
        const auto found = entries.find(nickname);
        // A disabled entry does not hide the nickname; a later table may still supply it.
        if (found == entries.end() || found->second.disabled) continue;
        const auto expanded = expand(found->second.uri, project_folder_);
        if (!expanded) return std::nullopt;  // the table that names it decides, as in KiCad
        return platform::path_from_utf8(*expanded);
    }
    return std::nullopt;
}

const std::map<std::string, SymbolLibraryResolver::Entry>& SymbolLibraryResolver::table_(std::size_t index) {
    if (parsed_[index]) return *parsed_[index];
    // The empty map is stored before the file is opened, so a missing table counts as read and is
    // not tried again.
    auto& entries = parsed_[index].emplace();
    std::ifstream file(tables_[index], std::ios::binary);
    if (!file) return entries;
    std::ostringstream text;
    text << file.rdbuf();
    std::vector<bool> quoted;
    const std::vector<std::string> tokens = tokens_of(text.str(), quoted);
    // (lib (name "N") (type "KiCad") (uri "U") (options "") (descr "") [(disabled)])
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (tokens[i] != "(" || quoted[i + 1] || tokens[i + 1] != "lib") continue;
        std::string name, uri;
        bool disabled = false;
        int depth = 1;
        std::size_t j = i + 2;
        // Depth 1 is the inside of the lib list and its direct children open at depth 2, so keys
        // nested deeper are ignored. In (lib (name "N")) the tokens are 0 to 6: j = 2 reads the
        // name from token 4, and the loop ends with j = 7.
        for (; j < tokens.size() && depth > 0; ++j) {
            if (!quoted[j] && tokens[j] == "(") {
                ++depth;
                if (depth == 2 && j + 1 < tokens.size() && !quoted[j + 1]) {
                    const std::string& key = tokens[j + 1];
                    const std::string value =
                        j + 2 < tokens.size() && tokens[j + 2] != ")" ? tokens[j + 2] : "";
                    if (key == "name")
                        name = value;
                    else if (key == "uri")
                        uri = value;
                    else if (key == "disabled")
                        disabled = true;
                }
            } else if (!quoted[j] && tokens[j] == ")") {
                --depth;
            }
        }
        // The first entry of a repeated nickname wins within a table, and an entry without a name
        // is dropped.
        if (!name.empty()) entries.try_emplace(name, Entry{uri, disabled});
        // The loop's own increment then continues at j, the token after this entry.
        i = j - 1;
    }
    return entries;
}

}  // namespace caldrix
