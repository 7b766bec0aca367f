// Overview levels (kroKro2AddLevels, kroKro2WriteLevels): every level
// against a reduction computed here from the documented rule, level 0
// kept as it was, the same bytes for any thread count and on a rerun,
// bounded memory, and failures that leave the file as it was.
#include "kro_internal.h"
#include "levels_reference.h"
#include "test_util.h"

namespace {

using kt::colours;
using kt::Pixels;
using kt::reduce;
using kt::samePixels;

using Handle = kt::Kro2File;

// Translucent ramps with fully transparent patches whose colours must
// not bleed into the levels.
kt::Image picture(bool trueColor, int w, int h) {
  if (!trueColor) {
    kt::Image im = kt::makePalette(w, h, 40);
    kroImageColorTransparent(im.get(), 7);
    return im;
  }
  kt::Image im = kt::makeTrueColor(w, h, true);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      if ((x / 5 + y / 3) % 4 == 0) kroImageSetPixel(im.get(), x, y, kroTrueColorAlpha(255, 0, 255, 127));
  return im;
}

std::string writeKro2(const kt::TempDir &dir, kroImagePtr im, int cs, int fmt, const char *name = "p.kro2") {
  const std::string path = dir.path() + "/" + name;
  kt::writeFile(path, kt::encode([&](FILE *f) { kroImageKro2(im, f, cs, fmt); }));
  return path;
}

struct Case {
  const char *name;
  bool trueColor;
  int w, h, cs, fmt, levels;
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Kro2Levels : public ::testing::TestWithParam<Case> {};

TEST_P(Kro2Levels, EveryLevelIsTheReductionOfTheOneAbove) {
  const Case &c = GetParam();
  const kt::Image im = picture(c.trueColor, c.w, c.h);
  kt::TempDir dir;
  const std::string path = writeKro2(dir, im.get(), c.cs, c.fmt);
  ASSERT_EQ(kroKro2AddLevels(path.c_str()), 0) << kroLastError();

  // The eight tools' reader sees level 0 alone, as it was.
  FILE *in = fopen(path.c_str(), "rb");
  const kt::Image back(kroImageCreateFromKro2(in));
  fclose(in);
  EXPECT_TRUE(kt::sameImage(im.get(), back.get()));
  EXPECT_EQ(back->transparent, im->transparent);

  const Handle f(kroKro2Open(path.c_str()));
  ASSERT_TRUE(f);
  ASSERT_EQ(kroKro2Levels(f.get()), c.levels);
  Pixels want = colours(im.get());
  for (int l = 1; l < c.levels; l++) {
    want = reduce(want);
    int sx = 0, sy = 0, tc = 0, cs = 0;
    ASSERT_EQ(kroKro2LevelInfo(f.get(), l, &sx, &sy, &tc, &cs), 1);
    EXPECT_EQ(sx, want.w);
    EXPECT_EQ(sy, want.h);
    EXPECT_EQ(tc, 1);
    EXPECT_EQ(cs, c.cs);
    EXPECT_EQ(kroKro2LevelFormat(f.get(), l), c.fmt);
    const kt::Image level(kroKro2Read(f.get(), l, 0, 0, sx, sy));
    EXPECT_TRUE(samePixels(want, level.get())) << "level " << l;
  }
  // The last level is the first of one chunk.
  EXPECT_LE(std::max(want.w, want.h), c.cs);
}

INSTANTIATE_TEST_SUITE_P(Table, Kro2Levels,
                         ::testing::Values(Case{"TrueColorOddSides", true, 75, 53, 16, 2, 4},
                                           Case{"TrueColorRaw", true, 64, 64, 16, 1, 3},
                                           Case{"PaletteToTrueColor", false, 61, 90, 8, 2, 5},
                                           Case{"PaletteRaw", false, 33, 17, 8, 1, 4},
                                           Case{"OddChunkSide", true, 100, 41, 7, 2, 5},
                                           Case{"OneRow", true, 200, 1, 16, 2, 5},
                                           Case{"OneChunkHasNoLevels", true, 30, 20, 32, 2, 1}),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

TEST(Kro2LevelsBytes, SameForAnyThreadCountAndOnARerun) {
  const kt::Image im = picture(true, 300, 170);
  kt::TempDir dir;
  std::vector<unsigned char> first;
  for (const char *threads : {"1", "4", "3"}) {
    const kt::ScopedEnv env("KRO_THREADS", threads);
    const std::string path = writeKro2(dir, im.get(), 16, 2);
    ASSERT_EQ(kroKro2AddLevels(path.c_str()), 0);
    const std::vector<unsigned char> once = kt::readFile(path);
    ASSERT_EQ(kroKro2AddLevels(path.c_str()), 0);  // rebuilt from a file that has them
    EXPECT_EQ(kt::readFile(path), once) << threads;
    if (first.empty()) first = once;
    EXPECT_EQ(once, first) << threads;
  }
  // Version 2 header: version 2 and L at offset 34.
  EXPECT_EQ((first[8] << 8) | first[9], 2);
  EXPECT_EQ((first[34] << 8) | first[35], 6);
}

// Every chunk's index entry carries a summary: level 0's as the writer
// made them, also from a version 1 file (computed from its chunks), and
// each level's of its own chunks (an opaque picture: opaque chunks).
TEST(Kro2LevelsBytes, EveryChunkHasItsSummary) {
  kt::TempDir dir;
  for (bool trueColor : {true, false}) {
    const kt::Image im = trueColor ? kt::makeTrueColor(100, 70) : picture(false, 100, 70);
    const std::string v2 = writeKro2(dir, im.get(), 16, 2);
    const std::vector<unsigned char> written = kt::readFile(v2);
    const std::string v1 = dir.path() + "/v1.kro2";
    kt::writeFile(v1, kt::kro2AsVersion1(written));
    for (const std::string &path : {v2, v1}) {
      ASSERT_EQ(kroKro2AddLevels(path.c_str()), 0);
      const std::vector<unsigned char> f = kt::readFile(path);
      const size_t table = 36 + 4 * static_cast<size_t>((f[32] << 8) | f[33]), levels = (f[34] << 8) | f[35];
      ASSERT_EQ(levels, 4u);
      const size_t index0 = table + 16 * (levels - 1);
      for (size_t k = 0; k < 35; k++)
        EXPECT_EQ(kro::detail::getU32(&f[index0 + 16 * k + 12]),
                  kro::detail::getU32(&written[36 + 4 * (f[32] << 8 | f[33]) + 16 * k + 12]))
            << path << " chunk " << k;
      const size_t chunks[] = {12, 4, 1};  // levels 1 .. 3: 50x35, 25x18, 13x9
      for (size_t l = 1; l < levels; l++) {
        const uint64_t at = kro::detail::getU64(&f[table + 16 * (l - 1)]);
        for (size_t k = 0; k < chunks[l - 1]; k++) {
          const uint32_t summary = kro::detail::getU32(&f[at + 16 * k + 12]);
          EXPECT_NE(summary & 0x80000000u, 0u) << "level " << l << " chunk " << k;
          if (trueColor) {
            EXPECT_NE(summary & 0x40000000u, 0u) << "level " << l << " chunk " << k;
          }
        }
      }
    }
  }
}

// A 2048x2048 picture (16 MiB of pixels) gets its levels under a 6 MiB
// ceiling: nothing close to the picture is held.
TEST(Kro2LevelsBytes, MemoryIsBoundedByChunkRows) {
  kt::Image im = kt::makeTrueColor(2048, 2048);
  kt::TempDir dir;
  const std::string path = writeKro2(dir, im.get(), 64, 2);
  im.reset();  // the ceiling counts every image of the process
  const kt::ScopedEnv cap("KRO_MAX_MEMORY", "6MiB");
  EXPECT_EQ(kroKro2AddLevels(path.c_str()), 0) << kroLastError();
  const Handle f(kroKro2Open(path.c_str()));
  EXPECT_EQ(kroKro2Levels(f.get()), 6);
}

TEST(Kro2LevelsErrors, AFailureLeavesTheFileAsItWas) {
  const kt::Image im = picture(true, 64, 64);
  kt::TempDir dir;
  const std::string path = writeKro2(dir, im.get(), 16, 2);
  std::vector<unsigned char> bytes = kt::readFile(path);
  // The last chunk garbled: its row cannot be reduced.
  const uint64_t off = kro::detail::getU64(&bytes[36 + 15 * 16]);
  bytes[off + 3] ^= 0x77;
  kt::writeFile(path, bytes);
  EXPECT_EQ(kroKro2AddLevels(path.c_str()), -1);
  EXPECT_EQ(kroLastError(), KRO_E_CORRUPT);
  EXPECT_EQ(kt::readFile(path), bytes);
  EXPECT_EQ(kroKro2AddLevels((dir.path() + "/missing.kro2").c_str()), -1);
  EXPECT_EQ(kroLastError(), KRO_E_IO);
  EXPECT_EQ(kroKro2AddLevels(nullptr), -1);
  EXPECT_EQ(kroLastError(), KRO_E_ARGUMENT);
  EXPECT_EQ(kroKro2WriteLevels(nullptr, stdout), -1);
  EXPECT_EQ(kroLastError(), KRO_E_ARGUMENT);
  const std::string good = writeKro2(dir, im.get(), 16, 2, "good.kro2");
  const std::vector<unsigned char> before = kt::readFile(good);
  {
    const kt::ScopedEnv cap("KRO_MAX_MEMORY", "4K");
    EXPECT_EQ(kroKro2AddLevels(good.c_str()), -1);
    EXPECT_EQ(kroLastError(), KRO_E_LIMIT);
    EXPECT_EQ(kt::readFile(good), before);
  }
}

}  // namespace
