// The streaming reader: one pass over UTF-8 text, checking that it is well-formed XML and writing the
// netlist's records as their elements go by. No tree is built, so a 25 MB netlist costs its records and
// nothing more; the nets, most of a netlist, are only checked.
//
// Reading rules (the same as the tree reader's): of the root's children only the first "components",
// "libparts" and "libraries" sections are read; an element's text is the text inside it before its
// first child element, comments and processing instructions left out, CDATA taken as written, entity
// and character references replaced, line ends as "\n", whitespace kept; attribute values have their
// tabs and line ends as spaces (XML's attribute-value normalisation).
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/utf8.h"
#include "kicad_interface/netlist_reading.h"

namespace caldrix::netlist {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_name_start(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == ':' || u >= 0x80;
}

bool is_name_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return is_name_start(c) || (u >= '0' && u <= '9') || u == '-' || u == '.';
}

bool is_xml_char(unsigned long code) {
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

struct Attribute {
    std::string_view name;
    std::string_view raw;  // as written, between the quotes
};

// What the element at a depth is to the records.
enum class Role : unsigned char {
    other,
    components,  // the first "components" section
    libparts,
    libraries,
    comp,
    libpart,
    library,
    fields,  // the first "fields" of a comp or libpart
    pins,
    field,
};

class StreamingReader {
  public:
    explicit StreamingReader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(p_ + text.size()) {}

    Records read_document() {
        if (const void* nul = std::memchr(p_, '\0', static_cast<std::size_t>(end_ - p_)))
            fail_at("NUL character", static_cast<const char*>(nul));
        if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
        if (starts_with("<?xml") && end_ - p_ > 5 && (is_space(p_[5]) || p_[5] == '?')) skip_past("?>", 2);
        bool doctype_allowed = true;
        // Before the root: whitespace, comments, processing instructions, one document type.
        for (;;) {
            skip_spaces();
            if (p_ == end_) fail("no root element");
            if (*p_ != '<') fail("text outside the root element");
            if (starts_with("<!--")) {
                skip_past("-->", 4);
            } else if (starts_with("<?")) {
                skip_past("?>", 2);
            } else if (doctype_allowed && starts_with("<!DOCTYPE")) {
                skip_document_type();
                doctype_allowed = false;
            } else if (p_ + 1 < end_ && is_name_start(p_[1])) {
                break;
            } else {
                fail(starts_with("<![CDATA[") ? "text outside the root element" : "unexpected markup");
            }
        }
        read_root();
        // After the root: the same, but no document type and no second root.
        for (;;) {
            skip_spaces();
            if (p_ == end_) break;
            if (*p_ != '<') fail("text outside the root element");
            if (starts_with("<!--")) {
                skip_past("-->", 4);
            } else if (starts_with("<?")) {
                skip_past("?>", 2);
            } else if (p_ + 1 < end_ && is_name_start(p_[1])) {
                fail("more than one root element");
            } else {
                fail(starts_with("<![CDATA[") ? "text outside the root element" : "unexpected markup");
            }
        }
        return std::move(records_);
    }

  private:
    [[noreturn]] void fail(const char* reason) const { fail_at(reason, p_); }
    [[noreturn]] void fail_at(const char* reason, const char* at) const {
        throw NotWellFormed(std::string(reason) + " at offset " + std::to_string(at - begin_));
    }

    bool starts_with(std::string_view prefix) const {
        return static_cast<std::size_t>(end_ - p_) >= prefix.size() &&
               std::memcmp(p_, prefix.data(), prefix.size()) == 0;
    }

    void skip_spaces() {
        while (p_ < end_ && is_space(*p_)) ++p_;
    }

    // Moves past the next occurrence of the terminator, searched from `offset` bytes on.
    void skip_past(std::string_view terminator, std::size_t offset) {
        const std::string_view rest(p_ + offset, static_cast<std::size_t>(end_ - p_) - offset);
        const auto at = rest.find(terminator);
        if (at == std::string_view::npos) fail("unterminated markup");
        p_ = rest.data() + at + terminator.size();
    }

    // <!DOCTYPE ...> with an internal subset in brackets, whose quoted texts and comments may hold
    // brackets and '>'. Its declarations are not used.
    void skip_document_type() {
        const char* start = p_;
        p_ += 9;
        int brackets = 0;
        while (p_ < end_) {
            const char c = *p_;
            if (c == '"' || c == '\'') {
                const void* close = std::memchr(p_ + 1, c, static_cast<std::size_t>(end_ - p_ - 1));
                if (close == nullptr) break;
                p_ = static_cast<const char*>(close) + 1;
                continue;
            }
            if (starts_with("<!--")) {
                skip_past("-->", 4);
                continue;
            }
            if (c == '[') ++brackets;
            if (c == ']') --brackets;
            ++p_;
            if (c == '>' && brackets <= 0) return;
        }
        fail_at("unterminated document type", start);
    }

    std::string_view read_name() {
        const char* start = p_;
        if (p_ == end_ || !is_name_start(*p_)) fail("expected a name");
        ++p_;
        while (p_ < end_ && is_name_char(*p_)) ++p_;
        return {start, static_cast<std::size_t>(p_ - start)};
    }

    // A reference starting at '&' at `at`: appends what it stands for (when out is given) and
    // returns the position after its ';'.
    const char* reference(const char* at, const char* limit, std::string* out) const {
        const char* semicolon = static_cast<const char*>(std::memchr(at, ';', static_cast<std::size_t>(limit - at)));
        if (semicolon == nullptr) fail_at("malformed reference", at);
        const std::string_view body(at + 1, static_cast<std::size_t>(semicolon - at - 1));
        if (!body.empty() && body[0] == '#') {
            const bool hex = body.size() > 1 && body[1] == 'x';
            const std::string_view digits = body.substr(hex ? 2 : 1);
            if (digits.empty() || digits.size() > 8) fail_at("malformed character reference", at);
            unsigned long code = 0;
            for (const char c : digits) {
                unsigned digit;
                if (c >= '0' && c <= '9')
                    digit = static_cast<unsigned>(c - '0');
                else if (hex && c >= 'a' && c <= 'f')
                    digit = static_cast<unsigned>(c - 'a' + 10);
                else if (hex && c >= 'A' && c <= 'F')
                    digit = static_cast<unsigned>(c - 'A' + 10);
                else
                    fail_at("malformed character reference", at);
                code = code * (hex ? 16 : 10) + digit;
            }
            if (!is_xml_char(code)) fail_at("character reference to a character XML does not allow", at);
            if (out != nullptr) append_utf8(*out, static_cast<char32_t>(code));
        } else {
            char replacement;
            if (body == "lt")
                replacement = '<';
            else if (body == "gt")
                replacement = '>';
            else if (body == "amp")
                replacement = '&';
            else if (body == "apos")
                replacement = '\'';
            else if (body == "quot")
                replacement = '"';
            else
                fail_at("undefined entity", at);
            if (out != nullptr) *out += replacement;
        }
        return semicolon + 1;
    }

    // How character data is taken: text has its references replaced and "\r\n" and "\r" as "\n";
    // an attribute value has its references replaced and tabs, line ends and "\r\n" as one space
    // each; CDATA is taken as written but for its line ends, which are "\n" like the text's.
    enum class Content { text, attribute, cdata };
    void append_content(std::string& out, const char* from, const char* to, Content kind) const {
        const bool references = kind != Content::cdata;
        const bool attribute = kind == Content::attribute;
        const char* run = from;
        for (const char* at = from; at < to;) {
            const char c = *at;
            if (!((c == '&' && references) || c == '\r' || (attribute && (c == '\n' || c == '\t')))) {
                ++at;
                continue;
            }
            out.append(run, at);
            if (c == '&') {
                at = reference(at, to, &out);
            } else {
                out += attribute ? ' ' : '\n';
                at += (c == '\r' && at + 1 < to && at[1] == '\n') ? 2 : 1;
            }
            run = at;
        }
        out.append(run, to);
    }

    // Checks the references of text nobody reads.
    void check_references(const char* from, const char* to) const {
        while (from < to) {
            const char* at = static_cast<const char*>(std::memchr(from, '&', static_cast<std::size_t>(to - from)));
            if (at == nullptr) return;
            from = reference(at, to, nullptr);
        }
    }

    // The value of an attribute of the current start tag into out ("" when it has none).
    void attribute(const char* name, std::string& out) const {
        out.clear();
        for (const auto& attribute : attributes_) {
            if (attribute.name == name) {
                append_content(out, attribute.raw.data(), attribute.raw.data() + attribute.raw.size(), Content::attribute);
                return;
            }
        }
    }
    std::string attribute(const char* name) const {
        std::string value;
        attribute(name, value);
        return value;
    }

    // Whether the start tag already has an attribute of this name. Tags have a few attributes; a tag
    // with very many is checked through a set, so no input makes this quadratic.
    bool repeated(std::string_view name) {
        constexpr std::size_t few = 16;
        if (attributes_.size() < few) {
            for (const auto& other : attributes_)
                if (other.name == name) return true;
            return false;
        }
        if (attribute_names_.empty())
            for (const auto& other : attributes_) attribute_names_.insert(other.name);
        return !attribute_names_.insert(name).second;
    }

    // Reads the attributes of a start tag up to its '>' or "/>"; returns whether it was "/>".
    bool read_attributes() {
        attributes_.clear();
        attribute_names_.clear();
        for (;;) {
            const char* before_space = p_;
            skip_spaces();
            if (p_ == end_) fail("unterminated start tag");
            if (*p_ == '>') {
                ++p_;
                return false;
            }
            if (*p_ == '/') {
                if (p_ + 1 < end_ && p_[1] == '>') {
                    p_ += 2;
                    return true;
                }
                fail("expected '>' after '/'");
            }
            if (p_ == before_space) fail("expected whitespace between attributes");
            const std::string_view name = read_name();
            skip_spaces();
            if (p_ == end_ || *p_ != '=') fail("expected '=' after an attribute name");
            ++p_;
            skip_spaces();
            if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) fail("expected a quoted attribute value");
            const char quote = *p_++;
            // One pass to the closing quote, checking references on the way.
            const char* close = p_;
            for (; close < end_ && *close != quote; ++close) {
                if (*close == '<') fail_at("'<' in an attribute value", close);
                if (*close == '&') close = reference(close, end_, nullptr) - 1;
            }
            if (close == end_) fail("unterminated attribute value");
            const std::string_view raw(p_, static_cast<std::size_t>(close - p_));
            if (repeated(name)) fail_at("attribute given twice", name.data());
            attributes_.push_back({name, raw});
            p_ = close + 1;
        }
    }

    // The root element and everything in it, up to its end tag.
    void read_root() {
        for (;;) {
            if (p_ == end_) fail_at("element not closed", open_.back().name.data());
            if (*p_ == '<' && p_ + 1 < end_) {
                const char next = p_[1];
                if (next == '/') {
                    end_tag();
                    if (open_.empty()) return;
                    continue;
                }
                if (next == '!') {
                    if (starts_with("<!--")) {
                        skip_past("-->", 4);
                    } else if (starts_with("<![CDATA[")) {
                        const char* content = p_ + 9;
                        skip_past("]]>", 9);
                        if (capture_ != nullptr) append_content(*capture_, content, p_ - 3, Content::cdata);
                    } else {
                        fail("unexpected markup");
                    }
                } else if (next == '?') {
                    skip_past("?>", 2);
                } else {
                    start_tag();
                    if (open_.empty()) return;  // an empty root element
                }
            } else if (*p_ == '<') {
                fail("unterminated markup");
            }
            // Character data up to the next markup.
            const char* text = p_;
            const char* markup = static_cast<const char*>(std::memchr(p_, '<', static_cast<std::size_t>(end_ - p_)));
            if (markup == nullptr) fail_at("element not closed", open_.back().name.data());
            if (markup != text) {
                if (capture_ != nullptr)
                    append_content(*capture_, text, markup, Content::text);
                else
                    check_references(text, markup);
                p_ = markup;
            }
        }
    }

    void start_tag() {
        ++p_;
        const std::string_view name = read_name();
        const bool empty = read_attributes();
        // The text of an element ends where its first child element starts.
        capture_ = nullptr;
        const Role parent = open_.empty() ? Role::other : open_.back().role;
        const Role role = start_element(name, parent, open_.size() + 1);
        open_.push_back({name, role});
        if (empty) end_element();
    }

    void end_tag() {
        const char* start = p_;
        p_ += 2;
        const std::string_view name = read_name();
        skip_spaces();
        if (p_ == end_ || *p_ != '>') fail("expected '>' at the end of an end tag");
        ++p_;
        if (open_.empty() || open_.back().name != name) fail_at("end tag does not match the open element", start);
        end_element();
    }

    void end_element() {
        capture_ = nullptr;
        if (open_.back().role == Role::field) field_target_->set(field_name_, field_text_);
        open_.pop_back();
    }

    // What a new element is, given its parent's role; takes what the records need from it.
    Role start_element(std::string_view name, Role parent, std::size_t depth) {
        switch (parent) {
            case Role::other:
                if (depth != 2) return Role::other;
                if (name == "components" && !seen_components_) {
                    seen_components_ = true;
                    return Role::components;
                }
                if (name == "libparts" && !seen_libparts_) {
                    seen_libparts_ = true;
                    return Role::libparts;
                }
                if (name == "libraries" && !seen_libraries_) {
                    seen_libraries_ = true;
                    return Role::libraries;
                }
                return Role::other;
            case Role::components:
                if (name != "comp") return Role::other;
                component_ = &records_.components.emplace_back();
                attribute("ref", component_->ref);
                taken_ = 0;
                return Role::comp;
            case Role::libparts:
                if (name != "libpart") return Role::other;
                library_part_ = &records_.library_parts.emplace_back();
                attribute("lib", library_part_->lib);
                attribute("part", library_part_->part);
                taken_ = 0;
                return Role::libpart;
            case Role::libraries:
                if (name != "library") return Role::other;
                library_ = &records_.libraries.emplace_back();
                attribute("logical", library_->logical);
                taken_ = 0;
                return Role::library;
            case Role::comp:
                return component_child(name);
            case Role::libpart:
                if (name == "description" && take(1)) {
                    capture_ = &library_part_->description;
                } else if (name == "fields" && take(2)) {
                    field_target_ = &library_part_->fields;
                    return Role::fields;
                } else if (name == "pins" && take(4)) {
                    return Role::pins;
                }
                return Role::other;
            case Role::library:
                if (name == "uri" && take(1)) capture_ = &library_->uri;
                return Role::other;
            case Role::fields:
                if (name != "field") return Role::other;
                attribute("name", field_name_);
                field_text_.clear();
                capture_ = &field_text_;
                return Role::field;
            case Role::pins:
                if (name == "pin")
                    library_part_->pins.push_back({attribute("num"), attribute("name"), attribute("type")});
                return Role::other;
            case Role::field:
                return Role::other;
        }
        return Role::other;
    }

    Role component_child(std::string_view name) {
        // The first element of each kind counts; every "property" does.
        if (name == "property") {
            attribute("name", scratch_name_);
            if (!scratch_name_.empty()) {
                attribute("value", scratch_value_);
                component_->properties.set(scratch_name_, scratch_value_);
            }
        } else if (name == "value" && take(1)) {
            capture_ = &component_->value;
        } else if (name == "footprint" && take(2)) {
            capture_ = &component_->footprint;
        } else if (name == "description" && take(4)) {
            capture_ = &component_->description;
        } else if (name == "fields" && take(8)) {
            field_target_ = &component_->fields;
            return Role::fields;
        } else if (name == "libsource" && take(16)) {
            component_->libsource = NetlistLibSource{attribute("lib"), attribute("part"), attribute("description")};
        } else if (name == "tstamps" && take(32)) {
            capture_ = &component_->tstamps;
        }
        return Role::other;
    }

    // Whether the element of this kind is the first in the current record (and marks it taken).
    bool take(unsigned kind) {
        if (taken_ & kind) return false;
        taken_ |= kind;
        return true;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    Records records_;
    struct OpenElement {
        std::string_view name;
        Role role;
    };
    std::vector<OpenElement> open_;  // root first
    std::vector<Attribute> attributes_;  // of the current start tag
    std::unordered_set<std::string_view> attribute_names_;  // their names, once there are many
    std::string* capture_ = nullptr;     // where the current element's text goes, if anywhere
    bool seen_components_ = false, seen_libparts_ = false, seen_libraries_ = false;
    NetlistComponent* component_ = nullptr;
    NetlistLibraryPart* library_part_ = nullptr;
    NetlistLibrary* library_ = nullptr;
    unsigned taken_ = 0;  // kinds of child already read in the current record
    NamedTexts* field_target_ = nullptr;
    std::string field_name_, field_text_, scratch_name_, scratch_value_;
};

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    return out;
}

}  // namespace

bool needs_tree_reader(std::string_view text) {
    if (text.size() >= 2 && (text.substr(0, 2) == "\xFE\xFF" || text.substr(0, 2) == "\xFF\xFE")) return true;
    if (text.size() >= 4 && text.substr(0, 4) == std::string_view("\0\0\xFE\xFF", 4)) return true;
    for (std::size_t i = 0; i < text.size() && i < 4; ++i)
        if (text[i] == '\0') return true;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (text.substr(0, 5) != "<?xml") return false;
    const std::string_view declaration = text.substr(0, text.find("?>"));
    const auto at = declaration.find("encoding");
    if (at == std::string_view::npos) return false;
    auto rest = declaration.substr(at + 8);
    while (!rest.empty() && (is_space(rest[0]) || rest[0] == '=')) rest.remove_prefix(1);
    if (rest.empty() || (rest[0] != '"' && rest[0] != '\'')) return false;
    const auto close = rest.find(rest[0], 1);
    const std::string name = lowered(rest.substr(1, close == std::string_view::npos ? 0 : close - 1));
    return name != "utf-8" && name != "utf8" && name != "us-ascii" && name != "ascii";
}

Records read_streaming(std::string_view text) {
    return StreamingReader(text).read_document();
}

}  // namespace caldrix::netlist
