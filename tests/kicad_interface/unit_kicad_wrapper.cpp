// KiCadWrapper's command lines and failure paths, with a fake kicad-cli script.
#include <gtest/gtest.h>

#include "kicad_interface/kicad_wrapper.h"
#include "kicad_test_helpers.h"

namespace caldrix {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Quoting shows in the logged command line; the program receives its arguments unquoted, as the
// run tests below check.
TEST(KiCadWrapperQuoting, PosixShellQuoting) {
    struct Case {
        std::string in, out;
    };
    // Text made of ASCII letters, digits and the punctuation of the second case stays bare; the
    // other cases go into single quotes, where a shell expands nothing. A single quote cannot
    // stand inside those, so it's becomes 'it' then "'" then 's': close, a quote in double quotes,
    // open again. The empty string needs '' or it would vanish from the line.
    for (const auto& c : std::vector<Case>{
             {"sch", "sch"},
             {"/tmp/a_b@c%d+e=f:g,h.i-j/K9", "/tmp/a_b@c%d+e=f:g,h.i-j/K9"},
             {"", "''"},
             {"my board.kicad_sch", "'my board.kicad_sch'"},
             {"it's", "'it'\"'\"'s'"},
             {"$HOME", "'$HOME'"},
             {"a*b", "'a*b'"},
             {"tab\there", "'tab\there'"},
             {"größe", "'größe'"},  // non-ASCII letters are not bare
             {"~/x", "'~/x'"},
         }) {
        EXPECT_EQ(KiCadWrapper::shell_quote(c.in), c.out) << c.in;
    }
    EXPECT_EQ(KiCadWrapper::shell_join({"/usr/bin/kicad-cli", "sch", "a b", ""}),
              "/usr/bin/kicad-cli sch 'a b' ''");
}

TEST(KiCadWrapperArguments, LegacyBom) {
    // The list holds plain arguments: the blank in the path is not quoted here. The schematic
    // comes last, whatever stands before it.
    EXPECT_EQ(KiCadWrapper::legacy_bom_args("/p/my board.kicad_sch", "/o/bom.xml"),
              (Args{"sch", "export", "python-bom", "-o", "/o/bom.xml", "/p/my board.kicad_sch"}));
    // Without an output file the -o goes too, as it would otherwise take the schematic as its
    // value.
    EXPECT_EQ(KiCadWrapper::legacy_bom_args("b.kicad_sch"),
              (Args{"sch", "export", "python-bom", "b.kicad_sch"}));
}

TEST(KiCadWrapperArguments, BomOptionsInTheirFixedOrder) {
    ExportBomOptions all;
    all.output_file = "out.csv";
    all.preset = "P";
    all.format_preset = "F";
    all.fields = "Reference,Value";
    all.labels = "Refs,Val";
    all.group_by = "Value";
    all.sort_field = "Reference";
    all.sort_asc = true;
    all.filter = "x";
    all.exclude_dnp = true;
    all.include_excluded_from_bom = true;
    all.field_delimiter = ";";
    all.string_delimiter = "'";
    all.ref_delimiter = ",";
    all.ref_range_delimiter = "-";
    all.keep_tabs = true;
    all.keep_line_breaks = true;
    // The builder fixes the order. Options with a value give two items, name then value; a true
    // flag gives its name alone; the schematic closes the list. Values such as "'" or ";" stay
    // unquoted, as no shell reads them.
    EXPECT_EQ(KiCadWrapper::bom_args("s.kicad_sch", all), (Args{"sch",
                                                                "export",
                                                                "bom",
                                                                "-o",
                                                                "out.csv",
                                                                "--preset",
                                                                "P",
                                                                "--format-preset",
                                                                "F",
                                                                "--fields",
                                                                "Reference,Value",
                                                                "--labels",
                                                                "Refs,Val",
                                                                "--group-by",
                                                                "Value",
                                                                "--sort-field",
                                                                "Reference",
                                                                "--sort-asc",
                                                                "--filter",
                                                                "x",
                                                                "--exclude-dnp",
                                                                "--include-excluded-from-bom",
                                                                "--field-delimiter",
                                                                ";",
                                                                "--string-delimiter",
                                                                "'",
                                                                "--ref-delimiter",
                                                                ",",
                                                                "--ref-range-delimiter",
                                                                "-",
                                                                "--keep-tabs",
                                                                "--keep-line-breaks",
                                                                "s.kicad_sch"}));

    // sort_asc has three states: true gives --sort-asc, false gives --sort-desc, and unset, as in
    // the last check, gives neither. A plain bool could not keep unset apart from false.
    ExportBomOptions descending;
    descending.sort_asc = false;
    EXPECT_EQ(KiCadWrapper::bom_args("s", descending), (Args{"sch", "export", "bom", "--sort-desc", "s"}));
    EXPECT_EQ(KiCadWrapper::bom_args("s", {}), (Args{"sch", "export", "bom", "s"}));
}

TEST(KiCadWrapperArguments, SchematicSvg) {
    ExportSchematicSvgOptions o;
    o.drawing_sheet = "sheet.kicad_wks";
    // Each pair becomes an option of its own, --define-var B=2 and then --define-var A=1, so the
    // container must keep its order; a std::map would put A first.
    o.define_vars = {{"B", "2"}, {"A", "1"}};  // kept in the given order, not sorted
    o.theme = "dark";
    o.black_and_white = true;
    o.exclude_drawing_sheet = true;
    o.default_font = "DejaVu Sans";
    o.no_background_color = true;
    o.pages = "1";
    EXPECT_EQ(KiCadWrapper::schematic_svg_args("root.kicad_sch", "/thumbs", o),
              (Args{"sch",
                    "export",
                    "svg",
                    "-o",
                    "/thumbs",
                    "--drawing-sheet",
                    "sheet.kicad_wks",
                    "--define-var",
                    "B=2",
                    "--define-var",
                    "A=1",
                    "--theme",
                    "dark",
                    "--black-and-white",
                    "--exclude-drawing-sheet",
                    "--default-font",
                    "DejaVu Sans",
                    "--no-background-color",
                    "--pages",
                    "1",
                    "root.kicad_sch"}));
    // The output folder is a parameter and not an option, so -o is there even with empty options.
    EXPECT_EQ(KiCadWrapper::schematic_svg_args("root.kicad_sch", "/thumbs", {}),
              (Args{"sch", "export", "svg", "-o", "/thumbs", "root.kicad_sch"}));
}

TEST(KiCadWrapperArguments, SymbolSvg) {
    ExportSymbolSvgOptions o;
    o.symbol = "R";
    o.include_hidden_pins = true;
    o.include_hidden_fields = true;
    EXPECT_EQ(KiCadWrapper::symbol_svg_args("/lib/Device.kicad_sym", "/thumbs", o),
              (Args{"sym", "export", "svg", "-o", "/thumbs", "--symbol", "R", "--include-hidden-pins",
                    "--include-hidden-fields", "/lib/Device.kicad_sym"}));
    // Set after symbol, yet --theme comes out before --symbol: the order follows the builder, not
    // the order of assignment. The symbol and the two hidden flags are still set from above.
    o.theme = "t";
    o.black_and_white = true;
    EXPECT_EQ(KiCadWrapper::symbol_svg_args("L", "O", o),
              (Args{"sym", "export", "svg", "-o", "O", "--theme", "t", "--symbol", "R", "--black-and-white",
                    "--include-hidden-pins", "--include-hidden-fields", "L"}));
}

TEST(KiCadWrapperRun, ExportRunsTheProgramWithTheArgumentsAndLogsTheQuotedCommand) {
    test::FakeKiCadCli cli("kicad cli");  // a blank in the program path too
    // The blanks and line breaks around "done" are there to be trimmed from the Result line.
    cli.set_mode("print   \\n done \\n\\n");
    ExportSymbolSvgOptions o;
    o.symbol = "R";
    KiCadWrapper::export_symbol_svg(cli.path(), "/lib/My Lib.kicad_sym", "/out dir", o);
    EXPECT_EQ(cli.received_args(),
              (Args{"sym", "export", "svg", "-o", "/out dir", "--symbol", "R", "/lib/My Lib.kicad_sym"}));

    std::string expected = "Running: '" + cli.path().string() +
                           "' sym export svg -o '/out dir' --symbol R '/lib/My Lib.kicad_sym'";
    auto running = test::log_lines_containing("Running: ");
    ASSERT_EQ(running.size(), 1u);
    EXPECT_NE(running[0].find("[INFO]"), std::string::npos) << running[0];
    // Compared from the end, since the log puts its level in front of the command.
    EXPECT_EQ(running[0].substr(running[0].size() - expected.size()), expected);
    auto result = test::log_lines_containing("Result: done");
    ASSERT_EQ(result.size(), 1u) << "trimmed output logged at debug level";
    EXPECT_NE(result[0].find("[DEBUG]"), std::string::npos);
}

TEST(KiCadWrapperRun, LegacyBomWithABlankInTheSchematicPath) {
    test::FakeKiCadCli cli;
    cli.set_mode("print Wrote bill of materials.");
    KiCadWrapper::export_legacy_bom(cli.path(), "/proj/my board.kicad_sch", "/out/bom.xml");
    EXPECT_EQ(cli.received_args(),
              (Args{"sch", "export", "python-bom", "-o", "/out/bom.xml", "/proj/my board.kicad_sch"}));
    EXPECT_EQ(test::log_lines_containing("python-bom -o /out/bom.xml '/proj/my board.kicad_sch'").size(), 1u);
}

TEST(KiCadWrapperRun, ExitStatusFailsWithTrimmedStandardErrorAndLogsNothing) {
    test::FakeKiCadCli cli;
    // Asks the fake for exit status 2 and this text on standard error, padded with blanks and line
    // breaks that have to be trimmed.
    cli.set_mode("fail 2 \\n  Error: output folder is not writable  \\n\\n");
    try {
        KiCadWrapper::export_legacy_bom(cli.path(), "a.kicad_sch", "/nope/bom.xml");
        // FAIL records the failure and returns from the test; it throws nothing the catch below
        // could take for the expected error.
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "KiCad CLI failed (2):\nError: output folder is not writable");
    }
    // The exception alone reports the failure, so a caller that logs it does not produce a second
    // entry.
    EXPECT_TRUE(test::log_lines_containing("failed").empty());
    EXPECT_TRUE(test::log_lines_containing("[ERROR]").empty());

    // With nothing on standard error the message still ends in the line break after the colon.
    cli.set_mode("fail 3");
    try {
        KiCadWrapper::_run_cli(cli.path(), {"x"});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "KiCad CLI failed (3):\n");
    }
}

TEST(KiCadWrapperRun, TimeOutKillsTheToolAndEverythingItStartedAndNamesTheLimit) {
    struct Case {
        std::chrono::milliseconds limit;
        const char* message;
    };
    // The message gives seconds with decimals only where needed: 2000 ms reads as 2 s, 1500 ms as
    // 1.5 s.
    for (const auto& c : {Case{2s, "kicad-cli did not finish in 2 s and was stopped."},
                          Case{1500ms, "kicad-cli did not finish in 1.5 s and was stopped."}}) {
        SCOPED_TRACE(c.message);
        test::FakeKiCadCli cli;
        cli.set_mode("hang");
        try {
            KiCadWrapper::_run_cli(cli.path(), {"sch", "export", "python-bom"}, std::nullopt, std::nullopt,
                                   c.limit);
            FAIL() << "no time-out";
        } catch (const KiCadCliTimeout& e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.limit, c.limit);
        }
        auto logged = test::log_lines_containing(c.message);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find("[ERROR]"), std::string::npos);
        // 0 stands for no child noted. Without a child the check below would prove nothing about
        // what the tool had started.
        const int child = cli.child_pid();
        ASSERT_NE(child, 0);
        EXPECT_TRUE(test::await_process_end(child))
            << "the tool's child " << child << " outlived the time-out";
    }
    // Exports of the whole design get a limit of their own; other runs are not cut at 10 s any more.
    EXPECT_GE(KiCadWrapper::DEFAULT_TIMEOUT, 60s);
}

TEST(KiCadWrapperRun, AStopRequestEndsTheToolAndEverythingItStartedAtOnce) {
    test::FakeKiCadCli cli;
    cli.set_mode("hang");
    // Asked for the end once the tool is under way (its sleeping child is noted), as a Cancel would be.
    const auto stop = [&] { return cli.child_pid() != 0; };
    // The run has to ask stop again and again while it waits, as the first answers may be false.
    // With a limit of 30 minutes, only the stop can end this run in a reasonable time, and its
    // exception type keeps it apart from a time-out.
    EXPECT_THROW(
        KiCadWrapper::export_legacy_bom(cli.path(), "/proj/board.kicad_sch", "/out/bom.xml", 30min, stop),
        KiCadCliStopped);
    const int child = cli.child_pid();
    ASSERT_NE(child, 0);
    EXPECT_TRUE(test::await_process_end(child)) << "the tool's child " << child << " outlived the stop";
    EXPECT_TRUE(test::log_lines_containing("did not finish").empty()) << "a stop is no time-out";
}

TEST(KiCadWrapperRun, WorkingFolderAndEnvironmentReachTheTool) {
    test::TempDir dir;
    auto out =
        KiCadWrapper::_run_cli("/bin/sh", {"-c", "pwd; echo \"$KICAD_X\""}, dir.path(),
                               KiCadWrapper::Environment{{"KICAD_X", "set"}, {"PATH", "/usr/bin:/bin"}});
    // canonical resolves symbolic links, as the temporary folder may lie behind one. The output
    // comes back without the line break that echo puts at its end.
    EXPECT_EQ(out, std::filesystem::canonical(dir.path()).string() + "\nset");
}

TEST(KiCadWrapperVersion, FirstPieceStartingWithADigit) {
    struct Case {
        std::string printed, version;
    };
    // Only the first line with text counts, and in it the first word that starts with a digit.
    // "KiCad 8.0.4 release" gives 8.0.4; in the third case the blank first line is passed over and
    // 1.2.3 on a later line is ignored. A line without such a word is returned whole, so the
    // nightly build does not become 7.0.0.
    for (const auto& c : std::vector<Case>{
             {"9.0.2\\n", "9.0.2"},
             {"KiCad 8.0.4 release\\n", "8.0.4"},
             {"  \\n9.0.8 \\nsecond line 1.2.3", "9.0.8"},
             {"KiCad nightly build\\n7.0.0", "KiCad nightly build"},
         }) {
        test::FakeKiCadCli cli;
        cli.set_mode("print " + c.printed);
        EXPECT_EQ(KiCadWrapper::get_version(cli.path()), c.version) << c.printed;
        EXPECT_EQ(cli.received_args(), (Args{"--version"}));
    }
    test::FakeKiCadCli silent;
    silent.set_mode("print  \\n");
    // Output of blanks alone is an error, so a caller does not get an empty version.
    EXPECT_THROW(KiCadWrapper::get_version(silent.path()), std::runtime_error);
}

TEST(KiCadWrapperRun, ProgramThatCannotStartIsThePlatformErrorNamingTheCause) {
    test::TempDir dir;
    // Copied without its execute permission, as an unpacked archive may leave it.
    const auto not_executable = dir / "kicad-cli";
    // The script would print a version if it could run, so the missing permission is all that
    // stops it.
    test::write_file(not_executable, "#!/bin/sh\necho 9.0.8\n");
    std::filesystem::permissions(not_executable,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    struct Case {
        std::filesystem::path program;
        const char* cause;
    };
    for (const auto& c :
         {Case{not_executable, "Permission denied"}, Case{dir / "gone" / "kicad-cli", "No such file"}}) {
        SCOPED_TRACE(c.program);
        try {
            KiCadWrapper::get_version(c.program);
            FAIL() << "started";
        } catch (const std::system_error& e) {
            // The catch takes std::system_error, so a plain std::runtime_error, as for a tool that
            // ran and failed, would not pass here.
            const std::string what = e.what();
            EXPECT_NE(what.find(c.program.string()), std::string::npos) << what;
            EXPECT_NE(what.find(c.cause), std::string::npos) << what;
        }
    }
}

}  // namespace
}  // namespace caldrix
