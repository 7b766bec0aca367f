// KRO2 put together a chunk at a time (kro_kro2_chunk.h, the Python
// module's Dask writer): the chunks are kroImageKro2's, the file reads back
// as the picture, whatever pieces the chunks were encoded from.
#include "kro_kro2_chunk.h"

#include <cstring>

#include "test_util.h"

namespace {

using kro::detail::Kro2ChunkCoder;
using kro::detail::kro2ChunkSide;
using kro::detail::kro2Head;

// Only the first byte needs widening: promoted to int, a value of 128 or more shifted by 24 would
// reach the sign bit, while the other three fit.
uint32_t be32(const unsigned char *p) { return uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint64_t be64(const unsigned char *p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }

// The chunks of level 0 of a KRO2 file, in chunk order (versions 1 and 2).
std::vector<std::vector<unsigned char>> chunksOf(const std::vector<unsigned char> &file) {
  const unsigned version = file[8] << 8 | file[9];
  const uint32_t w = be32(&file[12]), h = be32(&file[16]), cs = be32(&file[20]);
  const unsigned colors = file[32] << 8 | file[33], levels = file[34] << 8 | file[35];
  // A version 2 entry has four more bytes after the offset (8) and length (4); they are stepped
  // over and so not compared.
  const size_t entry = version == 1 ? 12 : 16;
  // The index follows the 36-byte header, four bytes per colour and, in version 2, 16 bytes for
  // each level past the first: with 200 colours and one level it starts at 836.
  size_t at = 36 + 4 * colors + (version == 2 ? 16 * (levels - 1) : 0);
  std::vector<std::vector<unsigned char>> out;
  for (uint64_t k = 0; k < uint64_t{(w - 1) / cs + 1} * ((h - 1) / cs + 1); k++, at += entry) {
    const uint64_t off = be64(&file[at]);
    out.emplace_back(file.begin() + static_cast<long>(off), file.begin() + static_cast<long>(off + be32(&file[at + 8])));
  }
  return out;
}

// The file from chunks encoded out of blocks of bw x bh pixels (whole
// chunks, as the Dask writer's blocks are), each block its own image.
std::vector<unsigned char> pieced(kroImagePtr im, uint32_t cs, bool compressed, int bw, int bh) {
  const uint32_t cols = (im->sx - 1) / cs + 1, rows = (im->sy - 1) / cs + 1;
  std::vector<std::vector<unsigned char>> chunks(size_t{cols} * rows);
  Kro2ChunkCoder coder(compressed);
  // bw and bh must be multiples of cs or span the whole picture, otherwise a chunk would straddle
  // two blocks.
  for (int by = 0; by < im->sy; by += bh)
    for (int bx = 0; bx < im->sx; bx += bw) {
      const int w = std::min(bw, im->sx - bx), h = std::min(bh, im->sy - by);
      // A palette block gets indices but no colours; the file's palette comes from im, through
      // kro2Head.
      kt::Image block(im->trueColor ? kroImageCreateTrueColor(w, h) : kroImageCreate(w, h));
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) kroImageSetPixel(block.get(), x, y, kroImageGetPixel(im, bx + x, by + y));
      for (uint32_t y = 0; y < static_cast<uint32_t>(h); y += cs)
        for (uint32_t x = 0; x < static_cast<uint32_t>(w); x += cs) {
          // The slot follows from picture coordinates, not block ones: 150 wide with cs 16 has 10
          // columns, so x 16, y 0 in the block at (48, 32) is column 4, row 2, slot 24.
          std::vector<unsigned char> &c = chunks[size_t{(by + y) / cs} * cols + (bx + x) / cs];
          EXPECT_GT(coder.encode(block.get(), x, y, std::min(cs, w - x), std::min(cs, h - y), &c), 0u);
        }
    }
  // The head is built from the lengths alone, so every chunk must be encoded first and the data
  // then appended in the same order.
  std::vector<uint32_t> lengths;
  for (const auto &c : chunks) lengths.push_back(static_cast<uint32_t>(c.size()));
  std::vector<unsigned char> file = kro2Head(*im, cs, compressed, lengths);
  EXPECT_FALSE(file.empty());
  for (const auto &c : chunks) file.insert(file.end(), c.begin(), c.end());
  return file;
}

TEST(Kro2Chunk, PiecedFileHoldsKroImageKro2sChunksAndReadsBack) {
  kt::Image truecolor = kt::makeTrueColor(150, 100, true, 3);
  kt::Image palette = kt::makePalette(97, 61, 200, 4);
  palette->transparent = 5;
  struct Case {
    kroImagePtr im;
    uint32_t cs;
    bool compressed;
    int bw, bh;
  };
  for (const Case &c : {Case{truecolor.get(), 16, true, 48, 32}, Case{truecolor.get(), 16, false, 150, 16},
                        Case{truecolor.get(), 64, true, 64, 128}, Case{truecolor.get(), 7, true, 21, 14},
                        Case{palette.get(), 16, true, 32, 48}, Case{palette.get(), 32, false, 96, 64}}) {
    SCOPED_TRACE(testing::Message() << (c.im->trueColor ? "truecolor" : "palette") << " cs " << c.cs
                                    << (c.compressed ? " zstd" : " raw") << " blocks " << c.bw << "x" << c.bh);
    const std::vector<unsigned char> ours = pieced(c.im, c.cs, c.compressed, c.bw, c.bh);
    const std::vector<unsigned char> theirs = kt::encode([&](FILE *f) {
      kroImageKro2(c.im, f, static_cast<int>(c.cs), c.compressed ? KRO2_FMT_COMPRESSED : KRO2_FMT_RAW);
    });
    // Version 2, the picture alone, the header's fields as kroImageKro2's.
    EXPECT_EQ(ours[9], 2);
    EXPECT_EQ(ours[34] << 8 | ours[35], 1);
    // Bytes 10 to 33 run from the kind to the colour count and stop before the levels field;
    // palette colours are left to the read-back below.
    EXPECT_EQ(0, std::memcmp(&ours[10], &theirs[10], 24));
    EXPECT_EQ(chunksOf(ours), chunksOf(theirs));
    kt::Image back = kt::decode(ours, kroImageCreateFromKro2);
    EXPECT_TRUE(kt::sameImage(back.get(), c.im));
    // A failed decode gives -2, which neither picture has as its transparent value, so the test
    // fails without dereferencing null.
    EXPECT_EQ(back ? back->transparent : -2, c.im->transparent);
  }
}

TEST(Kro2Chunk, HeadRefusesWhatTheFormatCannotHold) {
  kt::Image im = kt::makeTrueColor(100, 100);
  EXPECT_TRUE(kro2Head(*im, 16, true, std::vector<uint32_t>(48)).empty());  // 49 chunks
  EXPECT_FALSE(kro2Head(*im, 16, true, std::vector<uint32_t>(49)).empty());
  EXPECT_TRUE(kro2Head(*im, 0, true, {}).empty());
  EXPECT_TRUE(kro2Head(*im, KRO2_MAX_CHUNK + 1, true, {1}).empty());
  // A plain struct copy with false dimensions: no pixels back them, so it is passed to kro2Head
  // and nothing else.
  kroImageStruct huge = *im;
  huge.sx = huge.sy = KRO_MAX_DIM;
  EXPECT_TRUE(kro2Head(huge, 16, true, std::vector<uint32_t>(1)).empty());  // past the chunk cap
  // One pixel more makes 1025 columns by 1024 rows. The list has exactly that many lengths, so a
  // count mismatch is not what refuses it.
  huge.sx = KRO_MAX_DIM + 1;
  EXPECT_TRUE(kro2Head(huge, 1024, true, std::vector<uint32_t>(1025 * 1024)).empty());
}

TEST(Kro2Chunk, ChunkSideIsKroImageKro2s) {
  // Doubled until 2^20 chunks hold the picture, as kroImageKro2 does.
  EXPECT_EQ(kro2ChunkSide(1000, 1000, 64), 64u);
  EXPECT_EQ(kro2ChunkSide(1000, 1000, 0), static_cast<uint32_t>(KRO2_DEFAULT_CHUNK));
  EXPECT_EQ(kro2ChunkSide(1000, 1000, 5000), static_cast<uint32_t>(KRO2_MAX_CHUNK));
  // 4096x4096 chunks at 16, 2048x2048 at 32, and 1024x1024 = 2^20 at 64, the first side that fits.
  EXPECT_EQ(kro2ChunkSide(65536, 65536, 16), 64u);
  EXPECT_EQ(kro2ChunkSide(KRO_MAX_DIM, KRO_MAX_DIM, 1), 1024u);
  // A single row makes exactly 2^20 chunks of side 1, so nothing is doubled.
  EXPECT_EQ(kro2ChunkSide(KRO_MAX_DIM, 1, 1), 1u);
}

}  // namespace
