/*
 * Cuts symbol definitions out of schematic text and writes them into a symbol library, scanning
 * the parentheses with offsets into one string instead of building a tree. SchematicSymbolCopies
 * stores each symbol under lib_symbols as raw text, keyed by its unquoted name. CopyLibrary::add
 * gives a chosen copy a unique name, and text or text_of then rewrites the names inside it and
 * leaves the rest as it was. CopyLibrary keeps pointers to the copies, so they must outlive it,
 * and a copy must be added before it can be written. Malformed text yields fewer symbols or none,
 * not an exception.
 */
#include "extraction/schematic_symbols.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

namespace caldrix {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t NONE = std::string_view::npos;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && is_space(text[at])) ++at;
    return at;
}

// From the opening quote to just past the closing one (backslash escapes skipped); NONE when the
// text ends first.
std::size_t string_end(std::string_view text, std::size_t at) {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return NONE;
}

// Just past the end of the token at `at`: a list, a quoted string or an atom; NONE when unfinished.
std::size_t token_end(std::string_view text, std::size_t at) {
    if (text[at] == '"') return string_end(text, at);
    if (text[at] != '(') {
        while (at < text.size() && !is_space(text[at]) && text[at] != '(' && text[at] != ')') ++at;
        return at;
    }
    int depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
        if (text[i] == '"') {
            i = string_end(text, i);
            if (i == NONE) return NONE;
            // string_end gives the position after the closing quote and the loop adds one more, so
            // step back. In (a "b") the quote ends at 6, where the closing parenthesis stands;
            // without this step it would be missed and the list would seem unfinished.
            --i;
        } else if (text[i] == '(') {
            ++depth;
        } else if (text[i] == ')' && --depth == 0) {
            return i + 1;
        }
    }
    return NONE;
}

// Reverses quoted_text: the outer quotes go, \n becomes a line break, and an escaped quote or
// backslash becomes the bare character.
std::string unquoted(std::string_view quoted) {
    std::string text;
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        char c = quoted[i];
        if (c == '\\' && i + 2 < quoted.size()) {
            c = quoted[++i];
            if (c == 'n') c = '\n';
        }
        text += c;
    }
    return text;
}

std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// One list: where it starts and ends, its head atom, and where its first argument lies.
struct List {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string_view head;
    std::size_t first = NONE;  // the first token after the head
};

// Expects an opening parenthesis at `at`. All offsets count from the start of `text`, not of the
// list, so they can be passed on to the other scanners. For a list without arguments, `first`
// lands on its closing parenthesis.
std::optional<List> list_at(std::string_view text, std::size_t at) {
    List list;
    list.begin = at;
    list.end = token_end(text, at);
    if (list.end == NONE) return std::nullopt;
    const std::size_t head = skip_space(text, at + 1);
    const std::size_t head_end = token_end(text, head);
    if (head_end == NONE || head_end > list.end) return std::nullopt;
    list.head = text.substr(head, head_end - head);
    list.first = skip_space(text, head_end);
    return list;
}

// Calls visit(list) for each list directly inside `parent`; stops early at malformed text.
template <typename Visit>
void for_each_child(std::string_view text, const List& parent, Visit visit) {
    // The last character of the parent is its closing parenthesis, hence end - 1. Each child is
    // jumped over whole, so lists nested deeper are not visited.
    for (std::size_t at = parent.first; at < parent.end - 1;) {
        at = skip_space(text, at);
        if (at >= parent.end - 1) return;
        if (text[at] == '(') {
            const auto child = list_at(text, at);
            if (!child) return;
            visit(*child);
            at = child->end;
        } else {
            const std::size_t end = token_end(text, at);
            // A token of no length would leave `at` where it is and loop forever.
            if (end == NONE || end == at) return;
            at = end;
        }
    }
}

// The quoted name a list starts with ((symbol "name" ...)), or none.
std::optional<std::pair<std::size_t, std::size_t>> name_span(std::string_view text, const List& list) {
    if (list.first >= list.end || text[list.first] != '"') return std::nullopt;
    const std::size_t end = string_end(text, list.first);
    if (end == NONE || end > list.end) return std::nullopt;
    return std::make_pair(list.first, end);
}

// The copy under its new name: the symbol's own name and its units' ("{name}_{unit}_{style}"),
// whether the schematic wrote them with the library nickname or without.
std::string renamed(const SymbolCopy& copy, const std::string& new_name) {
    const std::string_view text = copy.text;
    const auto symbol = list_at(text, 0);
    if (!symbol) return copy.text;
    // Spans to replace with their new quoted text, in ascending order: the symbol's own name comes
    // before those of its units.
    std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::string>> edits;
    if (const auto span = name_span(text, *symbol)) edits.emplace_back(*span, quoted_text(new_name));
    const std::string bare = library_symbol_name(copy.name);
    for_each_child(text, *symbol, [&](const List& unit) {
        if (unit.head != "symbol") return;
        const auto span = name_span(text, unit);
        if (!span) return;
        const std::string name = unquoted(text.substr(span->first, span->second - span->first));
        // With copy name "Device:R" and new name "R_2", units "Device:R_0_1" and "R_0_1" both
        // become "R_2_0_1". The underscore check keeps a name that merely begins with the same
        // letters, such as "RX_0_1", from matching.
        for (const std::string* prefix : {&copy.name, &bare})
            if (name.size() > prefix->size() && name.compare(0, prefix->size(), *prefix) == 0 &&
                name[prefix->size()] == '_') {
                edits.emplace_back(*span, quoted_text(new_name + name.substr(prefix->size())));
                return;
            }
    });
    std::string out = copy.text;
    // Applied from the back, since a new name may differ in length and would shift the offsets of
    // the edits after it.
    for (auto edit = edits.rbegin(); edit != edits.rend(); ++edit)
        out.replace(edit->first.first, edit->first.second - edit->first.first, edit->second);
    return out;
}

}  // namespace

std::string library_symbol_name(const std::string& copy_name) {
    const std::size_t colon = copy_name.find(':');
    return colon == std::string::npos ? copy_name : copy_name.substr(colon + 1);
}

namespace {

// The text of a library holding the copies under their new names, at the newest format among them
// (every older construct is still read at that version).
std::string library_text(const std::vector<std::pair<const SymbolCopy*, std::string>>& symbols) {
    long version = 0;
    for (const auto& [copy, name] : symbols) version = std::max(version, copy->version);
    // Zero means that no copy has a known version, or that there are no copies.
    if (version == 0 || version > SYMBOL_LIBRARY_VERSION) version = SYMBOL_LIBRARY_VERSION;
    std::string text =
        "(kicad_symbol_lib\n\t(version " + std::to_string(version) + ")\n\t(generator \"caldrix\")\n";
    for (const auto& [copy, name] : symbols) text += "\t" + renamed(*copy, name) + "\n";
    return text + ")\n";
}

}  // namespace

// Copies are told apart by address, not by name, so adding the same object again returns its first
// name. The returned reference points into symbols_ and may dangle once another copy is added.
const std::string& CopyLibrary::add(const SymbolCopy& copy) {
    for (const auto& [known, name] : symbols_)
        if (known == &copy) return name;
    // kicad-cli writes "{name}_unit1.svg": a name that is no file name gets a plain one.
    std::string base = library_symbol_name(copy.name);
    if (base.empty() || base.find_first_of("/\\") != std::string::npos || base == "." || base == "..")
        base = "symbol";
    std::string name = base;
    // Each try starts from the base, so three symbols named R become "R", "R_2" and "R_3". A
    // number already taken by a real symbol name is passed over. The stored index is the position
    // the symbol gets just below.
    for (int n = 2; !taken_.try_emplace(name, symbols_.size()).second; ++n)
        name = base + "_" + std::to_string(n);
    return symbols_.emplace_back(&copy, std::move(name)).second;
}

std::string CopyLibrary::text() const {
    return library_text(symbols_);
}

// Keeps the name given by add, but the format version is decided by this copy alone. A copy that
// was never added gives a library without symbols.
std::string CopyLibrary::text_of(const SymbolCopy& copy) const {
    for (const auto& symbol : symbols_)
        if (symbol.first == &copy) return library_text({symbol});
    return library_text({});
}

SchematicSymbolCopies SchematicSymbolCopies::from_files(const std::vector<fs::path>& schematic_files) {
    SchematicSymbolCopies copies;
    // File order matters: when two files hold a copy of the same name, the earlier file's is kept.
    for (const auto& file : schematic_files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) continue;
        copies.add_text(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    return copies;
}

void SchematicSymbolCopies::add_text(std::string_view text) {
    const std::size_t start = skip_space(text, 0);
    if (start >= text.size() || text[start] != '(') return;
    const auto root = list_at(text, start);
    if (!root || root->head != "kicad_sch") return;
    long version = 0;
    std::vector<SymbolCopy> found;
    for_each_child(text, *root, [&](const List& child) {
        if (child.head == "version") {
            const std::size_t end = token_end(text, child.first);
            if (end != NONE) {
                try {
                    version = std::stol(std::string(text.substr(child.first, end - child.first)));
                } catch (const std::exception&) {
                    // An empty or non-numeric version counts as unknown, and the symbols are still
                    // collected.
                    version = 0;
                }
            }
        } else if (child.head == "lib_symbols") {
            for_each_child(text, child, [&](const List& symbol) {
                if (symbol.head != "symbol") return;
                const auto span = name_span(text, symbol);
                if (!span) return;
                found.push_back({unquoted(text.substr(span->first, span->second - span->first)),
                                 std::string(text.substr(symbol.begin, symbol.end - symbol.begin)), 0});
            });
        }
    });
    // The version is filled in after the scan, so it reaches every copy even if lib_symbols comes
    // before it in the file.
    for (auto& copy : found) {
        copy.version = version;
        copies_.try_emplace(copy.name, std::move(copy));
    }
}

// Matches the full name, library nickname included; null when there is none. The pointer stays
// valid when more text is added, as map entries do not move and existing ones are not replaced.
const SymbolCopy* SchematicSymbolCopies::find(const std::string& name) const {
    const auto found = copies_.find(name);
    return found == copies_.end() ? nullptr : &found->second;
}

}  // namespace caldrix
