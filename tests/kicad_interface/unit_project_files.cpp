// What the project's own files say beyond the netlist: which symbol library file a nickname names,
// and which sub-sheet files the hierarchy refers to that are not there.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>

#include "common/common_helper.h"
#include "kicad_interface/kicad_helper.h"
#include "kicad_interface/symbol_library_table.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace caldrix {
namespace {

namespace fs = std::filesystem;

// The entries must bring their own line ends, as those made by lib() do.
std::string table(const std::string& entries) {
    return "(sym_lib_table\n  (version 7)\n" + entries + ")\n";
}
// Name and uri are pasted in unchanged, so a quote in them has to arrive escaped. extra lands
// inside the entry's brackets, which is where "(disabled)" belongs.
std::string lib(const std::string& name, const std::string& uri, const std::string& extra = "") {
    return "  (lib (name \"" + name + "\")(type \"KiCad\")(uri \"" + uri + "\")(options \"\")(descr \"\")" +
           extra + ")\n";
}

// Nicknames are repeated across the tables with different paths, so the path that comes back tells
// which table answered. The library files themselves are not created: resolving has to work from
// the tables alone.
TEST(SymbolLibraryTables, NicknamesResolveThroughProjectThenUserThenTemplateTable) {
    test::TempDir dir;
    const fs::path project = dir / "board";
    const fs::path config = dir / "config";
    const fs::path shared = dir / "share";
    for (const auto& folder : {project, config, shared / "template"}) fs::create_directories(folder);
    // Device appears in all three tables and must come from this one. Switched_off is disabled
    // here but enabled in the user table, so the search has to go on past this entry.
    test::write_file(project / "sym-lib-table", table(lib("Local", "${KIPRJMOD}/libs/local.kicad_sym") +
                                                      lib("Device", "${KIPRJMOD}/patched/Device.kicad_sym") +
                                                      lib("Switched_off", "/x/off.kicad_sym", "(disabled)")));
    test::write_file(config / "sym-lib-table", table(lib("Device", "/ignored/Device.kicad_sym") +
                                                     lib("Company", "${COMPANY_LIBS}/company.kicad_sym") +
                                                     lib("Unset", "${CALDRIX_TEST_UNSET_VAR}/x.kicad_sym") +
                                                     lib("Switched_off", "/y/off.kicad_sym")));
    // The C++ literal leaves a backslash before each quote in the file, while the lookup below
    // uses plain quotes, so the reader has to undo the escaping.
    test::write_file(shared / "template" / "sym-lib-table",
                     table(lib("Device", "${KICAD9_SYMBOL_DIR}/Device.kicad_sym") +
                           lib("power", "${KICAD9_SYMBOL_DIR}/power.kicad_sym") +
                           lib("Escaped \\\"name\\\"", "/q/escaped.kicad_sym")));

    // The variables are set before the resolver is built, so the results do not depend on whether
    // it reads them then or on each lookup.
    test::ScopedEnvironment environment;
    environment.set("KICAD_CONFIG_HOME", config.string());
    environment.set("KICAD9_TEMPLATE_DIR", (shared / "template").string());
    // Cleared so that a value from the machine running the test cannot replace the default folder,
    // which the power case expects.
    environment.set("KICAD9_SYMBOL_DIR", std::nullopt);
    environment.set("COMPANY_LIBS", "/srv/libs");
    environment.set("CALDRIX_TEST_UNSET_VAR", std::nullopt);
    // The vectors are compared element by element, so this fixes the search order as well as the
    // paths.
    EXPECT_EQ(SymbolLibraryResolver::default_tables(project),
              (std::vector<fs::path>{project / "sym-lib-table", config / "sym-lib-table",
                                     shared / "template" / "sym-lib-table"}));

    SymbolLibraryResolver resolver(project);
    // An empty optional is expected in two different cases: a nickname that is listed but whose
    // path holds an unset variable, and a nickname that no table lists.
    const std::vector<std::pair<std::string, std::optional<fs::path>>> cases = {
        {"Local", project / "libs/local.kicad_sym"},                      // the project's table, ${KIPRJMOD}
        {"Device", project / "patched/Device.kicad_sym"},                 // the project's table wins
        {"Company", fs::path("/srv/libs/company.kicad_sym")},             // user table, environment variable
        {"power", fs::path("/usr/share/kicad/symbols/power.kicad_sym")},  // template, default symbol dir
        {"Switched_off", fs::path("/y/off.kicad_sym")},                   // a disabled entry does not count
        {"Escaped \"name\"", fs::path("/q/escaped.kicad_sym")},
        {"Unset", std::nullopt},  // a variable nobody set
        {"Nowhere", std::nullopt},
    };
    for (const auto& [nickname, expected] : cases)
        EXPECT_EQ(resolver.resolve(nickname), expected) << nickname;

    // Without KICAD_CONFIG_HOME the user table is the one KiCad keeps in the user's config folder,
    // and the last one that of KiCad's own installation (Windows: its Program Files folder).
    environment.set("KICAD_CONFIG_HOME", std::nullopt);
    // With this variable set, the configuration folder could come from the machine's own settings
    // instead of from HOME below.
    environment.set("XDG_CONFIG_HOME", std::nullopt);
    environment.set("HOME", (dir / "home").string());
    // APPDATA and the program folders matter for the Windows expectations; they are set on every
    // platform, so elsewhere the test also shows that they do not change the result.
    environment.set("APPDATA", (dir / "roaming").string());
    // All three names lead to the same folder, so the expected path is the same whichever of them
    // is read.
    for (const char* programs : {"ProgramW6432", "ProgramFiles", "ProgramFiles(x86)"})
        environment.set(programs, (dir / "programs").string());
    environment.set("KICAD9_TEMPLATE_DIR", std::nullopt);
    const bool windows = CommonHelper::is_windows();
    EXPECT_EQ(SymbolLibraryResolver::default_tables(project),
              (std::vector<fs::path>{project / "sym-lib-table",
                                     windows ? dir / "roaming/kicad/9.0/sym-lib-table"
                                             : dir / "home/.config/kicad/9.0/sym-lib-table",
                                     windows ? dir / "programs/KiCad/9.0/share/kicad/template/sym-lib-table"
                                             : fs::path("/usr/share/kicad/template/sym-lib-table")}));
    // The counterpart of the power case above: once the variable is set, its value is used instead
    // of the default folder. expand is called without a resolver, so no table takes part.
    environment.set("KICAD9_SYMBOL_DIR", "/opt/kicad/symbols");
    EXPECT_EQ(SymbolLibraryResolver::expand("${KICAD9_SYMBOL_DIR}/Device.kicad_sym", project),
              "/opt/kicad/symbols/Device.kicad_sym");
}

TEST(SheetFiles, MissingSubSheetsAreFoundWhereKiCadLooksForThem) {
    test::TempDir dir;
    // Makes a sheet entry with the file reference exactly as given, so relative and absolute
    // references can both be tried.
    const auto sheet = [](const std::string& name, const std::string& file) {
        return "  (sheet (at 0 0) (size 10 10) (uuid \"u\")\n    (property \"Sheetname\" \"" + name +
               "\" (at 0 0 0))\n    (property \"Sheetfile\" \"" + file + "\" (at 0 0 0))\n  )\n";
    };
    const fs::path root = dir / "board.kicad_sch";
    fs::create_directories(dir / "sub");
    // The root places sub/power.kicad_sch twice and a sheet that is gone; power.kicad_sch places
    // regulator.kicad_sch, found beside it in sub/ (not beside the root), and a second missing file.
    test::write_file(root, "(kicad_sch (version 20250114)\n" + sheet("Power A", "sub/power.kicad_sch") +
                               sheet("Power B", "sub/power.kicad_sch") + sheet("IO", "io.kicad_sch") +
                               sheet("Absolute", (dir / "abs.kicad_sch").generic_string()) + ")\n");
    // References in here count from sub/, the folder of this file, so filter.kicad_sch means
    // sub/filter.kicad_sch.
    test::write_file(dir / "sub/power.kicad_sch", "(kicad_sch (version 20250114)\n" +
                                                      sheet("Reg", "regulator.kicad_sch") +
                                                      sheet("Filter", "filter.kicad_sch") + ")\n");
    test::write_file(dir / "sub/regulator.kicad_sch", "(kicad_sch (version 20250114))\n");
    // This file exists, so the absolute reference in the root must not be reported.
    test::write_file(dir / "abs.kicad_sch", "(kicad_sch (version 20250114))\n");
    test::write_file(dir / "regulator.kicad_sch", "(kicad_sch (version 20250114))\n");

    // Paths are given relative to the root's folder, and filter.kicad_sch is listed once although
    // the sheet that refers to it is placed twice.
    EXPECT_EQ(KiCadHelper::missing_sheet_files(root),
              (std::vector<std::string>{"io.kicad_sch", "sub/filter.kicad_sch"}));
    // A schematic without sub-sheets gives an empty list.
    EXPECT_TRUE(KiCadHelper::missing_sheet_files(dir / "sub/regulator.kicad_sch").empty());
    // A root that does not exist gives an empty list too: it is neither reported as missing nor a
    // reason to throw.
    EXPECT_TRUE(KiCadHelper::missing_sheet_files(dir / "no-such.kicad_sch").empty());
}

}  // namespace
}  // namespace caldrix
