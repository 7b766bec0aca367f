// KRO2 codec: round trips over chunk sizes and formats, region reads, and
// malformed files that must decode to NULL.
#include <unistd.h>
#include <zstd.h>

#include <climits>
#include <csignal>
#include <functional>
#include <thread>

#include "kro_internal.h"
#include "test_util.h"

using kro::detail::getU32;
using kro::detail::getU64;
using kro::detail::putU16;
using kro::detail::putU32;
using kro::detail::putU64;

namespace {

// kEntry: the writer's index entries (version 2: offset, length, summary).
constexpr size_t kHeader = 36, kEntry = 16;
// A file's own entry size, by its version.
size_t entryOf(const std::vector<unsigned char> &f) { return ((f[8] << 8) | f[9]) == 1 ? 12 : 16; }

std::vector<unsigned char> kro2Bytes(kroImagePtr im, int cs, int fmt) {
  return kt::encode([&](FILE *f) { kroImageKro2(im, f, cs, fmt); });
}

kt::Image readKro2(const std::vector<unsigned char> &bytes) {
  return kt::decode(bytes, [](FILE *f) { return kroImageCreateFromKro2(f); });
}

// The rectangle goes to the reader unclipped, so callers can pass negative, oversized or empty
// ones.
kt::Image readPart(const std::vector<unsigned char> &bytes, int x, int y, int w, int h) {
  return kt::decode(bytes, [&](FILE *f) { return kroImageCreateFromKro2Part(f, x, y, w, h); });
}


// The rectangle of im as a new image with the same palette and settings.
kt::Image crop(kroImagePtr im, int x, int y, int w, int h) {
  // The rectangle must lie inside im. Region tests therefore pass the clipped rectangle here and
  // the requested one to readPart.
  kt::Image out(im->trueColor ? kroImageCreateTrueColor(w, h) : kroImageCreate(w, h));
  // Colours are allocated in their old order, so each pixel index copied below still names the
  // same colour.
  for (int i = 0; i < im->colorsTotal; i++)
    kroImageColorAllocateAlpha(out.get(), im->red[i], im->green[i], im->blue[i], im->alpha[i]);
  kroImageColorTransparent(out.get(), im->transparent);
  kroImageInterlace(out.get(), im->interlace);
  for (int j = 0; j < h; j++)
    for (int i = 0; i < w; i++)
      kroImageSetPixel(out.get(), i, j, kroImageGetPixel(im, x + i, y + j));
  return out;
}

::testing::AssertionResult sameSettings(kroImagePtr a, kroImagePtr b) {
  // A failed decode arrives here as null and has to become a test failure before the fields are
  // read.
  if (!a || !b) return ::testing::AssertionFailure() << "null image";
  if (a->transparent != b->transparent || a->interlace != b->interlace)
    return ::testing::AssertionFailure() << "transparent or interlace differs";
  return kt::sameImage(a, b);
}

// Transparent colour and interlace are both set, so a codec that drops either one is caught by
// sameSettings. Index 5 lies inside the 37-colour palette.
kt::Image sample(bool trueColor, int sx, int sy) {
  kt::Image im = trueColor ? kt::makeTrueColor(sx, sy, true) : kt::makePalette(sx, sy, 37);
  kroImageColorTransparent(im.get(), trueColor ? kroTrueColorAlpha(9, 8, 7, 0) : 5);
  kroImageInterlace(im.get(), 1);
  return im;
}

// Start of the index, taken from the file's own colorsTotal at bytes 32 and 33. Truecolour files
// have 0 colours and give 36; a palette of 4 gives 36 + 4 * 4 = 52. Damage that changes
// colorsTotal moves the result too.
size_t indexOf(const std::vector<unsigned char> &f) { return kHeader + 4 * ((f[32] << 8) | f[33]); }

// A file taken apart: header and palette, then the index entries.
struct Parts {
  std::vector<unsigned char> head;
  std::vector<std::pair<uint64_t, uint32_t>> entries;  // offset, length
};

Parts parse(const std::vector<unsigned char> &file) {
  Parts p;
  const size_t indexStart = indexOf(file);
  const uint32_t w = getU32(&file[12]), h = getU32(&file[16]), cs = getU32(&file[20]);
  const size_t n = size_t{(w + cs - 1) / cs} * ((h + cs - 1) / cs);
  p.head.assign(file.begin(), file.begin() + static_cast<long>(indexStart));
  for (size_t k = 0; k < n; k++) {
    const unsigned char *e = &file[indexStart + k * entryOf(file)];
    p.entries.emplace_back(getU64(e), getU32(e + 8));
  }
  return p;
}

std::vector<unsigned char> chunkData(const std::vector<unsigned char> &file, size_t k) {
  // Offsets count from the first byte of the file, so they index the vector directly. The whole
  // index is parsed again on each call, which is fine for the small files used here.
  const auto [off, len] = parse(file).entries[k];
  return {file.begin() + static_cast<long>(off), file.begin() + static_cast<long>(off + len)};
}

// A file of head, then an index of entries (offsets counted from the end
// of the index; in version 2, no summaries), then data.
std::vector<unsigned char> assemble(const std::vector<unsigned char> &head,
                                    const std::vector<std::pair<uint64_t, uint32_t>> &entries,
                                    const std::vector<unsigned char> &data) {
  std::vector<unsigned char> out = head;
  const size_t es = entryOf(head);
  const uint64_t dataStart = head.size() + entries.size() * es;
  for (const auto &[off, len] : entries) {
    unsigned char e[kEntry] = {};
    putU64(e, dataStart + off);
    putU32(e + 8, len);
    out.insert(out.end(), e, e + es);
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<unsigned char> zstd(const std::vector<unsigned char> &raw) {
  // ZSTD_compressBound is the worst case for one frame, so the call cannot run out of room; the
  // resize then cuts the buffer to the frame's real length.
  std::vector<unsigned char> out(ZSTD_compressBound(raw.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 1));
  return out;
}

// ---- Round trips ------------------------------------------------------------

struct Size {
  int sx, sy;
};
void PrintTo(const Size &s, std::ostream *os) { *os << s.sx << "x" << s.sy; }

// Parameters are truecolour or palette, requested format, requested chunk side and image size.
class Kro2RoundTrip : public ::testing::TestWithParam<std::tuple<bool, int, int, Size>> {};

TEST_P(Kro2RoundTrip, ReadsBackPixelExactWithTheDocumentedChunkAndFormat) {
  const auto [trueColor, fmt, cs, size] = GetParam();
  const kt::Image im = sample(trueColor, size.sx, size.sy);
  const std::vector<unsigned char> file = kro2Bytes(im.get(), cs, fmt);
  ASSERT_GE(file.size(), kHeader);
  // Format 1 stays raw, and every other request tried here (2, 0, 3 and -1) is written as 2, the
  // compressed format.
  EXPECT_EQ(file[11], fmt == 1 ? 1 : 2);
  // A requested side below 1 falls back to 64 and one above 1024 is held at 1024, so 0 and -5 give
  // 64 and 5000 gives 1024.
  EXPECT_EQ(getU32(&file[20]), static_cast<uint32_t>(cs < 1 ? 64 : std::min(cs, 1024)));
  EXPECT_TRUE(sameSettings(im.get(), readKro2(file).get()));
}

// Negative values are spelt m5 for -5: names take letters, digits and _.
std::string roundTripName(const ::testing::TestParamInfo<Kro2RoundTrip::ParamType> &info) {
  const auto num = [](int v) { return (v < 0 ? "m" : "") + std::to_string(v < 0 ? -v : v); };
  const auto &[trueColor, fmt, cs, size] = info.param;
  return std::string(trueColor ? "True" : "Palette") + "_fmt" + num(fmt) + "_cs" + num(cs) + "_" +
         ::testing::PrintToString(size);
}

INSTANTIATE_TEST_SUITE_P(Table, Kro2RoundTrip,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(1, 2, 0, 3, -1),
                                            ::testing::Values(1, 7, 64, 1024, 0, -5, 5000),
                                            ::testing::Values(Size{1, 1}, Size{64, 128},
                                                              Size{71, 33})),
                         roundTripName);

struct ChunkCountCase {
  int sx, sy;
  uint32_t cs;  // written for a requested side of 1
};
void PrintTo(const ChunkCountCase &c, std::ostream *os) { *os << c.sx << "x" << c.sy; }

class Kro2ChunkCount : public ::testing::TestWithParam<ChunkCountCase> {};

// 2^20 chunks is the cap: one more column of pixels doubles the side.
TEST_P(Kro2ChunkCount, WriterDoublesTheSideUntilTheIndexFits) {
  // 1024x1024 with side 1 is exactly 2^20 chunks and keeps its side. 1025x1024 would need
  // 1,049,600, so the side becomes 2 and the index holds 513 * 512 = 262,656 entries.
  const ChunkCountCase c = GetParam();
  kt::Image im(kroImageCreate(c.sx, c.sy));
  kroImageColorAllocateAlpha(im.get(), 1, 2, 3, 0);
  kroImageColorAllocateAlpha(im.get(), 4, 5, 6, 0);
  // Marking the bottom right corner makes the last chunk differ from the others, so a misplaced or
  // missing last chunk shows up in the comparison.
  kroImageSetPixel(im.get(), c.sx - 1, c.sy - 1, 1);
  const std::vector<unsigned char> file = kro2Bytes(im.get(), 1, 1);
  EXPECT_EQ(getU32(&file[20]), c.cs);
  EXPECT_TRUE(kt::sameImage(im.get(), readKro2(file).get()));
}

INSTANTIATE_TEST_SUITE_P(Limit, Kro2ChunkCount,
                         ::testing::Values(ChunkCountCase{1024, 1024, 1},
                                           ChunkCountCase{1025, 1024, 2}),
                         [](const auto &info) { return ::testing::PrintToString(info.param); });

// The reader's side of the cap, on files whose every other field is valid:
// all entries name the same one-byte chunk.
TEST(Kro2, ReaderCapsTheChunkCount) {
  kt::Image one(kroImageCreate(1, 1));
  kroImageColorAllocateAlpha(one.get(), 1, 2, 3, 0);
  // A real 1x1 palette file supplies a valid 40-byte head; only width, height and the index are
  // replaced below.
  Parts p = parse(kro2Bytes(one.get(), 1, 1));
  for (const auto &[sx, ok] : {std::pair{1024u, true}, std::pair{1025u, false}}) {
    putU32(&p.head[12], sx);
    putU32(&p.head[16], 1024);
    // Offset 0 and length 1 point every entry at the single data byte, which is palette index 0.
    // Length 1 is right for a raw palette chunk of side 1, so the chunk count is the only thing
    // left to object to.
    p.entries.assign(size_t{sx} * 1024, {0, 1});
    const kt::Image im = readKro2(assemble(p.head, p.entries, {0}));
    EXPECT_EQ(im != nullptr, ok) << sx << "x1024 in chunks of 1";
  }
}

TEST(Kro2, WritesTheDocumentedLayout) {
  kt::Image im(kroImageCreate(3, 1));
  kroImageColorAllocateAlpha(im.get(), 10, 20, 30, 40);
  kroImageColorAllocateAlpha(im.get(), 50, 60, 70, 0);
  kroImageSetPixel(im.get(), 2, 0, 1);
  kroImageColorTransparent(im.get(), 1);
  const std::vector<unsigned char> want = {
      0x8B, 'K', 'R', '2', '\r', '\n', 0x1A, '\n',              // magic
      0,    2,   0,   1,                                        // version, kind, format
      0,    0,   0,   3,   0,    0,    0,    1,    0, 0, 0, 2,  // width, height, cs
      0,    0,   0,   0,   0,    0,    0,    1,                 // flags, transparent
      0,    2,   0,   1,                                        // colorsTotal, levels
      10,   20,  30,  40,  50,   60,   70,   127,               // palette (the transparent entry clear)
      0,    0,   0,   0,   0,    0,    0,    76,   0, 0, 0, 2,  // chunk 0: offset, length,
      0x80, 0,   0,   0,                                        //   summary: largest index 0
      0,    0,   0,   0,   0,    0,    0,    78,   0, 0, 0, 1,  // chunk 1
      0x80, 0,   0,   1,                                        //   largest index 1
      0,    0,   1};                                            // chunk data
  EXPECT_EQ(kro2Bytes(im.get(), 2, 1), want);
}

// Each index entry carries its chunk's summary (docs/formats.md, "Chunk
// summaries"), the same from an image in memory, raw or compressed, and
// from one streamed from its file.
TEST(Kro2, IndexSummarisesEachChunk) {
  kt::Image rgb(kroImageCreateTrueColor(10, 2));  // five chunks of 2x2
  const int px[5][4] = {
      {kroTrueColorAlpha(10, 20, 30, 0), kroTrueColorAlpha(1, 2, 3, 0), kroTrueColorAlpha(1, 2, 3, 0),
       kroTrueColorAlpha(1, 2, 3, 0)},  // opaque
      {kroTrueColorAlpha(7, 7, 7, 0), kroTrueColorAlpha(9, 9, 9, 0), kroTrueColorAlpha(9, 9, 9, 0),
       kroTrueColorAlpha(0, 0, 0, 0)},  // opaque grey
      {kroTrueColorAlpha(255, 0, 255, 127), kroTrueColorAlpha(5, 6, 7, 0),
       kroTrueColorAlpha(255, 0, 255, 127),
       kroTrueColorAlpha(5, 6, 7, 0)},  // keyed: clear pixels of one colour
      {kroTrueColorAlpha(5, 5, 5, 64), kroTrueColorAlpha(5, 5, 5, 0), kroTrueColorAlpha(5, 5, 5, 0),
       kroTrueColorAlpha(5, 5, 5, 0)},  // translucent grey
      {kroTrueColorAlpha(1, 1, 1, 127), kroTrueColorAlpha(2, 2, 2, 127), kroTrueColorAlpha(2, 2, 2, 0),
       kroTrueColorAlpha(2, 2, 2, 0)},  // clear pixels of two colours
  };
  for (int c = 0; c < 5; c++)
    for (int k = 0; k < 4; k++) kroImageSetPixel(rgb.get(), 2 * c + k % 2, k / 2, px[c][k]);
  kt::Image pal(kroImageCreate(4, 1));
  for (int i = 0; i < 4; i++) kroImageColorAllocateAlpha(pal.get(), i, i, i, 0);
  kroImageSetPixel(pal.get(), 1, 0, 3);
  kroImageSetPixel(pal.get(), 2, 0, 1);
  kroImageSetPixel(pal.get(), 3, 0, 1);
  const struct {
    kroImagePtr im;
    std::vector<uint32_t> want;
  } cases[] = {{rgb.get(), {0xC0000000u, 0xE0000000u, 0x90FF00FFu, 0xA0000000u, 0xA0000000u}},
               {pal.get(), {0x80000003u, 0x80000001u}}};
  for (const auto &c : cases)
    for (int fmt : {1, 2}) {
      const std::vector<unsigned char> file = kro2Bytes(c.im, 2, fmt);
      const kt::Image streamed = readKro2(file);
      ASSERT_TRUE(streamed);
      for (const auto &bytes : {file, kro2Bytes(streamed.get(), 2, fmt)}) {
        ASSERT_EQ(bytes, file);
        for (size_t k = 0; k < c.want.size(); k++)
          EXPECT_EQ(getU32(&bytes[indexOf(bytes) + k * kEntry + 12]), c.want[k])
              << "chunk " << k << " fmt " << fmt;
      }
    }
}

TEST(Kro2, CompressedTrueColorUsesTheDocumentedTransform) {
  // 2x2 pixels (a, r, g, b): planes a, r-g, g, b-g, then MED residuals.
  kt::Image im(kroImageCreateTrueColor(2, 2));
  kroImageSetPixel(im.get(), 0, 0, kroTrueColorAlpha(10, 5, 3, 1));
  kroImageSetPixel(im.get(), 1, 0, kroTrueColorAlpha(12, 9, 3, 1));
  kroImageSetPixel(im.get(), 0, 1, kroTrueColorAlpha(10, 6, 200, 0));
  kroImageSetPixel(im.get(), 1, 1, kroTrueColorAlpha(30, 7, 100, 127));
  // Side 64 is larger than the 2x2 image, so chunk 0 holds all of it and the planes are 2 pixels
  // wide.
  const std::vector<unsigned char> frame = chunkData(kro2Bytes(im.get(), 64, 2), 0);
  std::vector<unsigned char> plain(16);
  // Four planes of four pixels make 16 bytes. A zstd error code is a very large size_t, so this
  // one comparison catches errors as well as short output.
  ASSERT_EQ(ZSTD_decompress(plain.data(), plain.size(), frame.data(), frame.size()), 16u);
  // Planes a 1 1 0 127, r-g 5 3 4 23, g 5 9 6 7, b-g 254 250 194 93. Top
  // row: minus the left byte; left column: minus the byte above; (1, 1):
  // minus med(left, above, above-left).
  const std::vector<unsigned char> want = {
      1,   0,   255, 127,  // 127 - med(0, 1, 1) = 127 - 0
      5,   254, 255, 20,   // 23 - med(4, 3, 5) = 23 - 3
      5,   4,   1,   254,  // 7 - med(6, 9, 5) = 7 - 9
      254, 252, 196, 155,  // 93 - med(194, 250, 254) = 93 - 194
  };
  EXPECT_EQ(plain, want);
}

// Index offsets count from where the KRO2 data starts, not from the start of the stream. The body
// is written on its own and then put behind 5 other bytes, so a reader that forgets to add its
// starting position looks 5 bytes too early for every chunk.
TEST(Kro2, ReadsFromTheCurrentPosition) {
  const kt::Image im = sample(true, 20, 10);
  std::vector<unsigned char> bytes(5, 'x');
  const std::vector<unsigned char> body = kro2Bytes(im.get(), 8, 2);
  bytes.insert(bytes.end(), body.begin(), body.end());
  const kt::Image whole = kt::decode(bytes, [](FILE *f) {
    fseek(f, 5, SEEK_SET);
    return kroImageCreateFromKro2(f);
  });
  EXPECT_TRUE(kt::sameImage(im.get(), whole.get()));
  const kt::Image part = kt::decode(bytes, [](FILE *f) {
    fseek(f, 5, SEEK_SET);
    return kroImageCreateFromKro2Part(f, 9, 3, 10, 7);
  });
  EXPECT_TRUE(kt::sameImage(crop(im.get(), 9, 3, 10, 7).get(), part.get()));
}

TEST(Kro2, DecodesFromAPipe) {
  // The two rounds pair raw with palette and compressed with truecolour. A pipe cannot seek, so
  // the decoder has to reach its chunks by reading forward.
  for (int fmt : {1, 2}) {
    const kt::Image im = sample(fmt == 2, 45, 30);
    const std::vector<unsigned char> file = kro2Bytes(im.get(), 8, fmt);
    EXPECT_TRUE(sameSettings(im.get(), kt::decodePipe(file, kroImageCreateFromKro2).get()));
    // The region covers x 10 to 29 and y 9 to 19, which is chunk columns 1 to 3 and rows 1 to 2.
    // Chunks before, between and after the wanted ones have to be passed over in the pipe.
    const kt::Image part =
        kt::decodePipe(file, [](FILE *f) { return kroImageCreateFromKro2Part(f, 10, 9, 20, 11); });
    EXPECT_TRUE(sameSettings(crop(im.get(), 10, 9, 20, 11).get(), part.get()));
  }
}

// Offsets are taken as they stand: chunks in any order, entries sharing or
// overlapping bytes, through a seekable file and a pipe alike.
TEST(Kro2, ReadsChunksWhereverTheIndexPuts) {
  const kt::Image im = sample(true, 30, 20);
  const std::vector<unsigned char> file = kro2Bytes(im.get(), 8, 2);
  Parts p = parse(file);
  std::vector<unsigned char> data;
  // Counts down with the test before the decrement, because k is unsigned and would wrap below 0.
  // The last of the 12 chunks lands at offset 0 and chunk 0 at the end; lengths stay as they were.
  for (size_t k = p.entries.size(); k-- > 0;) {
    const std::vector<unsigned char> c = chunkData(file, k);
    p.entries[k].first = data.size();
    data.insert(data.end(), c.begin(), c.end());
  }
  const std::vector<unsigned char> reversed = assemble(p.head, p.entries, data);
  EXPECT_TRUE(kt::sameImage(im.get(), readKro2(reversed).get()));
  EXPECT_TRUE(kt::sameImage(im.get(), kt::decodePipe(reversed, kroImageCreateFromKro2).get()));

  // One colour everywhere: raw chunks of 16 zero bytes, the second one
  // byte into the first, the third the same bytes as the first.
  kt::Image flat(kroImageCreate(12, 4));
  kroImageColorAllocateAlpha(flat.get(), 1, 2, 3, 0);
  Parts q = parse(kro2Bytes(flat.get(), 4, 1));
  // A 12x4 image with side 4 has three 16-byte chunks. The second uses bytes 1 to 16, so 17 data
  // bytes serve all three.
  q.entries = {{0, 16}, {1, 16}, {0, 16}};
  const std::vector<unsigned char> shared =
      assemble(q.head, q.entries, std::vector<unsigned char>(17, 0));
  EXPECT_TRUE(kt::sameImage(flat.get(), readKro2(shared).get()));
  EXPECT_TRUE(kt::sameImage(flat.get(), kt::decodePipe(shared, kroImageCreateFromKro2).get()));
}

// What the writer does with images the API allows but the format cannot
// hold as they are: every pixel must still read back the same.
TEST(Kro2, WriterKeepsEveryPixelReadable) {
  // A palette image with no colours, which the reader refuses as a file with colorsTotal 0, so the
  // writer cannot store it unchanged.
  kt::Image noColors(kroImageCreate(3, 2));
  kt::Image pastPalette = kt::makePalette(6, 5, 4);
  // Index 200 lies far past the 4 allocated colours. The reader rejects indices at or above
  // colorsTotal, so the written palette has to reach past 200 for the pixel to survive.
  kroImageSetPixel(pastPalette.get(), 2, 3, 200);
  kt::Image wideAlpha(kroImageCreateTrueColor(2, 1));
  // The top bit is set, giving an alpha byte of 255, while the format allows at most 127.
  kroImageSetPixel(wideAlpha.get(), 1, 0, static_cast<int>(0xFF102030u));
  for (int fmt : {1, 2})
    for (kroImagePtr im : {noColors.get(), pastPalette.get(), wideAlpha.get()}) {
      const kt::Image back = readKro2(kro2Bytes(im, 4, fmt));
      ASSERT_TRUE(back);
      for (int y = 0; y < im->sy; y++)
        for (int x = 0; x < im->sx; x++) {
          const int want = kroImageGetPixel(im, x, y);
          // Truecolour pixels lose only the top bit: 0xFF102030 comes back as 0x7F102030, with
          // alpha 127. Palette indices must come back unchanged.
          EXPECT_EQ(kroImageGetPixel(back.get(), x, y), im->trueColor ? want & 0x7FFFFFFF : want);
        }
    }
}

TEST(Kro2, FailedWritesReachTheOutput) {
  const kt::Image im = kt::makeTrueColor(64, 64);
  for (int fmt : {1, 2}) {
    // On Linux /dev/full opens normally and then fails writes with ENOSPC, so the error can only
    // surface while writing or closing.
    kroOutputPtr full = kroOutputOpen("/dev/full");
    ASSERT_NE(full, nullptr);
    kroImageKro2(im.get(), kroOutputFile(full), 16, fmt);
    EXPECT_NE(kroOutputClose(full), 0);
  }
  kt::TempDir dir;
  kroOutputPtr out = kroOutputOpen((dir / "none.kro2").c_str());
  ASSERT_NE(out, nullptr);
  // A null image writes no usable file, and the caller learns of it the same way as of a full
  // disk: through the result of kroOutputClose.
  kroImageKro2(nullptr, kroOutputFile(out), 16, 2);
  EXPECT_NE(kroOutputClose(out), 0);
}

// ---- Region reads -----------------------------------------------------------

struct RegionCase {
  const char *name;
  int x, y, w, h;
  bool ok;
  int ex, ey, ew, eh;  // the clipped rectangle
};
void PrintTo(const RegionCase &c, std::ostream *os) { *os << c.name; }

class Kro2Region : public ::testing::TestWithParam<std::tuple<RegionCase, bool, int>> {};

// The image is 100x70 in chunks of 16: borders at multiples of 16, the last
// column 4 wide and the last row 6 high.
TEST_P(Kro2Region, MatchesACropOfTheWholeImage) {
  const auto [c, trueColor, fmt] = GetParam();
  const kt::Image im = sample(trueColor, 100, 70);
  const std::vector<unsigned char> file = kro2Bytes(im.get(), 16, fmt);
  const kt::Image part = readPart(file, c.x, c.y, c.w, c.h);
  if (!c.ok) {
    EXPECT_FALSE(part);
    return;
  }
  EXPECT_TRUE(sameSettings(crop(im.get(), c.ex, c.ey, c.ew, c.eh).get(), part.get()));
}

// Clipping keeps the requested far edge: x -5 with width 20 ends at 15, so 15 columns remain. The
// extreme cases need sums wider than int. 50 + INT_MAX overflows an int, INT_MIN + INT_MAX is -1
// and so ends left of the image, and INT_MIN + 10 + INT_MAX is 9, which leaves columns 0 to 8.
INSTANTIATE_TEST_SUITE_P(
    Table, Kro2Region,
    ::testing::Combine(
        ::testing::Values(
            RegionCase{"InsideOneChunk", 3, 20, 5, 6, true, 3, 20, 5, 6},
            RegionCase{"OnePixel", 99, 69, 1, 1, true, 99, 69, 1, 1},
            RegionCase{"CrossingBorders", 10, 10, 40, 30, true, 10, 10, 40, 30},
            RegionCase{"ExactlyOneChunk", 16, 32, 16, 16, true, 16, 32, 16, 16},
            RegionCase{"EndingOnABorder", 1, 1, 31, 15, true, 1, 1, 31, 15},
            RegionCase{"EdgeChunks", 90, 60, 10, 10, true, 90, 60, 10, 10},
            RegionCase{"WholeImage", 0, 0, 100, 70, true, 0, 0, 100, 70},
            RegionCase{"PartlyLeftAbove", -5, -7, 20, 20, true, 0, 0, 15, 13},
            RegionCase{"PartlyRightBelow", 90, 60, 50, 50, true, 90, 60, 10, 10},
            RegionCase{"Surrounding", -1, -1, 102, 72, true, 0, 0, 100, 70},
            RegionCase{"RightOf", 100, 0, 5, 5, false, 0, 0, 0, 0},
            RegionCase{"Below", 0, 70, 5, 5, false, 0, 0, 0, 0},
            RegionCase{"EndsAtLeftEdge", -5, 0, 5, 5, false, 0, 0, 0, 0},
            RegionCase{"FarAway", 200, 300, 10, 10, false, 0, 0, 0, 0},
            RegionCase{"WidthZero", 0, 0, 0, 5, false, 0, 0, 0, 0},
            RegionCase{"HeightZero", 0, 0, 5, 0, false, 0, 0, 0, 0},
            RegionCase{"WidthNegative", 10, 10, -1, 5, false, 0, 0, 0, 0},
            RegionCase{"HeightNegative", 10, 10, 5, -3, false, 0, 0, 0, 0},
            RegionCase{"MaxSize", 0, 0, INT_MAX, INT_MAX, true, 0, 0, 100, 70},
            RegionCase{"MaxSizeFromInside", 50, 30, INT_MAX, INT_MAX, true, 50, 30, 50, 40},
            RegionCase{"MinCorner", INT_MIN, INT_MIN, INT_MAX, INT_MAX, false, 0, 0, 0, 0},
            RegionCase{"MinCornerShort", INT_MIN, 2, INT_MAX, 3, false, 0, 0, 0, 0},
            RegionCase{"FarLeftReachingIn", INT_MIN + 10, 2, INT_MAX, 3, true, 0, 2, 9, 3},
            RegionCase{"MaxCorner", INT_MAX, INT_MAX, INT_MAX, INT_MAX, false, 0, 0, 0, 0},
            RegionCase{"MinWidth", 0, 0, INT_MIN, 5, false, 0, 0, 0, 0}),
        ::testing::Bool(), ::testing::Values(1, 2)),
    [](const auto &info) {
      // Each case runs with two image kinds and two formats, and googletest needs unique names, so
      // both go into the suffix.
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_True" : "_Palette") +
             (std::get<2>(info.param) == 1 ? "_Raw" : "_Zstd");
    });

// A stream that logs which bytes are read, for the claim that a region read
// touches only the header, its chunks' index entries and their data.
struct ReadLog {
  // Borrowed: the vector and the log itself must outlive the stream opened on them.
  const std::vector<unsigned char> *bytes;
  size_t pos = 0;
  std::vector<bool> touched;
};

// The callbacks are lambdas without captures because they have to convert to C function pointers;
// their state travels through the cookie, which is the log. No close callback is set, so fclose
// leaves the log to its owner and the test can inspect it afterwards.
FILE *openLogged(ReadLog *log) {
  log->touched.assign(log->bytes->size(), false);
  cookie_io_functions_t io{};
  io.read = [](void *c, char *buf, size_t n) -> ssize_t {
    auto *l = static_cast<ReadLog *>(c);
    // Limits the read to the bytes that remain. At or past the end n becomes 0, which stdio takes
    // as end of file.
    n = std::min(n, l->bytes->size() - std::min(l->pos, l->bytes->size()));
    std::copy_n(l->bytes->data() + l->pos, n, buf);
    std::fill_n(l->touched.begin() + static_cast<long>(l->pos), n, true);
    l->pos += n;
    return static_cast<ssize_t>(n);
  };
  // Follows the fopencookie contract: on success the new absolute position is stored back through
  // off and 0 is returned. A target before the start gives -1 and leaves the position alone; one
  // past the end is accepted and later reads return nothing.
  io.seek = [](void *c, off64_t *off, int whence) -> int {
    auto *l = static_cast<ReadLog *>(c);
    const off64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? static_cast<off64_t>(l->pos)
                                              : static_cast<off64_t>(l->bytes->size());
    if (base + *off < 0) return -1;
    l->pos = static_cast<size_t>(base + *off);
    *off = static_cast<off64_t>(l->pos);
    return 0;
  };
  FILE *f = fopencookie(log, "r", io);
  setvbuf(f, nullptr, _IONBF, 0);  // so the log shows what the decoder asked for
  return f;
}

TEST(Kro2Region, ReadsOnlyTheChunksItNeeds) {
  const kt::Image im = sample(true, 64, 64);  // 4x4 chunks of 16
  const std::vector<unsigned char> file = kro2Bytes(im.get(), 16, 2);
  const Parts p = parse(file);
  // The region meets chunks (1, 1), (2, 1), (1, 2), (2, 2).
  std::vector<bool> allowed(file.size(), false);
  std::fill_n(allowed.begin(), kHeader, true);
  // The region spans x 20 to 39 and y 30 to 33, so columns 1 and 2 and rows 1 and 2. With 4 chunks
  // a row, chunk (1, 1) is entry 1 * 4 + 1 = 5 and chunk (2, 2) is entry 10.
  for (size_t k : {5, 6, 9, 10}) {
    std::fill_n(allowed.begin() + static_cast<long>(kHeader + k * kEntry), kEntry, true);
    std::fill_n(allowed.begin() + static_cast<long>(p.entries[k].first), p.entries[k].second, true);
  }
  ReadLog log{&file, 0, {}};
  FILE *f = openLogged(&log);
  const kt::Image part(kroImageCreateFromKro2Part(f, 20, 30, 20, 4));
  fclose(f);
  EXPECT_TRUE(kt::sameImage(crop(im.get(), 20, 30, 20, 4).get(), part.get()));
  for (size_t at = 0; at < file.size(); at++) {
    // Only one direction is checked: a read outside the allowed bytes fails, while allowed bytes
    // may stay unread. The pixel comparison above shows that enough was read.
    if (log.touched[at]) {
      EXPECT_TRUE(allowed[at]) << "read byte " << at;
    }
  }
}

TEST(Kro2Region, DamageOutsideTheRegionDoesNotMatter) {
  const kt::Image im = sample(false, 64, 64);
  const std::vector<unsigned char> file = kro2Bytes(im.get(), 16, 2);
  const Parts p = parse(file);
  std::vector<unsigned char> badData = file, badEntry = file;
  // Chunk 15 (bottom right): its frame garbled, or its entry past the end.
  for (uint32_t i = 0; i < p.entries[15].second; i++) badData[p.entries[15].first + i] ^= 0x5A;
  // 2^40 is far beyond the end of this small file, so the entry is invalid, but only for a reader
  // that uses it.
  putU64(&badEntry[indexOf(file) + 15 * kEntry], uint64_t{1} << 40);
  for (const auto &bad : {badData, badEntry}) {
    EXPECT_FALSE(readKro2(bad));
    // Stops at x 48, where chunk column 3 begins, so chunk 15 is not needed although its row is.
    EXPECT_TRUE(
        kt::sameImage(crop(im.get(), 0, 0, 48, 64).get(), readPart(bad, 0, 0, 48, 64).get()));
    // The full width, but y 20 to 39 meets only chunk rows 1 and 2, so the damaged chunk in row 3
    // stays out.
    EXPECT_TRUE(
        kt::sameImage(crop(im.get(), 0, 20, 64, 20).get(), readPart(bad, 0, 20, 64, 20).get()));
    // x and y 40 to 49 cross the border at 48 on both axes and so reach into chunk 15.
    EXPECT_FALSE(readPart(bad, 40, 40, 10, 10));
  }
}

// The pixel limit bounds what is decoded, not the file's image: a
// 65536x65536 file (every chunk the same 1024x1024 bytes) gives regions.
TEST(Kro2Region, RegionOfAnImagePastThePixelLimit) {
  const kt::Image tile = kt::makeTrueColor(1024, 1024, true);
  const std::vector<unsigned char> small = kro2Bytes(tile.get(), 1024, 2);
  Parts p = parse(small);
  putU32(&p.head[12], 65536);
  putU32(&p.head[16], 65536);
  const std::vector<unsigned char> chunk = chunkData(small, 0);
  // 65536 / 1024 = 64 chunks each way, and all 4096 entries share one compressed tile, so the file
  // stays small while its stated image is huge.
  p.entries.assign(64 * 64, {0, static_cast<uint32_t>(chunk.size())});
  const std::vector<unsigned char> huge = assemble(p.head, p.entries, chunk);

  // Past the limit the reader streams: the record comes back with the
  // pixels left in the file (for an encoder), and they cannot be loaded
  // whole.
  const kt::Image big = readPart(huge, 0, 0, 16385, 16384);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->sx, 16385);
  EXPECT_EQ(big->sy, 16384);
  // Pixel access gives 0 here because the pixels were never loaded into memory.
  EXPECT_EQ(kroImageGetPixel(big.get(), 5, 5), 0);
  // Starts at x 64436, which is column 948 of the repeated tile, and crosses a chunk border at
  // 64512; the rows cross another at 3072. Four chunks are joined, and the modulo in the loop
  // below maps each pixel back to the tile.
  const kt::Image part = readPart(huge, 65536 - 1100, 3000, 1200, 90);  // clipped to 1100 wide
  ASSERT_TRUE(part);
  ASSERT_EQ(part->sx, 1100);
  ASSERT_EQ(part->sy, 90);
  for (int y = 0; y < part->sy; y++)
    for (int x = 0; x < part->sx; x++)
      ASSERT_EQ(kroImageGetPixel(part.get(), x, y),
                kroImageGetPixel(tile.get(), (65536 - 1100 + x) % 1024, (3000 + y) % 1024))
          << x << ", " << y;
}

// ---- Malformed files --------------------------------------------------------

// Fixtures in tests/data (see the README beside the bad ones).
TEST(Kro2Fixtures, GoodDecodesAndBadFails) {
  const kt::Image rgba = readKro2(kt::readFile(KRO_TEST_DATA "/good/rgba.kro2"));
  const kt::Image pal = readKro2(kt::readFile(KRO_TEST_DATA "/good/pal_raw.kro2"));
  ASSERT_TRUE(rgba);
  ASSERT_TRUE(pal);
  ASSERT_EQ(rgba->sx, 6);
  ASSERT_EQ(rgba->sy, 4);
  ASSERT_EQ(pal->sx, 7);
  ASSERT_EQ(pal->sy, 5);
  EXPECT_TRUE(rgba->interlace);
  EXPECT_EQ(pal->transparent, 1);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 6; x++)
      EXPECT_EQ(kroImageGetPixel(rgba.get(), x, y),
                kroTrueColorAlpha(x * 20, y * 30, (x ^ y) * 7, x * y));
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 7; x++) EXPECT_EQ(kroImageGetPixel(pal.get(), x, y), (x * 3 + y * 5) % 6);

  int bad = 0;
  for (const auto &e : std::filesystem::directory_iterator(KRO_TEST_DATA "/bad/kro2")) {
    // The directory also holds a README, which is not a fixture.
    if (e.path().extension() != ".kro2") continue;
    EXPECT_FALSE(readKro2(kt::readFile(e.path().string()))) << e.path();
    bad++;
  }
  // Without this count, an empty directory would let the test pass with nothing checked.
  EXPECT_GT(bad, 0) << "no fixtures found";
}

// Truecolour 20x12 in chunks of 8 (3x2 chunks), and a palette one of 4
// entries: index at 36 or 52.
std::vector<unsigned char> smallFile(bool trueColor, int fmt) {
  // Both kinds have 6 chunks, numbered 0 to 5. The last column is 4 pixels wide and the lower row
  // 4 high, so only chunks 0 and 1 are full 8x8 ones.
  kt::Image im = trueColor ? kt::makeTrueColor(20, 12, true) : kt::makePalette(20, 12, 4);
  return kro2Bytes(im.get(), 8, fmt);
}

TEST(Kro2Malformed, EveryTruncationFails) {
  for (bool trueColor : {false, true})
    for (int fmt : {1, 2}) {
      const std::vector<unsigned char> file = smallFile(trueColor, fmt);
      // The intact file must decode first, so that each failure below comes from the cut alone.
      ASSERT_TRUE(readKro2(file));
      for (size_t len = 0; len < file.size(); len++) {
        const std::vector<unsigned char> cut(file.begin(), file.begin() + static_cast<long>(len));
        EXPECT_FALSE(readKro2(cut)) << "length " << len;
        // The region is the whole image, so it needs every chunk, and even one missing byte at the
        // end must fail it.
        EXPECT_FALSE(readPart(cut, 0, 0, 20, 12)) << "length " << len;
      }
    }
}

struct Damage {
  const char *name;
  bool trueColor;
  int fmt;
  // Edits the file in place and may also make it longer, as replaceChunk does.
  std::function<void(std::vector<unsigned char> &)> apply;
};
void PrintTo(const Damage &d, std::ostream *os) { *os << d.name; }

class Kro2Corrupt : public ::testing::TestWithParam<Damage> {};

TEST_P(Kro2Corrupt, DecodesToNull) {
  const Damage &d = GetParam();
  std::vector<unsigned char> file = smallFile(d.trueColor, d.fmt);
  // Shows that the file was good before the damage; otherwise a null result would prove nothing
  // about the damaged field.
  ASSERT_TRUE(readKro2(file));
  d.apply(file);
  EXPECT_FALSE(readKro2(file));
  EXPECT_FALSE(kt::decodePipe(file, kroImageCreateFromKro2));
  // Covers the whole image, so the region reader meets the damaged chunk whichever one it is.
  EXPECT_FALSE(readPart(file, 0, 0, 20, 12));
}

std::function<void(std::vector<unsigned char> &)> setU8(size_t at, unsigned char v) {
  return [=](std::vector<unsigned char> &f) { f[at] = v; };
}
std::function<void(std::vector<unsigned char> &)> setU16(size_t at, uint32_t v) {
  return [=](std::vector<unsigned char> &f) { putU16(&f[at], v); };
}
std::function<void(std::vector<unsigned char> &)> setU32(size_t at, uint32_t v) {
  return [=](std::vector<unsigned char> &f) { putU32(&f[at], v); };
}
std::function<void(std::vector<unsigned char> &)> setSize(uint32_t w, uint32_t h, uint32_t cs) {
  return [=](std::vector<unsigned char> &f) {
    putU32(&f[12], w);
    putU32(&f[16], h);
    putU32(&f[20], cs);
  };
}
// Entry k's offset (relative to the file's own value when `add`).
std::function<void(std::vector<unsigned char> &)> entryOffset(size_t k, uint64_t v,
                                                              bool add = false) {
  return [=](std::vector<unsigned char> &f) {
    unsigned char *e = &f[indexOf(f) + k * entryOf(f)];
    putU64(e, add ? getU64(e) + v : v);
  };
}
std::function<void(std::vector<unsigned char> &)> entryLength(size_t k, int64_t delta) {
  return [=](std::vector<unsigned char> &f) {
    unsigned char *e = &f[indexOf(f) + k * entryOf(f) + 8];
    putU32(e, static_cast<uint32_t>(getU32(e) + delta));
  };
}
std::function<void(std::vector<unsigned char> &)> entryLengthIs(size_t k, uint32_t v) {
  return [=](std::vector<unsigned char> &f) { putU32(&f[indexOf(f) + k * entryOf(f) + 8], v); };
}
// Chunk k's data replaced by `data` (appended at the end of the file),
// its summary cleared.
std::function<void(std::vector<unsigned char> &)> replaceChunk(size_t k,
                                                               std::vector<unsigned char> data) {
  return [=](std::vector<unsigned char> &f) {
    unsigned char *e = &f[indexOf(f) + k * entryOf(f)];
    putU64(e, f.size());
    putU32(e + 8, static_cast<uint32_t>(data.size()));
    if (entryOf(f) == 16) putU32(e + 12, 0);
    f.insert(f.end(), data.begin(), data.end());
  };
}
std::vector<unsigned char> filled(size_t n, unsigned char v, size_t at = 0,
                                  unsigned char other = 0) {
  std::vector<unsigned char> b(n, v);
  if (at < n) b[at] = other;
  return b;
}
std::vector<unsigned char> twoFrames(size_t n) {
  std::vector<unsigned char> a = zstd(filled(n / 2, 0)), b = zstd(filled(n - n / 2, 0));
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Chunk 0 is 8x8: 64 pixel bytes for a palette, 256 for truecolour.
INSTANTIATE_TEST_SUITE_P(
    Fields, Kro2Corrupt,
    ::testing::
        Values(
            Damage{"Magic", true, 2, setU8(3, 'O')}, Damage{"MagicHighBit", false, 1, setU8(0, 0x0B)},
            Damage{"Version", true, 2, setU16(8, 3)}, Damage{"Kind", true, 2, setU8(10, 2)},
            Damage{"KindPaletteOfTrueColor", true, 2, setU8(10, 0)}, Damage{"Format0", true, 2, setU8(11, 0)},
            Damage{"Format3", false, 1, setU8(11, 3)}, Damage{"RawMarkedCompressed", false, 1, setU8(11, 2)},
            Damage{"Levels0", false, 1, setU16(34, 0)}, Damage{"FlagBit1", true, 2, setU32(24, 3)},
            Damage{"Width0", true, 2, setSize(0, 12, 8)}, Damage{"Height0", true, 2, setSize(20, 0, 8)},
            Damage{"WidthPastMaxDim", true, 2, setSize(KRO_MAX_DIM + 1, 12, 1024)},
            Damage{"PixelsPastLimit", true, 2, setSize(16384, 16385, 1024)},
            Damage{"Cs0", true, 2, setSize(20, 12, 0)}, Damage{"Cs1025", true, 2, setSize(20, 12, 1025)},
            Damage{"CsChanged", true, 2, setSize(20, 12, 16)},
            Damage{"ChunksJustPastCap", false, 1, setSize(1025, 1024, 1)},
            Damage{"ChunksFarPastCap", true, 2, setSize(KRO_MAX_DIM, KRO_MAX_DIM, 1)},
            Damage{"TrueColorWithColors", true, 1, setU16(32, 1)},
            Damage{"PaletteColors0", false, 2, setU16(32, 0)},
            Damage{"PaletteColors257", false, 2, setU16(32, 257)},
            Damage{"PaletteAlpha128", false, 1, setU8(kHeader + 3, 128)},
            Damage{"TransparentPastPalette", false, 2, setU32(28, 256)},
            Damage{"OffsetInsideIndex", true, 2, entryOffset(0, kHeader + 5 * kEntry)},
            Damage{"OffsetPastEnd", false, 2, entryOffset(3, 1u << 30)},
            Damage{"OffsetWraps", true, 2, entryOffset(1, ~uint64_t{0})},
            Damage{"DataEndsPastEnd", true, 1, entryOffset(5, 1, true)},
            Damage{"RawLengthShort", false, 1, entryLength(0, -1)},
            Damage{"RawLengthLong", true, 1, entryLength(2, 1)},
            Damage{"FrameTruncated", true, 2, entryLength(4, -1)},
            Damage{"FrameLengthZero", false, 2, entryLengthIs(0, 0)},
            Damage{"FramePastBound", true, 2, replaceChunk(0, filled(ZSTD_COMPRESSBOUND(256) + 1, 0))},
            Damage{"FrameTooSmall", true, 2, replaceChunk(0, zstd(filled(255, 0)))},
            Damage{"FrameTooLarge", false, 2, replaceChunk(0, zstd(filled(65, 1)))},
            Damage{"TwoFrames", false, 2, replaceChunk(0, twoFrames(64))},
            Damage{
                "FrameThenJunk",
                false, 2,
                [](std::vector<unsigned char> &f) {
                  std::vector<unsigned char> z = zstd(filled(64, 1));
                  z.push_back(0);
                  replaceChunk(0, z)(f);
                }},
            Damage{"NotAFrame", true, 2, replaceChunk(1, filled(100, 0x42))},
            Damage{"RawIndexAtColorsTotal", false, 1, replaceChunk(0, filled(64, 0, 63, 4))},
            Damage{"ZstdIndexAtColorsTotal", false, 2, replaceChunk(0, zstd(filled(64, 3, 10, 200)))},
            Damage{"RawAlpha128", true, 1, replaceChunk(0, filled(256, 0, 4 * 9, 128))},
            // Alpha plane first: a residual of 128 at pixel 0 decodes to 128.
            Damage{"ZstdAlpha128", true, 2, replaceChunk(0, zstd(filled(256, 0, 0, 128)))}),
    [](const auto &info) { return std::string(info.param.name); });

// A compressed chunk whose alpha plane decodes to 128 at a single pixel
// (all other residuals 0, so every other pixel is 0) fails the read, also
// when that pixel is outside the region asked for, wherever it stands: the
// last pixel, past the last whole group of 4 or 16 pixels, past the last
// whole group of 4 rows.
TEST(Kro2Malformed, AlphaPast127AnywhereInAChunkFails) {
  const struct {
    int w, h, x, y;
  } cases[] = {{13, 6, 12, 5}, {20, 5, 19, 4}, {20, 5, 17, 1}, {3, 3, 2, 2},
               {1, 9, 0, 8},   {9, 1, 8, 0},   {64, 7, 63, 6}, {64, 64, 0, 63}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " at " + std::to_string(c.x) +
                 "," + std::to_string(c.y));
    kt::Image im(kroImageCreateTrueColor(c.w, c.h));
    std::vector<unsigned char> file = kro2Bytes(im.get(), 64, 2);
    ASSERT_TRUE(readKro2(file));
    // Four planes of w * h residuals, all 0. Every case fits in side 64, so a single chunk holds
    // the whole image, and the alpha plane comes first, which is why the index below needs no
    // plane offset.
    std::vector<unsigned char> planes(size_t{4} * c.w * c.h, 0);
    // Residual v at (x, y) over a predicted 0; the pixels right of it and
    // below it predict v (med(v, 0, 0)) and take -v back to 0; below-right
    // predicts med(0, 0, v) = 0.
    const auto at = [&](int x, int y) -> unsigned char & {
      return planes[static_cast<size_t>(y) * static_cast<size_t>(c.w) + static_cast<size_t>(x)];
    };
    const auto set = [&](unsigned char v) {
      at(c.x, c.y) = v;
      // 256 - v is -v in a byte. With v = 128 the neighbour gets 128, and 128 + 128 wraps to 0;
      // with v = 127 it gets 129, and 127 + 129 wraps to 0 as well.
      if (c.x + 1 < c.w) at(c.x + 1, c.y) = static_cast<unsigned char>(256 - v);
      if (c.y + 1 < c.h) at(c.x, c.y + 1) = static_cast<unsigned char>(256 - v);
    };
    set(128);
    replaceChunk(0, zstd(planes))(file);
    EXPECT_FALSE(readKro2(file));
    if (c.w > 1) {
      // Asks for a single pixel in another column than the bad one, so the failure must come from
      // checking the whole chunk. An image one pixel wide has no other column and is skipped.
      EXPECT_FALSE(readPart(file, c.x == 0 ? 1 : 0, 0, 1, 1));
    }
    // Alpha 127 there decodes, and 0 everywhere else.
    set(127);
    // A new intact file takes the second set of planes. set(127) writes the same positions as
    // set(128) did, so nothing of the first round remains in them.
    std::vector<unsigned char> good = kro2Bytes(im.get(), 64, 2);
    replaceChunk(0, zstd(planes))(good);
    const kt::Image back = readKro2(good);
    ASSERT_TRUE(back);
    for (int y = 0; y < c.h; y++)
      for (int x = 0; x < c.w; x++)
        EXPECT_EQ(kroImageGetPixel(back.get(), x, y), x == c.x && y == c.y ? 127 << 24 : 0)
            << x << "," << y;
  }
}

}  // namespace
