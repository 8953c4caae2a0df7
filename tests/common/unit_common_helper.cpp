/*
 * Checks the version comparison, the version lookup in metadata files and the platform helpers of
 * CommonHelper. Versions are split at the dots into numbers and texts, and the comparison works on
 * those parts. The platform tests depend on the machine and the build: they read the real PATH and
 * expect to run from a source checkout.
 */
#include <gtest/gtest.h>

#include "common/common_helper.h"
#include "common/constants.h"
#include "support/temp_dir.h"

namespace caldrix {
namespace {

// The result means "a is lower than b". Parts compare as numbers, so 1.9 is below 1.10 because 9 <
// 10. The shorter version is filled up with zeros, so 8 and 8.0.0 are equal and neither order
// gives true.
TEST(CompareVersions, Table) {
    struct Case {
        const char* a;
        const char* b;
        bool lower;
    };
    const Case cases[] = {
        {"1.9", "1.10", true},  {"1.10", "1.9", false},    {"8", "8.0.0", false},    {"8.0.0", "8", false},
        {"8.0", "8.0.1", true}, {"9.0.8", "9.0.8", false}, {"0-rc1", "0-rc2", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CommonHelper::compare_versions(c.a, c.b), c.lower) << c.a << " < " << c.b;
}

TEST(CompareVersions, NumberAgainstTextIsAnError) {
    // The second parts are the number 0 and the text "0-rc1", which have no order between them.
    EXPECT_THROW(CommonHelper::compare_versions("8.0", "8.0-rc1"), std::invalid_argument);
    // The zero added to the shorter list counts as a number.
    EXPECT_THROW(CommonHelper::compare_versions("8", "8.rc"), std::invalid_argument);
}

TEST(Normalize, SplitsNumbersAndTexts) {
    const auto parts = CommonHelper::normalize("8.0-rc1.12");
    // Stops the test on a wrong count, since the indexing below would otherwise read past the end.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(std::get<long long>(parts[0]), 8);
    EXPECT_EQ(std::get<std::string>(parts[1]), "0-rc1");
    EXPECT_EQ(std::get<long long>(parts[2]), 12);
}

TEST(VersionFromMetadata, ReadsFirstEntryAndFallsBack) {
    // An absolute name is read as it is: the cases live in a temporary folder, never in the checkout.
    test::TempDir resources;
    struct Case {
        const char* name;
        std::string content;
        const char* expected;
    };
    // Broken JSON, an empty list and a version that is a number instead of a string all give the
    // fallback "0.1"; a leading UTF-8 byte order mark does not.
    const Case cases[] = {
        {"bom", "\xEF\xBB\xBF{\"versions\": [{\"version\": \"2.5\"}]}", "2.5"},
        {"two", R"({"versions": [{"version": "3.0"}, {"version": "1.0"}]})", "3.0"},
        {"empty", R"({"versions": []})", "0.1"},
        {"broken", "{not json", "0.1"},
        {"number", R"({"versions": [{"version": 3}]})", "0.1"},
    };
    for (const auto& c : cases) {
        const auto file = resources / (std::string("metadata-") + c.name + ".json");
        test::write_file(file, c.content);
        EXPECT_EQ(CommonHelper::get_version_from_metadata(file.string()), c.expected) << c.name;
    }
    EXPECT_EQ(CommonHelper::get_version_from_metadata((resources / "no-such-metadata.json").string()), "0.1");
    // The shipped resource is readable.
    EXPECT_NE(constants::VERSION(), "0.1");
}

TEST(Platform, ExactlyOneOperatingSystemAndNoPathChangeOffWindows) {
    EXPECT_EQ(int(CommonHelper::is_windows()) + int(CommonHelper::is_mac()) + int(CommonHelper::is_linux()),
              1);
    // Copied into a string before the call, because changing the environment may invalidate the
    // pointer from getenv. An unset PATH counts as empty.
    const std::string before = std::getenv("PATH") ? std::getenv("PATH") : "";
    CommonHelper::initialize_conversion_dependencies();
    const std::string after = std::getenv("PATH") ? std::getenv("PATH") : "";
    if (!CommonHelper::is_windows()) {
        EXPECT_EQ(before, after);
        return;
    }
    // Windows: the conversion libraries' folder comes first, the rest of PATH after it unchanged.
    const std::string folder = CommonHelper::get_resource_path("dependencies/gtk3_windows").string();
    EXPECT_EQ(after, folder + ";" + before);
}

TEST(Platform, DevelopmentTreeResolvesResourcesInTheCheckout) {
    EXPECT_FALSE(CommonHelper::is_executable());
    EXPECT_TRUE(std::filesystem::exists(CommonHelper::get_resource_path("metadata.json")));
    EXPECT_TRUE(std::filesystem::exists(constants::PROJECT_ROOT() / "src" / "common"));
}

}  // namespace
}  // namespace caldrix
