// The thumbnail step against a scripted kicad-cli that records every run: one run per library file
// (plus the root sheet), symbols the library run did not produce drawn alone, which items lose their
// thumbnail, the order of the result, the cap on parallel runs, a root sheet that cannot be drawn,
// and cancellation. The SVGs it writes go through the real rasteriser.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "extraction/catalog_assignment.h"
#include "extraction/extractor.h"
#include "extraction/thumbnails.h"
#include "support/temp_dir.h"

namespace caldrix {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The limit of every run of the fake: it answers in milliseconds, but a busy machine may take seconds.
constexpr milliseconds FAKE_RUN_LIMIT{120000};

ThumbnailOptions fake_options(const fs::path& folder, unsigned jobs) {
    ThumbnailOptions options;
    options.folder = folder;
    options.drawing_jobs = jobs;
    options.drawing_timeout = FAKE_RUN_LIMIT;
    return options;
}

// `sym export svg --symbol S LIB` writes "S_unit1.svg" and "S_unit2.svg"; symbol FAIL exits 2, NOSVG
// writes nothing. `sym export svg LIB` writes both units of every symbol named on a line of the file
// LIB; a line LIBFAIL makes it exit 2, a line CANCEL makes it create the file "cancel-now", a line
// SLOW makes it take a second at least.
// `sch export svg` writes "<stem>.svg" plus a sub-sheet drawing unless "--pages 1" is given; it
// exits 2 when a file "bad-root" is beside the script, and when "hung-root" is it hangs (for 120 s,
// far beyond any limit a test gives it).
// The drawing's width depends on the library file, so drawings of two libraries differ. With a file
// "barrier" holding N beside the script, each run waits until N runs have started (or gives up after
// 60 s) and logs "met" in barrier.log. Each run logs how many runs are going (itself included) in
// going.log.
constexpr const char* FAKE_CLI = R"SH(#!/bin/bash
here="$(cd "$(dirname "$0")" && pwd)"
echo "$*" >> "$here/calls.log"
touch "$here/running.$$"
ls "$here" | grep -c '^running\.' >> "$here/going.log"
finish() { rm -f "$here/running.$$"; exit "$1"; }
out=""; symbol=""; pages=""; kind="$1"
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[$i]}" in
    -o) out="${args[$((i+1))]}";;
    --symbol) symbol="${args[$((i+1))]}";;
    --pages) pages="${args[$((i+1))]}";;
  esac
done
input="${args[$((${#args[@]}-1))]}"
if [ -f "$here/barrier" ]; then
  touch "$here/started.$$"
  want=$(cat "$here/barrier")
  for ((n = 0; n < 600; n++)); do
    [ "$(ls "$here" | grep -c '^started\.')" -ge "$want" ] && { echo "met $input" >> "$here/barrier.log"; break; }
    sleep 0.1
  done
fi
width=$(( ${#input} * 3 ))
svg="<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"$width\" height=\"40\"><rect width=\"$width\" height=\"40\" fill=\"black\"/></svg>"
if [ "$kind" = "sym" ] && [ -n "$symbol" ]; then
  [ "$symbol" = "FAIL" ] && { echo "There is no symbol selected to save." >&2; finish 2; }
  mkdir -p "$out"
  [ "$symbol" = "NOSVG" ] && finish 0
  echo "$svg" > "$out/${symbol}_unit1.svg"
  echo "$svg" > "$out/${symbol}_unit2.svg"
elif [ "$kind" = "sym" ]; then
  grep -qx LIBFAIL "$input" && { echo "Unable to load library" >&2; finish 2; }
  grep -qx CANCEL "$input" && touch "$here/cancel-now"
  grep -qx SLOW "$input" && sleep 1
  mkdir -p "$out"
  while read -r name; do
    echo "$svg" > "$out/${name}_unit1.svg"
    echo "$svg" > "$out/${name}_unit2.svg"
  done < "$input"
else
  [ -f "$here/hung-root" ] && sleep 120
  [ -f "$here/bad-root" ] && { echo "Failed to load schematic" >&2; finish 2; }
  mkdir -p "$out"
  stem="$(basename "$input" .kicad_sch)"
  echo "$svg" > "$out/$stem.svg"
  [ "$pages" = "1" ] || echo "$svg" > "$out/$stem-sub.svg"
fi
finish 0
)SH";

class FakeCli {
  public:
    FakeCli() {
        test::write_file(path(), FAKE_CLI);
        ::chmod(path().c_str(), 0755);
    }
    fs::path path() const { return dir_ / "kicad-cli"; }
    const fs::path& folder() const { return dir_.path(); }
    std::vector<std::string> calls() const { return lines("calls.log"); }
    std::vector<std::string> lines(const std::string& name) const {
        std::istringstream in(test::read_file(dir_ / name));
        std::vector<std::string> result;
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

  private:
    test::TempDir dir_{"caldrix-fake-draw"};
};

// (width, height) from a PNG's IHDR chunk.
std::pair<int, int> png_size(const fs::path& file) {
    const std::string bytes = test::read_file(file);
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
    const auto be32 = [&](std::size_t at) {
        return (int(uint8_t(bytes[at])) << 24) | (int(uint8_t(bytes[at + 1])) << 16) |
               (int(uint8_t(bytes[at + 2])) << 8) | int(uint8_t(bytes[at + 3]));
    };
    return {be32(16), be32(20)};
}

class CancelOnFile : public ProgressReporter {
  public:
    explicit CancelOnFile(fs::path file) : file_(std::move(file)) {}
    void set_message(const std::string&) override {}
    void set_progress(int) override {}
    bool is_cancelled() const override { return fs::exists(file_); }

  private:
    fs::path file_;
};

struct DrawRun {
    std::vector<NetlistComponent> no_components;
    std::vector<NetlistLibraryPart> no_library_parts;
    std::vector<NetlistLibrary> no_libraries;
    test::TempDir work{"caldrix-thumbs"};
    Extractor extractor;
    explicit DrawRun(const FakeCli& cli)
        : extractor(no_components, no_library_parts, no_libraries, work / "board.kicad_sch",
                    "Symbol Full Name (Default)", false, ExtractorSettings{cli.path().string(), true}) {}
    fs::path folder() const { return work / "thumbnails"; }
};

// A library file for the fake: one symbol name a line.
std::string library(const test::TempDir& work, const std::string& name, const std::string& symbols) {
    const fs::path file = work / name;
    test::write_file(file, symbols);
    return file.string();
}

// "<symbol>@<library>" of a `sym export svg` call, "<library>" when it draws the whole library.
std::string drawn_symbol(const std::string& call) {
    const std::string library = call.substr(call.rfind(' ') + 1);
    const auto symbol = call.find("--symbol ");
    if (symbol == std::string::npos) return library;
    return call.substr(symbol + 9, call.find(' ', symbol + 9) - symbol - 9) + "@" + library;
}

std::size_t files_named(const fs::path& folder, const std::string& extension) {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().extension() == extension) ++count;
    return count;
}

TEST(Thumbnails, DrawsEachLibraryFileOnceAndSymbolsItLacksAlone) {
    FakeCli cli;
    DrawRun run(cli);
    auto& x = run.extractor;
    const std::string lib_a = library(run.work, "a.kicad_sym", "R\nU\nOTHER\n");
    const std::string lib_bb = library(run.work, "bbbbbbbbbbbb.kicad_sym", "R\n");
    const std::string lib_broken = library(run.work, "broken.kicad_sym", "C\nLIBFAIL\n");
    x.thumbnails = {{"board", "board"},
                    {"PN-R1", "R"},
                    {"PN-R2", "R"},
                    {"PN-R3", "R"},
                    {"PN-U1", "U"},
                    {"PN-NL", "R"},
                    {"PN-FAIL", "FAIL"},
                    {"PN-NOSVG", "NOSVG"},
                    {"PN-ALONE", "ALONE"},
                    {"PN-C", "C"},
                    {"PN-ESC", "../../escape"},
                    {"PN-GONE", "G"}};
    x.library_references = {{"PN-R1", lib_a},
                            {"PN-R2", lib_a},
                            {"PN-R3", lib_bb},
                            {"PN-U1", lib_a},
                            {"PN-NL", std::nullopt},
                            {"PN-FAIL", lib_a},
                            {"PN-NOSVG", lib_a},
                            {"PN-ALONE", lib_a},
                            {"PN-C", lib_broken},
                            {"PN-ESC", lib_a},
                            {"PN-GONE", (run.work / "gone.kicad_sym").string()}};
    const CatalogImages catalogs = {
        {"cat-1", {{"PN-R1", "r1.png"}, {"PN-FAIL", "fail.png"}, {"board", "root.png"}, {"PN-R2", "r2.png"}}},
        {"cat-2",
         {{"PN-R3", "r3.png"},
          {"PN-NL", "nolib.png"},
          {"PN-UNKNOWN", "unknown.png"},
          {"PN-R1", "r1-again.png"},
          {"PN-NOSVG", "nosvg.png"},
          {"PN-ALONE", "alone.png"},
          {"PN-ESC", "esc.png"},
          {"PN-C", "c.png"},
          {"PN-GONE", "gone.png"},
          {"PN-U1", std::nullopt}}},
        {"cat-3", {}},
    };
    RecordingProgress reporter;
    RunProgress progress(reporter);
    ThumbnailStats stats;
    std::vector<std::string> warnings;
    std::vector<std::pair<std::string, std::string>> not_drawn;
    ThumbnailOptions options = fake_options(run.folder(), 2);
    options.warnings = &warnings;
    options.not_drawn = &not_drawn;
    const auto result = prepare_thumbnails(x, catalogs, progress, options, &stats);

    const fs::path f = run.folder();
    const CatalogThumbnails expected = {
        {"cat-1", {f / "r1.png", f / "root.png", f / "r2.png"}},
        {"cat-2", {f / "r3.png", f / "r1-again.png", f / "alone.png", f / "c.png"}},
        {"cat-3", {}}};
    EXPECT_EQ(result, expected);
    EXPECT_TRUE(warnings.empty());
    // Every item that names a picture and got none is named once, with why (the board has no
    // schematic file, so no copies either); an item of no known symbol is not a drawing at all.
    std::map<std::string, std::string> why(not_drawn.begin(), not_drawn.end());
    EXPECT_EQ(why.size(), not_drawn.size());
    const std::map<std::string, std::string> expected_why = {
        {"PN-ESC", "its symbol's name ../../escape cannot be used as a file name"},
        {"PN-FAIL", "symbol FAIL: kicad-cli could not draw it from its library " + lib_a +
                        " and the schematic keeps no copy of it"},
        {"PN-NOSVG", "symbol NOSVG: kicad-cli could not draw it from its library " + lib_a +
                         " and the schematic keeps no copy of it"},
        {"PN-NL", "symbol R: its library is in no library table and the schematic keeps no copy of it"},
        {"PN-GONE", "symbol G: its library " + (run.work / "gone.kicad_sym").string() +
                        " cannot be found and the schematic keeps no copy of it"}};
    EXPECT_EQ(why, expected_why);

    // One run per library file and one for the root sheet; alone: the symbols library a did not
    // produce and the one whose library run failed. None for the symbol whose file name would leave
    // the folder, none for the item without a thumbnail name, none for the library file that is gone.
    const auto calls = cli.calls();
    std::multiset<std::string> drawn;
    for (const auto& call : calls) {
        EXPECT_EQ(call.find("escape"), std::string::npos) << call;
        if (call.rfind("sch export svg", 0) == 0) {
            EXPECT_NE(call.find("--pages 1"), std::string::npos) << call;
            drawn.insert("root");
        } else {
            EXPECT_NE(call.find("--include-hidden-pins --include-hidden-fields"), std::string::npos) << call;
            drawn.insert(drawn_symbol(call));
        }
    }
    EXPECT_EQ(drawn, (std::multiset<std::string>{"root", lib_a, lib_bb, lib_broken, "FAIL@" + lib_a,
                                                 "NOSVG@" + lib_a, "ALONE@" + lib_a, "C@" + lib_broken}));
    EXPECT_EQ(stats.drawings_started, calls.size());
    EXPECT_EQ(stats.drawings_failed, 4u);  // FAIL, NOSVG, and NL and G without copies
    EXPECT_EQ(stats.thumbnails, 7u);
    EXPECT_FALSE(fs::exists(run.work.path().parent_path() / "escape_unit1.svg"));
    // Only the needed drawings are rasterised: R of a and of bb, ALONE, C and the root sheet; not U
    // (no thumbnail name), OTHER or the second units.
    EXPECT_EQ(files_named(f / ".drawings", ".png"), 5u);

    for (const auto& [catalog, files] : result)
        for (const auto& file : files) EXPECT_EQ(png_size(file), std::make_pair(300, 300)) << file;
    // Same symbol of the same library: the same picture; same symbol name in another library: its own.
    EXPECT_EQ(test::read_file(f / "r1.png"), test::read_file(f / "r2.png"));
    EXPECT_EQ(test::read_file(f / "r1.png"), test::read_file(f / "r1-again.png"));
    EXPECT_EQ(test::read_file(f / "r1.png"), test::read_file(f / "alone.png"));
    EXPECT_NE(test::read_file(f / "r1.png"), test::read_file(f / "r3.png"));
    EXPECT_NE(test::read_file(f / "r1.png"), test::read_file(f / "root.png"));

    // The progress counts the kicad-cli runs (root sheet and three library files), then each of the
    // nine drawings tried: from none, rising (work ending at once on two threads may share one
    // message), to the whole.
    std::map<std::string, std::vector<int>> counts;  // what -> its counts, in order
    for (const auto& message : reporter.messages()) {
        const auto open = message.rfind(" (");
        ASSERT_NE(open, std::string::npos) << message;
        int done = -1, total = -1;
        ASSERT_EQ(std::sscanf(message.c_str() + open, " (%d of %d)...", &done, &total), 2) << message;
        counts[message.substr(0, open)].push_back(done);
        EXPECT_EQ(total, message.rfind("Drawing symbol thumbnails", 0) == 0 ? 9 : 4) << message;
    }
    for (const auto& [what, done] : counts) {
        SCOPED_TRACE(what);
        ASSERT_FALSE(done.empty());
        EXPECT_EQ(done.front(), 0);
        EXPECT_EQ(done.back(), what == "Drawing symbol thumbnails" ? 9 : 4);
        EXPECT_TRUE(std::is_sorted(done.begin(), done.end(), std::less_equal<int>()))
            << ::testing::PrintToString(done);
    }
    EXPECT_TRUE(counts.count("Drawing symbol libraries with kicad-cli"));
    EXPECT_TRUE(counts.count("Drawing symbol thumbnails"));
    EXPECT_EQ(counts.size(), 2u);
}

TEST(Thumbnails, RunsExactlyTheGivenNumberOfLibraryFilesAtOnce) {
    for (const unsigned jobs : {2u, 3u}) {
        SCOPED_TRACE(jobs);
        FakeCli cli;
        test::write_file(cli.folder() / "barrier", std::to_string(jobs) + "\n");
        DrawRun run(cli);
        auto& x = run.extractor;
        CatalogImages catalogs = {{"c", {}}};
        CatalogThumbnails expected = {{"c", {}}};
        for (int i = 1; i <= 5; ++i) {
            const std::string n = std::to_string(i);
            x.thumbnails["P" + n] = "S" + n;
            x.library_references["P" + n] = library(run.work, "lib" + n + ".kicad_sym", "S" + n + "\n");
            catalogs[0].second.emplace_back("P" + n, n + ".png");
            expected[0].second.push_back(run.folder() / (n + ".png"));
        }
        RecordingProgress reporter;
        RunProgress progress(reporter);
        ThumbnailStats stats;
        EXPECT_EQ(prepare_thumbnails(x, catalogs, progress, fake_options(run.folder(), jobs), &stats),
                  expected);

        EXPECT_EQ(cli.calls().size(), 5u);
        EXPECT_EQ(stats.drawings_started, 5u);
        // Every run saw `jobs` runs started before it went on (the first ones waited for each
        // other), and no run ever saw more than `jobs` going.
        EXPECT_EQ(cli.lines("barrier.log").size(), 5u);
        unsigned most = 0;
        for (const auto& line : cli.lines("going.log")) most = std::max(most, unsigned(std::stoul(line)));
        EXPECT_EQ(most, jobs);
    }
    EXPECT_EQ(effective_jobs(7), 7u);
    EXPECT_EQ(effective_jobs(0),
              std::clamp(std::thread::hardware_concurrency(), 1u, MAX_DEFAULT_DRAWING_JOBS));
}

TEST(Thumbnails, RootSheetThatCannotBeDrawnIsReportedOnceWithItsLimit) {
    // Only the root sheet gets the case's limit: the library run, slower than that, keeps the fake's
    // generous one.
    struct Case {
        const char* fault;          // file beside the fake
        milliseconds root_limit;    // the root sheet's base limit
        std::size_t sibling_bytes;  // another sheet beside the root, 0: none
        const char* limit;          // the limit the warning names
        const char* reason;
    };
    const Case cases[] = {
        {"hung-root", milliseconds(300), 0, "(time limit 0.3 s)", "did not finish in 0.3 s"},
        {"bad-root", milliseconds(60000), 1536 * 1024, "(time limit 66 s)", "Failed to load schematic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        FakeCli cli;
        test::write_file(cli.folder() / c.fault, "");
        DrawRun run(cli);
        if (c.sibling_bytes != 0)
            test::write_file(run.work / "block.kicad_sch", std::string(c.sibling_bytes, ';'));
        auto& x = run.extractor;
        x.thumbnails = {{"board", "board"}, {"P1", "S1"}};
        x.library_references = {{"P1", library(run.work, "a.kicad_sym", "S1\nSLOW\n")}};
        const CatalogImages catalogs = {{"c", {{"board", "root.png"}, {"P1", "1.png"}}}};
        RecordingProgress reporter;
        RunProgress progress(reporter);
        std::vector<std::string> warnings;
        ThumbnailOptions options = fake_options(run.folder(), 2);
        options.root_sheet_timeout = c.root_limit;
        options.warnings = &warnings;
        ThumbnailStats stats;
        EXPECT_EQ(prepare_thumbnails(x, catalogs, progress, options, &stats),
                  (CatalogThumbnails{{"c", {run.folder() / "1.png"}}}));
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("board.kicad_sch"), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find(c.limit), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find(c.reason), std::string::npos) << warnings[0];
        // The root sheet once, the library once; a third run would be the symbol drawn alone.
        EXPECT_EQ(stats.drawings_started, 2u);
    }
}

TEST(Thumbnails, RootSheetLimitGrowsWithEveryStartedMebibyte) {
    const milliseconds base(10000);
    const std::pair<std::uintmax_t, milliseconds> cases[] = {
        {0, base},
        {1, base + ROOT_DRAWING_ALLOWANCE_PER_MIB},
        {1024 * 1024, base + ROOT_DRAWING_ALLOWANCE_PER_MIB},
        {1024 * 1024 + 1, base + 2 * ROOT_DRAWING_ALLOWANCE_PER_MIB},
        {6'600'000, base + 7 * ROOT_DRAWING_ALLOWANCE_PER_MIB},
    };
    for (const auto& [bytes, limit] : cases) EXPECT_EQ(root_drawing_timeout(base, bytes), limit) << bytes;
}

TEST(Thumbnails, CancellingStopsDrawingAndYieldsNothing) {
    FakeCli cli;
    DrawRun run(cli);
    auto& x = run.extractor;
    x.thumbnails = {{"P1", "S1"}, {"P2", "S2"}, {"P3", "S3"}};
    x.library_references = {{"P1", library(run.work, "a.kicad_sym", "S1\n")},
                            {"P2", library(run.work, "cancel.kicad_sym", "S2\nCANCEL\n")},
                            {"P3", library(run.work, "c.kicad_sym", "S3\n")}};
    const CatalogImages catalogs = {{"c", {{"P1", "1.png"}, {"P2", "2.png"}, {"P3", "3.png"}}}};
    CancelOnFile reporter(cli.folder() / "cancel-now");
    RunProgress progress(reporter);
    const auto result = prepare_thumbnails(x, catalogs, progress, fake_options(run.folder(), 1));

    EXPECT_TRUE(result.empty());
    const auto calls = cli.calls();
    ASSERT_EQ(calls.size(), 2u);  // c.kicad_sym never started
    EXPECT_NE(calls[1].find("cancel.kicad_sym"), std::string::npos);
    EXPECT_FALSE(fs::exists(run.folder() / "1.png"));
}

}  // namespace
}  // namespace caldrix
