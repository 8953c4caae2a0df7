#pragma once
// Serializable: an ordered record of named values with the JSON text form the service expects.
// Records are kept as nlohmann::ordered_json objects: member order is the order of first setting,
// re-setting a name replaces its value in place, removing and re-adding moves it to the end.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace caldrix {

using Json = nlohmann::ordered_json;

// Compact JSON text: ", " and ": " separators, null kept, every non-ASCII character as a lowercase
// \uXXXX escape (surrogate pairs beyond the basic plane). Invalid UTF-8 is written as \ufffd.
// Values of any depth are written (no recursion).
std::string to_json_text(const Json& value);
// The deepest nesting of objects and arrays that parse_json_text accepts; nothing this program reads
// comes near it, and it keeps every recursive consumer of a parsed value (nlohmann's dump) safe.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;
// Parses JSON text: empty or blank text gives null; a duplicated member keeps its first position and
// the later value; invalid text, a number beyond the range of a double, or text nested deeper than
// MAX_JSON_DEPTH, throws nlohmann::json::parse_error.
Json parse_json_text(std::string_view text);

class Serializable {
  public:
    Serializable() : data_(Json::object()) {}
    Serializable(std::initializer_list<std::pair<std::string, Json>> attributes);
    // Wraps a JSON object; throws std::invalid_argument for anything else.
    explicit Serializable(Json object);
    virtual ~Serializable() = default;
    Serializable(const Serializable&) = default;
    Serializable& operator=(const Serializable&) = default;
    Serializable(Serializable&&) noexcept = default;
    Serializable& operator=(Serializable&&) noexcept = default;

    // Item read: throws std::out_of_range naming the attribute when it is absent.
    const Json& operator[](const std::string& name) const;
    Json& at(const std::string& name);
    void set(const std::string& name, Json value);
    void add(const std::string& name, Json value) { set(name, std::move(value)); }
    // Null when absent.
    Json get(const std::string& name) const;
    bool contains(const std::string& name) const { return data_.contains(name); }
    void remove(const std::string& name) { data_.erase(name); }
    std::vector<std::pair<std::string, Json>> items() const;
    std::size_t size() const { return data_.size(); }

    Serializable clone() const { return Serializable(*this); }
    std::string toJson() const { return to_json_text(data_); }
    std::string str() const { return toJson(); }

    const Json& json() const { return data_; }
    Json& json() { return data_; }

    static Json fromJson(std::string_view text) { return parse_json_text(text); }
    // Writes data's JSON text to file, creating or truncating it; throws std::runtime_error on failure.
    static void toJsonFile(const Json& data, const std::filesystem::path& file);

  private:
    Json data_;
};

// Normalises a catalog or template reference read back from the settings: null or an empty map gives
// nothing; a map gives a record of exactly "id" and "name" (throws std::invalid_argument when either
// is missing). A value the program stored as a record during this run is passed through unchanged.
std::optional<Serializable> convert_to_serializable(const Json& value, bool is_record = false);

}  // namespace caldrix
