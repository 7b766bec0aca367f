// What a PNG rewrite keeps besides the pixels: the ancillary chunks in
// their places, the file's own samples while the pixels are as decoded, the
// bit depth where it fits, and transparent settings that read back as they
// were set.
#include <png.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "kro_internal.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

const std::string kData = std::string(KRO_TEST_DATA) + "/";

Bytes encodePng(kroImagePtr im) {
  return kt::encode([&](FILE *f) { kroImagePng(im, f); });
}
kt::Image decodePng(const Bytes &bytes) { return kt::decode(bytes, kroImageCreateFromPng); }
kt::Image readFixture(const std::string &name) { return decodePng(kt::readFile(kData + name)); }

// ---- PNG files taken apart and made in code --------------------------------

struct Chunk {
  std::string type;
  Bytes data;
  bool operator==(const Chunk &o) const { return type == o.type && data == o.data; }
};

std::vector<Chunk> chunksOf(const Bytes &png) {
  std::vector<Chunk> out;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = kro::detail::getU32(&png[at]);
    if (len > png.size() - at - 12) break;
    out.push_back({std::string(reinterpret_cast<const char *>(&png[at + 4]), 4),
                   Bytes(png.begin() + static_cast<long>(at + 8), png.begin() + static_cast<long>(at + 8 + len))});
    at += 12 + len;
  }
  return out;
}

std::vector<std::string> typesOf(const Bytes &png) {
  std::vector<std::string> types;
  for (const Chunk &c : chunksOf(png)) types.push_back(c.type);
  return types;
}

// The chunks other than the ones the encoder makes itself.
std::vector<Chunk> ancillary(const Bytes &png) {
  std::vector<Chunk> out;
  for (const Chunk &c : chunksOf(png))
    if (c.type != "IHDR" && c.type != "PLTE" && c.type != "tRNS" && c.type != "IDAT" && c.type != "IEND")
      out.push_back(c);
  return out;
}

void addChunk(Bytes &png, const Chunk &c) {
  for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<unsigned char>(c.data.size() >> s));
  png.insert(png.end(), c.type.begin(), c.type.end());
  png.insert(png.end(), c.data.begin(), c.data.end());
  uLong crc = crc32(0, reinterpret_cast<const Bytef *>(c.type.data()), 4);
  if (!c.data.empty()) crc = crc32(crc, c.data.data(), static_cast<uInt>(c.data.size()));
  for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<unsigned char>(crc >> s));
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A w x h picture of colour type `type` at 8 bits (3: indexes x % colours,
// else grey ramps), with `chunks` in place: each before the element of
// `at` it names ("PLTE", "IDAT", "IEND").
struct Placed {
  const char *before;
  Chunk chunk;
};
Bytes craft(int w, int h, int type, int colours, const std::vector<Placed> &chunks) {
  Bytes png = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
  Bytes ihdr;
  for (uint32_t v : {static_cast<uint32_t>(w), static_cast<uint32_t>(h)})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<unsigned char>(v >> s));
  ihdr.insert(ihdr.end(), {8, static_cast<unsigned char>(type), 0, 0, 0});
  addChunk(png, {"IHDR", ihdr});
  const auto place = [&](const char *where) {
    for (const Placed &p : chunks)
      if (std::strcmp(p.before, where) == 0) addChunk(png, p.chunk);
  };
  place("PLTE");
  if (type == 3) {
    Bytes plte;
    for (int i = 0; i < colours; i++) plte.insert(plte.end(), {static_cast<unsigned char>(40 * i), 7, 99});
    addChunk(png, {"PLTE", plte});
  }
  place("IDAT");
  const int channels = type == 2 ? 3 : 1;
  Bytes rows;
  for (int y = 0; y < h; y++) {
    rows.push_back(0);
    for (int x = 0; x < w; x++)
      for (int c = 0; c < channels; c++)
        rows.push_back(static_cast<unsigned char>(type == 3 ? x % colours : (x * 30 + y * 7 + c * 50) & 0xFF));
  }
  uLongf zlen = compressBound(static_cast<uLong>(rows.size()));
  Bytes z(zlen);
  EXPECT_EQ(compress2(z.data(), &zlen, rows.data(), static_cast<uLong>(rows.size()), 9), Z_OK);
  z.resize(zlen);
  addChunk(png, {"IDAT", z});
  place("IEND");
  addChunk(png, {"IEND", {}});
  return png;
}

// A zlib-compressed ICC header (no tags) for `space` ("RGB " or "GRAY").
Bytes iccp(const char *space) {
  Bytes icc(136, 0);
  icc[2] = 0;
  icc[3] = 136;
  icc[8] = 2;
  icc[9] = 0x10;
  std::memcpy(&icc[12], "mntr", 4);
  std::memcpy(&icc[16], space, 4);
  std::memcpy(&icc[20], "XYZ ", 4);
  std::memcpy(&icc[36], "acsp", 4);
  const unsigned char d50[12] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
  std::memcpy(&icc[68], d50, 12);
  uLongf zlen = compressBound(static_cast<uLong>(icc.size()));
  Bytes z(zlen);
  compress2(z.data(), &zlen, icc.data(), static_cast<uLong>(icc.size()), 9);
  Bytes out = text("profile");
  out.insert(out.end(), {0, 0});
  out.insert(out.end(), z.begin(), z.begin() + static_cast<long>(zlen));
  return out;
}

const Chunk kGama{"gAMA", {0, 0, 0xB1, 0x8F}};
const Chunk kChrm{"cHRM", Bytes(32, 3)};
const Chunk kSrgb{"sRGB", {1}};
const Chunk kPhys{"pHYs", {0, 0, 11, 19, 0, 0, 11, 19, 1}};
const Chunk kText{"tEXt", text(std::string("Title\0kept", 10))};
const char kZtxtData[] = "Comment\0\0x\x9c\x03\0\0\0\0\x01";  // an empty zlib stream
const Chunk kZtxt{"zTXt", text(std::string(kZtxtData, sizeof kZtxtData - 1))};
const Chunk kItxt{"iTXt", text(std::string("Note\0\0\0en\0\0after IDAT", 21))};

// libpng, reading the file its own way (every chunk parsed and checked),
// finds no error and the gamma that was kept.
bool libpngReads(const Bytes &png, double *gamma) {
  struct Reader {
    static bool read(const Bytes &png, double *gamma) {
      png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
      png_infop info = png_create_info_struct(p);
      FILE *f = fmemopen(const_cast<unsigned char *>(png.data()), png.size(), "rb");
      const bool ok = run(p, info, f, gamma);
      fclose(f);
      png_destroy_read_struct(&p, &info, nullptr);
      return ok;
    }
    static bool run(png_structp p, png_infop info, FILE *f, double *gamma) {
      if (setjmp(png_jmpbuf(p))) return false;
      png_init_io(p, f);
      png_read_png(p, info, PNG_TRANSFORM_IDENTITY, nullptr);
      *gamma = 0;
      png_get_gAMA(p, info, gamma);
      return true;
    }
  };
  return Reader::read(png, gamma);
}

// ---- Chunks ---------------------------------------------------------------------

struct ChunkCase {
  const char *label;
  Bytes file;
  std::vector<std::string> want;  // chunk types of the rewrite
};

void PrintTo(const ChunkCase &c, std::ostream *os) { *os << c.label; }

class KeptChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(KeptChunks, ComeBackInPlaceByteForByte) {
  const ChunkCase &c = GetParam();
  kt::Image im = decodePng(c.file);
  ASSERT_TRUE(im);
  const Bytes out = encodePng(im.get());
  EXPECT_EQ(typesOf(out), c.want);
  // Each kept chunk with the bytes it had in the file.
  for (const Chunk &kept : ancillary(out)) {
    bool found = false;
    for (const Chunk &orig : chunksOf(c.file)) found = found || orig == kept;
    EXPECT_TRUE(found) << kept.type;
  }
  kt::Image back = decodePng(out);
  EXPECT_TRUE(kt::sameImage(im.get(), back.get()));
  double gamma = 0;
  EXPECT_TRUE(libpngReads(out, &gamma));
  // Read back, the image keeps them for a second rewrite.
  EXPECT_EQ(encodePng(back.get()), out);
}

const std::vector<std::string> kP4Chunks = {"IHDR", "gAMA", "cHRM", "sRGB", "tIME", "PLTE", "tRNS", "bKGD",
                                            "pHYs", "tEXt", "prIv", "IDAT", "zTXt", "iTXt", "tEXt", "IEND"};

INSTANTIATE_TEST_SUITE_P(
    Files, KeptChunks,
    ::testing::Values(
        ChunkCase{"EveryPlaceOfPalette", kt::readFile(kData + "meta/chunks_p4.png"), kP4Chunks},
        ChunkCase{"ProfileOfColourFile", kt::readFile(kData + "meta/grey_rgb8.png"),
                  {"IHDR", "gAMA", "iCCP", "pHYs", "IDAT", "tEXt", "IEND"}},
        ChunkCase{"PngSuiteChrm", kt::readFile(kData + "pngsuite/ccwn3p08.png"),
                  {"IHDR", "gAMA", "cHRM", "PLTE", "IDAT", "IEND"}},
        ChunkCase{"PngSuitePhys", kt::readFile(kData + "pngsuite/cdfn2c08.png"),
                  {"IHDR", "gAMA", "sBIT", "pHYs", "IDAT", "IEND"}},
        ChunkCase{"PngSuiteHist", kt::readFile(kData + "pngsuite/ch1n3p04.png"),
                  {"IHDR", "gAMA", "sBIT", "PLTE", "hIST", "IDAT", "IEND"}},
        ChunkCase{"PngSuiteSuggestedPalette", kt::readFile(kData + "pngsuite/pp0n6a08.png"),
                  {"IHDR", "gAMA", "PLTE", "IDAT", "IEND"}},
        ChunkCase{"PngSuiteSplt", kt::readFile(kData + "pngsuite/ps2n2c16.png"),
                  {"IHDR", "gAMA", "sPLT", "IDAT", "IEND"}},
        ChunkCase{"PngSuiteExif", kt::readFile(kData + "pngsuite/exif2c08.png"),
                  {"IHDR", "eXIf", "IDAT", "IEND"}},
        ChunkCase{"PngSuiteText", kt::readFile(kData + "pngsuite/ct1n0g04.png"),
                  {"IHDR", "gAMA", "tEXt", "tEXt", "tEXt", "tEXt", "tEXt", "tEXt", "IDAT", "IEND"}},
        ChunkCase{"PngSuiteZtxt", kt::readFile(kData + "pngsuite/ctzn0g04.png"),
                  {"IHDR", "gAMA", "tEXt", "tEXt", "zTXt", "zTXt", "zTXt", "zTXt", "IDAT", "IEND"}},
        ChunkCase{"PngSuiteItxt", kt::readFile(kData + "pngsuite/cten0g04.png"),
                  {"IHDR", "gAMA", "iTXt", "iTXt", "iTXt", "iTXt", "iTXt", "iTXt", "IDAT", "IEND"}},
        // PNG wants the colour chunks before PLTE and pHYs before IDAT.
        ChunkCase{"MisplacedAreMovedWhereTheyBelong",
                  craft(5, 3, 3, 3, {{"IDAT", kGama}, {"IEND", kPhys}, {"IEND", kText}}),
                  {"IHDR", "gAMA", "PLTE", "pHYs", "IDAT", "tEXt", "IEND"}},
        // A second gAMA or sRGB would contradict the first; text repeats.
        ChunkCase{"SecondCopiesOfSingleChunksAreDropped",
                  craft(5, 3, 2, 0,
                        {{"IDAT", kGama}, {"IDAT", {"gAMA", {0, 1, 0, 0}}}, {"IDAT", kSrgb},
                         {"IDAT", kSrgb}, {"IDAT", kText}, {"IEND", kText}, {"IEND", kZtxt}, {"IEND", kItxt}}),
                  {"IHDR", "gAMA", "sRGB", "tEXt", "IDAT", "tEXt", "zTXt", "iTXt", "IEND"}},
        // Unknown chunks go by their safe-to-copy bit (a lower-case fourth
        // letter): prIv and one before PLTE stay where they stood, prIV and
        // an unsafe one go.
        ChunkCase{"UnknownKeptWhenSafeToCopy",
                  craft(5, 3, 3, 4,
                        {{"PLTE", {"abcd", text("early")}}, {"PLTE", {"abcD", text("unsafe")}},
                         {"IDAT", {"bKGD", {2}}}, {"IDAT", {"prIv", text("x")}}, {"IDAT", {"prIV", text("y")}},
                         {"IEND", {"late", {}}}}),
                  {"IHDR", "abcd", "PLTE", "bKGD", "prIv", "IDAT", "late", "IEND"}},
        // Known ones, a second tIME dropped, cHRM moved before IDAT.
        ChunkCase{"KnownOnesOfEveryKind",
                  craft(5, 3, 0, 0,
                        {{"IDAT", {"bKGD", {0, 9}}}, {"IDAT", {"sBIT", {5}}}, {"IDAT", {"tIME", Bytes(7, 1)}},
                         {"IDAT", {"oFFs", Bytes(9, 0)}}, {"IDAT", {"sCAL", text(std::string("\1" "1\0" "1", 4))}},
                         {"IEND", {"eXIf", text("MM")}}, {"IEND", kChrm}, {"IEND", {"tIME", Bytes(7, 2)}}}),
                  {"IHDR", "bKGD", "sBIT", "tIME", "oFFs", "sCAL", "cHRM", "IDAT", "eXIf", "IEND"}}),
    [](const auto &info) { return std::string(info.param.label); });

// A grey profile cannot describe colour pixels, nor an RGB one grey pixels
// written as grey: it is left out then, and only then.
TEST(KeptChunks, ProfileGoesWhenTheColourSpaceChanges) {
  kt::Image grey = decodePng(craft(4, 2, 0, 0, {{"IDAT", {"iCCP", iccp("GRAY")}}, {"IDAT", kGama}}));
  ASSERT_TRUE(grey);
  EXPECT_EQ(typesOf(encodePng(grey.get())), (std::vector<std::string>{"IHDR", "iCCP", "gAMA", "IDAT", "IEND"}));
  kroImageSetPixel(grey.get(), 1, 1, kroTrueColorAlpha(200, 10, 10, 0));
  const Bytes coloured = encodePng(grey.get());
  EXPECT_EQ(coloured[25], 2);
  EXPECT_EQ(typesOf(coloured), (std::vector<std::string>{"IHDR", "gAMA", "IDAT", "IEND"}));

  // A palette file is colour: its profile stays.
  kt::Image pal = decodePng(craft(4, 2, 3, 2, {{"PLTE", {"iCCP", iccp("RGB ")}}}));
  ASSERT_TRUE(pal);
  EXPECT_EQ(typesOf(encodePng(pal.get())), (std::vector<std::string>{"IHDR", "iCCP", "PLTE", "IDAT", "IEND"}));
}

// Text beyond 32 MiB in all is left out; the pixels still decode, and a
// damaged kept chunk still fails the whole file.
TEST(KeptChunks, StayWithinTheLimits) {
  const size_t big = size_t{7} << 20;  // five of these pass 32 MiB
  std::vector<Placed> chunks;
  for (int i = 0; i < 5; i++) {
    Bytes data = text("Big");
    data.push_back(0);
    data.resize(big, static_cast<unsigned char>('a' + i));
    chunks.push_back({"IDAT", {"tEXt", data}});
  }
  kt::Image im = decodePng(craft(3, 2, 0, 0, chunks));
  ASSERT_TRUE(im);
  const Bytes out = encodePng(im.get());
  const std::vector<Chunk> kept = ancillary(out);
  ASSERT_EQ(kept.size(), 4u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(kept[static_cast<size_t>(i)].data.back(), 'a' + i);

  std::vector<Placed> many;
  for (int i = 0; i < 1100; i++) many.push_back({"IEND", kText});
  im = decodePng(craft(3, 2, 0, 0, many));
  ASSERT_TRUE(im);
  EXPECT_LE(ancillary(encodePng(im.get())).size(), size_t{kro::detail::kPngMaxChunkCount});

  Bytes bad = craft(3, 2, 0, 0, {{"IEND", kItxt}});
  bad[bad.size() - 12 - 5] ^= 1;  // the iTXt chunk's CRC, before IEND
  EXPECT_FALSE(decodePng(bad));
}

// ---- Bit depth and colour type -----------------------------------------------

struct DepthCase {
  const char *label;
  kt::Image (*make)();
  int colorType, depth;
};

void PrintTo(const DepthCase &c, std::ostream *os) { *os << c.label; }

class Depth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(Depth, KeptWhereItFits) {
  const DepthCase &c = GetParam();
  kt::Image im = c.make();
  ASSERT_TRUE(im);
  const Bytes png = encodePng(im.get());
  EXPECT_EQ(png[25], c.colorType);
  EXPECT_EQ(png[24], c.depth);
  EXPECT_TRUE(kt::sameImage(im.get(), decodePng(png).get()));
}

INSTANTIATE_TEST_SUITE_P(
    Images, Depth,
    ::testing::Values(
        DepthCase{"Palette4BitThreeColours", [] { return readFixture("meta/chunks_p4.png"); }, 3, 4},
        DepthCase{"Palette4Bit", [] { return readFixture("pngsuite/basn3p04.png"); }, 3, 4},
        DepthCase{"Palette1Bit", [] { return readFixture("pngsuite/basn3p01.png"); }, 3, 1},
        DepthCase{"Palette8BitTwoColours", [] { return decodePng(craft(9, 3, 3, 2, {})); }, 3, 8},
        // A palette that outgrew its depth takes the next one that fits.
        DepthCase{"Palette2BitGrown",
                  [] {
                    kt::Image im = readFixture("pngsuite/basn3p02.png");
                    const int i = kroImageColorAllocateAlpha(im.get(), 1, 2, 3, 0);
                    kroImageSetPixel(im.get(), 0, 0, i);
                    return im;
                  },
                  3, 4},
        DepthCase{"PaletteMadeInCode", [] { return kt::makePalette(9, 3, 3); }, 3, 2},
        // Pixels as decoded go out as the file's own samples ...
        DepthCase{"Rgb16", [] { return readFixture("pngsuite/basn2c16.png"); }, 2, 16},
        DepthCase{"Grey16", [] { return readFixture("pngsuite/basn0g16.png"); }, 0, 16},
        DepthCase{"Rgba16", [] { return readFixture("pngsuite/basn6a16.png"); }, 6, 16},
        DepthCase{"Grey2", [] { return readFixture("pngsuite/basn0g02.png"); }, 0, 2},
        DepthCase{"GreyPixelsOfRgbFileStayRgb", [] { return readFixture("meta/grey_rgb8.png"); }, 2, 8},
        DepthCase{"RgbWithTrnsStaysRgb", [] { return readFixture("pngsuite/tbrn2c08.png"); }, 2, 8},
        DepthCase{"GreyWithTrns", [] { return readFixture("pngsuite/tbbn0g04.png"); }, 0, 4},
        // ... and changed ones as the 8-bit image holds them.
        DepthCase{"ChangedRgb16BecomesRgb8",
                  [] {
                    kt::Image im = readFixture("pngsuite/basn2c16.png");
                    kroImageSetPixel(im.get(), 3, 4, 0x123456);
                    return im;
                  },
                  2, 8},
        // The pixels are what counts, not whether they were touched.
        DepthCase{"ChangedBackIsTheFileAgain",
                  [] {
                    kt::Image im = readFixture("pngsuite/basn2c16.png");
                    const int was = kroImageGetPixel(im.get(), 3, 4);
                    kroImageSetPixel(im.get(), 3, 4, 0x123456);
                    kroImageSetPixel(im.get(), 3, 4, was);
                    return im;
                  },
                  2, 16},
        DepthCase{"ChangedGrey1BecomesGrey8",
                  [] {
                    kt::Image im = readFixture("pngsuite/basn0g01.png");
                    kroImageSetPixel(im.get(), 0, 0, 0x808080);
                    return im;
                  },
                  0, 8}),
    [](const auto &info) { return std::string(info.param.label); });

// The file's samples are kept within the memory ceiling; when it refuses
// them, a rewrite of the pixels as decoded fails rather than write them in 8
// bits, and changed pixels, which need none, are still written.
TEST(Depth, SamplesPastTheMemoryCeilingFailTheRewrite) {
  const Bytes file = kt::readFile(kData + "pngsuite/basn2c16.png");
  kt::ScopedEnv limit("KRO_MAX_MEMORY", "32KiB");  // the 4 KiB image, not the kept data's 64 KiB
  kt::Image im = decodePng(file);
  ASSERT_TRUE(im);
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  kroImagePng(im.get(), f);
  EXPECT_TRUE(std::ferror(f));
  EXPECT_NE(kroLastError(), KRO_OK);
  fclose(f);
  EXPECT_EQ(len, 0u);
  free(buf);

  kroImageSetPixel(im.get(), 0, 0, 0x123456);
  const Bytes png = encodePng(im.get());
  ASSERT_GT(png.size(), 28u);
  EXPECT_EQ(png[24], 8);
  EXPECT_TRUE(kt::sameImage(im.get(), decodePng(png).get()));
}

// ---- Transparent settings ---------------------------------------------------------

// Four entries with the given alphas; `transparent` as a reader would set it.
kt::Image fourEntries(const std::vector<int> &alphas, int transparent) {
  kt::Image im(kroImageCreate(4, 4));
  for (int i = 0; i < 4; i++) kroImageColorAllocateAlpha(im.get(), 10 + i, 20 + i, 30 + i, alphas[static_cast<size_t>(i)]);
  for (int i = 0; i < 16; i++) kroImageSetPixel(im.get(), i % 4, i / 4, i % 4);
  im->transparent = transparent;
  return im;
}

struct TransparentCase {
  const char *label;
  std::vector<int> alphas;
  int transparent;          // before
  std::vector<int> calls;   // values passed in turn
  int want;                 // transparent after
  std::vector<int> wantAlphas;
  int wantRead;             // transparent as read back from the file
};

void PrintTo(const TransparentCase &c, std::ostream *os) { *os << c.label; }

class PaletteTransparent : public ::testing::TestWithParam<TransparentCase> {};

TEST_P(PaletteTransparent, ReadsBackAsSet) {
  const TransparentCase &c = GetParam();
  kt::Image im = fourEntries(c.alphas, c.transparent);
  for (int v : c.calls) kroImageColorTransparent(im.get(), v);
  EXPECT_EQ(im->transparent, c.want);
  for (int i = 0; i < 4; i++) EXPECT_EQ(im->alpha[i], c.wantAlphas[static_cast<size_t>(i)]) << "entry " << i;
  // The file carries those alphas; a reader names its first clear entry.
  kt::Image back = decodePng(encodePng(im.get()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->transparent, c.wantRead);
  EXPECT_EQ(back->colorsTotal, 4);
  for (int i = 0; i < 4; i++) EXPECT_EQ(back->alpha[i], c.wantAlphas[static_cast<size_t>(i)]) << i;
  for (int i = 0; i < 16; i++) EXPECT_EQ(kroImageGetPixel(back.get(), i % 4, i / 4), i % 4);
}

const std::vector<int> kOpaque = {0, 0, 0, 0};
const std::vector<int> kClear0And2 = {127, 0, 127, 0};  // as read: entry 0 transparent

INSTANTIATE_TEST_SUITE_P(
    Cases, PaletteTransparent,
    ::testing::Values(
        TransparentCase{"Set", kOpaque, -1, {2}, 2, {0, 0, 127, 0}, 2},
        TransparentCase{"SetLast", kOpaque, -1, {3}, 3, {0, 0, 0, 127}, 3},
        TransparentCase{"SetThenNone", kOpaque, -1, {2, -1}, -1, kOpaque, -1},
        TransparentCase{"Move", kOpaque, -1, {2, 1}, 1, {0, 127, 0, 0}, 1},
        // Out of range changes nothing.
        TransparentCase{"AtColorsTotal", kClear0And2, 0, {4}, 0, kClear0And2, 0},
        TransparentCase{"Above255", kClear0And2, 0, {256, 300, INT_MAX}, 0, kClear0And2, 0},
        TransparentCase{"BelowMinusOne", kClear0And2, 0, {-2, INT_MIN}, 0, kClear0And2, 0},
        // The entry that was transparent shows again; the other clear entries
        // stay clear, so a reader of the file names the first of them.
        TransparentCase{"NoneLeavesOtherClearEntries", kClear0And2, 0, {-1}, -1, {0, 0, 127, 0}, 2},
        TransparentCase{"NoneTwice", kClear0And2, 0, {-1, -1}, -1, {0, 0, 127, 0}, 2},
        TransparentCase{"MoveFromReadEntry", kClear0And2, 0, {1}, 1, {0, 127, 127, 0}, 1},
        TransparentCase{"PastAClearEntry", kClear0And2, 0, {3}, 3, {0, 0, 127, 127}, 2},
        TransparentCase{"SameAgain", kClear0And2, 0, {0}, 0, kClear0And2, 0},
        // A translucent entry made the transparent one is clear; when another
        // takes over, it shows opaque. Entries not named keep their alpha.
        TransparentCase{"TranslucentEntry", {0, 50, 0, 0}, -1, {1, 2}, 2, {0, 0, 127, 0}, 2},
        TransparentCase{"OthersKeepTheirAlpha", {0, 127, 50, 127}, 1, {2}, 2, {0, 0, 127, 127}, 2}),
    [](const auto &info) { return std::string(info.param.label); });

// Truecolour: the colour's pixels become fully transparent, written as a
// tRNS colour of an opaque type, and `transparent` stays -1 as a reader
// finds it.
TEST(TruecolourTransparent, MakesThatColoursPixelsTransparent) {
  for (bool grey : {false, true}) {
    SCOPED_TRACE(grey ? "grey" : "colour");
    kt::Image im(kroImageCreateTrueColor(5, 3));
    for (int i = 0; i < 15; i++) {
      const int v = i % 3 == 0 ? 77 : (20 * i) & 0xFF;
      kroImageSetPixel(im.get(), i % 5, i / 5, grey ? kroTrueColorAlpha(v, v, v, 0) : kroTrueColorAlpha(v, 5, 9, 0));
    }
    const int key = grey ? kroTrueColorAlpha(77, 77, 77, 0) : kroTrueColorAlpha(77, 5, 9, 0);
    kroImageColorTransparent(im.get(), key | (40 << 24));  // alpha bits do not matter
    EXPECT_EQ(im->transparent, -1);
    for (int i = 0; i < 15; i++)
      EXPECT_EQ(kroTrueColorGetAlpha(kroImageGetPixel(im.get(), i % 5, i / 5)), i % 3 == 0 ? 127 : 0) << i;
    const Bytes png = encodePng(im.get());
    EXPECT_EQ(png[25], grey ? 0 : 2);
    EXPECT_EQ(chunksOf(png)[1].type, "tRNS");
    kt::Image back = decodePng(png);
    EXPECT_TRUE(kt::sameImage(im.get(), back.get()));
    EXPECT_EQ(back->transparent, -1);

    // -1 and values below it change nothing.
    const kt::Image before = decodePng(png);
    kroImageColorTransparent(im.get(), -1);
    kroImageColorTransparent(im.get(), -2);
    EXPECT_TRUE(kt::sameImage(im.get(), before.get()));
  }
}

struct KeyCase {
  const char *label;
  std::vector<int> pixels;
  int colorType;
};

void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.label; }

class TrnsColour : public ::testing::TestWithParam<KeyCase> {};

// A tRNS colour is used only when it says exactly what the alpha says.
TEST_P(TrnsColour, OnlyWhenExact) {
  const KeyCase &c = GetParam();
  kt::Image im(kroImageCreateTrueColor(static_cast<int>(c.pixels.size()), 1));
  for (size_t i = 0; i < c.pixels.size(); i++) kroImageSetPixel(im.get(), static_cast<int>(i), 0, c.pixels[i]);
  const Bytes png = encodePng(im.get());
  EXPECT_EQ(png[25], c.colorType);
  EXPECT_TRUE(kt::sameImage(im.get(), decodePng(png).get()));
}

const int kClearKey = kroTrueColorAlpha(1, 2, 3, 127);
INSTANTIATE_TEST_SUITE_P(
    Pixels, TrnsColour,
    ::testing::Values(KeyCase{"OneClearColour", {kClearKey, 0x445566, kClearKey}, 2},
                      KeyCase{"OpaquePixelOfThatColour", {kClearKey, 0x010203}, 6},
                      KeyCase{"TwoClearColours", {kClearKey, kroTrueColorAlpha(1, 2, 4, 127)}, 6},
                      KeyCase{"Translucent", {kClearKey, kroTrueColorAlpha(9, 9, 9, 50)}, 6},
                      KeyCase{"GreyClear", {kroTrueColorAlpha(8, 8, 8, 127), 0x202020}, 0},
                      KeyCase{"GreyClearOfColour", {kroTrueColorAlpha(8, 8, 9, 127), 0x202020}, 2}),
    [](const auto &info) { return std::string(info.param.label); });

}  // namespace

// A 16-bit file whose IDAT chunks hold one byte each and whose zlib
// checksum is wrong: libpng reads every row before it would reach the
// checksum, so the file decodes, and a rewrite of its kept samples (one
// stream in one piece) must not refuse what the first read took.
TEST(Depth, KeptSamplesRewriteAsTheFirstReadTookThem) {
  const kt::Image im = readFixture("good/adler_after_last_row.png");
  ASSERT_TRUE(im);
  const Bytes png = encodePng(im.get());
  ASSERT_GT(png.size(), 28u);
  EXPECT_EQ(png[24], 16);  // the file's own depth
  const kt::Image back = decodePng(png);
  ASSERT_TRUE(back);
  for (int y = 0; y < im->sy; y++)
    for (int x = 0; x < im->sx; x++)
      ASSERT_EQ(kroImageGetPixel(back.get(), x, y), kroImageGetPixel(im.get(), x, y)) << x << "," << y;
}
