// The front program kro as a user runs it: usage and messages exactly,
// statuses, the files each run leaves; `kro levels` keeps the picture the
// tools read and writes levels equal to the documented reduction; `kro
// info` prints what a file holds, for a person and as JSON.
#include <string>
#include <vector>

#include "levels_reference.h"
#include "run_tool.h"
#include "test_util.h"

namespace {

// Compared whole with what the tool prints: on stderr with status 2 when no command is given, on
// stdout with status 0 for --help. The serve line is expected only if KRO_HAVE_SERVE is defined
// when this test is compiled, so the define has to agree with the one the tool was built with.
const std::string kFrontUsage =
    "Usage: kro COMMAND [ARGUMENTS]\n"
    "Commands:\n"
    "  kro levels FILE.kro2         add overview levels to a KRO2 file, in place\n"
    "  kro info FILE [--json]       size, kind, chunk side, compression and levels\n"
#ifdef KRO_HAVE_SERVE
    "  kro serve FILE.kro2...       serve them over the IIIF Image API, with a viewer page\n"
#endif
    "'kro COMMAND --help' gives a command's usage.\n";
// The short usage answers wrong arguments and is also the first line of the help. It must stay
// defined above kLevelsHelp, since constants of one source file are initialised in the order they
// are written.
const std::string kLevelsUsage = "Usage: kro levels FILE.kro2\n";
const std::string kLevelsHelp = kLevelsUsage +
                                "Adds to a KRO2 file every overview level down to one chunk, each half the\n"
                                "size of the one above, replacing levels it had; level 0 is kept as it is.\n"
                                "KRO_THREADS=N codes N chunks at a time.\n";
const std::string kInfoUsage = "Usage: kro info FILE [--json]\n";
const std::string kInfoHelp = kInfoUsage +
                              "Tells the size and kind of a PNG, KRO or KRO2 file, and of a KRO2 file also\n"
                              "its chunk side, compression and levels; --json prints one JSON object.\n";

using Handle = kt::Kro2File;

// Runs the tool inside dir, so the tests pass bare file names and the expected messages can quote
// them without a temporary path. env is taken by value, so adding the progress setting does not
// touch the caller's list.
kt::RunResult kro(const std::vector<std::string> &args, const kt::TempDir &dir,
                  std::vector<std::string> env = {}) {
  kt::RunOptions opt;
  opt.cwd = dir.path();
  env.push_back("KRO_PROGRESS=0");
  opt.env = env;
  return kt::runTool(TOOL_KRO, args, opt);
}

// cs is the chunk side in pixels. For fmt, the info test below expects 1 to be reported as
// compression none and 2 as zstd.
void writeKro2(const std::string &path, kroImagePtr im, int cs, int fmt) {
  kt::writeFile(path, kt::encode([&](FILE *f) { kroImageKro2(im, f, cs, fmt); }));
}

// A picture with translucent and fully transparent parts.
kt::Image photo(int w, int h) {
  kt::Image im = kt::makeTrueColor(w, h, true, 5);
  // Integer division cuts the picture into blocks 4 wide and 6 high, and every fifth diagonal of
  // blocks gets alpha 127. Block (0,0) gives 0 and is set; so is x 16-19, y 6-11, where 4 + 1 = 5;
  // x 4-7, y 0-5 gives 1 and keeps its colours.
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      if ((x / 4 + y / 6) % 5 == 0) kroImageSetPixel(im.get(), x, y, kroTrueColorAlpha(0, 255, 0, 127));
  return im;
}

// Every file of the directory: a.kro2 (a picture of 45x30 in chunks of
// 16), p.png, junk.txt, bad.kro2 (its last chunk damaged), cut.kro2 (its
// index cut short), late.png (its last image data damaged).
void fixtures(const kt::TempDir &dir) {
  const kt::Image im = photo(45, 30);
  writeKro2(dir.path() + "/a.kro2", im.get(), 16, 2);
  kt::writeFile(dir.path() + "/p.png", kt::encode([&](FILE *f) { kroImagePng(im.get(), f); }));
  kt::writeFile(dir.path() + "/junk.txt", std::vector<unsigned char>(100, 'j'));
  std::vector<unsigned char> bad = kt::readFile(dir.path() + "/a.kro2");
  // Copied before the byte below is flipped, so cut.kro2 differs from a.kro2 only by ending after
  // 50 bytes.
  std::vector<unsigned char> cut(bad.begin(), bad.begin() + 50);
  // XOR with a nonzero value changes the byte whatever it held, so the damage does not depend on
  // what the encoder wrote.
  bad[bad.size() - 2] ^= 0x55;
  kt::writeFile(dir.path() + "/bad.kro2", bad);
  kt::writeFile(dir.path() + "/cut.kro2", cut);
  std::vector<unsigned char> late = kt::readFile(dir.path() + "/p.png");
  // A PNG ends with an IEND chunk of 12 bytes, and the 4 before it are the CRC of the last IDAT.
  // Going back 2 more reaches the last but one byte of image data, so the header stays whole and
  // only reading the pixels can reveal the damage.
  late[late.size() - 12 - 4 - 2] ^= 0x55;  // before the last IDAT's CRC
  kt::writeFile(dir.path() + "/late.png", late);
}

// One run of the tool with its exact stdout, stderr and status. The name becomes part of the
// test's name, so it must be unique in the table and hold only letters and digits.
struct Use {
  const char *name;
  std::vector<std::string> args;
  std::string out, err;
  int status;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Use;
// without it a failure would show the parameter as raw bytes.
void PrintTo(const Use &u, std::ostream *os) { *os << u.name; }

class KroUse : public ::testing::TestWithParam<Use> {};

// Bad use and failures: the exact lines and status, and nothing changed.
TEST_P(KroUse, PrintsAndLeavesEveryFile) {
  const Use &u = GetParam();
  kt::TempDir dir;
  fixtures(dir);
  // Taken after the fixtures are written and before the run, so a changed, added or removed file
  // makes the last comparison fail, for help and failures alike.
  const kt::Snapshot before = kt::snapshot(dir.path());
  const kt::RunResult r = kro(u.args, dir);
  EXPECT_EQ(r.out, u.out) << r;
  EXPECT_EQ(r.err, u.err) << r;
  EXPECT_EQ(r.status, u.status) << r;
  EXPECT_EQ(kt::snapshot(dir.path()), before);
}

// Status 2 goes with wrong arguments, 1 with a file that cannot be used, and 0 with help, the one
// case here that writes to stdout.
INSTANTIATE_TEST_SUITE_P(
    Table, KroUse,
    ::testing::Values(
        Use{"NoCommand", {}, "", kFrontUsage, 2}, Use{"Help", {"--help"}, kFrontUsage, "", 0},
        Use{"UnknownCommand", {"serve-me"}, "", "kro: unknown command 'serve-me' ('kro --help' lists them)\n", 2},
        Use{"LevelsNoFile", {"levels"}, "", kLevelsUsage, 2},
        Use{"LevelsTwoFiles", {"levels", "a.kro2", "a.kro2"}, "", kLevelsUsage, 2},
        Use{"LevelsOption", {"levels", "-x"}, "", kLevelsUsage, 2},
        Use{"LevelsHelp", {"levels", "--help"}, kLevelsHelp, "", 0},
        Use{"LevelsMissing", {"levels", "no.kro2"}, "", "kro levels: no.kro2: No such file or directory\n", 1},
        Use{"LevelsDirectory", {"levels", "."}, "", "kro levels: .: not a regular file\n", 1},
        Use{"LevelsPng", {"levels", "p.png"}, "", "kro levels: p.png: not a KRO2 file, or damaged\n", 1},
        Use{"LevelsDamaged", {"levels", "bad.kro2"}, "", "kro levels: bad.kro2: not a KRO2 file, or damaged\n", 1},
        Use{"LevelsCut", {"levels", "cut.kro2"}, "", "kro levels: cut.kro2: not a KRO2 file, or damaged\n", 1},
        Use{"InfoNoFile", {"info"}, "", kInfoUsage, 2}, Use{"InfoOnlyJson", {"info", "--json"}, "", kInfoUsage, 2},
        Use{"InfoTwoFiles", {"info", "a.kro2", "p.png"}, "", kInfoUsage, 2},
        Use{"InfoJsonTwice", {"info", "--json", "a.kro2", "--json"}, "", kInfoUsage, 2},
        Use{"InfoHelp", {"info", "--help"}, kInfoHelp, "", 0},
        Use{"InfoMissing", {"info", "no.png"}, "", "kro info: no.png: cannot be opened\n", 1},
        Use{"InfoJunk", {"info", "junk.txt"}, "", "kro info: junk.txt: not a PNG, KRO or KRO2 file\n", 1},
        Use{"InfoCut", {"info", "cut.kro2"}, "", "kro info: cut.kro2: damaged KRO2 file\n", 1},
        // Its report comes from the header, its pixels are checked all the same.
        Use{"InfoDamagedRows", {"info", "late.png"}, "", "kro info: late.png: damaged PNG file\n", 1}),
    [](const ::testing::TestParamInfo<Use> &i) { return std::string(i.param.name); });

TEST(KroLevels, KeepsThePictureAndAddsTheDocumentedLevels) {
  kt::TempDir dir;
  const kt::Image im = photo(150, 97);
  const std::string path = dir.path() + "/a.kro2";
  writeKro2(path, im.get(), 16, 2);
  // The reference PNG has to be made before levels are added, because the next run rewrites a.kro2
  // in place.
  ASSERT_EQ(kt::runTool(TOOL_UNCHUNK, {path, dir.path() + "/before.png"}).status, 0);

  const kt::RunResult r = kro({"levels", "a.kro2"}, dir);
  EXPECT_EQ(r.out + r.err, "") << r;
  EXPECT_EQ(r.status, 0) << r;
  // No temporary file is left.
  std::vector<std::string> names;
  // Checked before after.png is written, which would otherwise appear as an extra name.
  for (const auto &[name, what] : kt::snapshot(dir.path())) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.kro2", "before.png"}));
  // The tools see the picture as before: the same PNG, byte for byte.
  ASSERT_EQ(kt::runTool(TOOL_UNCHUNK, {path, dir.path() + "/after.png"}).status, 0);
  EXPECT_EQ(kt::readFile(dir.path() + "/after.png"), kt::readFile(dir.path() + "/before.png"));

  const Handle f(kroKro2Open(path.c_str()));
  ASSERT_TRUE(f);
  // Sides halve rounding up until the level fits one chunk of 16: 19x13 is still too wide, so 10x7
  // follows and is the last.
  ASSERT_EQ(kroKro2Levels(f.get()), 5);  // 150x97, 75x49, 38x25, 19x13, 10x7
  kt::Pixels want = kt::colours(im.get());
  // Each pass reduces the previous reference, not the level read from the file, so an error in one
  // level cannot hide in the next. Level 0 is left out because the PNG comparison covers it.
  for (int l = 1; l < 5; l++) {
    want = kt::reduce(want);
    const kt::Image level(kroKro2Read(f.get(), l, 0, 0, want.w, want.h));
    EXPECT_TRUE(kt::samePixels(want, level.get())) << "level " << l;
  }

  // Again, and on four threads: the same file.
  const std::vector<unsigned char> once = kt::readFile(path);
  // This run starts from a file that already has levels. Equal bytes show that they are replaced
  // rather than added twice, and that the thread count does not alter the output.
  EXPECT_EQ(kro({"levels", "a.kro2"}, dir, {"KRO_THREADS=4"}).status, 0);
  EXPECT_EQ(kt::readFile(path), once);
}

TEST(KroInfo, TellsWhatAFileHolds) {
  kt::TempDir dir;
  const kt::Image im = photo(1000, 600);
  writeKro2(dir.path() + "/t.kro2", im.get(), 256, 2);
  writeKro2(dir.path() + "/raw.kro2", im.get(), 256, 1);
  const kt::Image pal = kt::makePalette(70, 40, 37);
  writeKro2(dir.path() + "/pal.kro2", pal.get(), 64, 1);
  kt::writeFile(dir.path() + "/pal.png", kt::encode([&](FILE *f) { kroImagePng(pal.get(), f); }));
  kt::writeFile(dir.path() + "/t.kro", kt::encode([&](FILE *f) { kroImageKro(im.get(), f); }));
  // raw.kro2 is left without levels to give the "picture only" case. With side 256, 1000x600 needs
  // two reductions to reach 250x150; with side 64, 70x40 needs one, to 35x20.
  ASSERT_EQ(kro({"levels", "t.kro2"}, dir).status, 0);
  ASSERT_EQ(kro({"levels", "pal.kro2"}, dir).status, 0);

  // The option is tried on both sides of the file name. Chunk side, compression and levels are
  // expected for KRO2 alone, and a colour count for palettes alone.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"info", "t.kro2"},
       "t.kro2: KRO2, 1000 x 600, truecolour\n"
       "chunks: 256 x 256 pixels, compression: zstd\n"
       "levels: 3 (1000x600, 500x300, 250x150)\n"},
      {{"info", "raw.kro2"},
       "raw.kro2: KRO2, 1000 x 600, truecolour\n"
       "chunks: 256 x 256 pixels, compression: none\n"
       "levels: 1 (the picture only)\n"},
      {{"info", "pal.kro2"},
       "pal.kro2: KRO2, 70 x 40, palette of 37 colours\n"
       "chunks: 64 x 64 pixels, compression: none\n"
       "levels: 2 (70x40, 35x20)\n"},
      {{"info", "pal.png"}, "pal.png: PNG, 70 x 40, palette of 37 colours\n"},
      {{"info", "t.kro"}, "t.kro: KRO, 1000 x 600, truecolour\n"},
      {{"info", "--json", "t.kro2"},
       "{\"file\": \"t.kro2\", \"format\": \"KRO2\", \"width\": 1000, \"height\": 600, \"kind\": \"truecolour\", "
       "\"chunkSide\": 256, \"compression\": \"zstd\", \"levels\": [{\"width\": 1000, \"height\": 600}, "
       "{\"width\": 500, \"height\": 300}, {\"width\": 250, \"height\": 150}]}\n"},
      {{"info", "pal.png", "--json"},
       "{\"file\": \"pal.png\", \"format\": \"PNG\", \"width\": 70, \"height\": 40, \"kind\": \"palette\", "
       "\"colors\": 37}\n"},
  };
  for (const auto &c : cases) {
    const kt::RunResult r = kro(c.args, dir);
    EXPECT_EQ(r.out, c.out) << r;
    EXPECT_EQ(r.err, "") << r;
    EXPECT_EQ(r.status, 0) << r;
  }
  // A name JSON must escape.
  std::rename((dir.path() + "/pal.png").c_str(), (dir.path() + "/a \"b\"\\c.png").c_str());
  // The name on disk is a "b"\c.png, and JSON puts a backslash before each quote and backslash in
  // it. The rename takes pal.png away, so this must follow the table that reads it.
  EXPECT_EQ(kro({"info", "--json", "a \"b\"\\c.png"}, dir).out,
            "{\"file\": \"a \\\"b\\\"\\\\c.png\", \"format\": \"PNG\", \"width\": 70, \"height\": 40, "
            "\"kind\": \"palette\", \"colors\": 37}\n");
}

}  // namespace
