// KRO2 a chunk at a time (kro_kro2_chunk.h): the chunks are encoded by
// kroImageKro2's own coders (kro_kro2.cpp), so a file put together from
// these pieces holds the chunks kroImageKro2 writes for the same picture.
#include "kro_kro2_chunk.h"

#include "kro_kro2.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>

namespace kro::detail {
namespace {

// Version 2, the picture alone: 16-byte index entries (offset, length,
// summary), the summary 0, "absent", so readers summarise chunks themselves.
constexpr unsigned kVersion = 2;
constexpr size_t kEntrySize = kKro2EntrySizeV2;

}  // namespace

// Both sides must be at least 1, since width - 1 is unsigned and would wrap at 0. The division
// rounds up: 1000 pixels in chunks of 256 give 999 / 256 + 1 = 4.
uint32_t kro2ChunkSide(uint32_t width, uint32_t height, int requested) {
  uint32_t cs = requested < 1 ? KRO2_DEFAULT_CHUNK : static_cast<uint32_t>(std::min(requested, KRO2_MAX_CHUNK));
  while (uint64_t{(width - 1) / cs + 1} * ((height - 1) / cs + 1) > kKro2MaxChunks) cs *= 2;
  return cs;
}

// Scratch kept from one encode call to the next, which is why two threads must not share a coder.
// The context stays null for an uncompressed coder, and ZSTD_freeCCtx accepts null.
struct Kro2ChunkCoder::State {
  bool compressed;
  ZSTD_CCtx *cctx = nullptr;
  std::vector<unsigned char> planes, chunk;
  ~State() { ZSTD_freeCCtx(cctx); }
};

Kro2ChunkCoder::Kro2ChunkCoder(bool compressed) : s_(new State) { s_->compressed = compressed; }
// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
Kro2ChunkCoder::~Kro2ChunkCoder() = default;

size_t Kro2ChunkCoder::encode(kroImagePtr im, uint32_t x0, uint32_t y0, uint32_t cw, uint32_t ch,
                              std::vector<unsigned char> *out) {
  const size_t n = size_t{cw} * ch * (im->trueColor ? 4 : 1), at = out->size();
  if (!s_->compressed) {
    out->resize(at + n);
    kro2PackChunk(im, x0, y0, cw, ch, out->data() + at);
    return n;
  }
  if (!s_->cctx) {
    s_->cctx = ZSTD_createCCtx();
    if (!s_->cctx) throw std::bad_alloc();
    if (ZSTD_isError(ZSTD_CCtx_setParameter(s_->cctx, ZSTD_c_compressionLevel, kro2ZstdLevel()))) return 0;
  }
  // The buffers only grow, so they may be larger than a smaller edge chunk; n, not the vector's
  // size, is what gets compressed.
  if (s_->chunk.size() < n) s_->chunk.resize(n);
  if (im->trueColor) {
    if (s_->planes.size() < n) s_->planes.resize(n);
    kro2TransformChunk(im, x0, y0, cw, ch, s_->planes.data(), s_->chunk.data());
  } else {
    kro2PackChunk(im, x0, y0, cw, ch, s_->chunk.data());
  }
  // Room for zstd's worst case, past what the caller already has in *out; the vector is then cut
  // to the bytes written, or back to its old size on failure.
  const size_t bound = ZSTD_compressBound(n);
  out->resize(at + bound);
  const size_t got = ZSTD_compress2(s_->cctx, out->data() + at, bound, s_->chunk.data(), n);
  if (ZSTD_isError(got) || got == 0) {
    out->resize(at);
    return 0;
  }
  out->resize(at + got);
  return got;
}

std::vector<unsigned char> kro2Head(const kroImageStruct &desc, uint32_t cs, bool compressed,
                                    const std::vector<uint32_t> &lengths) {
  if (desc.sx < 1 || desc.sy < 1 || desc.sx > KRO_MAX_DIM || desc.sy > KRO_MAX_DIM || cs < 1 ||
      cs > KRO2_MAX_CHUNK)
    return {};
  const auto w = static_cast<uint32_t>(desc.sx), h = static_cast<uint32_t>(desc.sy);
  const uint64_t chunks = uint64_t{(w - 1) / cs + 1} * ((h - 1) / cs + 1);
  if (chunks > kKro2MaxChunks || lengths.size() != chunks) return {};
  const bool trueColor = desc.trueColor != 0;
  const unsigned colors = trueColor ? 0 : static_cast<unsigned>(std::clamp(desc.colorsTotal, 1, KRO_MAX_COLORS));
  int32_t transparent = desc.transparent;
  // A palette index outside the range becomes -1, stored below as 0xFFFFFFFF; a truecolour value
  // passes unchanged.
  if (!trueColor && (transparent < -1 || transparent >= KRO_MAX_COLORS)) transparent = -1;
  // With 256 colours the index starts at 36 + 1024 = 1060; ten chunks add 160 bytes, so the head
  // is 1220 bytes long.
  const size_t indexStart = kKro2HeaderSize + 4 * colors;
  std::vector<unsigned char> head(indexStart + kEntrySize * chunks);
  unsigned char *b = head.data();
  std::memcpy(b, kKro2Magic, sizeof kKro2Magic);
  putU16(b + 8, kVersion);
  b[10] = trueColor ? 1 : 0;
  b[11] = compressed ? KRO2_FMT_COMPRESSED : KRO2_FMT_RAW;
  putU32(b + 12, w);
  putU32(b + 16, h);
  putU32(b + 20, cs);
  putU32(b + 24, desc.interlace ? 1 : 0);
  putU32(b + 28, static_cast<uint32_t>(transparent));
  putU16(b + 32, colors);
  putU16(b + 34, 1);  // levels: the picture alone
  for (unsigned i = 0; i < colors; i++) {
    unsigned char *e = b + kKro2HeaderSize + 4 * i;
    e[0] = static_cast<unsigned char>(desc.red[i]);
    e[1] = static_cast<unsigned char>(desc.green[i]);
    e[2] = static_cast<unsigned char>(desc.blue[i]);
    e[3] = static_cast<unsigned char>(std::clamp(desc.alpha[i], 0, KRO_ALPHA_TRANSPARENT));
  }
  // Offsets count from the start of the file, so the chunks must follow the head directly, in
  // index order and without gaps. After a 1220-byte head, lengths 100 and 50 get offsets 1220 and
  // 1320.
  uint64_t off = head.size();
  unsigned char *e = b + indexStart;
  for (const uint32_t len : lengths) {
    putU64(e, off);
    putU32(e + 8, len);
    putU32(e + 12, 0);  // no summary
    off += len;
    e += kEntrySize;
  }
  return head;
}

}  // namespace kro::detail
