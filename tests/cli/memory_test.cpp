// KRO_MAX_MEMORY as a user meets it: past the ceiling each tool refuses
// with its own message and status and leaves nothing behind, a generous
// ceiling changes no byte, and GIF screens round a tiny frame stay small
// (peak memory, and RLIMIT_AS) with and without a ceiling.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gif_writer.h"
#include "kro.h"
#include "run_tool.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

const std::string kBombs = std::string(KRO_TEST_DATA) + "/bombs/";

// 1024x1024 noise: 1 MiB as a palette image, 4 MiB as truecolour, and
// about as much again in any compressed form, so a ceiling a little above
// the image lets it decode but not be written.
constexpr int kSide = 1024;
constexpr long long kPaletteBytes = static_cast<long long>(kSide) * kSide;

Bytes bigPalettePng() {
  const kt::Image im = kt::makePalette(kSide, kSide, 256, 7);
  return kt::encode([&](FILE *f) { kroImagePng(im.get(), f); });
}
Bytes bigKro2() {
  const kt::Image im = kt::makePalette(kSide, kSide, 256, 8);
  return kt::encode([&](FILE *f) { kroImageKro2(im.get(), f, 64, KRO2_FMT_COMPRESSED); });
}
Bytes bigKro() {
  const kt::Image im = kt::makePalette(kSide, kSide, 256, 9);
  return kt::encode([&](FILE *f) { kroImageKro(im.get(), f); });
}
Bytes bigGif() {
  const kt::Image im = kt::makePalette(kSide, kSide, 256, 10);
  return kt::gifOf(im.get());
}
Bytes smallKro2() {
  const kt::Image im = kt::makePalette(16, 16, 8, 11);
  return kt::encode([&](FILE *f) { kroImageKro2(im.get(), f, 64, KRO2_FMT_COMPRESSED); });
}
Bytes smallGif() {
  const kt::Image im = kt::makePalette(16, 16, 8, 12);
  return kt::gifOf(im.get());
}

struct Staged {
  std::string name;
  Bytes (*make)();
};

struct Case {
  std::string name;
  const char *tool;
  std::vector<Staged> files;      // written into the run's directory first
  std::vector<std::string> args;  // relative to that directory
  std::string ceiling;            // KRO_MAX_MEMORY for the refused run
  std::string err;                // "{pid}" stands for the child's process id
  int status;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const std::string kRefuse = "512KiB";  // below every input image
// The conversions and imagemeta stream from a file: below one band of rows
// (or chunk row) nothing decodes.
const std::string kRefuseStreamed = "8KiB";
// The decoded image and a little more: the encoder's buffers do not fit.
const std::string kImageOnly = std::to_string(kPaletteBytes + (64 << 10));
// A streaming decode's check holds a band and the reader's windows (about
// 530 KiB for enchunk, 80 KiB for recolor's KRO2 input); writing holds
// the writer's bands besides (about 750 and 580 KiB).
const std::string kEnchunkCheckOnly = "640KiB";
const std::string kRecolorCheckOnly = "256KiB";

const Case kCases[] = {
    {"enchunk_decode", TOOL_ENCHUNK, {{"in.png", bigPalettePng}}, {"in.png", "out.kro2", "64", "2"},
     kRefuseStreamed, "Input is not in PNG format!\n", 1},
    {"enchunk_encode", TOOL_ENCHUNK, {{"in.png", bigPalettePng}}, {"in.png", "out.kro2", "64", "2"},
     kEnchunkCheckOnly, "Output file cannot be written to!\n", 1},
    {"unchunk_decode", TOOL_UNCHUNK, {{"in.kro2", bigKro2}}, {"in.kro2", "out.png"}, kRefuseStreamed,
     "Input is not in KRO2 format!\n", 1},
    {"unchunk_encode", TOOL_UNCHUNK, {{"in.kro2", bigKro2}}, {"in.kro2", "out.png"}, kImageOnly,
     "Output file cannot be written to!\n", 1},
    {"plainout_decode", TOOL_PLAINOUT, {{"in.kro", bigKro}}, {"in.kro", "out.png"}, kRefuseStreamed,
     "Input is not in KRO format!\n", 1},
    {"plainout_encode", TOOL_PLAINOUT, {{"in.kro", bigKro}}, {"in.kro", "out.png"}, kImageOnly,
     "Output file cannot be written to!\n", 1},
    {"recolor_palette", TOOL_RECOLOR, {{"pal.kro2", bigKro2}, {"in.kro2", smallKro2}},
     {"pal.kro2", "in.kro2"}, kRefuseStreamed, "Palette is not in KRO2 format!\n", 1},
    {"recolor_input", TOOL_RECOLOR, {{"pal.kro2", smallKro2}, {"in.kro2", bigKro2}},
     {"pal.kro2", "in.kro2"}, kRefuseStreamed, "Input is not in KRO2 format!\n", 1},
    {"recolor_encode", TOOL_RECOLOR, {{"pal.kro2", smallKro2}, {"in.kro2", bigKro2}},
     {"pal.kro2", "in.kro2"}, kRecolorCheckOnly, "Output file cannot be written to!\n", 1},
    {"imagemeta_decode", TOOL_IMAGEMETA, {{"in.png", bigPalettePng}}, {"-d", "in.png"}, kRefuseStreamed,
     "Error: in.png is not a valid PNG file.\n", 1},
    {"imagemeta_encode", TOOL_IMAGEMETA, {{"in.png", bigPalettePng}}, {"-i", "y", "in.png"}, kImageOnly,
     "Unable to write to imagemeta.tmp{pid} -- exiting\n", 1},
    {"imagematch_first", TOOL_IMAGEMATCH, {{"a.gif", bigGif}, {"b.gif", smallGif}}, {"a.gif", "b.gif"},
     kRefuse, "Input is not in GIF format!\n", 1},
    {"imagematch_second", TOOL_IMAGEMATCH, {{"a.gif", smallGif}, {"b.gif", bigGif}}, {"a.gif", "b.gif"},
     kRefuse, "Input 2 is not in GIF format!\n", 1},
    // Each image fits alone; the two do not.
    {"imagematch_both", TOOL_IMAGEMATCH, {{"a.gif", bigGif}, {"b.gif", bigGif}}, {"a.gif", "b.gif"},
     kImageOnly, "Input 2 is not in GIF format!\n", 1},
};

class Ceiling : public ::testing::TestWithParam<Case> {};

std::string withPid(std::string s, int pid) {
  const size_t at = s.find("{pid}");
  if (at != std::string::npos) s.replace(at, 5, std::to_string(pid));
  return s;
}

TEST_P(Ceiling, RefusedWithTheToolsOwnMessageAndNothingLeft) {
  const Case &c = GetParam();
  const kt::TempDir dir;
  for (const Staged &f : c.files) kt::writeFile(dir / f.name, f.make());
  const kt::Snapshot before = kt::snapshot(dir.path());
  kt::RunOptions opt;
  opt.cwd = dir.path();
  opt.env = {"KRO_MAX_MEMORY=" + c.ceiling};
  const kt::RunResult r = kt::runTool(c.tool, c.args, opt);
  EXPECT_EQ(r.out, "") << r;
  EXPECT_EQ(r.err, withPid(c.err, r.pid)) << r;
  EXPECT_EQ(r.status, c.status) << r;
  EXPECT_EQ(kt::snapshot(dir.path()), before);
}

// The same run under a generous ceiling and under none: the same report,
// status and files, byte for byte, and a run that works.
TEST_P(Ceiling, GenerousCeilingChangesNothing) {
  const Case &c = GetParam();
  kt::Snapshot after[2];
  kt::RunResult runs[2];
  for (int k = 0; k < 2; k++) {
    const kt::TempDir dir;
    for (const Staged &f : c.files) kt::writeFile(dir / f.name, f.make());
    kt::RunOptions opt;
    opt.cwd = dir.path();
    opt.env = {k == 0 ? "KRO_MAX_MEMORY=" : "KRO_MAX_MEMORY=1GiB"};
    runs[k] = kt::runTool(c.tool, c.args, opt);
    after[k] = kt::snapshot(dir.path());
  }
  EXPECT_EQ(runs[0].status, 0) << runs[0];
  EXPECT_EQ(runs[0].err, "") << runs[0];
  EXPECT_EQ(runs[1].status, runs[0].status) << runs[1];
  EXPECT_EQ(runs[1].out, runs[0].out);
  EXPECT_EQ(runs[1].err, runs[0].err);
  EXPECT_EQ(after[1], after[0]);
}

INSTANTIATE_TEST_SUITE_P(Tools, Ceiling, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return info.param.name; });

// imagematch on GIF screens far larger than their first frame: the same
// answer in an address space of 160 MiB (one 16384x16384 screen alone is
// 256 MiB) and with none, where the peak stays under 100 MiB (two such
// screens were 515 MiB).
struct ScreenCase {
  std::string name;
  std::string first, second;  // paths; "@mostly_empty" is made here
  std::string ceiling;        // KRO_MAX_MEMORY, "" for none
  std::string out, err;
  int status;
};

void PrintTo(const ScreenCase &c, std::ostream *os) { *os << c.name; }

class GifScreens : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(GifScreens, StaySmall) {
  if (kt::kUnderSanitizer) GTEST_SKIP() << "AddressSanitizer's shadow takes terabytes of address space";
  const ScreenCase &c = GetParam();
  const kt::TempDir dir;
  // The largest screen decoded whatever its frame covers: 4096x4096 round
  // a 1x1 frame, 16 MiB per image.
  kt::GifFile g;
  g.sw = g.sh = 4096;
  g.global = {{0, 0, 0}, {255, 255, 255}};
  g.background = 1;
  kt::GifFrame f;
  f.pixels = {0};
  g.frames.push_back(f);
  kt::writeFile(dir / "mostly_empty.gif", kt::writeGif(g));
  const auto path = [&](const std::string &p) { return p[0] == '@' ? dir / (p.substr(1) + ".gif") : p; };
  for (const long long limit : {-1ll, 160ll << 20}) {
    SCOPED_TRACE(limit < 0 ? "no address space limit" : "160 MiB of address space");
    kt::RunOptions opt;
    opt.cwd = dir.path();
    opt.env = {"KRO_MAX_MEMORY=" + c.ceiling};
    opt.maxAddressBytes = limit;
    const kt::RunResult r = kt::runTool(TOOL_IMAGEMATCH, {path(c.first), path(c.second)}, opt);
    EXPECT_EQ(r.out, c.out) << r;
    EXPECT_EQ(r.err, c.err) << r;
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_LT(r.maxRssKiB, 100 * 1024) << "peak resident memory";
  }
}

const std::string kScreenBomb = kBombs + "gif_screen_16384.gif";

INSTANTIATE_TEST_SUITE_P(
    Cli, GifScreens,
    ::testing::Values(
        ScreenCase{"bomb_twice", kScreenBomb, kScreenBomb, "", "", "Input is not in GIF format!\n", 1},
        ScreenCase{"bomb_twice_ceiling", kScreenBomb, kScreenBomb, "256MiB", "",
                   "Input is not in GIF format!\n", 1},
        ScreenCase{"bomb_second", "@mostly_empty", kScreenBomb, "", "", "Input 2 is not in GIF format!\n", 1},
        ScreenCase{"largest_free_screen_twice", "@mostly_empty", "@mostly_empty", "", "%imagematch: OK\n", "",
                   0},
        ScreenCase{"largest_free_screen_twice_ceiling", "@mostly_empty", "@mostly_empty", "256MiB",
                   "%imagematch: OK\n", "", 0}),
    [](const auto &info) { return info.param.name; });

}  // namespace

namespace {

// Tall, thin pictures cost about their pixels: a 1x1048576 picture (4 MiB
// of pixels) through unchunk from a KRO2 of 64-pixel chunks and through
// imagemeta -i n peaked at 557 and 495 MiB (the PNG writer's trial kept
// counts for every row it sampled, and every chunk row's band took a page).
TEST(TallThin, CostAboutTheirPixels) {
  if (kt::kUnderSanitizer) GTEST_SKIP() << "AddressSanitizer's shadow and quarantine are not the tools' memory";
  const kt::TempDir dir;
  kt::Image im(kroImageCreateTrueColor(1, KRO_MAX_DIM));
  for (int y = 0; y < KRO_MAX_DIM; y++) kroImageSetPixel(im.get(), 0, y, static_cast<int>(kt::hash32(static_cast<uint32_t>(y / 7)) & 0xFFFFFF));
  kt::writeFile(dir / "tall.kro2", kt::encode([&](FILE *f) { kroImageKro2(im.get(), f, 64, KRO2_FMT_COMPRESSED); }));
  kt::writeFile(dir / "tall.png", kt::encode([&](FILE *f) { kroImagePng(im.get(), f); }));
  const std::vector<std::pair<const char *, std::vector<std::string>>> runs = {
      {TOOL_UNCHUNK, {"tall.kro2", "out.png"}}, {TOOL_IMAGEMETA, {"-i", "n", "tall.png"}}};
  for (const auto &[tool, args] : runs) {
    kt::RunOptions opt;
    opt.cwd = dir.path();
    const kt::RunResult r = kt::runTool(tool, args, opt);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    EXPECT_LT(r.maxRssKiB, 40 * 1024) << tool << ": peak resident memory";
  }
  const kt::Image back = kt::decode(kt::readFile(dir / "out.png"), kroImageCreateFromPng);
  ASSERT_TRUE(back);
  EXPECT_TRUE(kt::sameImage(back.get(), im.get()));
}

}  // namespace
