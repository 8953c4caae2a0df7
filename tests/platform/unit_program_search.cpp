// Finding a program nobody pointed to: PATH first, then where its installer puts it, newest version
// first, each file once. Built and run on every system (Windows under Wine in the cross build).
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/environment.h"
#include "platform/program_search.h"
#include "support/temp_dir.h"

namespace caldrix::platform {
namespace {

namespace fs = std::filesystem;

// Sets PATH for the test's scope.
class ScopedPath {
  public:
    // Reads the old PATH in the initializer list, before the body overwrites it. The folders keep
    // the order given, which is what the search order tests depend on.
    explicit ScopedPath(const std::vector<fs::path>& folders) : previous_(environment_variable("PATH")) {
#ifdef _WIN32
        const char separator = ';';
#else
        const char separator = ':';
#endif
        std::string value;
        // The separator goes in front of each folder after the first, so /a and /b become "/a:/b"
        // with no stray separator at either end. An empty PATH entry would have a meaning of its
        // own on POSIX systems.
        for (const auto& folder : folders)
            value += (value.empty() ? "" : std::string(1, separator)) + path_to_utf8(folder);
        set_environment_variable("PATH", value);
    }
    ~ScopedPath() {
        // Hands back what the constructor read. The optional keeps a PATH that was not set
        // distinct from one set to an empty string.
        set_environment_variable("PATH", previous_);
    }
    // A copy would have a destructor too and would restore PATH a second time, at the end of its
    // own scope.
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

  private:
    std::optional<std::string> previous_;
};

// A program file called name in folder, runnable by this user.
fs::path make_program(const fs::path& folder, const std::string& name = "kicad-cli") {
    fs::create_directories(folder);
    const fs::path file = folder / path_from_utf8(program_file_name(name));
    test::write_file(file, "#!/bin/sh\nexit 0\n");
    // Adds to the existing permissions instead of replacing them. Without the execute bit the
    // search on POSIX systems would pass the file over.
    fs::permissions(file, fs::perms::owner_all, fs::perm_options::add);
    return file;
}

TEST(ProgramSearch, VersionsCompareByTheirNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int order;  // sign of compare_versions(a, b)
    };
    // Compared as text, "9.0" would beat "10.0" and "9.0.8" would beat "9.0.10". The other rows
    // fix the edges: a suffix after the dash does not count, a missing part ranks below a present
    // one, and a name without numbers ranks below a numbered version.
    for (const auto& c : std::vector<Case>{{"10.0", "9.0", 1},
                                           {"9.0.8", "9.0.10", -1},
                                           {"9.0.8-1~bpo12+1", "9.0.8", 0},
                                           {"9.0", "9.0.1", -1},
                                           {"nightly", "5.1", -1},
                                           {"8.99", "8.99", 0}}) {
        const int order = compare_versions(c.a, c.b);
        // Only the sign of the result matters, so it is reduced to -1, 0 or 1: an order of 5 gives
        // 1 - 0, and -3 gives 0 - 1.
        EXPECT_EQ((order > 0) - (order < 0), c.order) << c.a << " against " << c.b;
    }
    EXPECT_EQ(newest_version_first({"8.0", "nightly", "10.0", "9.0", "9.0.1", "7"}),
              (std::vector<std::string>{"10.0", "9.0.1", "9.0", "8.0", "7", "nightly"}));
}

TEST(ProgramSearch, PathFirstThenInstallFoldersThenVersionsNewestFirstEachFileOnce) {
    test::TempDir dir("caldrix-program-search");
    const fs::path on_path_a = make_program(dir / "a");
    const fs::path on_path_b = make_program(dir / "b");
    const fs::path installed = make_program(dir / "usr" / "bin");
    InstallPlaces places;
    places.folders = {dir / "opt" / "none", dir / "usr" / "bin", dir / "a"};  // a: already found on PATH
    places.versioned_roots = {dir / "KiCad"};
    // Versions are created as 8, 10, 9, and sorting by text would give 10, 8, 9 or its reverse, so
    // neither can pass for newest first.
    const fs::path v8 = make_program(dir / "KiCad" / "8.0" / "bin");
    const fs::path v10 = make_program(dir / "KiCad" / "10.0" / "bin");
    const fs::path v9 = make_program(dir / "KiCad" / "9.0" / "bin");
    fs::create_directories(dir / "KiCad" / "7.0" / "bin");  // uninstalled: the folder stays, empty
    make_program(dir / "other", "kicad");                   // another of KiCad's programs
    ScopedPath path(
        {dir / "other", on_path_a.parent_path(), dir / "missing", on_path_b.parent_path(), dir / "a"});

    const std::vector<fs::path> found = find_program_everywhere("kicad-cli", places);
    // Folder a is offered three times, twice on PATH and once as an install folder, yet its file
    // appears once, at its earliest place. Folders that are missing or lack the program add
    // nothing and do not stop the search.
    EXPECT_EQ(found, (std::vector<fs::path>{on_path_a, on_path_b, installed, v10, v9, v8}));
    EXPECT_TRUE(find_program_everywhere("kicad-cli-nowhere", places).empty());
}

#ifndef _WIN32
TEST(ProgramSearch, AFileThatCannotRunIsNotAProgramAndALinkIsTheFileItNames) {
    test::TempDir dir("caldrix-program-search");
    const fs::path runnable = make_program(dir / "real");
    fs::create_directories(dir / "linked");
    fs::create_symlink(runnable, dir / "linked" / "kicad-cli");
    const fs::path plain = make_program(dir / "plain");
    fs::permissions(plain, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);
    ScopedPath path({dir / "plain", dir / "linked", dir / "real"});
    // The file without execute permission is skipped although it comes first. The link and its
    // target count as one file, reported under the path met first, so the link's path is not
    // replaced by the target's.
    EXPECT_EQ(find_program_everywhere("kicad-cli", {}), std::vector<fs::path>{dir / "linked" / "kicad-cli"});
}
#endif

TEST(ProgramSearch, InstallPlacesAreAbsoluteAndTheWildcardOffersEveryFile) {
    for (const auto& folder : kicad_install_places().folders) EXPECT_TRUE(folder.is_absolute()) << folder;
    for (const auto& root : kicad_install_places().versioned_roots) EXPECT_TRUE(root.is_absolute()) << root;
    // description|pattern pairs; the last pair takes every file.
    const std::string wildcard = program_file_wildcard("kicad-cli");
    // n pairs make 2n fields with 2n - 1 bars between them, so a complete list has an odd number
    // of bars.
    const auto bars = std::count(wildcard.begin(), wildcard.end(), '|');
    EXPECT_EQ(bars % 2, 1) << wildcard;
    const std::string every = wildcard.substr(wildcard.rfind('|') + 1);
#ifdef _WIN32
    EXPECT_EQ(every, "*.*");
#else
    EXPECT_EQ(every, "*") << "a program without an extension must be offered";
    EXPECT_NE(std::find(kicad_install_places().folders.begin(), kicad_install_places().folders.end(),
                        fs::path("/usr/bin")),
              kicad_install_places().folders.end());
#endif
}

}  // namespace
}  // namespace caldrix::platform
