// KRO2 internals shared by the stream codec (kro_kro2.cpp), the file
// handle (kro_kro2_file.cpp) and the level builder (kro_kro2_levels.cpp):
// the header, a level's geometry, index entries and the chunk coders
// (layout in docs/formats.md).
#ifndef KRO_KRO2_H
#define KRO_KRO2_H

#include "kro_internal.h"

#include <algorithm>
#include <cstdint>
#include <vector>

struct kroKro2Struct;

namespace kro::detail {

inline constexpr unsigned char kKro2Magic[8] = {0x8B, 'K', 'R', '2', '\r', '\n', 0x1A, '\n'};
inline constexpr size_t kKro2HeaderSize = 36;
// Index entries: version 1 has offset and length, version 2 adds a 4-byte
// chunk summary.
inline constexpr size_t kKro2EntrySizeV1 = 12, kKro2EntrySizeV2 = 16;
// Level table entries (version 2): offset of the level's index, kind,
// format, 6 reserved bytes.
inline constexpr size_t kKro2LevelEntrySize = 16;
// A picture of KRO_MAX_DIM (2^20) a side in chunks of 1 pixel needs 21
// levels; 32 leaves room and fits the format's field.
inline constexpr unsigned kKro2MaxLevels = 32;

// One level of a KRO2 file: level 0 is the picture the header describes,
// level l its reduction (see kro2LevelCount).
struct Kro2Header {
  uint32_t width, height, cs;
  bool trueColor, compressed, interlace;
  int32_t transparent;
  unsigned colors;
  unsigned char palette[4 * KRO_MAX_COLORS];
  uint32_t cols, rows;  // chunks across and down
  uint64_t indexStart, indexEnd;
  // From the file's header (the same for every level of it).
  unsigned version = 1, levels = 1;
  size_t entrySize = kKro2EntrySizeV1;
  uint64_t levelTable = 0;  // offset of the level table (version 2)

  uint32_t chunkW(uint32_t i) const { return std::min(cs, width - i * cs); }
  uint32_t chunkH(uint32_t j) const { return std::min(cs, height - j * cs); }
  size_t chunkBytes(uint32_t i, uint32_t j) const {
    return size_t{chunkW(i)} * chunkH(j) * (trueColor ? 4 : 1);
  }
  uint64_t chunks() const { return uint64_t{cols} * rows; }
};

// One index entry, of chunk (i, j).
struct Kro2Job {
  uint64_t off;
  uint32_t len;
  uint32_t i, j;         // chunk column and row
  uint32_t summary = 0;  // as the index has it (version 2), 0 when none
};

// The 36 fixed bytes of a header, version 1 or 2: false when they are not
// one this reader takes. Fills everything but the palette; indexStart and
// indexEnd are level 0's.
bool kro2ParseHeader(const unsigned char *b, Kro2Header *h);
// False when a palette entry's alpha is out of range.
bool kro2CheckPalette(const Kro2Header &h);
// False when an index entry cannot be the chunk's (before the end of the
// level-0 index, past fileSize, a length the chunk cannot have).
bool kro2CheckEntry(const Kro2Header &h, const Kro2Job &job, uint64_t fileSize);
// Gives im the palette and settings (transparent, interlace) of h.
void kro2Describe(const Kro2Header &h, kroImagePtr im);
// Decodes the chunks of `jobs` (entries already checked) from the regular
// file fd into im, whose top-left is (rx, ry) of the level h describes,
// on `threads` threads. False when a chunk is damaged or a read fails.
bool kro2ReadChunks(const Kro2Header &h, int fd, uint64_t fileSize, const std::vector<Kro2Job> &jobs,
                    int threads, kroImagePtr im, uint32_t rx, uint32_t ry);

// Levels a picture of width x height in chunks of cs has with its
// reductions: level l is ceil(width / 2^l) by ceil(height / 2^l), and the
// last is the first whose sides are both at most cs.
unsigned kro2LevelCount(uint32_t width, uint32_t height, uint32_t cs);
// Level l's geometry from level 0's: the same chunk side, sides halved l
// times (rounded up), truecolour (no palette, no transparent) unless l is
// 0. indexStart is left to the caller, indexEnd stays level 0's: no chunk
// of any level lies before it.
Kro2Header kro2Level(const Kro2Header &h0, unsigned l, bool compressed);

// Chunk coders of the writer: the unpacked form of the chunk at (x0, y0) of
// im (cw x ch pixels, 1 or 4 bytes each), and a truecolour chunk's
// transformed form before zstd (planes: scratch of the same size).
void kro2PackChunk(kroImagePtr im, uint32_t x0, uint32_t y0, uint32_t cw, uint32_t ch, unsigned char *dst);
void kro2TransformChunk(kroImagePtr im, uint32_t x0, uint32_t y0, uint32_t cw, uint32_t ch,
                        unsigned char *planes, unsigned char *dst);
// The summary of the chunk at (x0, y0) of im, cw x ch pixels, as its
// index entry carries it (PixelSummary::code).
uint32_t kro2ChunkSummary(const kroImageStruct *im, uint32_t x0, uint32_t y0, uint32_t cw, uint32_t ch);
// The zstd level chunks are compressed at.
int kro2ZstdLevel();

// n bytes at off of fd (pread, safe from several threads): KRO_OK, else
// KRO_E_IO for a failed read or KRO_E_CORRUPT for one that ends early
// (the file is shorter than its header says).
int kro2ReadAt(int fd, uint64_t off, void *dst, size_t n);

// Reads the rectangle of im's size at (x, y) of a level of f into im's
// pixels (of the level's kind); the rectangle must lie inside the level.
// False, with the error code set, on failure.
bool kro2ReadInto(kroKro2Struct *f, int level, int x, int y, kroImagePtr im);

}  // namespace kro::detail

// A KRO2 file open for region reads (kroKro2Open).
struct kroKro2Struct {
  int fd = -1;
  uint64_t size = 0;
  std::vector<kro::detail::Kro2Header> levels;  // level 0 first; never changed after open
  ~kroKro2Struct();
};

#endif  // KRO_KRO2_H
