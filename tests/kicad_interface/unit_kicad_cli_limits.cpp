// What decides how kicad-cli is run on a design: which kicad-cli (found on PATH and in KiCad's install
// folders, newest KiCad first), how long its export may take (the hierarchy's placed size), and when
// the last export's netlist still stands for the files on disk.
#include <gtest/gtest.h>

#include "kicad_interface/kicad_cli_lookup.h"
#include "kicad_interface/kicad_helper.h"
#include "kicad_interface/netlist_cache.h"
#include "kicad_test_helpers.h"
#include "support/scoped_environment.h"

namespace caldrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One sheet block of a schematic, with file put in as it is given. Names are relative to the
// folder of the schematic that holds the block: "regulator.kicad_sch" written inside
// sub/power.kicad_sch has to lead to sub/regulator.kicad_sch, not to a file beside the board.
std::string sheet(const std::string& name, const std::string& file) {
    return "  (sheet (at 0 0) (size 10 10) (uuid \"u\")\n    (property \"Sheetname\" \"" + name +
           "\" (at 0 0 0))\n    (property \"Sheetfile\" \"" + file + "\" (at 0 0 0))\n  )\n";
}

// board places sub/power twice and a missing io; power places regulator three times.
struct Design {
    // Must stay above root: members are initialised in the order they are declared, and root is
    // built from dir.
    test::TempDir dir{"caldrix-hierarchy"};
    fs::path root = dir / "board.kicad_sch";
    Design() {
        fs::create_directories(dir / "sub");
        test::write_file(root, "(kicad_sch (version 20250114)\n" + sheet("Power A", "sub/power.kicad_sch") +
                                   sheet("Power B", "sub/power.kicad_sch") + sheet("IO", "io.kicad_sch") +
                                   ")\n");
        test::write_file(dir / "sub/power.kicad_sch", "(kicad_sch (version 20250114)\n" +
                                                          sheet("Reg 1", "regulator.kicad_sch") +
                                                          sheet("Reg 2", "regulator.kicad_sch") +
                                                          sheet("Reg 3", "regulator.kicad_sch") + ")\n");
        test::write_file(dir / "sub/regulator.kicad_sch",
                         "(kicad_sch (version 20250114))\n" + std::string(1000, ' '));
    }
};

TEST(SchematicHierarchy, EveryFileOnceWithItsPlacementsAndTheLimitGrowsWithThePlacedSize) {
    Design design;
    const SchematicHierarchy hierarchy = KiCadHelper::read_hierarchy(design.root);
    struct Expected {
        fs::path path;
        bool exists;
        std::size_t placements;
    };
    // The order is part of the check: the root, then its own sheets as they stand in it, then the
    // sheets one level further down. Placements multiply along the way: power stands twice in the
    // root and holds regulator three times, so regulator counts 2 * 3 = 6. The missing io file
    // keeps its entry, with exists false.
    const std::vector<Expected> expected = {{design.root, true, 1},
                                            {design.dir / "sub/power.kicad_sch", true, 2},
                                            {design.dir / "io.kicad_sch", false, 1},
                                            {design.dir / "sub/regulator.kicad_sch", true, 6}};
    ASSERT_EQ(hierarchy.files.size(), expected.size());
    std::uintmax_t placed = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        const SheetFile& file = hierarchy.files[i];
        EXPECT_EQ(file.path, expected[i].path);
        EXPECT_EQ(file.exists, expected[i].exists);
        EXPECT_EQ(file.placements, expected[i].placements);
        // A missing file has size 0; fs::file_size would throw for it, so it is asked only when
        // the file exists.
        EXPECT_EQ(file.size, file.exists ? fs::file_size(file.path) : 0u);
        placed += file.size * expected[i].placements;
    }
    EXPECT_EQ(hierarchy.placed_bytes(), placed);
    // Here stands the name as the Sheetfile property gives it, not the resolved path that files
    // carries.
    EXPECT_EQ(hierarchy.missing, std::vector<std::string>{"io.kicad_sch"});

    // The limit: a floor, then a step for every started MiB placed.
    constexpr std::uintmax_t MIB = 1024 * 1024;
    // One file placed once, so the bytes given are the whole placed size.
    const auto limit_for = [](std::uintmax_t bytes) {
        SchematicHierarchy sized;
        sized.files.push_back({"x.kicad_sch", true, bytes, {}, 1});
        return KiCadHelper::export_timeout(sized);
    };
    EXPECT_EQ(limit_for(0), EXPORT_TIMEOUT_FLOOR);
    // One byte already starts a MiB and costs a full step; 61 MiB less 5 bytes rounds up to 61
    // steps, where rounding down would give 60.
    EXPECT_EQ(limit_for(1), EXPORT_TIMEOUT_FLOOR + EXPORT_TIMEOUT_PER_MIB);
    EXPECT_EQ(limit_for(61 * MIB - 5), EXPORT_TIMEOUT_FLOOR + 61 * EXPORT_TIMEOUT_PER_MIB);
    // The largest benchmark design (20,000 parts, 60.7 MiB placed) took 910 s to export on a machine
    // loaded 6 times over: its limit leaves room for one twice as slow.
    EXPECT_GE(limit_for(61 * MIB), 2 * 910s);
    EXPECT_GE(KiCadHelper::export_timeout(hierarchy), EXPORT_TIMEOUT_FLOOR);
}

TEST(NetlistCache, TheKeptNetlistStandsUntilAFileOfTheHierarchyChanges) {
    Design design;
    // The checks below compare shared pointers, so find has to hand back this very object; an
    // equal netlist parsed again would not pass.
    const auto netlist =
        std::make_shared<const BomXmlParser>(test::source_dir() / "tests/data/netlists/amp.xml");
    // Each call starts from an empty cache and reads the hierarchy anew, so its result depends on
    // the disk as it is now.
    const auto kept_now = [&] {
        NetlistCache cache;
        cache.keep("/usr/bin/kicad-cli", design.root, KiCadHelper::read_hierarchy(design.root), netlist);
        return cache.find("/usr/bin/kicad-cli", design.root) == netlist;
    };
    EXPECT_TRUE(kept_now());

    struct Change {
        const char* what;
        std::function<void()> make;
    };
    const fs::path regulator = design.dir / "sub/regulator.kicad_sch";
    // The changes pile up: each one meets the files as the earlier ones left them. The root's time
    // goes back a second, so a file that got older must count as changed too.
    const std::vector<Change> changes = {
        {"a sub-sheet saved with the same size",
         [&] { fs::last_write_time(regulator, fs::last_write_time(regulator) + 1s); }},
        {"a sub-sheet grown", [&] { test::write_file(regulator, test::read_file(regulator) + "\n"); }},
        {"a missing sheet restored", [&] { test::write_file(design.dir / "io.kicad_sch", "(kicad_sch)\n"); }},
        {"the root saved", [&] { fs::last_write_time(design.root, fs::last_write_time(design.root) - 1s); }},
        {"the project file (text variables) saved",
         [&] {
             // The design starts without a project file, so here a file that is no sheet appears,
             // and that too must end the match.
             test::write_file(fs::path(design.root).replace_extension(".kicad_pro"),
                              "{\"text_variables\": {}}\n");
         }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        NetlistCache cache;
        // The hierarchy is read before the change and find runs after it, so find must look at the
        // disk again.
        cache.keep("/usr/bin/kicad-cli", design.root, KiCadHelper::read_hierarchy(design.root), netlist);
        change.make();
        EXPECT_EQ(cache.find("/usr/bin/kicad-cli", design.root), nullptr);
        // Kept again after the change, it stands again.
        EXPECT_TRUE(kept_now());
    }

    NetlistCache cache;
    cache.keep("/usr/bin/kicad-cli", design.root, KiCadHelper::read_hierarchy(design.root), netlist);
    EXPECT_EQ(cache.find("/opt/kicad/bin/kicad-cli", design.root), nullptr)
        << "another kicad-cli exports anew";
    // A sheet inside the kept hierarchy is not its root, so it finds nothing.
    EXPECT_EQ(cache.find("/usr/bin/kicad-cli", design.dir / "sub/power.kicad_sch"), nullptr);
    cache.forget(design.root);
    EXPECT_EQ(cache.find("/usr/bin/kicad-cli", design.root), nullptr) << "a failed refresh leaves nothing";
}

// A copy of the fake kicad-cli at folder/kicad-cli that answers --version with version.
fs::path fake_cli(const fs::path& folder, const std::string& mode) {
    fs::create_directories(folder);
    const fs::path file = folder / "kicad-cli";
    fs::copy_file(test::source_dir() / "tests/kicad_interface/data/fake_kicad_cli.sh", file);
    fs::permissions(file, fs::perms::owner_all);
    // The mode lies beside the copy, so every fake has an answer of its own.
    test::write_file(file.string() + ".mode", mode + "\n");
    return file;
}

TEST(KiCadCliLookup, TheNewestKiCadThatAnswersWinsWherePathAndInstallFoldersHoldSeveral) {
    test::TempDir dir("caldrix-kicad-installs");
    fake_cli(dir / "kicad8" / "bin", "print KiCad 8.0.4 release\\n");
    const fs::path broken = fake_cli(dir / "broken" / "bin", "fail 1 cannot load libraries");
    // 10.0.1 against 9.0.8 needs a comparison by number: as text, "9" would come after "1".
    const fs::path newest = fake_cli(dir / "KiCad" / "10.0" / "bin", "print 10.0.1\\n");
    fake_cli(dir / "KiCad" / "9.0" / "bin", "print 9.0.8\\n");
    const fs::path same_on_path = fake_cli(dir / "tie" / "bin", "print 10.0.1\\n");
    platform::InstallPlaces places;
    places.versioned_roots = {dir / "KiCad"};
    {
        test::ScopedEnvironment path("PATH",
                                     (dir / "kicad8/bin").string() + ":" + (dir / "broken/bin").string());
        const auto found = find_kicad_cli(places);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->path, newest) << "KiCad 10 in its install folder over KiCad 8 on PATH";
        EXPECT_EQ(found->version, "10.0.1");
        EXPECT_EQ(test::log_lines_containing("Skipped kicad-cli at " + broken.string()).size(), 1u);
    }
    {
        // 10.0.1 is now both on PATH and in the install folder, so a later find must be strictly
        // newer to replace an earlier one.
        test::ScopedEnvironment path("PATH", (dir / "tie/bin").string());
        const auto found = find_kicad_cli(places);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->path, same_on_path) << "of equal versions, the first found (PATH) wins";
    }
    test::ScopedEnvironment path("PATH", (dir / "broken/bin").string());
    // No install places are given, so the broken one on PATH is the only candidate.
    EXPECT_FALSE(find_kicad_cli({}).has_value()) << "a kicad-cli that does not answer is not found";
}

}  // namespace
}  // namespace caldrix
