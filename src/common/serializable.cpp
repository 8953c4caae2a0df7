/*
 * Turns JSON values into text and back, and implements the record class that wraps one JSON
 * object. Writing goes from to_json_text through write_value, which walks the tree with its own
 * stack and hands strings and member names to write_string, so the output is pure ASCII. Reading
 * goes through parse_json_text, which measures nesting before the recursive parts of the library
 * see the text. Records hold no state beyond their object, and convert_to_serializable builds on
 * them to reduce references to an id and a name.
 */
#include "common/serializable.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace caldrix {

namespace {

// The escape is six characters plus the terminator, so it fits the buffer; the mask keeps the
// value to four hex digits.
void append_hex4(std::string& out, unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", value & 0xFFFFu);
    out += buf;
}

// Decodes one UTF-8 sequence at text[i]; returns the code point and advances i, or U+FFFD for a
// malformed sequence (advancing one byte).
unsigned decode_utf8(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    int extra = 0;
    unsigned cp = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = lead & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    // The last continuation byte sits at i + extra, so that index must exist before the loop reads
    // it. A sequence cut off by the end of the text gives U+FFFD for its lead byte, and the next
    // call starts on the byte after it.
    if (i + extra >= text.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k <= extra; ++k) {
        const unsigned char c = byte(i + k);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr unsigned min_for[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms (C0 AF would decode to 0x2F, below the two-byte minimum 0x80), values
    // past the Unicode range, and surrogates, which UTF-8 may not encode.
    if (cp < min_for[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += extra + 1;
    return cp;
}

void write_string(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            ++i;
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                default:
                    append_hex4(out, c);
            }
            continue;
        }
        const unsigned cp = decode_utf8(text, i);
        if (cp >= 0x10000) {
            const unsigned v = cp - 0x10000;
            append_hex4(out, 0xD800 + (v >> 10));
            append_hex4(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_hex4(out, cp);
        }
    }
    out += '"';
}

// Without recursion: a value of any depth is written with a heap stack, never the call stack.
void write_value(std::string& out, const Json& root) {
    struct Frame {
        const Json* node;
        Json::const_iterator next;
    };
    std::vector<Frame> open;
    // Scalars are written whole here; a container only gets its opening bracket and a frame, and
    // the loop below writes its members and closing bracket.
    const auto start = [&](const Json& value) {
        switch (value.type()) {
            case Json::value_t::object:
            case Json::value_t::array:
                out += value.is_object() ? '{' : '[';
                open.push_back({&value, value.cbegin()});
                break;
            case Json::value_t::string:
                write_string(out, value.get_ref<const std::string&>());
                break;
            default:
                out += value.dump();  // null, booleans and numbers
                break;
        }
    };
    start(root);
    while (!open.empty()) {
        Frame& frame = open.back();
        if (frame.next == frame.node->cend()) {
            out += frame.node->is_object() ? '}' : ']';
            open.pop_back();
            continue;
        }
        if (frame.next != frame.node->cbegin()) out += ", ";
        // The iterator moves on before the child is started, so the parent resumes at the next
        // member once the child's frame is popped.
        const auto member = frame.next++;
        if (frame.node->is_object()) {
            write_string(out, member.key());
            out += ": ";
        }
        start(*member);  // may grow the stack: frame is not used after this
    }
}

// The deepest nesting of objects and arrays in JSON text, counted up to limit + 1.
std::size_t nesting_depth(std::string_view text, std::size_t limit, std::size_t& where) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so \" does not end the string and brackets inside
            // strings are not counted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                where = i;
                return depth;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A stray closing bracket must not wrap the unsigned depth below zero; mismatched
            // brackets are left for the parser to reject.
            --depth;
        }
    }
    // Reached only when the limit was never passed. The value is the depth still open at the end,
    // 0 for balanced text, so callers should only compare it with the limit.
    return depth;
}

}  // namespace

std::string to_json_text(const Json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

Json parse_json_text(std::string_view text) {
    // Blank text has to be caught here, because the parser treats empty input as an error.
    if (text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return nullptr;
    std::size_t where = 0;
    if (nesting_depth(text, MAX_JSON_DEPTH, where) > MAX_JSON_DEPTH)
        throw Json::parse_error::create(
            101, where + 1, "nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels", nullptr);
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::out_of_range&) {
        // A number no double holds ("1e400") is well-formed but unreadable: the same refusal as any
        // other, so callers that catch parse_error see it.
        throw Json::parse_error::create(101, 0, "number out of range", nullptr);
    }
}

// A name listed twice keeps its first position and takes the later value.
Serializable::Serializable(std::initializer_list<std::pair<std::string, Json>> attributes)
    : data_(Json::object()) {
    for (const auto& [name, value] : attributes) data_[name] = value;
}

Serializable::Serializable(Json object) : data_(std::move(object)) {
    if (!data_.is_object()) throw std::invalid_argument("Serializable needs a JSON object");
}

// The reference points into the record. ordered_json stores members in a vector, so adding or
// removing a name can invalidate it.
const Json& Serializable::operator[](const std::string& name) const {
    auto found = data_.find(name);
    if (found == data_.end()) throw std::out_of_range("Record has no attribute '" + name + "'");
    return *found;
}

Json& Serializable::at(const std::string& name) {
    auto found = data_.find(name);
    if (found == data_.end()) throw std::out_of_range("Record has no attribute '" + name + "'");
    return *found;
}

void Serializable::set(const std::string& name, Json value) {
    data_[name] = std::move(value);
}

// Returns a copy, and a stored null looks the same as an absent name; contains tells them apart.
Json Serializable::get(const std::string& name) const {
    auto found = data_.find(name);
    return found == data_.end() ? Json(nullptr) : *found;
}

std::vector<std::pair<std::string, Json>> Serializable::items() const {
    std::vector<std::pair<std::string, Json>> out;
    out.reserve(data_.size());
    for (const auto& [name, value] : data_.items()) out.emplace_back(name, value);
    return out;
}

void Serializable::toJsonFile(const Json& data, const std::filesystem::path& file) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Cannot write " + file.string());
    out << to_json_text(data);
    // Flushing here brings out write errors, such as a full disk, while they can still be thrown;
    // the stream's destructor would swallow them.
    if (!out.flush()) throw std::runtime_error("Cannot write " + file.string());
}

std::optional<Serializable> convert_to_serializable(const Json& value, bool is_record) {
    if (value.is_null()) return std::nullopt;
    // This test comes before the empty check, so an empty record stays a record while an empty
    // plain map gives nothing.
    if (is_record && value.is_object()) return Serializable(value);
    if (!value.is_object()) throw std::invalid_argument("A reference must be an object with id and name");
    if (value.empty()) return std::nullopt;
    if (!value.contains("id") || !value.contains("name"))
        throw std::invalid_argument("A reference needs both \"id\" and \"name\"");
    // Other members are dropped and id comes first whatever the source order: {"name": "A", "x":
    // 1, "id": 7} becomes {"id": 7, "name": "A"}.
    return Serializable{{"id", value["id"]}, {"name", value["name"]}};
}

}  // namespace caldrix
