// Image records: sizes, limits, palette and pixel access.
#include <climits>
#include <cstdlib>

#include "kro_internal.h"
#include "test_util.h"

// C linkage keeps the name unmangled, so that a definition compiled as C links with this test.
extern "C" int kroApiCompilesAsC(void);

TEST(Image, HeaderIsUsableFromC) { EXPECT_EQ(kroApiCompilesAsC(), 1); }

struct SizeCase {
  int sx, sy;
  bool ok;
};
// Names take letters, digits and _: -1 is spelt m1.
void PrintTo(const SizeCase &c, std::ostream *os) {
  *os << (c.sx < 0 ? "m" : "") << std::abs(static_cast<long>(c.sx)) << "x" << c.sy;
}

class ImageSize : public ::testing::TestWithParam<SizeCase> {};

// Both kinds of image share the same limits. 65536 x 65536 is 2^32 pixels, which wraps to 0 in 32
// bits, so a product taken in that width would look small enough to pass.
TEST_P(ImageSize, CreateHonoursLimits) {
  const SizeCase c = GetParam();
  kt::Image pal(kroImageCreate(c.sx, c.sy));
  kt::Image tc(kroImageCreateTrueColor(c.sx, c.sy));
  EXPECT_EQ(pal != nullptr, c.ok);
  EXPECT_EQ(tc != nullptr, c.ok);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ImageSize,
    ::testing::Values(SizeCase{1, 1, true}, SizeCase{0, 1, false}, SizeCase{1, 0, false},
                      SizeCase{-1, 5, false}, SizeCase{KRO_MAX_DIM, 1, true},
                      SizeCase{KRO_MAX_DIM + 1, 1, false}, SizeCase{INT_MAX, INT_MAX, false},
                      // 2^28 pixels is the limit; one more row is over it
                      SizeCase{16384, 16385, false}, SizeCase{65536, 65536, false}),
    [](const auto &info) { return ::testing::PrintToString(info.param); });

TEST(Image, NewImagesStartEmpty) {
  kt::Image pal(kroImageCreate(3, 2));
  ASSERT_TRUE(pal);
  EXPECT_EQ(pal->trueColor, 0);
  EXPECT_EQ(pal->colorsTotal, 0);
  // -1 stands for no transparent colour; 0 would name the first palette entry.
  EXPECT_EQ(pal->transparent, -1);
  EXPECT_EQ(pal->interlace, 0);
  // Pixels start as index 0 although the palette has no entry yet.
  EXPECT_EQ(kroImageGetPixel(pal.get(), 2, 1), 0);

  kt::Image tc(kroImageCreateTrueColor(3, 2));
  ASSERT_TRUE(tc);
  EXPECT_NE(tc->trueColor, 0);
  EXPECT_EQ(kroImageGetPixel(tc.get(), 2, 1), 0);  // opaque black
}

TEST(Image, PixelsOutsideTheImageAreIgnored) {
  kt::Image im(kroImageCreateTrueColor(4, 3));
  const int red = kroTrueColorAlpha(255, 0, 0, 0);
  // Set before the stray writes, so that one wrongly clamped to this corner would show.
  kroImageSetPixel(im.get(), 3, 2, red);
  for (auto [x, y] : {std::pair{-1, 0}, {0, -1}, {4, 0}, {0, 3}, {INT_MIN, INT_MAX}}) {
    kroImageSetPixel(im.get(), x, y, 1);
    EXPECT_EQ(kroImageGetPixel(im.get(), x, y), 0);
  }
  EXPECT_EQ(kroImageGetPixel(im.get(), 3, 2), red);
  EXPECT_EQ(kroImageGetPixel(im.get(), 2, 2), 0);
}

TEST(Image, PackedColourFields) {
  const int c = kroTrueColorAlpha(0x12, 0x34, 0x56, 127);
  // Alpha lies in bits 24 to 30, above red, green and blue, which leaves the sign bit clear for 0
  // to 127.
  EXPECT_EQ(c, 0x7F123456);
  EXPECT_EQ(kroTrueColorGetAlpha(c), 127);
  EXPECT_EQ(kroTrueColorGetRed(c), 0x12);
  EXPECT_EQ(kroTrueColorGetGreen(c), 0x34);
  EXPECT_EQ(kroTrueColorGetBlue(c), 0x56);
}

TEST(Image, PaletteFillsUpTo256Entries) {
  kt::Image im(kroImageCreate(2, 2));
  // i % 128 keeps alpha within 0 to 127. Indices come back in the order of allocation, so entry
  // 200 holds green 255 - 200 = 55 and alpha 72.
  for (int i = 0; i < KRO_MAX_COLORS; i++)
    ASSERT_EQ(kroImageColorAllocateAlpha(im.get(), i, 255 - i, i / 2, i % 128), i);
  // A full palette refuses the 257th colour with -1 and keeps its count.
  EXPECT_EQ(kroImageColorAllocateAlpha(im.get(), 1, 2, 3, 0), -1);
  EXPECT_EQ(im->colorsTotal, 256);
  EXPECT_EQ(im->red[200], 200);
  EXPECT_EQ(im->green[200], 55);
  EXPECT_EQ(im->alpha[200], 200 % 128);

  kt::Image tc(kroImageCreateTrueColor(2, 2));
  EXPECT_EQ(kroImageColorAllocateAlpha(tc.get(), 1, 2, 3, 0), -1);
}

TEST(Image, TransparentAndInterlaceSettings) {
  kt::Image im = kt::makePalette(4, 4, 8);
  kroImageColorTransparent(im.get(), 5);
  EXPECT_EQ(im->transparent, 5);
  kroImageColorTransparent(im.get(), -1);
  EXPECT_EQ(im->transparent, -1);
  kroImageColorTransparent(im.get(), 3);
  kroImageColorTransparent(im.get(), 256);  // no palette has that index
  EXPECT_EQ(im->transparent, 3);

  kroImageInterlace(im.get(), 7);
  EXPECT_EQ(im->interlace, 1);
  kroImageInterlace(im.get(), 0);
  EXPECT_EQ(im->interlace, 0);

  // These calls must accept a null image; reading a pixel from one gives 0.
  kroImageDestroy(nullptr);
  kroImageInterlace(nullptr, 1);
  kroImageColorTransparent(nullptr, 1);
  EXPECT_EQ(kroImageGetPixel(nullptr, 0, 0), 0);
}

// Images count against the ceiling while they live, and are refused past it.
TEST(Memory, ImagesCountAgainstTheCeiling) {
  // Declared first, so it is destroyed last and the ceiling holds while the images live.
  kt::ScopedEnv limit("KRO_MAX_MEMORY", "1MiB");
  kt::Image a(kroImageCreateTrueColor(512, 256));  // 512 KiB
  ASSERT_NE(a, nullptr);
  // A truecolour pixel takes 4 bytes: 512 * 257 * 4 = 526336, which with the 524288 of a passes
  // 1048576.
  EXPECT_EQ(kroImageCreateTrueColor(512, 257), nullptr);  // would pass 1 MiB with a
  kt::Image b(kroImageCreate(512, 1024));                  // 512 KiB: exactly at the ceiling
  ASSERT_NE(b, nullptr);
  // a and b fill the ceiling, so even a single palette pixel is refused.
  EXPECT_EQ(kroImageCreate(1, 1), nullptr);
  // Has to come before c is created, since a and b together leave no room.
  b.reset();
  kt::Image c(kroImageCreate(512, 1024));  // what b held is free again
  EXPECT_NE(c, nullptr);
}
