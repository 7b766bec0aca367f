// Palette copy: every pixel lands on the closest entry of the new palette,
// ties and odd records included, and images it must not touch stay as
// they were.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "test_util.h"

namespace {

using kt::Image;

struct Rgba {
  int r, g, b, a;
};

// The documented distance: alpha scaled to weigh as a colour channel.
int64_t distance(Rgba p, Rgba q) {
  const int64_t dr = p.r - q.r, dg = p.g - q.g, db = p.b - q.b, da = p.a - q.a;
  return 127 * 127 * (dr * dr + dg * dg + db * db) + 255 * 255 * da * da;
}

Rgba entry(kroImagePtr im, int i) { return {im->red[i], im->green[i], im->blue[i], im->alpha[i]}; }

// The documented choice: a fully transparent colour goes to a fully
// transparent entry and a visible one to a visible entry while the palette
// has one of that kind (the `transparent` entry counting as fully
// transparent), then the least distance, ties to the lowest index.
int expectedPick(Rgba old, kroImagePtr src, int count) {
  auto shown = [&](int j) {
    Rgba e = entry(src, j);
    if (j == src->transparent) e.a = 127;
    return e;
  };
  bool anyClear = false, anyVisible = false;
  for (int j = 0; j < count; j++) (shown(j).a == 127 ? anyClear : anyVisible) = true;
  const bool wantClear = old.a == 127 ? anyClear : !anyVisible;
  int best = -1;
  for (int j = 0; j < count; j++)
    if ((shown(j).a == 127) == wantClear && (best < 0 || distance(old, shown(j)) < distance(old, shown(best))))
      best = j;
  return best;
}

// What each pixel shows: its entry, or opaque black past the palette.
std::vector<Rgba> shownColors(kroImagePtr im) {
  std::vector<Rgba> out;
  for (int y = 0; y < im->sy; y++)
    for (int x = 0; x < im->sx; x++) {
      const int i = kroImageGetPixel(im, x, y);
      out.push_back(i < im->colorsTotal ? entry(im, i) : Rgba{0, 0, 0, 0});
    }
  return out;
}

// Palette image whose entries are random colours with random alpha.
Image randomPalette(int sx, int sy, int colors, uint32_t seed) {
  Image im(kroImageCreate(sx, sy));
  for (int i = 0; i < colors; i++) {
    const uint32_t h = kt::hash32(seed * 7919U + static_cast<uint32_t>(i));
    // Every third entry opaque, so both opaque and translucent pixels meet both kinds.
    const int a = i % 3 == 0 ? 0 : static_cast<int>((h >> 24) % 128);
    kroImageColorAllocateAlpha(im.get(), h & 0xFF, (h >> 8) & 0xFF, (h >> 16) & 0xFF, a);
  }
  for (int k = 0; k < sx * sy; k++)  // every index in turn, then noise
    kroImageSetPixel(im.get(), k % sx, k / sx,
                     k < colors ? k : static_cast<int>(kt::hash32(seed + static_cast<uint32_t>(k)) % colors));
  return im;
}

// dst now holds src's palette, and every pixel the lowest index at the
// least distance from the colour it showed before.
::testing::AssertionResult isClosestMapping(kroImagePtr dst, const std::vector<Rgba> &before,
                                            kroImagePtr src) {
  if (dst->colorsTotal != src->colorsTotal)
    return ::testing::AssertionFailure() << "colorsTotal " << dst->colorsTotal;
  for (int i = 0; i < src->colorsTotal; i++) {
    const Rgba d = entry(dst, i), s = entry(src, i);
    if (d.r != s.r || d.g != s.g || d.b != s.b || d.a != s.a)
      return ::testing::AssertionFailure() << "palette entry " << i << " not copied";
  }
  for (int k = 0; k < dst->sx * dst->sy; k++) {
    const int got = kroImageGetPixel(dst, k % dst->sx, k / dst->sx);
    if (got < 0 || got >= src->colorsTotal)
      return ::testing::AssertionFailure() << "pixel " << k << " holds index " << got;
    const int best = expectedPick(before[k], src, src->colorsTotal);
    if (got != best)
      return ::testing::AssertionFailure() << "pixel " << k << " got " << got << ", closest is " << best;
  }
  return ::testing::AssertionSuccess();
}

struct SizeCase {
  int oldColors, newColors;
};
void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.oldColors << "_to_" << c.newColors; }

class PaletteSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PaletteSizes, EveryPixelTakesTheClosestNewEntry) {
  const SizeCase c = GetParam();
  Image dst = randomPalette(23, 17, c.oldColors, 11);
  const Image src = randomPalette(5, 3, c.newColors, 29);
  const std::vector<Rgba> before = shownColors(dst.get());
  kroImagePaletteCopy(dst.get(), src.get());
  EXPECT_TRUE(isClosestMapping(dst.get(), before, src.get()));
}

INSTANTIATE_TEST_SUITE_P(Palette, PaletteSizes,
                         ::testing::Values(SizeCase{256, 2}, SizeCase{2, 256}, SizeCase{256, 256},
                                           SizeCase{40, 1}, SizeCase{1, 40}, SizeCase{17, 200}),
                         [](const auto &info) {
                           return std::to_string(info.param.oldColors) + "_to_" +
                                  std::to_string(info.param.newColors);
                         });

// Hand-made palettes where the answer is known.
Image onePixel(Rgba c) {
  Image im(kroImageCreate(1, 1));
  kroImageColorAllocateAlpha(im.get(), c.r, c.g, c.b, c.a);
  return im;
}

Image paletteOf(const std::vector<Rgba> &colors) {
  Image im(kroImageCreate(1, 1));
  for (const Rgba &c : colors) kroImageColorAllocateAlpha(im.get(), c.r, c.g, c.b, c.a);
  return im;
}

struct PickCase {
  const char *name;
  Rgba old;
  std::vector<Rgba> palette;
  int want;
};

void PrintTo(const PickCase &c, std::ostream *os) { *os << c.name; }

class Pick : public ::testing::TestWithParam<PickCase> {};

TEST_P(Pick, ChoosesTheDocumentedEntry) {
  const PickCase &c = GetParam();
  Image dst = onePixel(c.old);
  const Image src = paletteOf(c.palette);
  kroImagePaletteCopy(dst.get(), src.get());
  EXPECT_EQ(kroImageGetPixel(dst.get(), 0, 0), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Palette, Pick,
    ::testing::Values(
        PickCase{"tie_goes_to_lower_index", {10, 10, 10, 0}, {{12, 10, 10, 0}, {8, 10, 10, 0}}, 0},
        PickCase{"duplicate_entries_lower_index", {9, 9, 9, 0},
                 {{0, 0, 0, 0}, {9, 9, 9, 0}, {255, 0, 0, 0}, {9, 9, 9, 0}}, 1},
        PickCase{"exact_match_late_in_palette", {200, 100, 50, 30},
                 {{201, 100, 50, 30}, {200, 100, 50, 31}, {200, 100, 50, 30}}, 2},
        // A transparent grey is nearer transparent black than opaque grey:
        // alpha 127 apart outweighs three channels 100 apart.
        PickCase{"alpha_counted", {100, 100, 100, 127}, {{100, 100, 100, 0}, {0, 0, 0, 127}}, 1},
        // One alpha step weighs 255/127 colour steps: 1 alpha step (~2.01) beats 3 red steps.
        PickCase{"alpha_scaled_to_colour_range", {50, 50, 50, 10}, {{53, 50, 50, 10}, {50, 50, 50, 11}}, 1},
        PickCase{"alpha_scaled_other_way", {50, 50, 50, 10}, {{51, 50, 50, 10}, {50, 50, 50, 11}}, 0},
        // A logo's clear background stays clear, though an opaque entry
        // has its red, green and blue.
        PickCase{"clear_stays_clear", {255, 255, 255, 127}, {{255, 255, 255, 0}, {0, 0, 0, 127}}, 1},
        // An opaque black line stays visible, though clear black is nearer.
        PickCase{"visible_stays_visible", {0, 0, 0, 0}, {{0, 0, 0, 127}, {255, 255, 255, 0}, {200, 200, 200, 0}}, 2},
        PickCase{"translucent_stays_visible", {0, 0, 0, 126}, {{0, 0, 0, 127}, {255, 255, 255, 0}}, 1},
        // With entries of one kind only, the nearest of them.
        PickCase{"only_clear_entries", {250, 0, 0, 0}, {{0, 0, 0, 127}, {255, 0, 0, 127}}, 1},
        PickCase{"only_visible_entries", {250, 0, 0, 127}, {{0, 0, 0, 0}, {255, 0, 0, 0}}, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PaletteCopy, IndexesPastTheOldPaletteCountAsOpaqueBlack) {
  Image dst(kroImageCreate(3, 1));
  kroImageColorAllocateAlpha(dst.get(), 255, 255, 255, 0);
  kroImageSetPixel(dst.get(), 0, 0, 0);
  kroImageSetPixel(dst.get(), 1, 0, 200);  // past colorsTotal, as kroImageSetPixel allows
  kroImageSetPixel(dst.get(), 2, 0, 255);
  const Image src = paletteOf({{250, 250, 250, 0}, {5, 5, 5, 0}, {0, 0, 0, 127}});
  kroImagePaletteCopy(dst.get(), src.get());
  EXPECT_EQ(kroImageGetPixel(dst.get(), 0, 0), 0);
  EXPECT_EQ(kroImageGetPixel(dst.get(), 1, 0), 1);
  EXPECT_EQ(kroImageGetPixel(dst.get(), 2, 0), 1);
  // Nothing left past the new palette for a writer to pick up.
  for (int i = 3; i < KRO_MAX_COLORS; i++)
    ASSERT_TRUE(dst->red[i] == 0 && dst->green[i] == 0 && dst->blue[i] == 0 && dst->alpha[i] == 0) << i;
}

// The record is public, so its counts and values may be anything.
TEST(PaletteCopy, OutOfRangeRecordsAreClamped) {
  Image dst = randomPalette(16, 16, 256, 3);
  Image src = paletteOf({{0, 0, 0, 0}, {0, 0, 0, 0}});
  src->red[0] = 300, src->green[0] = -4, src->blue[0] = 128, src->alpha[0] = 500;
  src->alpha[1] = -9;
  src->colorsTotal = 1000;  // reads stop at 256 entries
  for (int i = 2; i < KRO_MAX_COLORS; i++) src->red[i] = src->green[i] = src->blue[i] = 77;
  kroImagePaletteCopy(dst.get(), src.get());
  EXPECT_EQ(dst->colorsTotal, KRO_MAX_COLORS);
  EXPECT_EQ(dst->red[0], 255);
  EXPECT_EQ(dst->green[0], 0);
  EXPECT_EQ(dst->alpha[0], KRO_ALPHA_TRANSPARENT);
  EXPECT_EQ(dst->alpha[1], KRO_ALPHA_OPAQUE);

  dst->colorsTotal = -5;  // every pixel then shows opaque black
  const Image two = paletteOf({{255, 255, 255, 0}, {1, 1, 1, 0}});
  kroImagePaletteCopy(dst.get(), two.get());
  EXPECT_EQ(dst->colorsTotal, 2);
  for (int k = 0; k < 256; k++) ASSERT_EQ(kroImageGetPixel(dst.get(), k % 16, k / 16), 1) << k;
}

// Random records with counts out of range and pixels past the palette, as
// a fuzzer would make them: the documented mapping still holds.
TEST(PaletteCopy, RandomRecordsFollowTheClampedPalettes) {
  for (uint32_t seed = 1; seed <= 300; seed++) {
    SCOPED_TRACE(seed);
    const uint32_t h = kt::hash32(seed);
    const int oldTotal = static_cast<int>(h % 264) - 4, newTotal = static_cast<int>((h >> 9) % 264) - 4;
    Image dst = randomPalette(9, 7, 256, seed);
    Image src = randomPalette(3, 2, 256, seed + 1000);
    dst->colorsTotal = oldTotal;
    src->colorsTotal = newTotal;
    const int oldCount = std::clamp(oldTotal, 0, 256), newCount = std::clamp(newTotal, 0, 256);
    std::vector<Rgba> before;
    for (int k = 0; k < 63; k++) {
      const int i = kroImageGetPixel(dst.get(), k % 9, k / 9);
      before.push_back(i < oldCount ? entry(dst.get(), i) : Rgba{0, 0, 0, 0});
    }
    const std::vector<unsigned char> pixelsBefore(dst->pixels, dst->pixels + 63);
    kroImagePaletteCopy(dst.get(), src.get());
    if (newCount == 0) {
      EXPECT_EQ(dst->colorsTotal, oldTotal);
      EXPECT_EQ(std::vector<unsigned char>(dst->pixels, dst->pixels + 63), pixelsBefore);
      continue;
    }
    ASSERT_EQ(dst->colorsTotal, newCount);
    for (int k = 0; k < 63; k++) {
      const int got = dst->pixels[k];
      ASSERT_LT(got, newCount) << "pixel " << k;
      ASSERT_EQ(got, expectedPick(before[k], src.get(), newCount)) << "pixel " << k;
    }
  }
}

// The `transparent` entry is fully transparent whatever its alpha, on both
// sides, as the PNG writer and the comparison take it.
TEST(PaletteCopy, TheTransparentEntryCountsAsClear) {
  Image dst = paletteOf({{0, 0, 0, 0}, {255, 255, 255, 0}});  // pixel 0: entry 0
  dst->transparent = 0;
  Image src = paletteOf({{0, 0, 0, 0}, {10, 10, 10, 0}, {0, 0, 0, 127}});
  src->transparent = 0;
  kroImagePaletteCopy(dst.get(), src.get());
  EXPECT_EQ(kroImageGetPixel(dst.get(), 0, 0), 0);  // clear to the nearest clear entry
  EXPECT_EQ(dst->transparent, 0);
  EXPECT_EQ(dst->alpha[0], 0);  // the record keeps src's alpha, as the writer marks it

  Image opaque = onePixel({0, 0, 0, 0});
  kroImagePaletteCopy(opaque.get(), src.get());
  EXPECT_EQ(kroImageGetPixel(opaque.get(), 0, 0), 1);  // black shows: never the clear entry 0
}

struct TransparentCase {
  int srcColors, srcTransparent, want;
};
// Names take letters, digits and _: a transparent index of -7 is spelt m7.
void PrintTo(const TransparentCase &c, std::ostream *os) {
  *os << c.srcColors << "_colours_transparent_" << (c.srcTransparent < 0 ? "m" : "") << std::abs(c.srcTransparent);
}

class Transparent : public ::testing::TestWithParam<TransparentCase> {};

TEST_P(Transparent, TakesTheNewPalettesOwnEntry) {
  const TransparentCase c = GetParam();
  Image dst = randomPalette(8, 8, 16, 5);
  kroImageColorTransparent(dst.get(), 3);
  Image src = randomPalette(2, 2, c.srcColors, 6);
  src->transparent = c.srcTransparent;
  kroImagePaletteCopy(dst.get(), src.get());
  EXPECT_EQ(dst->transparent, c.want);
}

INSTANTIATE_TEST_SUITE_P(Palette, Transparent,
                         ::testing::Values(TransparentCase{4, 2, 2}, TransparentCase{4, -1, -1},
                                           TransparentCase{4, 0, 0}, TransparentCase{4, 4, -1},
                                           TransparentCase{4, 255, -1}, TransparentCase{4, -7, -1}),
                         [](const auto &info) { return ::testing::PrintToString(info.param); });

// Images the copy leaves alone, field for field and pixel for pixel.
TEST(PaletteCopy, LeavesDstUnchangedWhenThereIsNothingToMap) {
  const Image truePic = kt::makeTrueColor(9, 7, true, 2);
  const Image pal = kt::makePalette(9, 7, 12, 4);
  Image empty(kroImageCreate(4, 4));  // a palette image without entries

  struct Case {
    const char *name;
    Image dst;
    kroImagePtr src;
  };
  Case cases[] = {
      {"truecolour dst", kt::makeTrueColor(9, 7, true, 2), pal.get()},
      {"truecolour src", kt::makePalette(9, 7, 12, 4), truePic.get()},
      {"src without entries", kt::makePalette(9, 7, 12, 4), empty.get()},
      {"NULL src", kt::makePalette(9, 7, 12, 4), nullptr},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Image before = c.dst->trueColor ? kt::makeTrueColor(9, 7, true, 2) : kt::makePalette(9, 7, 12, 4);
    kroImagePaletteCopy(c.dst.get(), c.src);
    EXPECT_TRUE(kt::sameImage(c.dst.get(), before.get()));
    EXPECT_EQ(c.dst->transparent, before->transparent);
  }
  kroImagePaletteCopy(nullptr, pal.get());  // no crash
}

TEST(PaletteCopy, OwnPaletteKeepsEveryPixel) {
  Image im = kt::makePalette(31, 9, 40, 8);
  const Image before = kt::makePalette(31, 9, 40, 8);
  kroImageColorTransparent(im.get(), 5);
  kroImageColorTransparent(before.get(), 5);
  kroImagePaletteCopy(im.get(), im.get());
  EXPECT_TRUE(kt::sameImage(im.get(), before.get()));
  EXPECT_EQ(im->transparent, 5);
}

// The result must not depend on KRO_THREADS, on an image larger than 2^20
// pixels and not a multiple of it.
TEST(PaletteCopy, WorkerThreadsGiveTheSameImage) {
  const int sx = 1531, sy = 1201;  // 1.75 x 2^20 pixels
  const Image src = randomPalette(4, 4, 200, 77);
  Image serial = randomPalette(sx, sy, 256, 76);
  Image threaded = randomPalette(sx, sy, 256, 76);
  kroImagePaletteCopy(serial.get(), src.get());
  ASSERT_EQ(setenv("KRO_THREADS", "4", 1), 0);
  kroImagePaletteCopy(threaded.get(), src.get());
  unsetenv("KRO_THREADS");
  EXPECT_TRUE(kt::sameImage(threaded.get(), serial.get()));
  // Spot checks against the brute force, first and last pixels of each band.
  const Image before = randomPalette(sx, sy, 256, 76);
  const std::vector<Rgba> was = shownColors(before.get());
  for (size_t k : {size_t{0}, (size_t{1} << 20) - 1, size_t{1} << 20, size_t{sx} * sy - 1}) {
    const int got = serial->pixels[k];
    for (int j = 0; j < src->colorsTotal; j++)
      ASSERT_GE(distance(was[k], entry(src.get(), j)), distance(was[k], entry(src.get(), got))) << k;
  }
}

// The KRO2 reader refuses an index past the palette, so a file written
// after the copy reading back is the proof that none is left.
TEST(PaletteCopy, ResultRoundTripsThroughKro2) {
  Image dst = randomPalette(70, 50, 256, 12);
  const Image src = randomPalette(2, 1, 2, 13);
  kroImagePaletteCopy(dst.get(), src.get());
  const std::vector<unsigned char> bytes =
      kt::encode([&](FILE *f) { kroImageKro2(dst.get(), f, 128, KRO2_FMT_COMPRESSED); });
  const Image back = kt::decode(bytes, kroImageCreateFromKro2);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->colorsTotal, 2);
  EXPECT_TRUE(kt::sameImage(back.get(), dst.get()));
}

}  // namespace
