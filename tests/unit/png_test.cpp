// PNG codec: PngSuite decoded as libpng decodes it, round trips of every
// layout the encoder picks, and refusal of corrupt or oversized input.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "kro_internal.h"
#include "png_bytes.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// Both paths end in a slash because file names are appended to them directly, as in kSuite + name
// + ".png".
const std::string kSuite = std::string(KRO_TEST_DATA) + "/pngsuite/";
const std::string kBad = std::string(KRO_TEST_DATA) + "/bad/png/";

using Bytes = std::vector<unsigned char>;

Bytes encodePng(kroImagePtr im) {
  return kt::encode([&](FILE *f) { kroImagePng(im, f); });
}

// Gives an empty image when the decoder refuses the bytes, so tests check refusal with
// EXPECT_FALSE and must check success before using the pointer.
kt::Image decodePng(const Bytes &bytes) { return kt::decode(bytes, kroImageCreateFromPng); }

// ---- libpng's own decode, the reference ----------------------------------

// Every pixel as a packed kro colour: libpng expands each type to 8- or
// 16-bit RGB(A) as stored (no gamma); 16-bit samples are reduced here to
// the nearest 8-bit value.
struct Reference {
  int sx = 0, sy = 0;
  bool interlaced = false;
  // Row by row from the top: pixel (x, y) is at y * sx + x, in the same packed form that colourAt
  // returns.
  std::vector<int> px;
  // Kept beside px because the packed colour has just seven bits of alpha, too coarse to prove
  // that an encoded value was exactly 0 or 255.
  std::vector<int> alpha8;  // the 8-bit alpha of each pixel
};

// libpng requires that an error handler does not return. The jump lands at the setjmp in
// refReadRows, which then returns false.
[[noreturn]] void refError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
// Replaces libpng's default handler, which would print to stderr.
void refWarning(png_structp, png_const_charp) {}

// Only raw pointers live across setjmp; the rows belong to `info`.
bool refReadRows(png_structp png, png_infop info, FILE *f) {
  // Must be armed before the first libpng call that can fail. Nothing in this function has a
  // destructor, since a longjmp that skipped one would be undefined behaviour.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  // EXPAND turns palettes into RGB, widens small grey samples to 8 bits and makes tRNS an alpha
  // channel; GRAY_TO_RGB triples grey. The rows therefore have three or four channels, in the
  // order the caller's sample loop expects.
  png_read_png(png, info, PNG_TRANSFORM_EXPAND | PNG_TRANSFORM_GRAY_TO_RGB, nullptr);
  return true;
}

// Decodes with libpng alone and copies the result into out. If libpng rejects the file it returns
// false and leaves out as it was.
bool referenceDecode(const Bytes &bytes, Reference *out) {
  // The cast is there because fmemopen takes a non-const pointer; the stream is opened for
  // reading, so the bytes are not changed.
  FILE *f = fmemopen(const_cast<unsigned char *>(bytes.data()), bytes.size(), "rb");
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, refError, refWarning);
  png_infop info = png_create_info_struct(png);
  const bool ok = refReadRows(png, info, f);
  if (ok) {
    out->sx = static_cast<int>(png_get_image_width(png, info));
    out->sy = static_cast<int>(png_get_image_height(png, info));
    out->interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    // Channels and depth are asked for after png_read_png, so they describe the expanded rows and
    // not what IHDR says. A 1-bit grey file reports 3 channels of 8 bits.
    const int channels = png_get_channels(png, info);
    const bool wide = png_get_bit_depth(png, info) == 16;
    png_bytepp rows = png_get_rows(png, info);
    out->px.clear();
    out->alpha8.clear();
    for (int y = 0; y < out->sy; y++)
      for (int x = 0; x < out->sx; x++) {
        // Alpha starts at 255 so that three-channel rows come out opaque.
        int s[4] = {0, 0, 0, 255};
        for (int c = 0; c < channels; c++) {
          // Byte offset of the sample. With 16-bit RGBA, channel 1 of pixel 2 is at (2 * 4 + 1) *
          // 2 = 18.
          const size_t at = static_cast<size_t>(x * channels + c) * (wide ? 2 : 1);
          // 16-bit samples are big-endian. Adding 32767, half the divisor, rounds to nearest: 128
          // gives 65407 / 65535 = 0, 129 gives 65662 / 65535 = 1, and 65535 gives 255. The largest
          // product still fits an int.
          s[c] = wide ? ((rows[y][at] << 8 | rows[y][at + 1]) * 255 + 32767) / 65535 : rows[y][at];
        }
        // PNG alpha has 255 as opaque, while kro has 0 as opaque and KRO_ALPHA_TRANSPARENT as
        // clear, so the value is converted before packing.
        out->px.push_back(kroTrueColorAlpha(s[0], s[1], s[2], kro::detail::alphaFrom8(s[3])));
        out->alpha8.push_back(s[3]);
      }
  }
  // Also frees the rows, which is why the pixels are copied out above. It runs after a failed read
  // too.
  png_destroy_read_struct(&png, &info, nullptr);
  fclose(f);
  return ok;
}

// The colour a pixel shows, for palette and truecolour images alike.
int colourAt(kroImagePtr im, int x, int y) {
  // For a palette image this is an index, which has to be looked up before it can be compared with
  // a packed colour.
  const int v = kroImageGetPixel(im, x, y);
  if (im->trueColor) return v;
  return kroTrueColorAlpha(im->red[v], im->green[v], im->blue[v], im->alpha[v]);
}

::testing::AssertionResult showsReference(kroImagePtr im, const Reference &ref) {
  // Comes first because the loop below indexes ref.px by ref's size and reads im at the same
  // coordinates.
  if (im->sx != ref.sx || im->sy != ref.sy) return ::testing::AssertionFailure() << "size differs";
  for (int y = 0; y < ref.sy; y++)
    for (int x = 0; x < ref.sx; x++) {
      const int want = ref.px[static_cast<size_t>(y) * static_cast<size_t>(ref.sx) + static_cast<size_t>(x)];
      if (colourAt(im, x, y) != want)
        return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") " << std::hex
                                             << colourAt(im, x, y) << " vs libpng " << want;
    }
  return ::testing::AssertionSuccess();
}

// ---- PNG files made in code ---------------------------------------------

using kt::addChunk;
using kt::put32;

// One chunk as a test describes it: a four-letter type and the payload. addChunk supplies the
// length and CRC. The type pointer is not copied, so it has to outlive the chunk; string literals
// do.
struct Chunk {
  const char *type;
  Bytes data;
};

// A PNG whose IDAT holds `rows` (each row: filter byte, then samples);
// `extra` chunks go between IHDR and IDAT.
Bytes craftPng(uint32_t w, uint32_t h, int depth, int colorType, const Bytes &rows,
               const std::vector<Chunk> &extra = {}) {
  // The header values are written as given and not checked against `rows`, so a test can announce
  // a size its data does not have.
  Bytes png = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
  Bytes ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  // The three zeros are compression method, filter method and interlace, so crafted files are not
  // interlaced.
  ihdr.insert(ihdr.end(),
              {static_cast<unsigned char>(depth), static_cast<unsigned char>(colorType), 0, 0, 0});
  addChunk(png, "IHDR", ihdr);
  for (const Chunk &c : extra) addChunk(png, c.type, c.data);
  // compressBound gives the worst case for the buffer; compress2 then sets zlen to the real
  // length, and the resize drops the rest.
  uLongf zlen = compressBound(static_cast<uLong>(rows.size()));
  Bytes z(zlen);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // one.
  EXPECT_EQ(compress2(z.data(), &zlen, rows.data(), static_cast<uLong>(rows.size()), 9), Z_OK);
  z.resize(zlen);
  addChunk(png, "IDAT", z);
  addChunk(png, "IEND", {});
  return png;
}

// The inflated IDAT stream (at most 1 MiB), empty on any error.
Bytes inflateIdat(const Bytes &png) {
  Bytes z;
  // Starts behind the 8-byte signature. Each chunk takes 12 bytes besides its data: length, type
  // and CRC, 4 bytes each. The length fields are followed as they stand, so png has to be well
  // formed.
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = kro::detail::getU32(&png[at]);
    // All IDAT chunks together carry a single zlib stream, which may be split at any byte, so they
    // are joined before inflating.
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) z.insert(z.end(), &png[at + 8], &png[at + 8 + len]);
    at += 12 + len;
  }
  // Has to hold the largest picture a test inflates, 512 x 640 in RGB, which takes 1537 * 640 =
  // 983680 bytes. Anything over 1 MiB makes uncompress fail and the result empty.
  Bytes raw(size_t{1} << 20);
  uLongf n = static_cast<uLongf>(raw.size());
  if (uncompress(raw.data(), &n, z.data(), static_cast<uLong>(z.size())) != Z_OK) return {};
  raw.resize(n);
  return raw;
}

// What the rows of a w x h image take, filter bytes included, by libpng's
// own pass geometry; empty passes take nothing.
size_t expectedRawSize(uint32_t w, uint32_t h, int bitsPerPixel, bool interlaced) {
  size_t total = 0;
  for (int pass = 0; pass < (interlaced ? 7 : 1); pass++) {
    const uint32_t cols = interlaced ? PNG_PASS_COLS(w, pass) : w;
    const uint32_t rows = interlaced ? PNG_PASS_ROWS(h, pass) : h;
    // Adds a filter byte per row and rounds the pixels up to whole bytes: 5 pixels of 4 bits take
    // 1 + 3 bytes. A 2 x 1 image of 8 bits has one pixel in each of two passes, so it takes 4
    // bytes interlaced but 3 plain.
    if (cols && rows) total += rows * (1 + (static_cast<size_t>(cols) * bitsPerPixel + 7) / 8);
  }
  return total;
}

int countOf(const std::vector<std::string> &types, const char *type) {
  return static_cast<int>(std::count(types.begin(), types.end(), type));
}

// IHDR fields at their fixed offsets behind the signature.
int ihdrDepth(const Bytes &png) { return png.size() > 28 ? png[24] : -1; }
// Signature (8), chunk length and type (8), width and height (8) put the depth at 24 and the
// colour type at 25; compression and filter methods lie between that and the interlace byte at 28.
// A file too short to hold them gives -1.
int ihdrColorType(const Bytes &png) { return png.size() > 28 ? png[25] : -1; }
int ihdrInterlace(const Bytes &png) { return png.size() > 28 ? png[28] : -1; }
int bitsPerPixel(const Bytes &png) {
  // Samples per pixel by PNG colour type: grey 1, RGB 3, palette 1, grey with alpha 2, RGBA 4.
  // Types 1 and 5 do not exist. Depth 8 with type 6 gives 32 bits.
  const int channels[7] = {1, 0, 3, 1, 2, 0, 4};
  return ihdrDepth(png) * channels[ihdrColorType(png) % 7];
}

// A palette sorted along a ramp, drawn as diagonal bands: neighbouring
// indexes are neighbouring colours, as filtering needs.
kt::Image makeRamp(int sx, int sy, int colors) {
  kt::Image im(kroImageCreate(sx, sy));
  // The pixel loop counts on the i-th allocation getting index i. With 4 colours red runs 0, 63,
  // 127, 191; with 256 the first two entries both have red 0, as 1 * 255 / 256 is 0.
  for (int i = 0; i < colors; i++) kroImageColorAllocateAlpha(im.get(), i * 255 / colors, 40, 200, 0);
  // Along a row the index goes up by one every three pixels, and each row down shifts the bands by
  // two. Pixel (4, 1) gets (4 + 2) / 3 = 2.
  for (int y = 0; y < sy; y++)
    for (int x = 0; x < sx; x++) kroImageSetPixel(im.get(), x, y, (x + 2 * y) / 3 % colors);
  return im;
}

kt::Image makeGrey(int sx, int sy, bool alpha) {
  kt::Image im = kt::makeTrueColor(sx, sy, alpha);
  for (int y = 0; y < sy; y++)
    for (int x = 0; x < sx; x++) {
      const int c = kroImageGetPixel(im.get(), x, y);
      // Green stands in for all three channels, and alpha is carried over, so a translucent source
      // becomes translucent grey.
      const int g = kroTrueColorGetGreen(c);
      kroImageSetPixel(im.get(), x, y, kroTrueColorAlpha(g, g, g, kroTrueColorGetAlpha(c)));
    }
  return im;
}

}  // namespace

// ---- PngSuite --------------------------------------------------------------

struct SuiteCase {
  // The file's base name, which the test also parses: character 3 is the interlace flag and
  // character 4 the colour type. Files whose names do not follow that pattern cannot be listed.
  const char *name;
  int transparent;  // expected first fully transparent palette entry
};
void PrintTo(const SuiteCase &c, std::ostream *os) { *os << c.name; }

class PngSuite : public ::testing::TestWithParam<SuiteCase> {};

// Decodes a file and compares it with libpng, then encodes the result and checks that twice: with
// this library's decoder and with libpng. The second check matters because an encoder and decoder
// that share a mistake would still agree with each other.
TEST_P(PngSuite, DecodesAsLibpngAndRoundTrips) {
  const SuiteCase c = GetParam();
  const std::string name = c.name;
  const Bytes bytes = kt::readFile(kSuite + name + ".png");
  // Stops here on an empty read, which would otherwise look like a refusal by the decoder.
  ASSERT_FALSE(bytes.empty());
  kt::Image im = decodePng(bytes);
  ASSERT_TRUE(im);
  Reference ref;
  ASSERT_TRUE(referenceDecode(bytes, &ref));
  EXPECT_TRUE(showsReference(im.get(), ref));
  // PngSuite names carry the interlace flag and colour type: basn3p08.
  EXPECT_EQ(im->interlace, name[3] == 'i' ? 1 : 0);
  // Colour type 3 alone gives a palette image. Grey files such as basn0g01 come out as truecolour.
  EXPECT_EQ(im->trueColor != 0, name[4] != '3');
  // Truecolour images expect -1 even when the file has a tRNS chunk, as with tbrn2c08: there the
  // transparency ends up in the pixels' own alpha.
  EXPECT_EQ(im->transparent, c.transparent);
  // colourAt uses the pixel value to index the colour arrays, so each index has to lie inside the
  // palette.
  if (!im->trueColor) {
    for (int y = 0; y < im->sy; y++)
      for (int x = 0; x < im->sx; x++) ASSERT_LT(kroImageGetPixel(im.get(), x, y), im->colorsTotal);
  }

  const Bytes again = encodePng(im.get());
  kt::Image back = decodePng(again);
  ASSERT_TRUE(back);
  EXPECT_TRUE(kt::sameImage(im.get(), back.get()));
  EXPECT_EQ(back->interlace, im->interlace);
  EXPECT_EQ(back->transparent, im->transparent);
  Reference ref2;
  ASSERT_TRUE(referenceDecode(again, &ref2));
  // Compares the file as libpng reads it with the image that was encoded, not with `back`, so the
  // result does not depend on this library's decoder.
  EXPECT_TRUE(showsReference(im.get(), ref2));
}

// The last argument names each test after its file, which works because these names hold just
// letters and digits, as GoogleTest needs.
INSTANTIATE_TEST_SUITE_P(
    Files, PngSuite,
    ::testing::Values(
        SuiteCase{"basn0g01", -1}, SuiteCase{"basn0g02", -1}, SuiteCase{"basn0g04", -1},
        SuiteCase{"basn0g08", -1}, SuiteCase{"basn0g16", -1}, SuiteCase{"basn2c08", -1},
        SuiteCase{"basn2c16", -1}, SuiteCase{"basn3p01", -1}, SuiteCase{"basn3p02", -1},
        SuiteCase{"basn3p04", -1}, SuiteCase{"basn3p08", -1}, SuiteCase{"basn4a08", -1},
        SuiteCase{"basn4a16", -1}, SuiteCase{"basn6a08", -1}, SuiteCase{"basn6a16", -1},
        SuiteCase{"basi0g01", -1}, SuiteCase{"basi0g02", -1}, SuiteCase{"basi0g04", -1},
        SuiteCase{"basi0g08", -1}, SuiteCase{"basi0g16", -1}, SuiteCase{"basi2c08", -1},
        SuiteCase{"basi2c16", -1}, SuiteCase{"basi3p01", -1}, SuiteCase{"basi3p02", -1},
        SuiteCase{"basi3p04", -1}, SuiteCase{"basi3p08", -1}, SuiteCase{"basi4a08", -1},
        SuiteCase{"basi4a16", -1}, SuiteCase{"basi6a08", -1}, SuiteCase{"basi6a16", -1},
        // tRNS: grey, RGB and palette; tp0 files have none
        SuiteCase{"tbbn0g04", -1}, SuiteCase{"tbwn0g16", -1}, SuiteCase{"tbrn2c08", -1},
        SuiteCase{"tbbn2c16", -1}, SuiteCase{"tbgn2c16", -1}, SuiteCase{"tbbn3p08", 0},
        SuiteCase{"tbwn3p08", 0}, SuiteCase{"tbyn3p08", 0}, SuiteCase{"tp1n3p08", 0},
        SuiteCase{"tm3n3p02", 0}, SuiteCase{"tp0n0g08", -1}, SuiteCase{"tp0n2c08", -1},
        SuiteCase{"tp0n3p08", -1},
        // odd sizes, where interlace passes are partly or wholly empty
        SuiteCase{"s01i3p01", -1}, SuiteCase{"s01n3p01", -1}, SuiteCase{"s02i3p01", -1},
        SuiteCase{"s03n3p01", -1}, SuiteCase{"s05i3p02", -1}, SuiteCase{"s06n3p02", -1},
        SuiteCase{"s07i3p02", -1}, SuiteCase{"s09n3p02", -1}, SuiteCase{"s33i3p04", -1},
        SuiteCase{"s34n3p04", -1}, SuiteCase{"s35i3p04", -1}, SuiteCase{"s39i3p04", -1},
        SuiteCase{"s40n3p04", -1},
        // one-byte IDAT chunks, Paeth rows, zlib levels 0 and 9
        SuiteCase{"oi9n2c16", -1}, SuiteCase{"f04n2c08", -1}, SuiteCase{"z00n2c08", -1},
        SuiteCase{"z09n2c08", -1}),
    [](const ::testing::TestParamInfo<SuiteCase> &info) { return std::string(info.param.name); });

// ---- Bad input ---------------------------------------------------------------

TEST(PngDecode, RefusesEveryCorruptFile) {
  // Counted so that a folder without PNG files fails the test instead of passing with nothing
  // checked.
  int files = 0;
  for (const auto &e : fs::directory_iterator(kBad)) {
    if (e.path().extension() != ".png") continue;
    SCOPED_TRACE(e.path().filename().string());
    EXPECT_FALSE(decodePng(kt::readFile(e.path().string())));
    files++;
  }
  EXPECT_GT(files, 0);
}

TEST(PngDecode, RefusesEmptyAndMissingStreams) {
  EXPECT_FALSE(decodePng({}));
  EXPECT_EQ(kroImageCreateFromPng(nullptr), nullptr);
  // A correct start, but just four of the signature's eight bytes.
  EXPECT_FALSE(decodePng({137, 'P', 'N', 'G'}));
}

// Every chunk's CRC is checked and IEND is required, so no cut and no
// changed byte of a valid file passes.
TEST(PngDecode, RefusesEveryTruncationAndEveryDamagedByte) {
  // A plain palette file and an interlaced RGBA file, so both ways of reading rows meet damaged
  // data.
  for (const char *name : {"basn3p02", "basi6a08"}) {
    SCOPED_TRACE(name);
    const Bytes good = kt::readFile(kSuite + name + ".png");
    ASSERT_TRUE(decodePng(good));
    // Stops one short of the full size, since the whole file is valid. The longest cut lacks just
    // the last byte of IEND's CRC.
    for (size_t n = 0; n < good.size(); n++)
      ASSERT_FALSE(decodePng(Bytes(good.begin(), good.begin() + static_cast<long>(n)))) << "cut at " << n;
    for (size_t i = 0; i < good.size(); i++) {
      Bytes bad = good;
      // XOR with a non-zero value is sure to change the byte, whatever it was.
      bad[i] ^= 0x5A;
      ASSERT_FALSE(decodePng(bad)) << "byte " << i;
    }
  }
}

TEST(PngDecode, RefusesBadCrcInSkippedChunk) {
  const Bytes rows = {0, 10, 20, 0, 30, 40};
  // The undamaged file has to decode first; otherwise the refusal below could be due to the tEXt
  // chunk itself and not to its CRC.
  const Bytes ok = craftPng(2, 2, 8, 0, rows, {{"tEXt", {'a', 0, 'b'}}});
  kt::Image im = decodePng(ok);
  ASSERT_TRUE(im);
  EXPECT_EQ(kroImageGetPixel(im.get(), 1, 1), kroTrueColorAlpha(40, 40, 40, 0));
  Bytes bad = ok;
  // Signature (8) and IHDR (4 + 4 + 13 + 4) end at 33. The tEXt chunk has 4 bytes of length, 4 of
  // type and 3 of data, so its CRC starts 11 further on, at 44.
  bad[33 + 11] ^= 1;  // the tEXt chunk's CRC, right after IHDR
  EXPECT_FALSE(decodePng(bad));
}

// Ancillary chunks are skipped unparsed: neither a chunk over the 8 MiB
// allocation cap nor more chunks than the 1000 libpng would keep stops a
// file from decoding.
TEST(PngDecode, SkipsLargeAndManyAncillaryChunks) {
  const Bytes rows = {0, 1, 2, 3, 0, 4, 5, 6};
  // The lower-case first letter marks the chunk as ancillary. With a capital it would be critical,
  // and a decoder may not skip a critical chunk it does not know.
  std::vector<Chunk> extra = {{"zzZz", Bytes(kro::detail::kPngMaxChunkBytes + 1, 7)}};
  for (int i = 0; i < 1100; i++) extra.push_back({"tEXt", {'k', 0, 'v'}});
  kt::Image im = decodePng(craftPng(1, 2, 8, 2, rows, extra));
  ASSERT_TRUE(im);
  EXPECT_EQ(kroImageGetPixel(im.get(), 0, 1), kroTrueColorAlpha(4, 5, 6, 0));
}

struct SizeCase {
  uint32_t w, h;
  bool ok;
};
void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.w << "x" << c.h; }

class PngSize : public ::testing::TestWithParam<SizeCase> {};

// Grey rows of zeros compress to almost nothing, so sizes at the limit
// are cheap; sizes past it must fail on the header alone.
TEST_P(PngSize, HonoursLimitsFromTheHeader) {
  const SizeCase c = GetParam();
  // An accepted size gets its full data, a filter byte and w samples per row. Refused sizes get 64
  // bytes, as 100000 x 100000 would need about 10 GB.
  const Bytes rows(c.ok ? static_cast<size_t>(c.w + 1) * c.h : 64, 0);
  kt::Image im = decodePng(craftPng(c.w, c.h, 8, 0, rows));
  ASSERT_EQ(im != nullptr, c.ok);
  if (c.ok) {
    EXPECT_EQ(im->sx, static_cast<int>(c.w));
    EXPECT_EQ(im->sy, static_cast<int>(c.h));
    // The last pixel of the last row, reached at the far end of either long dimension.
    EXPECT_EQ(kroImageGetPixel(im.get(), im->sx - 1, im->sy - 1), kroTrueColorAlpha(0, 0, 0, 0));
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, PngSize,
                         ::testing::Values(SizeCase{KRO_MAX_DIM, 1, true}, SizeCase{1, KRO_MAX_DIM, true},
                                           SizeCase{KRO_MAX_DIM + 1, 1, false},
                                           SizeCase{1, KRO_MAX_DIM + 1, false},
                                           // 2^28 pixels plus one row; and far beyond
                                           SizeCase{16384, 16385, false}, SizeCase{100000, 100000, false}),
                         [](const auto &info) { return ::testing::PrintToString(info.param); });

// ---- Decoder details -----------------------------------------------------------

TEST(PngDecode, IndexesPastThePaletteBecomeOpaqueBlackEntries) {
  // 8-bit indexes 0 1 5 1 over a two-entry palette.
  const Bytes png = craftPng(4, 1, 8, 3, {0, 0, 1, 5, 1},
                             {{"PLTE", {200, 100, 50, 1, 2, 3}}, {"tRNS", {0}}});
  kt::Image im = decodePng(png);
  ASSERT_TRUE(im);
  // The palette grows to the highest index used plus one: index 5 gives 6 entries, although PLTE
  // has two.
  EXPECT_EQ(im->colorsTotal, 6);
  EXPECT_EQ(im->transparent, 0);
  EXPECT_EQ(kroImageGetPixel(im.get(), 2, 0), 5);
  // The OR is 0 only if all four values are 0, which means black and, as kro counts alpha, opaque.
  for (int i = 2; i < 6; i++) EXPECT_EQ(im->red[i] | im->green[i] | im->blue[i] | im->alpha[i], 0);
  Reference ref;
  ASSERT_TRUE(referenceDecode(png, &ref));
  EXPECT_TRUE(showsReference(im.get(), ref));
  kt::Image back = decodePng(encodePng(im.get()));
  EXPECT_TRUE(kt::sameImage(im.get(), back.get()));
}

// Only a tRNS alpha of 0 names the transparent entry; an alpha of 1 stays
// barely visible, so a round trip names the same entry.
TEST(PngDecode, TransparentIsTheFirstZeroTrnsEntry) {
  // One row with filter 0 and indexes 0, 1, 2. Entries 1 and 2 both have alpha 0, so the test also
  // shows that the first one wins.
  const Bytes png = craftPng(3, 1, 8, 3, {0, 0, 1, 2},
                             {{"PLTE", {1, 1, 1, 2, 2, 2, 3, 3, 3}}, {"tRNS", {1, 0, 0}}});
  kt::Image im = decodePng(png);
  ASSERT_TRUE(im);
  EXPECT_EQ(im->transparent, 1);
  // If this were rounded to fully transparent, the encoder would write 0 for entry 0, and the
  // round trip below would name entry 0 instead of 1.
  EXPECT_EQ(im->alpha[0], KRO_ALPHA_TRANSPARENT - 1);
  EXPECT_EQ(im->alpha[1], KRO_ALPHA_TRANSPARENT);
  EXPECT_EQ(im->alpha[2], KRO_ALPHA_TRANSPARENT);

  kt::Image back = decodePng(kt::encode([&](FILE *f) { kroImagePng(im.get(), f); }));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->transparent, 1);
  EXPECT_TRUE(kt::sameImage(im.get(), back.get()));
}

TEST(PngDecode, ReadsFromTheCurrentPositionAndStopsAfterIend) {
  const Bytes a = kt::readFile(kSuite + "basn3p04.png");
  const Bytes b = kt::readFile(kSuite + "basn6a16.png");
  // Three bytes of other data, two PNG files back to back and a final mark. A decoder that rewound
  // the stream or kept bytes read past IEND would break one of the position checks.
  Bytes stream = {'x', 'y', 'z'};
  stream.insert(stream.end(), a.begin(), a.end());
  stream.insert(stream.end(), b.begin(), b.end());
  stream.push_back('!');
  FILE *f = tmpfile();
  fwrite(stream.data(), 1, stream.size(), f);
  // Besides skipping the first three bytes, a seek is what C requires between writing to a stream
  // and reading from it.
  fseek(f, 3, SEEK_SET);
  kt::Image first(kroImageCreateFromPng(f));
  EXPECT_EQ(ftell(f), static_cast<long>(3 + a.size()));
  kt::Image second(kroImageCreateFromPng(f));
  EXPECT_EQ(fgetc(f), '!');
  fclose(f);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(kt::sameImage(first.get(), decodePng(a).get()));
  EXPECT_TRUE(kt::sameImage(second.get(), decodePng(b).get()));
}

// ---- Encoder ---------------------------------------------------------------------

struct LayoutCase {
  const char *label;
  // A function and not an image, so that parameters can be copied freely and each test gets a
  // fresh image. The interlace flag set in one run cannot reach the next.
  kt::Image (*make)();
  int colorType, depth;
};
void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.label; }

class PngLayout : public ::testing::TestWithParam<std::tuple<LayoutCase, bool>> {};

// 37x23: every Adam7 pass is non-empty and partial.
TEST_P(PngLayout, PicksSmallestExactTypeAndRoundTrips) {
  // Each layout runs twice, plain and interlaced; the flag must change neither the colour type nor
  // the depth.
  const auto &[c, interlace] = GetParam();
  kt::Image im = c.make();
  kroImageInterlace(im.get(), interlace);
  const Bytes png = encodePng(im.get());
  EXPECT_EQ(ihdrColorType(png), c.colorType);
  EXPECT_EQ(ihdrDepth(png), c.depth);
  EXPECT_EQ(ihdrInterlace(png), interlace ? 1 : 0);
  EXPECT_EQ(countOf(kt::pngChunkTypes(png), "PLTE"), c.colorType == 3 ? 1 : 0);

  kt::Image back = decodePng(png);
  ASSERT_TRUE(back);
  EXPECT_TRUE(kt::sameImage(im.get(), back.get()));
  EXPECT_EQ(back->interlace, interlace ? 1 : 0);
  Reference ref;
  ASSERT_TRUE(referenceDecode(png, &ref));
  EXPECT_EQ(ref.interlaced, interlace);
  EXPECT_TRUE(showsReference(im.get(), ref));
}

// The palette sizes lie on both sides of each change of depth: 2 colours fit 1 bit, 3 and 4 need
// 2, 5 to 16 need 4, and 17 or more need 8. PNG has no 3-bit depth, so 5 colours go straight to 4.
INSTANTIATE_TEST_SUITE_P(
    Images, PngLayout,
    ::testing::Combine(
        ::testing::Values(
            LayoutCase{"OpaqueColour", [] { return kt::makeTrueColor(37, 23); }, 2, 8},
            LayoutCase{"TranslucentColour", [] { return kt::makeTrueColor(37, 23, true); }, 6, 8},
            LayoutCase{"OpaqueGrey", [] { return makeGrey(37, 23, false); }, 0, 8},
            LayoutCase{"TranslucentGrey", [] { return makeGrey(37, 23, true); }, 4, 8},
            LayoutCase{"Palette2", [] { return kt::makePalette(37, 23, 2); }, 3, 1},
            LayoutCase{"Palette3", [] { return kt::makePalette(37, 23, 3); }, 3, 2},
            LayoutCase{"Palette4", [] { return kt::makePalette(37, 23, 4); }, 3, 2},
            LayoutCase{"Palette5", [] { return kt::makePalette(37, 23, 5); }, 3, 4},
            LayoutCase{"Palette16", [] { return kt::makePalette(37, 23, 16); }, 3, 4},
            LayoutCase{"Palette17", [] { return kt::makePalette(37, 23, 17); }, 3, 8},
            LayoutCase{"Palette256", [] { return kt::makePalette(37, 23, 256); }, 3, 8},
            LayoutCase{"Ramp2", [] { return makeRamp(37, 23, 2); }, 3, 1},
            LayoutCase{"Ramp4", [] { return makeRamp(37, 23, 4); }, 3, 2},
            LayoutCase{"Ramp16", [] { return makeRamp(37, 23, 16); }, 3, 4},
            LayoutCase{"Ramp256", [] { return makeRamp(37, 23, 256); }, 3, 8}),
        ::testing::Bool()),
    [](const auto &info) {
      // The suffix keeps the two runs of a layout apart, since GoogleTest needs unique names.
      return std::string(std::get<0>(info.param).label) + (std::get<1>(info.param) ? "Interlaced" : "");
    });

class PngInterlaceSize : public ::testing::TestWithParam<std::pair<int, int>> {};

// Sizes where whole Adam7 passes are empty.
TEST_P(PngInterlaceSize, InterlacedAndPlainShowTheSamePixels) {
  const auto [sx, sy] = GetParam();
  // Three pixel widths: truecolour with alpha, 7 colours at 4 bits, where two pixels share a byte,
  // and 256 colours at 8 bits.
  for (int kind = 0; kind < 3; kind++) {
    kt::Image im = kind == 0 ? kt::makeTrueColor(sx, sy, true)
                             : (kind == 1 ? kt::makePalette(sx, sy, 7) : makeRamp(sx, sy, 256));
    kroImageInterlace(im.get(), 0);
    kt::Image plain = decodePng(encodePng(im.get()));
    kroImageInterlace(im.get(), 1);
    const Bytes png = encodePng(im.get());
    kt::Image laced = decodePng(png);
    ASSERT_TRUE(plain && laced);
    // Catches filter bytes written for empty passes, which the pixel comparisons might not show.
    // At 1 x 1 just the first pass holds data. A failed inflate gives size 0 and fails here as
    // well.
    EXPECT_EQ(inflateIdat(png).size(), expectedRawSize(sx, sy, bitsPerPixel(png), true));
    EXPECT_TRUE(kt::sameImage(im.get(), plain.get()));
    EXPECT_TRUE(kt::sameImage(plain.get(), laced.get()));
    // Checked on its own because sameImage accepts a plain and an interlaced copy as equal.
    EXPECT_EQ(laced->interlace, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PngInterlaceSize,
                         ::testing::Values(std::pair{1, 1}, std::pair{2, 1}, std::pair{1, 5},
                                           std::pair{3, 2}, std::pair{5, 9}, std::pair{9, 5},
                                           std::pair{17, 1}, std::pair{1, 17}, std::pair{300, 1},
                                           std::pair{300, 3}),
                         [](const auto &info) {
                           return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
                         });

// Filter types of the rows of a plain (not interlaced) PNG.
std::vector<int> rowFilters(const Bytes &png) {
  const Bytes raw = inflateIdat(png);
  const uint32_t w = kro::detail::getU32(&png[16]), h = kro::detail::getU32(&png[20]);
  // The distance from one filter byte to the next: one byte for the filter, plus the pixels
  // rounded up to whole bytes.
  const size_t stride = 1 + (static_cast<size_t>(w) * bitsPerPixel(png) + 7) / 8;
  std::vector<int> types;
  // The second condition ends the loop at the data's end, so a stream that could not be inflated
  // gives an empty list and no read out of bounds.
  for (size_t y = 0; y < h && y * stride < raw.size(); y++) types.push_back(raw[y * stride]);
  return types;
}

TEST(PngEncode, PaletteRowsAreFilteredWhenThatPays) {
  // True if at least one row has a filter type other than 0.
  const auto filtered = [](const Bytes &png) {
    const std::vector<int> types = rowFilters(png);
    return std::count(types.begin(), types.end(), 0) < static_cast<long>(types.size());
  };
  // Neighbours in a row differ by 0 or 1, even where 255 wraps to 0, because filters subtract
  // modulo 256. Filtered rows are therefore far more repetitive than the indexes themselves.
  kt::Image ramp = makeRamp(300, 200, 256);
  EXPECT_TRUE(filtered(encodePng(ramp.get())));
  for (int colors : {4, 256}) {
    kt::Image noise = kt::makePalette(300, 200, colors);
    EXPECT_FALSE(filtered(encodePng(noise.get()))) << colors;
  }
  kt::Image colour = kt::makeTrueColor(300, 200);
  EXPECT_TRUE(filtered(encodePng(colour.get())));
}

TEST(PngEncode, PaletteCoversEveryIndexInUse) {
  // No colours at all: one black entry, 1 bit per pixel.
  kt::Image empty(kroImageCreate(3, 3));
  Bytes png = encodePng(empty.get());
  EXPECT_EQ(ihdrDepth(png), 1);
  kt::Image back = decodePng(png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->colorsTotal, 1);
  EXPECT_EQ(colourAt(back.get(), 2, 2), kroTrueColorAlpha(0, 0, 0, 0));

  // Three colours, but a pixel uses index 9: ten entries, 4 bits. The
  // transparent index is past the colours in use, so it is ignored.
  kt::Image im = kt::makePalette(8, 8, 3);
  kroImageSetPixel(im.get(), 5, 5, 9);
  kroImageColorTransparent(im.get(), 7);
  png = encodePng(im.get());
  EXPECT_EQ(ihdrDepth(png), 4);
  back = decodePng(png);
  ASSERT_TRUE(back);
  // Index 9 needs entries 0 to 9. Ten entries do not fit 2 bits, which hold four, so the depth
  // above is 4.
  EXPECT_EQ(back->colorsTotal, 10);
  EXPECT_EQ(kroImageGetPixel(back.get(), 5, 5), 9);
  EXPECT_EQ(colourAt(back.get(), 5, 5), kroTrueColorAlpha(0, 0, 0, 0));
  EXPECT_EQ(back->transparent, -1);
  // Entry 7 does exist in the file, as padding up to index 9, but the ignored transparent index
  // must not have made it clear.
  EXPECT_EQ(back->alpha[7], KRO_ALPHA_OPAQUE);
  for (int i = 0; i < 3; i++) EXPECT_EQ(back->red[i], im->red[i]);
}

struct TransparentCase {
  const char *label;
  int transparent;      // set on a 4-colour image, alpha 0 50 0 0
  int wantTransparent;  // after a round trip
  // True in all the cases below, even without a transparent entry, because entry 1's alpha of 50
  // has to be stored.
  bool wantTrns;
};
void PrintTo(const TransparentCase &c, std::ostream *os) { *os << c.label; }

class PngPaletteTransparent : public ::testing::TestWithParam<TransparentCase> {};

TEST_P(PngPaletteTransparent, Honoured) {
  const TransparentCase c = GetParam();
  kt::Image im(kroImageCreate(4, 4));
  for (int i = 0; i < 4; i++) kroImageColorAllocateAlpha(im.get(), 10 * i, 20 * i, 30 * i, i == 1 ? 50 : 0);
  // Each column shows one entry: i = 6 is pixel (2, 1) with index 2. All four entries are in use.
  for (int i = 0; i < 16; i++) kroImageSetPixel(im.get(), i % 4, i / 4, i % 4);
  kroImageColorTransparent(im.get(), c.transparent);
  const Bytes png = encodePng(im.get());
  EXPECT_EQ(countOf(kt::pngChunkTypes(png), "tRNS"), c.wantTrns ? 1 : 0);
  kt::Image back = decodePng(png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->transparent, c.wantTransparent);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(back->red[i], im->red[i]);
    // The entry named transparent comes back fully clear whatever alpha it had, and the others
    // keep theirs, including the 50. With wantTransparent at -1 no entry matches.
    const int alpha = i == c.wantTransparent ? KRO_ALPHA_TRANSPARENT : im->alpha[i];
    EXPECT_EQ(back->alpha[i], alpha) << "entry " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PngPaletteTransparent,
    ::testing::Values(TransparentCase{"None", -1, -1, true}, TransparentCase{"Entry2", 2, 2, true},
                      TransparentCase{"Entry0", 0, 0, true},
                      TransparentCase{"PastColoursInUse", 7, -1, true}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(PngEncode, OpaquePaletteWritesNoTrnsAndFirstClearEntryIsTransparent) {
  kt::Image im(kroImageCreate(2, 2));
  // The same colour three times still has to take three entries, as the lines below change entries
  // 1 and 2 separately.
  for (int a : {0, 0, 0}) kroImageColorAllocateAlpha(im.get(), 1, 2, 3, a);
  EXPECT_EQ(countOf(kt::pngChunkTypes(encodePng(im.get())), "tRNS"), 0);

  im->alpha[1] = 64;
  im->alpha[2] = KRO_ALPHA_TRANSPARENT;
  kroImageColorAllocateAlpha(im.get(), 4, 5, 6, KRO_ALPHA_TRANSPARENT);
  kt::Image back = decodePng(encodePng(im.get()));
  ASSERT_TRUE(back);
  // No transparent index was set on im. The decoder finds it from the alphas 0, 64, clear, clear,
  // where entry 2 is the first clear one.
  EXPECT_EQ(back->transparent, 2);
  EXPECT_EQ(back->alpha[1], 64);
  EXPECT_EQ(back->alpha[3], KRO_ALPHA_TRANSPARENT);
}

TEST(PngEncode, TruecolourTransparentColourBecomesTrns) {
  for (bool grey : {false, true}) {
    SCOPED_TRACE(grey ? "grey" : "colour");
    kt::Image im = grey ? makeGrey(9, 7, false) : kt::makeTrueColor(9, 7);
    // Taken from a pixel of the image, so at least one pixel matches the key and the comparison
    // below covers both outcomes.
    const int key = kroImageGetPixel(im.get(), 4, 3);
    kroImageColorTransparent(im.get(), key);
    const Bytes png = encodePng(im.get());
    EXPECT_EQ(ihdrColorType(png), grey ? 0 : 2);
    EXPECT_EQ(countOf(kt::pngChunkTypes(png), "tRNS"), 1);
    kt::Image back = decodePng(png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->transparent, -1);
    for (int y = 0; y < 7; y++)
      for (int x = 0; x < 9; x++) {
        const int c = kroImageGetPixel(im.get(), x, y);
        // The packed colour keeps alpha from bit 24 up, and the key is opaque, so the OR sets full
        // transparency and leaves the RGB part alone.
        const int want = c == key ? (c | KRO_ALPHA_TRANSPARENT << 24) : c;
        ASSERT_EQ(kroImageGetPixel(back.get(), x, y), want) << x << ", " << y;
      }
  }
  // A grey image cannot name a colour no pixel can have.
  kt::Image im = makeGrey(4, 4, false);
  // In a grey PNG, tRNS holds a single grey sample, and 1, 2, 3 cannot be written as one. The key
  // is dropped and the pixels stay as they were.
  kroImageColorTransparent(im.get(), kroTrueColorAlpha(1, 2, 3, 0));
  const Bytes png = encodePng(im.get());
  EXPECT_EQ(countOf(kt::pngChunkTypes(png), "tRNS"), 0);
  EXPECT_TRUE(kt::sameImage(im.get(), decodePng(png).get()));
}

TEST(PngEncode, AlphaKeepsEverySevenBitLevel) {
  kt::Image im(kroImageCreateTrueColor(128, 2));
  for (int x = 0; x < 128; x++) {
    // Column x has alpha level x, once in colour and once in grey. The coloured row is what makes
    // the encoder use type 6 instead of grey with alpha.
    kroImageSetPixel(im.get(), x, 0, kroTrueColorAlpha(x, 255 - x, 7, x));
    kroImageSetPixel(im.get(), x, 1, kroTrueColorAlpha(x, x, x, x));
  }
  const Bytes png = encodePng(im.get());
  EXPECT_EQ(ihdrColorType(png), 6);
  EXPECT_TRUE(kt::sameImage(im.get(), decodePng(png).get()));
  Reference ref;
  ASSERT_TRUE(referenceDecode(png, &ref));
  EXPECT_TRUE(showsReference(im.get(), ref));
  // Fully opaque and fully transparent are exact 8-bit values.
  EXPECT_EQ(ref.alpha8[0], 255);
  // Index KRO_ALPHA_TRANSPARENT is the pixel in row 0 at that x, whose alpha is the same number.
  EXPECT_EQ(ref.alpha8[KRO_ALPHA_TRANSPARENT], 0);
}

TEST(PngEncode, LargeImageSpansSeveralIdatChunks) {
  // Hashed pixels hardly compress, so about 1.5 MB (1024 * 512 * 3 bytes) has to go out. The mask
  // clears the alpha bits, which keeps the image opaque.
  kt::Image im(kroImageCreateTrueColor(1024, 512));
  for (int y = 0; y < 512; y++)
    for (int x = 0; x < 1024; x++)
      kroImageSetPixel(im.get(), x, y,
                       static_cast<int>(kt::hash32(static_cast<uint32_t>(y * 1024 + x)) & 0xFFFFFF));
  const Bytes png = encodePng(im.get());
  EXPECT_GT(countOf(kt::pngChunkTypes(png), "IDAT"), 1);
  EXPECT_TRUE(kt::sameImage(im.get(), decodePng(png).get()));
}

TEST(PngEncode, FailedWritesShowInTheStream) {
  kt::Image im = kt::makeTrueColor(64, 64);
  FILE *full = fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  kroImagePng(im.get(), full);
  fflush(full);
  EXPECT_NE(ferror(full), 0);
  fclose(full);

  // Nothing to write: the stream is marked failed, nothing is written.
  kt::Image broken = kt::makeTrueColor(4, 4);
  broken->sx = 0;
  for (kroImagePtr bad : {static_cast<kroImagePtr>(nullptr), broken.get()}) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    kroImagePng(bad, f);
    EXPECT_TRUE(std::ferror(f));
    EXPECT_NE(kroLastError(), KRO_OK);
    fclose(f);
    EXPECT_EQ(len, 0u);
    free(buf);
  }
  broken->sx = 4;
  kroImagePng(im.get(), nullptr);  // no stream: nothing happens
}

// The writer's filters on a screenshot-like picture: lines of drawn text
// every 64 rows, which repeat exactly unfiltered, over a photograph's
// noise in the last stripe, which wants a filter. The choice rests on what
// LZ77 writes, stripe by stripe, not on residual sums.
TEST(PngEncode, DrawnTextGoesUnfilteredAndAPhotographFiltered) {
  const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  if (!std::filesystem::exists(font)) GTEST_SKIP() << "no " << font;
  constexpr int kW = 512, kH = 640, kPhotoTop = 512;
  kt::Image im(kroImageCreateTrueColor(kW, kH));
  for (int y = 0; y < kH; y++)
    for (int x = 0; x < kW; x++) {
      const uint32_t n = kt::hash32(static_cast<uint32_t>(y * kW + x)) % 9;
      // Stays within a byte: at most 60 + 1150 / 8 + 8 = 211, so v, v / 2 and 255 - v are all
      // valid samples.
      const int v = 60 + (x + y) / 8 + static_cast<int>(n);
      kroImageSetPixel(im.get(), x, y, y < kPhotoTop ? kroTrueColorAlpha(250, 250, 250, 0) : kroTrueColorAlpha(v, v / 2, 255 - v, 0));
    }
  const char *words[] = {"chunk deflate filter stream", "palette colour alpha pixel", "region header index"};
  // Eight lines of text at y = 20, 84, up to 468, taking the three strings in turn. The text
  // function returns null on success.
  for (int y = 20, k = 0; y < kPhotoTop - 20; y += 64, k++)
    ASSERT_EQ(kroImageStringFT(im.get(), nullptr, kroTrueColorAlpha(20, 20, 20, 0), font.c_str(), 14, 0, 8, y,
                               words[k % 3]),
              nullptr);
  const Bytes png = encodePng(im.get());
  const Bytes raw = inflateIdat(png);
  const size_t stride = 1 + 3 * kW;
  // Confirms three bytes per pixel and no interlacing, which the row arithmetic below relies on.
  ASSERT_EQ(raw.size(), stride * kH);
  // Text stripes: unfiltered, or Up where its rows of background code as
  // well; never what the residual sums prefer (Paeth on anti-aliased edges).
  int unfiltered = 0;
  for (int y = 0; y < kH; y++) {
    const int type = raw[static_cast<size_t>(y) * stride];
    if (y < kPhotoTop) {
      // Type 0 is no filter and type 2 is Up.
      ASSERT_TRUE(type == 0 || type == 2) << "row " << y << " filter " << type;
      unfiltered += type == 0;
    } else {
      ASSERT_NE(type, 0) << "row " << y;
    }
  }
  // At least half of the 512 text rows. Without this the loop would also accept Up on all of them.
  EXPECT_GE(unfiltered, 256);
  const kt::Image back = decodePng(png);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(kt::sameImage(back.get(), im.get()));
}

// ---- Rewrites that keep the file's samples ------------------------------------

namespace {

// libpng's rows as stored, no transformation, for sizes up to KRO_MAX_DIM
// a side; empty on any error. Only raw pointers live across setjmp.
bool refReadSamples(png_structp png, png_infop info, FILE *f, Bytes *rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_user_limits(png, KRO_MAX_DIM, KRO_MAX_DIM);
  png_init_io(png, f);
  png_read_info(png, info);
  const size_t stride = png_get_rowbytes(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  rows->resize(stride * h);
  for (png_uint_32 y = 0; y < h; y++) png_read_row(png, rows->data() + y * stride, nullptr);
  png_read_end(png, nullptr);
  return true;
}

Bytes fileSamples(const Bytes &bytes) {
  FILE *f = fmemopen(const_cast<unsigned char *>(bytes.data()), bytes.size(), "rb");
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, refError, refWarning);
  png_infop info = png_create_info_struct(png);
  Bytes rows;
  if (!refReadSamples(png, info, f, &rows)) rows.clear();
  png_destroy_read_struct(&png, &info, nullptr);
  fclose(f);
  return rows;
}

struct KeptCase {
  const char *label;
  int colorType, depth;
  uint32_t w, h;
};

}  // namespace

class PngKeptSamples : public ::testing::TestWithParam<KeptCase> {};

// Samples the image cannot hold (16 bits, 8-bit alpha, grey under 8 bits)
// go back out as the file's own at every size the decoder takes, past
// libpng's default of a million a side too.
TEST_P(PngKeptSamples, RewriteGivesBackTheFilesSamples) {
  const KeptCase c = GetParam();
  const int channels = c.colorType == 4 ? 2 : c.colorType == 6 ? 4 : 1;
  const size_t rowBytes = (static_cast<size_t>(c.w) * static_cast<size_t>(c.depth * channels) + 7) / 8;
  Bytes rows, samples;
  for (uint32_t y = 0; y < c.h; y++) {
    rows.push_back(0);
    for (size_t i = 0; i < rowBytes; i++) {
      const auto v = static_cast<unsigned char>(kt::hash32(static_cast<uint32_t>(y * rowBytes + i)) % 7 * 37);
      rows.push_back(v);
      samples.push_back(v);
    }
  }
  // The last byte's unused low bits are zero, as libpng writes them.
  const size_t bits = static_cast<size_t>(c.w) * static_cast<size_t>(c.depth * channels) % 8;
  if (bits)
    for (uint32_t y = 0; y < c.h; y++) {
      samples[(y + 1) * rowBytes - 1] &= static_cast<unsigned char>(0xFF << (8 - bits));
      rows[(y + 1) * (rowBytes + 1) - 1] = samples[(y + 1) * rowBytes - 1];
    }
  const Bytes png = craftPng(c.w, c.h, c.depth, c.colorType, rows);
  ASSERT_EQ(fileSamples(png), samples);
  kt::Image im = decodePng(png);
  ASSERT_TRUE(im);
  const Bytes out = encodePng(im.get());
  ASSERT_FALSE(out.empty()) << "the rewrite failed";
  EXPECT_EQ(ihdrColorType(out), c.colorType);
  EXPECT_EQ(ihdrDepth(out), c.depth);
  EXPECT_TRUE(fileSamples(out) == samples) << "samples differ";
}

INSTANTIATE_TEST_SUITE_P(
    PastAMillionASide, PngKeptSamples,
    ::testing::Values(KeptCase{"grey16wide", 0, 16, KRO_MAX_DIM, 1}, KeptCase{"grey16tall", 0, 16, 1, KRO_MAX_DIM},
                      KeptCase{"greyAlpha8", 4, 8, 1000001, 1}, KeptCase{"rgba8", 6, 8, 1000001, 1},
                      KeptCase{"grey1", 0, 1, KRO_MAX_DIM, 1}, KeptCase{"grey2", 0, 2, KRO_MAX_DIM, 1},
                      KeptCase{"grey4", 0, 4, KRO_MAX_DIM - 1, 1}),
    [](const ::testing::TestParamInfo<KeptCase> &i) { return std::string(i.param.label); });

// ---- IDAT chunk framing ---------------------------------------------------------

namespace {

// The same file with its image data cut into IDAT chunks of n bytes.
Bytes splitIdat(const Bytes &png, size_t n) {
  Bytes z, out(png.begin(), png.begin() + 8);
  size_t idatAt = 0;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = kro::detail::getU32(&png[at]);
    const bool idat = std::memcmp(&png[at + 4], "IDAT", 4) == 0;
    if (idat && z.empty()) idatAt = out.size();
    if (idat) z.insert(z.end(), &png[at + 8], &png[at + 8 + len]);
    else out.insert(out.end(), &png[at], &png[at + 12 + len]);
    at += 12 + len;
  }
  Bytes chunks;
  for (size_t at = 0; at < z.size(); at += n)
    addChunk(chunks, "IDAT", Bytes(z.begin() + static_cast<long>(at), z.begin() + static_cast<long>(std::min(z.size(), at + n))));
  out.insert(out.begin() + static_cast<long>(idatAt), chunks.begin(), chunks.end());
  return out;
}

}  // namespace

// A chunk's length, type and CRC are not image data: tiny IDAT chunks take
// no more of the bound on data past the last row than one big chunk does,
// from a file or a pipe, interlaced or not, and a rewrite reads them too.
TEST(PngDecode, TinyIdatChunksReadAsOneBigOne) {
  kt::Image noise(kroImageCreateTrueColor(4000, 5));
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 4000; x++) {
      const uint32_t n = kt::hash32(static_cast<uint32_t>(y * 4000 + x));
      kroImageSetPixel(noise.get(), x, y, static_cast<int>(n & 0xFFFFFF));
    }
  for (const int interlace : {0, 1}) {
    noise->interlace = interlace;
    const Bytes whole = encodePng(noise.get());
    ASSERT_EQ(countOf(kt::pngChunkTypes(whole), "IDAT"), 1);
    for (const size_t n : {1, 2, 3, 4}) {
      SCOPED_TRACE("interlace " + std::to_string(interlace) + ", IDAT chunks of " + std::to_string(n));
      const Bytes png = splitIdat(whole, n);
      const kt::Image fromFile = decodePng(png);
      const kt::Image fromPipe = kt::decodePipe(png, kroImageCreateFromPng);
      ASSERT_TRUE(fromFile);
      ASSERT_TRUE(fromPipe);
      EXPECT_TRUE(kt::sameImage(fromFile.get(), noise.get()));
      EXPECT_TRUE(kt::sameImage(fromPipe.get(), noise.get()));
      EXPECT_EQ(decodePng(encodePng(fromFile.get())) != nullptr, true) << "the rewrite failed";
    }
  }
}

// A stream that stops short after the last row, in one-byte IDAT chunks:
// libpng, reading on after the last row only while each read gives output,
// takes the file, and a rewrite gives back its 16-bit samples, though the
// kept stream, read again in one piece, meets its missing end.
TEST(PngRewrite, StreamCutAfterTheLastRowKeepsItsSamples) {
  const Bytes png = kt::readFile(std::string(KRO_TEST_DATA) + "/png-rows/whole-only/stream_cut_in_small_chunks.png");
  ASSERT_EQ(ihdrDepth(png), 16);
  const Bytes samples = fileSamples(png);
  ASSERT_FALSE(samples.empty());
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "from a pipe" : "from a file");
    const kt::Image im = pipe ? kt::decodePipe(png, kroImageCreateFromPng) : decodePng(png);
    ASSERT_TRUE(im);
    const Bytes out = encodePng(im.get());
    ASSERT_FALSE(out.empty()) << "the rewrite failed";
    EXPECT_EQ(ihdrDepth(out), 16);
    EXPECT_TRUE(fileSamples(out) == samples) << "samples differ";
  }
}
