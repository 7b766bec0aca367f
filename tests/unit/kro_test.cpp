// KRO codec: round trips, and malformed files that must decode to NULL.
#include <unistd.h>

#include <csignal>
#include <functional>
#include <thread>

#include "kro_internal.h"
#include "test_util.h"

using kro::detail::putU16;
using kro::detail::putU32;

namespace {

// Runs the public writer against the FILE that kt::encode supplies and returns what was written.
// The image is only borrowed, so the caller still owns it.
std::vector<unsigned char> kroBytes(kroImagePtr im) {
  return kt::encode([&](FILE *f) { kroImageKro(im, f); });
}

// The counterpart of kroBytes. The result tests false when the decoder returns NULL, which is how
// the malformed-file tests detect a rejection.
kt::Image readKro(const std::vector<unsigned char> &bytes) {
  return kt::decode(bytes, [](FILE *f) { return kroImageCreateFromKro(f); });
}

::testing::AssertionResult sameSettings(kroImagePtr a, kroImagePtr b) {
  if (!a || !b) return ::testing::AssertionFailure() << "null image";
  // The transparent index and interlace flag are compared here so that a mismatch prints both
  // values; size and pixels are left to kt::sameImage.
  if (a->transparent != b->transparent || a->interlace != b->interlace)
    return ::testing::AssertionFailure()
           << "transparent " << a->transparent << " vs " << b->transparent << ", interlace "
           << a->interlace << " vs " << b->interlace;
  return kt::sameImage(a, b);
}

struct RoundTripCase {
  const char *name;
  // Called from the test body, so no image is built while the parameters are being registered.
  std::function<kt::Image()> make;
};
// GoogleTest finds this overload by argument-dependent lookup, so a failing case prints its name
// instead of a raw byte dump.
void PrintTo(const RoundTripCase &c, std::ostream *os) { *os << c.name; }

class KroRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(KroRoundTrip, ReadsBackPixelExact) {
  const kt::Image im = GetParam().make();
  ASSERT_TRUE(im);
  const kt::Image back = readKro(kroBytes(im.get()));
  EXPECT_TRUE(sameSettings(im.get(), back.get()));
}

// The trailing lambda turns each case name into part of the test name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Images, KroRoundTrip,
    ::testing::Values(
        RoundTripCase{"PaletteTranslucentTransparent",
                      [] {
                        kt::Image im = kt::makePalette(13, 7, 16);
                        kroImageColorTransparent(im.get(), 3);
                        return im;
                      }},
        RoundTripCase{"FullPaletteInterlaced",
                      [] {
                        // 256 entries is the largest palette the format takes: the malformed table
                        // expects a count of 257 to be refused.
                        kt::Image im = kt::makePalette(31, 9, 256);
                        kroImageInterlace(im.get(), 1);
                        return im;
                      }},
        RoundTripCase{"PaletteOnePixel", [] { return kt::makePalette(1, 1, 1); }},
        RoundTripCase{"TrueColorAlphaOddSize", [] { return kt::makeTrueColor(17, 5, true); }},
        RoundTripCase{"TrueColorOnePixel", [] { return kt::makeTrueColor(1, 1, true); }},
        RoundTripCase{"TrueColorTransparentInterlaced",
                      [] {
                        kt::Image im = kt::makeTrueColor(40, 3);
                        kroImageColorTransparent(im.get(), kroTrueColorAlpha(1, 2, 3, 0));
                        kroImageInterlace(im.get(), 1);
                        return im;
                      }},
        // Channel extremes: alpha 127, every channel 0 and 255.
        RoundTripCase{"TrueColorExtremes",
                      [] {
                        // Only x = 0 to 2 are set below; the pixel at x = 3 keeps the value it got
                        // at creation and must survive the round trip too.
                        kt::Image im(kroImageCreateTrueColor(4, 1));
                        kroImageSetPixel(im.get(), 0, 0, kroTrueColorAlpha(255, 255, 255, 127));
                        kroImageSetPixel(im.get(), 1, 0, kroTrueColorAlpha(0, 0, 0, 127));
                        kroImageSetPixel(im.get(), 2, 0, kroTrueColorAlpha(255, 0, 255, 0));
                        return im;
                      }}),
    [](const auto &info) { return std::string(info.param.name); });

// Pins the exact bytes, which a round trip cannot do: a writer and reader sharing the same mistake
// would still agree with each other. The expected file is 42 bytes: a 32-byte header, two 4-byte
// palette entries and two one-byte pixels.
TEST(Kro, WritesTheDocumentedLayout) {
  kt::Image im(kroImageCreate(2, 1));
  kroImageColorAllocateAlpha(im.get(), 10, 20, 30, 40);
  kroImageColorAllocateAlpha(im.get(), 50, 60, 70, 0);
  kroImageSetPixel(im.get(), 1, 0, 1);
  // Entry 1 was allocated with alpha 0, yet its last palette byte is expected to be 127, because
  // marking it transparent also makes it clear. The same call puts index 1 in the transparent
  // field.
  kroImageColorTransparent(im.get(), 1);
  kroImageInterlace(im.get(), 1);
  const std::vector<unsigned char> want = {
      0x8B, 'K', 'R', 'O', '\r', '\n', 0x1A, '\n',  // magic
      0,    1,   0,   0,                            // version, kind, reserved
      0,    0,   0,   2,   0,    0,    0,    1,     // width, height
      0,    0,   0,   1,   0,    0,    0,    1,     // flags, transparent
      0,    2,   0,   0,                            // colorsTotal, reserved
      10,   20,  30,  40,  50,   60,   70,   127,   // palette (the transparent entry clear)
      0,    1};                                     // pixels
  EXPECT_EQ(kroBytes(im.get()), want);
}

TEST(Kro, ReadsFromTheCurrentPositionAndIgnoresTrailingBytes) {
  const kt::Image im = kt::makeTrueColor(5, 4, true);
  std::vector<unsigned char> bytes = {'j', 'u', 'n', 'k'};
  const std::vector<unsigned char> body = kroBytes(im.get());
  bytes.insert(bytes.end(), body.begin(), body.end());
  bytes.insert(bytes.end(), {1, 2, 3});
  const kt::Image back = kt::decode(bytes, [](FILE *f) {
    // Skips the four junk bytes. A decoder that rewound to the start would meet "junk" instead of
    // the magic and fail.
    fseek(f, 4, SEEK_SET);
    return kroImageCreateFromKro(f);
  });
  EXPECT_TRUE(kt::sameImage(im.get(), back.get()));
}

// A pipe cannot seek or report its size, so the decoder has to manage with forward reads alone.
// The file is 32 + 200 * 4 + 70 * 40 = 3632 bytes.
TEST(Kro, DecodesFromAPipe) {
  const kt::Image im = kt::makePalette(70, 40, 200);
  const std::vector<unsigned char> bytes = kroBytes(im.get());
  kt::Image back = kt::decodePipe(bytes, kroImageCreateFromKro);
  EXPECT_TRUE(kt::sameImage(im.get(), back.get()));
}

// What the writer does with images the API allows but the format cannot
// hold as they are: every pixel must still read back the same.
TEST(Kro, WriterKeepsEveryPixelReadable) {
  kt::Image noColors(kroImageCreate(3, 2));  // palette without entries, pixels 0
  kt::Image pastPalette = kt::makePalette(6, 5, 4);
  // The reader refuses an index at or above colorsTotal, so index 9 can only come back if the file
  // declares at least 10 colours, although the image has 4.
  kroImageSetPixel(pastPalette.get(), 2, 3, 9);  // beyond colorsTotal
  for (kroImagePtr im : {noColors.get(), pastPalette.get()}) {
    const kt::Image back = readKro(kroBytes(im));
    ASSERT_TRUE(back);
    // The count may grow but not shrink. For the image without entries it has to grow, since a
    // palette file with 0 colours is rejected.
    EXPECT_GE(back->colorsTotal, im->colorsTotal);
    for (int y = 0; y < im->sy; y++)
      for (int x = 0; x < im->sx; x++)
        EXPECT_EQ(kroImageGetPixel(back.get(), x, y), kroImageGetPixel(im, x, y));
  }
  kt::Image wideAlpha(kroImageCreateTrueColor(1, 1));
  // The top byte is 0xFF, but alpha only runs to 127. Masking to seven bits and clamping both give
  // 127, so the expectation below holds for either.
  kroImageSetPixel(wideAlpha.get(), 0, 0, static_cast<int>(0xFF102030u));
  const kt::Image back = readKro(kroBytes(wideAlpha.get()));
  ASSERT_TRUE(back);
  EXPECT_EQ(kroImageGetPixel(back.get(), 0, 0), kroTrueColorAlpha(0x10, 0x20, 0x30, 127));
}

TEST(Kro, FailedWritesReachTheOutput) {
  const kt::Image im = kt::makeTrueColor(64, 64);
  // On Linux /dev/full opens normally and fails every write with ENOSPC. Buffered output may not
  // hit that error until it is flushed, so the result of closing is what gets checked.
  kroOutputPtr full = kroOutputOpen("/dev/full");
  ASSERT_NE(full, nullptr);
  kroImageKro(im.get(), kroOutputFile(full));
  EXPECT_NE(kroOutputClose(full), 0);

  kt::TempDir dir;
  kroOutputPtr out = kroOutputOpen((dir / "none.kro").c_str());
  ASSERT_NE(out, nullptr);
  // No image means nothing valid to write, and the caller must still learn of it from the close
  // result rather than be left with a file that seems complete.
  kroImageKro(nullptr, kroOutputFile(out));
  EXPECT_NE(kroOutputClose(out), 0);
}

// ---- Malformed files ------------------------------------------------------

std::vector<unsigned char> smallPalette() {
  // The offsets in the corruption table depend on this shape: 32 header bytes, 4 * 4 palette bytes
  // and 3 * 2 pixels make 54 bytes. Changing the size or colour count moves them.
  kt::Image im = kt::makePalette(3, 2, 4);
  kroImageColorTransparent(im.get(), 2);
  return kroBytes(im.get());
}

std::vector<unsigned char> smallTrueColor() {
  // 32 header bytes plus 6 pixels of 4 bytes, 56 in all. Alpha is the first byte of a pixel, so
  // offset 32 + 20 is the alpha of the last one.
  return kroBytes(kt::makeTrueColor(3, 2, true).get());
}

TEST(KroMalformed, EveryTruncationFails) {
  for (const auto &file : {smallPalette(), smallTrueColor()}) {
    // The whole file must decode first; otherwise the failures below would prove nothing about
    // truncation. The loop then tries each shorter prefix, including the empty one.
    ASSERT_TRUE(readKro(file));
    for (size_t len = 0; len < file.size(); len++)
      EXPECT_FALSE(readKro({file.begin(), file.begin() + static_cast<long>(len)}))
          << "length " << len;
  }
}

// One edit to a valid file. The bytes overwrite in place and never change the length, so a
// rejection comes from the field value and not from a short file.
struct Corruption {
  const char *name;
  // Selects the base file, and with it what lies at offset 32: palette entries, or pixels for
  // truecolour.
  bool trueColor;
  size_t offset;
  std::vector<unsigned char> bytes;  // written over the file at offset
};
void PrintTo(const Corruption &c, std::ostream *os) { *os << c.name; }

class KroCorrupt : public ::testing::TestWithParam<Corruption> {};

TEST_P(KroCorrupt, DecodesToNull) {
  const Corruption &c = GetParam();
  std::vector<unsigned char> file = c.trueColor ? smallTrueColor() : smallPalette();
  ASSERT_TRUE(readKro(file));
  // std::copy does no bounds check, so an entry that would run past the end has to stop the test
  // here.
  ASSERT_LE(c.offset + c.bytes.size(), file.size());
  std::copy(c.bytes.begin(), c.bytes.end(), file.begin() + static_cast<long>(c.offset));
  EXPECT_FALSE(readKro(file));
}

// Uses the codec's own helper for header fields. Negative values are given as their unsigned
// pattern: 0xFFFFFFFE is -2 as a signed 32-bit number, one below the -1 that stands for no
// transparent colour.
std::vector<unsigned char> be32(uint32_t v) {
  std::vector<unsigned char> b(4);
  putU32(b.data(), v);
  return b;
}
std::vector<unsigned char> be16(uint32_t v) {
  std::vector<unsigned char> b(2);
  putU16(b.data(), v);
  return b;
}
// Fills two adjacent fields, here width at 12 and height at 16, in a single edit. That allows
// cases where only the product is wrong: 65536 * 65536 is 2^32, which wraps to 0 in 32-bit
// arithmetic.
std::vector<unsigned char> be32x2(uint32_t a, uint32_t b) {
  std::vector<unsigned char> v = be32(a), w = be32(b);
  v.insert(v.end(), w.begin(), w.end());
  return v;
}

// Palette file: 32-byte header, 4 entries at 32, pixels at 48. Truecolour:
// pixels at 32.
INSTANTIATE_TEST_SUITE_P(
    Fields, KroCorrupt,
    ::testing::Values(
        Corruption{"MagicFirstByte", false, 0, {0x89}},
        Corruption{"MagicLastByte", false, 7, {'\r'}}, Corruption{"Version0", false, 8, be16(0)},
        Corruption{"Version2", false, 8, be16(2)}, Corruption{"Kind2", false, 10, {2}},
        Corruption{"ReservedByte", false, 11, {1}},
        Corruption{"ReservedWord", false, 30, be16(0x100)},
        Corruption{"FlagBit1", false, 20, be32(2)},
        Corruption{"FlagTopBit", true, 20, be32(0x80000001u)},
        Corruption{"Width0", false, 12, be32(0)}, Corruption{"Height0", true, 16, be32(0)},
        Corruption{"WidthPastMaxDim", true, 12, be32(KRO_MAX_DIM + 1)},
        Corruption{"ProductOverflows", true, 12, be32x2(0xFFFFFFFFu, 0xFFFFFFFFu)},
        Corruption{"PixelsPastLimit", false, 12, be32x2(65536, 65536)},
        Corruption{"PixelsJustPastLimit", true, 12, be32x2(16384, 16385)},
        Corruption{"PaletteColors0", false, 28, be16(0)},
        Corruption{"PaletteColors257", false, 28, be16(257)},
        Corruption{"TrueColorWithColors", true, 28, be16(1)},
        Corruption{"TransparentPastPalette", false, 24, be32(256)},
        Corruption{"TransparentBelowNone", false, 24, be32(0xFFFFFFFEu)},
        Corruption{"PaletteAlpha128", false, 32 + 4 + 3, {128}},
        Corruption{"IndexAtColorsTotal", false, 48 + 5, {4}},
        Corruption{"IndexFar", false, 48, {255}}, Corruption{"PixelAlpha128", true, 32 + 4, {128}},
        Corruption{"PixelAlpha255", true, 32 + 20, {255}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(KroMalformed, TinyFileDeclaringAHugeImageFailsBeforeAllocating) {
  // 16384x16384 truecolour is 1 GiB of pixels; the file has 8 bytes of them.
  std::vector<unsigned char> file = smallTrueColor();
  // Both sides stay one step below the PixelsJustPastLimit case, which uses 16384 by 16385, so
  // what is left to reject is the missing pixel data.
  putU32(file.data() + 12, 16384);
  putU32(file.data() + 16, 16384);
  // Keeps the 32-byte header and two pixels of 4 bytes each.
  file.resize(40);
  EXPECT_FALSE(readKro(file));
}

// Fixtures in tests/data (see the README beside the bad ones).
TEST(KroFixtures, GoodDecodesAndBadFails) {
  const kt::Image good = readKro(kt::readFile(KRO_TEST_DATA "/good/pal.kro"));
  ASSERT_TRUE(good);
  // Fatal checks, because the loop below reads pixels at fixed coordinates up to (6, 4).
  ASSERT_EQ(good->sx, 7);
  ASSERT_EQ(good->sy, 5);
  EXPECT_EQ(good->colorsTotal, 6);
  EXPECT_EQ(good->transparent, 1);
  // The fixture's pattern uses indexes 0 to 5, matching its 6 colours; for example (2, 1) gives (6
  // + 5) % 6 = 5.
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 7; x++) EXPECT_EQ(kroImageGetPixel(good.get(), x, y), (x * 3 + y * 5) % 6);

  int bad = 0;
  for (const auto &e : std::filesystem::directory_iterator(KRO_TEST_DATA "/bad/kro")) {
    // Skips anything that is not a fixture, such as the README.
    if (e.path().extension() != ".kro") continue;
    EXPECT_FALSE(readKro(kt::readFile(e.path().string()))) << e.path();
    bad++;
  }
  // Without this count, a directory holding no .kro files would let the test pass with nothing
  // decoded.
  EXPECT_GT(bad, 0) << "no fixtures found";
}

}  // namespace
