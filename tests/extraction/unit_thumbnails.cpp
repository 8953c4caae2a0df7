// The thumbnail step against a scripted kicad-cli that records every run: which drawings are made
// (each library symbol once), which items lose their thumbnail, the order of the result, parallel
// drawing and cancellation. The SVGs it writes go through the real rasteriser.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "extraction/catalog_assignment.h"
#include "extraction/extractor.h"
#include "extraction/thumbnails.h"
#include "support/temp_dir.h"

namespace caldrix {
namespace {

namespace fs = std::filesystem;

// Writes "<symbol>_unit1.svg" (and a second unit) for `sym export svg`, "<stem>.svg" plus a sub-sheet
// drawing unless "--pages 1" is given for `sch export svg`. Symbol FAIL exits 2, NOSVG writes nothing.
// The drawing's width depends on the library file, so drawings of two libraries differ. With a file
// "barrier" holding N beside the script, each run waits until N runs have started (or gives up after
// 60 s and says so in the log). A run of symbol CANCEL creates the file "cancel-now".
constexpr const char* FAKE_CLI = R"SH(#!/bin/bash
here="$(cd "$(dirname "$0")" && pwd)"
echo "$*" >> "$here/calls.log"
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
    [ "$(ls "$here" | grep -c '^started\.')" -ge "$want" ] && { echo "met $symbol" >> "$here/barrier.log"; break; }
    sleep 0.1
  done
fi
[ "$symbol" = "FAIL" ] && { echo "There is no symbol selected to save." >&2; exit 2; }
[ "$symbol" = "CANCEL" ] && touch "$here/cancel-now"
mkdir -p "$out"
width=$(( ${#input} * 3 ))
svg="<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"$width\" height=\"40\"><rect width=\"$width\" height=\"40\" fill=\"black\"/></svg>"
if [ "$kind" = "sym" ]; then
  [ "$symbol" = "NOSVG" ] && exit 0
  echo "$svg" > "$out/${symbol}_unit1.svg"
  echo "$svg" > "$out/${symbol}_unit2.svg"
else
  stem="$(basename "$input" .kicad_sch)"
  echo "$svg" > "$out/$stem.svg"
  [ "$pages" = "1" ] || echo "$svg" > "$out/$stem-sub.svg"
fi
exit 0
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
    std::vector<Json> none;
    test::TempDir work{"caldrix-thumbs"};
    Extractor extractor;
    explicit DrawRun(const FakeCli& cli)
        : extractor(none, none, none, work / "board.kicad_sch", "Symbol Full Name (Default)", false,
                    ExtractorSettings{cli.path().string(), true}) {}
    fs::path folder() const { return work / "thumbnails"; }
};

TEST(Thumbnails, DrawsEachLibrarySymbolOnceAndKeepsTheOrderOfTheImageLists) {
    FakeCli cli;
    DrawRun run(cli);
    auto& x = run.extractor;
    const std::string lib_a = (run.work / "a.kicad_sym").string();
    const std::string lib_bb = (run.work / "bbbbbbbbbbbb.kicad_sym").string();
    x.thumbnails = {{"board", "board"},  {"PN-R1", "R"},        {"PN-R2", "R"},
                    {"PN-R3", "R"},      {"PN-U1", "U"},        {"PN-NL", "R"},
                    {"PN-FAIL", "FAIL"}, {"PN-NOSVG", "NOSVG"}, {"PN-ESC", "../../escape"}};
    x.library_references = {{"PN-R1", lib_a},    {"PN-R2", lib_a},        {"PN-R3", lib_bb},
                            {"PN-U1", lib_a},    {"PN-NL", std::nullopt}, {"PN-FAIL", lib_a},
                            {"PN-NOSVG", lib_a}, {"PN-ESC", lib_a}};
    const CatalogImages catalogs = {
        {"cat-1", {{"PN-R1", "r1.png"}, {"PN-FAIL", "fail.png"}, {"board", "root.png"}, {"PN-R2", "r2.png"}}},
        {"cat-2",
         {{"PN-R3", "r3.png"},
          {"PN-NL", "nolib.png"},
          {"PN-UNKNOWN", "unknown.png"},
          {"PN-R1", "r1-again.png"},
          {"PN-NOSVG", "nosvg.png"},
          {"PN-ESC", "esc.png"},
          {"PN-U1", std::nullopt}}},
        {"cat-3", {}},
    };
    RecordingProgress reporter;
    RunProgress progress(reporter);
    ThumbnailStats stats;
    const auto result = prepare_thumbnails(x, catalogs, progress, {run.folder(), 2}, &stats);

    const fs::path f = run.folder();
    const CatalogThumbnails expected = {{"cat-1", {f / "r1.png", f / "root.png", f / "r2.png"}},
                                        {"cat-2", {f / "r3.png", f / "r1-again.png"}},
                                        {"cat-3", {}}};
    EXPECT_EQ(result, expected);

    // One run each for R of a, R of bb, the root sheet, FAIL and NOSVG; none for the symbol whose
    // file name would leave the folder, none for the item without a thumbnail name.
    const auto calls = cli.calls();
    EXPECT_EQ(calls.size(), 5u);
    EXPECT_EQ(stats.drawings_started, 5u);
    EXPECT_EQ(stats.drawings_failed, 2u);
    EXPECT_EQ(stats.thumbnails, 5u);
    std::multiset<std::string> drawn;
    for (const auto& call : calls) {
        EXPECT_EQ(call.find("escape"), std::string::npos) << call;
        if (call.rfind("sch export svg", 0) == 0) {
            EXPECT_NE(call.find("--pages 1"), std::string::npos) << call;
            drawn.insert("root");
        } else {
            EXPECT_NE(call.find("--include-hidden-pins --include-hidden-fields"), std::string::npos) << call;
            const auto symbol = call.find("--symbol ");
            ASSERT_NE(symbol, std::string::npos) << call;
            drawn.insert(call.substr(symbol + 9, call.find(' ', symbol + 9) - symbol - 9) + "@" +
                         call.substr(call.rfind(' ') + 1));
        }
    }
    EXPECT_EQ(drawn, (std::multiset<std::string>{"root", "R@" + lib_a, "R@" + lib_bb, "FAIL@" + lib_a,
                                                 "NOSVG@" + lib_a}));
    EXPECT_FALSE(fs::exists(run.work.path().parent_path() / "escape_unit1.svg"));

    for (const auto& [catalog, files] : result)
        for (const auto& file : files) EXPECT_EQ(png_size(file), std::make_pair(300, 300)) << file;
    // Same symbol of the same library: the same picture; same symbol name in another library: its own.
    EXPECT_EQ(test::read_file(f / "r1.png"), test::read_file(f / "r2.png"));
    EXPECT_EQ(test::read_file(f / "r1.png"), test::read_file(f / "r1-again.png"));
    EXPECT_NE(test::read_file(f / "r1.png"), test::read_file(f / "r3.png"));
    EXPECT_NE(test::read_file(f / "r1.png"), test::read_file(f / "root.png"));
}

TEST(Thumbnails, RunsUpToTheGivenNumberOfDrawingsAtOnce) {
    FakeCli cli;
    test::write_file(cli.folder() / "barrier", "3\n");
    DrawRun run(cli);
    auto& x = run.extractor;
    const std::string lib = (run.work / "a.kicad_sym").string();
    x.thumbnails = {{"P1", "S1"}, {"P2", "S2"}, {"P3", "S3"}};
    x.library_references = {{"P1", lib}, {"P2", lib}, {"P3", lib}};
    const CatalogImages catalogs = {{"c", {{"P1", "1.png"}, {"P2", "2.png"}, {"P3", "3.png"}}}};
    RecordingProgress reporter;
    RunProgress progress(reporter);
    const auto result = prepare_thumbnails(x, catalogs, progress, {run.folder(), 3});

    // Every run saw all three started before it went on: they ran side by side.
    EXPECT_EQ(cli.lines("barrier.log").size(), 3u);
    const fs::path f = run.folder();
    EXPECT_EQ(result, (CatalogThumbnails{{"c", {f / "1.png", f / "2.png", f / "3.png"}}}));
}

TEST(Thumbnails, CancellingStopsDrawingAndYieldsNothing) {
    FakeCli cli;
    DrawRun run(cli);
    auto& x = run.extractor;
    const std::string lib = (run.work / "a.kicad_sym").string();
    x.thumbnails = {{"P1", "S1"}, {"P2", "CANCEL"}, {"P3", "S3"}};
    x.library_references = {{"P1", lib}, {"P2", lib}, {"P3", lib}};
    const CatalogImages catalogs = {{"c", {{"P1", "1.png"}, {"P2", "2.png"}, {"P3", "3.png"}}}};
    CancelOnFile reporter(cli.folder() / "cancel-now");
    RunProgress progress(reporter);
    const auto result = prepare_thumbnails(x, catalogs, progress, {run.folder(), 1});

    EXPECT_TRUE(result.empty());
    const auto calls = cli.calls();
    ASSERT_EQ(calls.size(), 2u);  // S3 never started
    EXPECT_NE(calls[1].find("CANCEL"), std::string::npos);
    EXPECT_FALSE(fs::exists(run.folder() / "1.png"));
}

}  // namespace
}  // namespace caldrix
