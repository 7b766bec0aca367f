// kroImageCompare: each bit of the mask on pairs of images that set it,
// alone and together, for palette and truecolour images.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kro.h"
#include "test_util.h"

namespace {

// A 7x5 picture in a palette of `colors` entries; only the first 6 are
// used by pixels, so larger palettes show the same picture.
kt::Image picture(int sx = 7, int sy = 5, int colors = 16) {
  kt::Image im(kroImageCreate(sx, sy));
  for (int i = 0; i < colors; i++) kroImageColorAllocateAlpha(im.get(), i * 15, 255 - i * 9, i * 3, 0);
  for (int y = 0; y < sy; y++)
    for (int x = 0; x < sx; x++) kroImageSetPixel(im.get(), x, y, (x * 3 + y * 5) % 6);
  return im;
}

// The same picture with the palette in reverse order.
kt::Image reversed(int colors = 16) {
  kt::Image src = picture(7, 5, colors);
  kt::Image im(kroImageCreate(7, 5));
  for (int i = colors - 1; i >= 0; i--)
    kroImageColorAllocateAlpha(im.get(), src->red[i], src->green[i], src->blue[i], src->alpha[i]);
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 7; x++)
      kroImageSetPixel(im.get(), x, y, colors - 1 - kroImageGetPixel(src.get(), x, y));
  return im;
}

// The same picture as truecolour, each pixel the colour its entry shows.
kt::Image asTrueColor(kroImagePtr p) {
  kt::Image im(kroImageCreateTrueColor(p->sx, p->sy));
  for (int y = 0; y < p->sy; y++)
    for (int x = 0; x < p->sx; x++) {
      const int i = kroImageGetPixel(p, x, y);
      kroImageSetPixel(im.get(), x, y, kroTrueColorAlpha(p->red[i], p->green[i], p->blue[i], p->alpha[i]));
    }
  return im;
}

struct Pair {
  std::string name;
  std::function<kt::Image()> a, b;
  int mask;
};

void PrintTo(const Pair &p, std::ostream *os) { *os << p.name; }

kt::Image with(kt::Image im, const std::function<void(kroImagePtr)> &change) {
  change(im.get());
  return im;
}

constexpr int kImage = KRO_CMP_IMAGE, kColors = KRO_CMP_NUM_COLORS, kPixels = KRO_CMP_COLOR;
constexpr int kDiffer = kImage | kPixels;

std::vector<Pair> pairs() {
  auto base = [] { return picture(); };
  return {
      {"identical", base, base, 0},
      {"reordered_palette", base, [] { return reversed(); }, 0},
      {"one_pixel_index", base,
       [] { return with(picture(), [](kroImagePtr im) { kroImageSetPixel(im, 6, 4, 7); }); }, kDiffer},
      {"one_entry_colour", base,
       [] { return with(picture(), [](kroImagePtr im) { im->blue[(6 * 3 + 4 * 5) % 6]++; }); }, kDiffer},
      {"unused_entry_colour", base,
       [] { return with(picture(), [](kroImagePtr im) { im->red[12] ^= 0x55; }); }, 0},
      {"entry_alpha", base, [] { return with(picture(), [](kroImagePtr im) { im->alpha[0] = 1; }); },
       kDiffer},
      {"palette_16_vs_256", base, [] { return picture(7, 5, 256); }, kColors},
      {"palette_256_reordered", [] { return picture(7, 5, 256); }, [] { return reversed(256); }, 0},
      {"wider", base, [] { return picture(8, 5); }, kImage | KRO_CMP_SIZE_X},
      {"taller", base, [] { return picture(7, 6); }, kImage | KRO_CMP_SIZE_Y},
      {"narrower_and_taller", base, [] { return picture(6, 9); }, kImage | KRO_CMP_SIZE_X | KRO_CMP_SIZE_Y},
      // The pixel only the larger image has is not compared.
      {"wider_outside_common_area", base,
       [] { return with(picture(8, 5), [](kroImagePtr im) { kroImageSetPixel(im, 7, 4, 9); }); },
       kImage | KRO_CMP_SIZE_X},
      // Last pixel of the common area: rows of different widths line up.
      {"wider_last_common_pixel", base,
       [] { return with(picture(9, 5), [](kroImagePtr im) { kroImageSetPixel(im, 6, 4, 9); }); },
       kDiffer | KRO_CMP_SIZE_X},
      {"all_bits", base,
       [] { return with(picture(9, 8, 256), [](kroImagePtr im) { kroImageSetPixel(im, 0, 0, 5); }); }, 0x1F},
      {"interlaced", base, [] { return with(picture(), [](kroImagePtr im) { kroImageInterlace(im, 1); }); },
       KRO_CMP_INTERLACE},
      {"transparent_on_used_entry", base,
       [] { return with(picture(), [](kroImagePtr im) { kroImageColorTransparent(im, 2); }); },
       kDiffer | KRO_CMP_TRANSPARENT},
      {"transparent_on_unused_entry", base,
       [] { return with(picture(), [](kroImagePtr im) { kroImageColorTransparent(im, 9); }); },
       KRO_CMP_TRANSPARENT},
      // Past the entries in use it names nothing.
      {"transparent_past_entries", base,
       [] { return with(picture(), [](kroImagePtr im) { kroImageColorTransparent(im, 40); }); }, 0},
      // Invisible either way: a transparent entry against a fully
      // transparent one of another colour.
      {"clear_pixels_of_other_colours",
       [] { return with(picture(), [](kroImagePtr im) { kroImageColorTransparent(im, 2); }); },
       [] {
         return with(picture(), [](kroImagePtr im) {
           im->alpha[2] = KRO_ALPHA_TRANSPARENT;
           im->red[2] ^= 0xFF;
         });
       },
       KRO_CMP_TRANSPARENT},
      {"truecolour_same_look", base, [] { return asTrueColor(picture().get()); },
       kColors | KRO_CMP_TRUECOLOR},
      {"truecolour_one_pixel", base,
       [] {
         return with(asTrueColor(picture().get()),
                     [](kroImagePtr im) { kroImageSetPixel(im, 3, 2, 0x00123456); });
       },
       kDiffer | kColors | KRO_CMP_TRUECOLOR},
      {"truecolour_pair_identical", [] { return kt::makeTrueColor(33, 17, true); },
       [] { return kt::makeTrueColor(33, 17, true); }, 0},
      {"truecolour_pair_alpha", [] { return kt::makeTrueColor(33, 17, true); },
       [] {
         return with(kt::makeTrueColor(33, 17, true), [](kroImagePtr im) {
           const int c = kroImageGetPixel(im, 32, 16);
           kroImageSetPixel(im, 32, 16, c ^ (1 << 24));
         });
       },
       kDiffer},
      // Bit 31 is no alpha bit, and transparent pixels all look alike.
      {"truecolour_pair_unused_bits", [] { return kt::makeTrueColor(8, 8); },
       [] {
         return with(kt::makeTrueColor(8, 8), [](kroImagePtr im) {
           kroImageSetPixel(
               im, 1, 1, static_cast<int>(static_cast<unsigned>(kroImageGetPixel(im, 1, 1)) | 0x80000000u));
           kroImageSetPixel(im, 2, 2, kroTrueColorAlpha(1, 2, 3, 127));
         });
       },
       kDiffer},
      {"truecolour_pair_transparent_setting", [] { return kt::makeTrueColor(8, 8); },
       // Set directly: the setter may turn matching pixels transparent too.
       [] { return with(kt::makeTrueColor(8, 8), [](kroImagePtr im) { im->transparent = 0x000102; }); },
       KRO_CMP_TRANSPARENT},
      // An index past the entries shows opaque black, like a black entry.
      {"index_past_entries_is_black",
       [] {
         kt::Image im(kroImageCreate(3, 1));
         kroImageColorAllocateAlpha(im.get(), 9, 9, 9, 0);
         kroImageSetPixel(im.get(), 2, 0, 200);
         return im;
       },
       [] {
         kt::Image im(kroImageCreate(3, 1));
         kroImageColorAllocateAlpha(im.get(), 9, 9, 9, 0);
         kroImageColorAllocateAlpha(im.get(), 0, 0, 0, 0);
         kroImageSetPixel(im.get(), 2, 0, 1);
         return im;
       },
       kColors},
  };
}

class ComparePairs : public ::testing::TestWithParam<Pair> {};

// The mask says nothing about order: each pair both ways round.
TEST_P(ComparePairs, Mask) {
  const kt::Image a = GetParam().a(), b = GetParam().b();
  EXPECT_EQ(kroImageCompare(a.get(), b.get()), GetParam().mask);
  EXPECT_EQ(kroImageCompare(b.get(), a.get()), GetParam().mask);
}

INSTANTIATE_TEST_SUITE_P(Compare, ComparePairs, ::testing::ValuesIn(pairs()),
                         [](const auto &info) { return info.param.name; });

TEST(Compare, EveryPixelPositionIsSeen) {
  const kt::Image a = kt::makePalette(23, 11, 64);
  for (int y = 0; y < 11; y++)
    for (int x = 0; x < 23; x++) {
      kt::Image b = kt::makePalette(23, 11, 64);
      kroImageSetPixel(b.get(), x, y, (kroImageGetPixel(b.get(), x, y) + 1) % 64);
      ASSERT_EQ(kroImageCompare(a.get(), b.get()), kDiffer) << x << "," << y;
      const kt::Image ta = asTrueColor(a.get()), tb = asTrueColor(b.get());
      ASSERT_EQ(kroImageCompare(ta.get(), tb.get()), kDiffer) << x << "," << y;
    }
}

TEST(Compare, NothingToCompare) {
  const kt::Image a = picture();
  EXPECT_EQ(kroImageCompare(a.get(), nullptr), KRO_CMP_IMAGE);
  EXPECT_EQ(kroImageCompare(nullptr, a.get()), KRO_CMP_IMAGE);
  EXPECT_EQ(kroImageCompare(nullptr, nullptr), KRO_CMP_IMAGE);
}

}  // namespace
