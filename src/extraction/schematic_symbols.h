#pragma once
// The copies of its symbols that a schematic keeps (its lib_symbols list), as KiCad itself draws
// placed symbols from them. A symbol whose library file cannot be found is drawn from such a copy,
// written into a symbol library of its own.
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace caldrix {

struct SymbolCopy {
    std::string name;  // as KiCad names it in lib_symbols: "{library}:{symbol}", or a bare renamed copy
    std::string text;  // the (symbol ...) list exactly as the schematic writes it
    long version = 0;  // the format version of the file it comes from
};

class SchematicSymbolCopies {
  public:
    // The copies of every given file that can be read, the first copy of each name kept.
    static SchematicSymbolCopies from_files(const std::vector<std::filesystem::path>& schematic_files);
    // The copies one schematic's text holds.
    void add_text(std::string_view text);

    const SymbolCopy* find(const std::string& name) const;
    std::size_t size() const { return copies_.size(); }

  private:
    std::map<std::string, SymbolCopy> copies_;
};

// A copy's name as a library symbol's: the name without its library nickname.
std::string library_symbol_name(const std::string& copy_name);

// The newest symbol-library format the drawing kicad-cli (KiCad 9) reads; a schematic of a newer
// date is written at this version, older ones keep theirs.
inline constexpr long SYMBOL_LIBRARY_VERSION = 20241209;

// A temporary symbol library of copies, each under a name of its own that a library accepts: the
// copy's name without its library nickname, numbered when two libraries' symbols share it
// ("R", "R_2"); its units are renamed with it.
class CopyLibrary {
  public:
    // The copy's name in the library; added on first use.
    const std::string& add(const SymbolCopy& copy);
    bool empty() const { return symbols_.empty(); }
    std::size_t size() const { return symbols_.size(); }
    // The library file's text: every copy added, or only the one given.
    std::string text() const;
    std::string text_of(const SymbolCopy& copy) const;

  private:
    std::vector<std::pair<const SymbolCopy*, std::string>> symbols_;
    std::map<std::string, std::size_t> taken_;  // name -> its symbol
};

}  // namespace caldrix
