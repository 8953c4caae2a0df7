/*
 * Checks how parse_arguments turns a list of command line words into an Options value, or refuses
 * it with a std::invalid_argument. The first test covers accepted input, for a normal run and for
 * the sign-in command, and the second covers refused input together with the message the user
 * gets. Neither test starts a process or reads a file, so the paths are plain text and need not
 * exist.
 */
#include <gtest/gtest.h>

#include "cli/bom_cli.h"

namespace caldrix::cli {
namespace {

TEST(CaldrixBomArguments, ParsesEveryOptionInBothSpellings) {
    const Options o = parse_arguments({"--project", "/p/a.kicad_pro", "--kicad-cli=/opt/kicad-cli",
                                       "--environment", "Stage", "--catalog", "Passives", "--template=none",
                                       "--thumbnails", "no", "--part-number", "MPN", "--dry-run",
                                       "--include-dnp", "--json", "--fail-on-changes"});
    EXPECT_EQ(o.project, "/p/a.kicad_pro");
    EXPECT_EQ(o.kicad_cli, "/opt/kicad-cli");
    EXPECT_EQ(o.environment, "Stage");
    EXPECT_EQ(o.catalog, "Passives");
    EXPECT_EQ(o.bom_template, "none");
    // Compares an optional with a bool, so this passes only if a value was stored and it is false;
    // an empty optional would not equal false.
    EXPECT_EQ(o.thumbnails, false);
    EXPECT_EQ(o.part_number, "MPN");
    EXPECT_TRUE(o.dry_run);
    EXPECT_TRUE(o.include_dnp);
    EXPECT_TRUE(o.json);
    EXPECT_TRUE(o.fail_on_changes);
    // An option left out must stay empty, so that callers can tell "not given" from an explicit
    // "no".
    const Options minimal = parse_arguments({"--project", "x.kicad_pro"});
    EXPECT_FALSE(minimal.thumbnails.has_value());
    EXPECT_FALSE(minimal.catalog.has_value());
    EXPECT_FALSE(minimal.include_dnp);
    EXPECT_TRUE(parse_arguments({"--help"}).help);
    EXPECT_EQ(parse_arguments({"--project", "x.kicad_pro", "--token-file", "t.json"}).token_file, "t.json");
    const Options sign_in =
        parse_arguments({"sign-in", "--token-file=t.json", "--browser", "--environment", "Stage"});
    EXPECT_TRUE(sign_in.sign_in);
    EXPECT_TRUE(sign_in.browser);
    EXPECT_EQ(sign_in.token_file, "t.json");
    EXPECT_EQ(sign_in.environment, "Stage");
    EXPECT_FALSE(parse_arguments({"sign-in", "--token-file", "t.json"}).browser);
}

TEST(CaldrixBomArguments, BadUsageIsRefusedWithAReason) {
    // The reason is only a part of the expected message, so the wording around it may change
    // without breaking a case.
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    // Repeats are refused across spellings too: "--thumbnails=no" followed by "--thumbnails yes"
    // counts as twice.
    const Case cases[] = {
        {{}, "--project is required"},
        {{"--project"}, "--project needs a value"},
        {{"--project", "a", "--thumbnails", "maybe"}, "yes or no"},
        {{"--project", "a", "--environment", "Test"}, "unknown environment"},
        {{"--project", "a", "--password", "x"}, "unknown argument \"--password\""},
        {{"--project", "a", "--json=1"}, "takes no value"},
        {{"--project", "a", "--part-number", ""}, "needs a field name"},
        {{"sign-in"}, "sign-in needs --token-file FILE"},
        {{"sign-in", "--token-file", "t", "--project", "a"}, "sign-in takes no --project"},
        {{"sign-in", "--token-file", "t", "--password", "x"}, "unknown argument \"--password\""},
        {{"--project", "a", "--browser"}, "unknown argument \"--browser\""},
        {{"--project", "a", "--token-file", ""}, "needs a file name"},
        {{"--project", "a", "--project", "b"}, "--project is given twice"},
        {{"--project", "a", "--thumbnails=no", "--thumbnails", "yes"}, "--thumbnails is given twice"},
        {{"--project", "a", "--json", "--json"}, "--json is given twice"},
        {{"sign-in", "--token-file", "t", "--token-file", "u"}, "--token-file is given twice"},
        {{"--project", "a", "--fail-on-changes"}, "use it with --dry-run"},
    };
    for (const auto& c : cases) {
        try {
            parse_arguments(c.args);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.reason;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace caldrix::cli
