#pragma once
// Symbol library nicknames resolved to library files as KiCad resolves them, for libraries the netlist
// names without a file: KiCad writes a file only for libraries its own tables list, and a fresh user
// account has no global table at all.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace caldrix {

class SymbolLibraryResolver {
  public:
    // project_folder: the folder of the project's root schematic (${KIPRJMOD}). tables: the library
    // tables to consult, first match wins; by default those of default_tables().
    explicit SymbolLibraryResolver(std::filesystem::path project_folder);
    SymbolLibraryResolver(std::filesystem::path project_folder, std::vector<std::filesystem::path> tables);

    // The tables KiCad consults for a project, in order: the project's "sym-lib-table"; the user's
    // global one (in $KICAD_CONFIG_HOME when set, else $XDG_CONFIG_HOME/kicad/9.0, else
    // ~/.config/kicad/9.0); the template table in KiCad's shared data folder ($KICAD9_TEMPLATE_DIR, else
    // /usr/share/kicad/template), which KiCad copies for a user without a global table.
    static std::vector<std::filesystem::path> default_tables(const std::filesystem::path& project_folder);

    // The library file of the nickname, its variables expanded; none when no table lists it (disabled
    // entries do not count) or its path names a variable that is not set.
    std::optional<std::filesystem::path> resolve(const std::string& nickname);

    // ${NAME} references replaced: KIPRJMOD by the project folder, other names by the environment;
    // KICAD9_SYMBOL_DIR defaults to /usr/share/kicad/symbols. None when a name stays unknown.
    static std::optional<std::string> expand(const std::string& uri,
                                             const std::filesystem::path& project_folder);

  private:
    struct Entry {
        std::string uri;
        bool disabled = false;
    };
    const std::map<std::string, Entry>& table_(std::size_t index);

    std::filesystem::path project_folder_;
    std::vector<std::filesystem::path> tables_;
    std::vector<std::optional<std::map<std::string, Entry>>> parsed_;  // read on first use
};

}  // namespace caldrix
