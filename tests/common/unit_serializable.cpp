/*
 * Pins down the JSON text the program writes and how it reads text back. to_json_text fixes the
 * exact bytes, and toJson, str and toJsonFile are held to the same form. Serializable is an
 * ordered set of named Json values on top of it, and convert_to_serializable cuts a reference down
 * to such a record.
 */
#include <gtest/gtest.h>

#include "common/serializable.h"
#include "support/temp_dir.h"

namespace caldrix {
namespace {

TEST(JsonText, CompactFormMatchesWireFormatByteForByte) {
    struct Case {
        const char* name;
        Json value;
        const char* expected;
    };
    Json nested = Json::object();
    nested["b"] = 1;
    Json ordered = Json::object();
    // z goes in before a, so an object that sorted its members would fail the comparison.
    ordered["z"] = nullptr;
    ordered["a"] = "x";
    ordered["m"] = Json::array({1, 2.5, true, false, nullptr});
    ordered["n"] = nested;
    const Case cases[] = {
        {"member order kept, null kept", ordered,
         R"({"z": null, "a": "x", "m": [1, 2.5, true, false, null], "n": {"b": 1}})"},
        {"greek omega", Json("\xCE\xA9"), R"("\u03a9")"},
        {"umlaut and lowercase hex", Json("K\xC3\xA4se \xC3\xBF"), R"("K\u00e4se \u00ff")"},
        {"beyond the basic plane", Json("\xF0\x9F\x98\x80"), R"("\ud83d\ude00")"},
        {"controls and quotes", Json("a\"b\\c\n\t\x01\x7f"), R"("a\"b\\c\n\t\u0001\u007f")"},
        {"empty containers", Json::parse(R"({"a": [], "b": {}})"), R"({"a": [], "b": {}})"},
        {"invalid utf-8 becomes replacement char", Json(std::string("a\xC3")), R"("a\ufffd")"},
        {"non-ascii member name", Json::parse("{\"\xCE\xA9\": 1}"), R"({"\u03a9": 1})"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json_text(c.value), c.expected) << c.name;
}

// The order goes a, b, c, then a, c after the removal, and a, c, b once b is set again; a removed
// name does not get its old place back.
TEST(Serializable, AttributesKeepFirstSetOrderAndRemovedOnesMoveToTheEnd) {
    Serializable record{{"a", nullptr}, {"b", "text"}, {"c", 3}};
    record.set("a", 1);  // replaced in place
    record.remove("b");
    EXPECT_EQ(record.toJson(), R"({"a": 1, "c": 3})");
    record.set("b", "again");
    EXPECT_EQ(record.toJson(), R"({"a": 1, "c": 3, "b": "again"})");
    EXPECT_EQ(record.str(), record.toJson());
}

// Reading with brackets never adds a missing member. get() returns null both for an absent name
// and for one stored as null, so it cannot tell the two apart.
TEST(Serializable, ItemReadOfAbsentNameFailsWhileGetGivesNull) {
    Serializable record{{"id", "42"}};
    EXPECT_EQ(record["id"], "42");
    EXPECT_THROW(record["name"], std::out_of_range);
    EXPECT_TRUE(record.get("name").is_null());
}

// The change is made two levels down, in an object inside an array, where a copy that shared its
// nested values would alter the original too.
TEST(Serializable, CloneIsDeep) {
    Serializable record{{"items", Json::array({Json::object({{"n", 1}})})}};
    Serializable copy = record.clone();
    copy.at("items")[0]["n"] = 2;
    EXPECT_EQ(record["items"][0]["n"], 1);
    EXPECT_EQ(copy["items"][0]["n"], 2);
}

// Empty or blank text counts as null, while text that is present but malformed throws. The result
// is plain Json of whatever kind the text holds, so an object has to be wrapped in Serializable
// separately.
TEST(Serializable, FromJsonCases) {
    EXPECT_TRUE(Serializable::fromJson("").is_null());
    EXPECT_TRUE(Serializable::fromJson(" \n\t ").is_null());
    EXPECT_EQ(Serializable::fromJson("[]"), Json::array());
    EXPECT_EQ(Serializable::fromJson("{}"), Json::object());
    const Json nested = Serializable::fromJson(R"({"a": {"b": 1}})");
    EXPECT_EQ(Serializable(nested)["a"]["b"], 1);
    // A duplicated member keeps its first position and the later value.
    EXPECT_EQ(to_json_text(Serializable::fromJson(R"({"x": 1, "y": 2, "x": 3})")), R"({"x": 3, "y": 2})");
    EXPECT_EQ(Serializable::fromJson("7"), 7);
    EXPECT_THROW(Serializable::fromJson("{broken"), Json::parse_error);
}

TEST(JsonText, NumberBeyondTheRangeOfADoubleIsAParseError) {
    // Well-formed text a double cannot hold: refused like any other unreadable text, so callers
    // that catch parse_error (and say so in words) see it.
    for (const char* text : {"1e400", R"({"total": -1E999})", "[1e309]"})
        EXPECT_THROW(parse_json_text(text), Json::parse_error) << text;
    // The largest double is about 1.8e308, so 1e308 still fits and 1e309 above does not.
    EXPECT_EQ(parse_json_text("1e308"), 1e308);
}

TEST(Serializable, ToJsonFileWritesCompactText) {
    test::TempDir dir;
    // Parsing turns the escape into the letter itself and writing escapes it again, so the file
    // equals the input exactly, with no newline at the end. A missing parent folder is not created
    // but reported as an error.
    Serializable::toJsonFile(Json::parse(R"({"name": "\u00e4", "v": null})"), dir / "out.json");
    EXPECT_EQ(test::read_file(dir / "out.json"), R"({"name": "\u00e4", "v": null})");
    EXPECT_THROW(Serializable::toJsonFile(Json::object(), dir / "missing" / "out.json"), std::runtime_error);
}

// Null and an empty object both mean no reference. Otherwise the result is reduced to id and name,
// in that order whatever the input order, unless the second argument is true, which keeps the
// extra members. An id may be null, but leaving it out throws.
TEST(ConvertToSerializable, NormalisesReferences) {
    EXPECT_FALSE(convert_to_serializable(nullptr).has_value());
    EXPECT_FALSE(convert_to_serializable(Json::object()).has_value());
    const auto from_map =
        convert_to_serializable(Json::parse(R"({"name": "KiCad Items", "x": 1, "id": null})"));
    ASSERT_TRUE(from_map.has_value());
    EXPECT_EQ(from_map->toJson(), R"({"id": null, "name": "KiCad Items"})");
    const auto record =
        convert_to_serializable(Json::parse(R"({"id": "1", "name": "A", "extra": true})"), true);
    EXPECT_EQ(record->toJson(), R"({"id": "1", "name": "A", "extra": true})");
    EXPECT_THROW(convert_to_serializable(Json::parse(R"({"name": "A"})")), std::invalid_argument);
}

}  // namespace
}  // namespace caldrix
