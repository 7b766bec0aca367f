// KRO2: the chunked kro format, with raw or zstd-compressed chunks and
// region reads that touch only the chunks they need (layout in
// docs/formats.md).
#include "kro_internal.h"
#include "kro_kro2.h"
#include "kro_stream.h"

#include <zstd.h>
#if defined(KRO_SSE2)
#include <emmintrin.h>
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kro::detail {
namespace {

constexpr const unsigned char (&kMagic)[8] = kKro2Magic;
constexpr size_t kHeaderSize = kKro2HeaderSize;
// What the writer writes (version 2, the picture alone, a summary in
// each entry); the reader takes the header's entry size.
constexpr size_t kEntrySize = kKro2EntrySizeV2;
constexpr unsigned kFormatRaw = 1, kFormatCompressed = 2;
// Index entries are read and written through a buffer of this many.
constexpr size_t kEntryBlock = 4096;
// With worker threads, a stream that is not a file (a pipe, memory) is read
// in batches of this many bytes (one chunk may be larger), each decoded
// side by side: a 4096x4096 photograph in one batch, so its threads start
// once; a 512x512 cut reads a few hundred KiB and keeps its memory.
constexpr size_t kDecodeBatchBytes = size_t{32} << 20;
// From a file, each worker reads its own runs of consecutive chunks, up to
// this many bytes at a time (one chunk may be larger): the reads and their
// copies divide among the threads instead of running before them.
constexpr size_t kRunReadBytes = size_t{1} << 20;
// Higher levels take longer and come out larger on the predictor's
// residuals; negative levels skip the entropy coding the residuals need
// (bench/README.md, "Figures behind the library's settings").
constexpr int kZstdLevel = 1;

struct DCtxDeleter {
  void operator()(ZSTD_DCtx *c) const { ZSTD_freeDCtx(c); }
};
struct CCtxDeleter {
  void operator()(ZSTD_CCtx *c) const { ZSTD_freeCCtx(c); }
};

// The compressed chunks while the index is not yet written. realloc, not a
// vector: large blocks grow by remapping, with no copy and no zero fill.
class GrowBuffer {
 public:
  GrowBuffer() = default;
  GrowBuffer(const GrowBuffer &) = delete;
  GrowBuffer &operator=(const GrowBuffer &) = delete;
  ~GrowBuffer() {
    std::free(data_);
    memoryRelease(cap_);
  }
  // Room for n more bytes after size(); with `exact`, no more than that.
  unsigned char *room(size_t n, bool exact = false) {
    if (n > cap_ - size_) {
      size_t want = 0;
      if (!addSize(size_, n, &want) || (!exact && !addSize(want, want / 2, &want)))
        throw std::bad_alloc();
      if (!memoryReserve(want - cap_)) throw std::bad_alloc();
      void *p = std::realloc(data_, want);
      if (!p) {
        memoryRelease(want - cap_);
        throw std::bad_alloc();
      }
      data_ = static_cast<unsigned char *>(p);
      cap_ = want;
    }
    return data_ + size_;
  }
  void grow(size_t n) { size_ += n; }
  void clear() { size_ = 0; }
  const unsigned char *data() const { return data_; }
  size_t size() const { return size_; }

 private:
  unsigned char *data_ = nullptr;
  size_t size_ = 0, cap_ = 0;
};

using Header = Kro2Header;

// Palette images keep the invariant of kroImageColorTransparent; a
// truecolour transparent is any packed colour.
bool validTransparent(bool trueColor, int32_t t) {
  return trueColor || (t >= -1 && t < KRO_MAX_COLORS);
}

// Median of a, b and a + b - c: the LOCO-I predictor. Written as
// min(hi, lo + max(hi - c, 0)), which is the same value and compiles to
// branch-free code (the branchy form mispredicts on noisy pictures).
inline unsigned med(unsigned a, unsigned b, unsigned c) {
  const unsigned lo = std::min(a, b), hi = std::max(a, b);
  return std::min(hi, lo + (hi > c ? hi - c : 0));
}

// ---- Reading ------------------------------------------------------------

// The input stream, with offsets counted from where the decoder started.
// A stream that cannot seek (a pipe) is read forward only.
class Input {
 public:
  bool open(FILE *f) {
    f_ = f;
    if (!probeStream(f, &base_, &size_, &sized_)) return false;
    // A regular file's bytes are read at their offsets, from any thread,
    // without going through the stream; other streams (memory, cookies)
    // are read through it.
    struct stat st;
    const int fd = sized_ ? fileno(f) : -1;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      fd_ = fd;
      opened_ = FileIdentity::of(st);
    }
    return true;
  }
  // A regular file as it was when opened.
  const FileIdentity &opened() const { return opened_; }
  bool sized() const { return sized_; }
  uint64_t size() const { return size_; }
  bool positional() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  long base() const { return base_; }
  // Positional reads only, of a file descriptor the caller owns.
  void adopt(int fd, long base, uint64_t size) {
    f_ = nullptr;
    fd_ = fd;
    sized_ = true;
    base_ = base;
    size_ = size;
  }

  // n bytes at off, through pread: safe from several threads at once.
  bool readAt(uint64_t off, void *dst, size_t n) const {
    auto *p = static_cast<unsigned char *>(dst);
    auto at = static_cast<off_t>(base_ + static_cast<long>(off));
    while (n > 0) {
      const ssize_t got = pread(fd_, p, n, at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      at += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  bool read(void *dst, size_t n) {
    if (!readExact(f_, dst, n)) return false;
    pos_ += n;
    return true;
  }

  bool moveTo(uint64_t off) {
    if (off == pos_) return true;
    if (sized_) {
      if (off > size_ || std::fseek(f_, base_ + static_cast<long>(off), SEEK_SET) != 0)
        return false;
      pos_ = off;
      return true;
    }
    unsigned char sink[16384];
    while (pos_ < off)
      if (!read(sink, static_cast<size_t>(std::min<uint64_t>(sizeof sink, off - pos_))))
        return false;
    return pos_ == off;
  }

 private:
  FILE *f_ = nullptr;
  int fd_ = -1;
  FileIdentity opened_;
  bool sized_ = false;
  long base_ = 0;
  uint64_t size_ = 0, pos_ = 0;
};

// The bytes of the chunk last read, so that index entries naming the same
// or overlapping bytes are served without going back in the stream.
class ChunkBytes {
 public:
  const unsigned char *get(Input &in, uint64_t off, uint32_t n) {
    if (len_ && off >= start_ && off - start_ <= len_ && n <= len_ - (off - start_))
      return buf_.data() + (off - start_);
    if (buf_.size() < n) buf_.resize(n);
    if (!in.sized() && len_ && off >= start_ && off - start_ < len_) {
      // A pipe stands at start_ + len_: keep the overlap, read the rest.
      const size_t skip = static_cast<size_t>(off - start_), keep = len_ - skip;
      std::memmove(buf_.data(), buf_.data() + skip, keep);
      len_ = 0;
      if (!in.read(buf_.data() + keep, n - keep)) return nullptr;
    } else {
      len_ = 0;
      if (!in.moveTo(off) || !in.read(buf_.data(), n)) return nullptr;
    }
    start_ = off;
    len_ = n;
    return buf_.data();
  }

 private:
  std::vector<unsigned char> buf_;
  uint64_t start_ = 0;
  size_t len_ = 0;
};

using Job = Kro2Job;

bool readHeader(Input &in, Header *h) {
  unsigned char b[kHeaderSize];
  if (!in.read(b, sizeof b) || !kro2ParseHeader(b, h)) return false;
  if (!in.read(h->palette, size_t{4} * h->colors) || !kro2CheckPalette(*h)) return false;
  // The level table is the file handle's (kroKro2Open); level 0 is read
  // past it.
  unsigned char table[kKro2LevelEntrySize * kKro2MaxLevels];
  return in.read(table, kKro2LevelEntrySize * (h->levels - 1));
}

// Index entries of chunk columns i0..i1 in rows j0..j1, each checked
// against the file before any pixel is allocated.
bool readEntries(Input &in, const Header &h, uint32_t i0, uint32_t i1, uint32_t j0, uint32_t j1,
                 std::vector<Job> *jobs) {
  const size_t es = h.entrySize;
  unsigned char buf[kEntryBlock * kKro2EntrySizeV2];
  for (uint32_t j = j0; j <= j1; j++) {
    const uint64_t first = uint64_t{j} * h.cols + i0;
    if (!in.moveTo(h.indexStart + first * es)) return false;
    for (uint32_t i = i0; i <= i1;) {
      const uint32_t n = std::min<uint32_t>(kEntryBlock, i1 - i + 1);
      if (!in.read(buf, n * es)) return false;
      for (uint32_t k = 0; k < n; k++, i++) {
        const Job job{getU64(buf + k * es), getU32(buf + k * es + 8), i, j,
                      es == kKro2EntrySizeV2 ? getU32(buf + k * es + 12) : 0};
        if (!kro2CheckEntry(h, job, in.sized() ? in.size() : UINT64_MAX)) return false;
        jobs->push_back(job);
      }
    }
  }
  return true;
}

// What a check's decoders learn of the pixels they decode, summed up side
// by side: each decoder sums up its own chunks and adds them in when it
// goes. With a key the index names (`candidate`), every pixel is also
// tested against it, the question the chunk summaries cannot answer.
struct Tally {
  std::mutex lock;
  PixelSummary sum;
  bool candidate = false, shown = false;
  uint32_t key = 0;
};

// Writes decoded chunks into the part of the image starting at (rx, ry).
class ChunkDecoder {
 public:
  ChunkDecoder(const Header &h, kroImagePtr im, uint32_t rx, uint32_t ry, Tally *tally = nullptr)
      : h_(h),
        im_(im),
        rx_(rx),
        ry_(ry),
        tally_(tally),
        charge_(size_t{h.cs} * h.cs * (h.trueColor ? 12 : 1)) {}
  ~ChunkDecoder() {
    if (!tally_) return;
    const std::lock_guard<std::mutex> hold(tally_->lock);
    tally_->sum.merge(seen_);
    tally_->shown = tally_->shown || shown_;
  }
  ChunkDecoder(const ChunkDecoder &) = delete;
  ChunkDecoder &operator=(const ChunkDecoder &) = delete;
  bool charged() const { return charge_.ok(); }
  // Decodes into another part of another image from now on (a band).
  void retarget(kroImagePtr im, uint32_t rx, uint32_t ry) {
    im_ = im;
    rx_ = rx;
    ry_ = ry;
  }

  bool decode(const Job &job, const unsigned char *data) {
    if (!decodeChunk(job, data)) return false;
    const bool whole = job.i * h_.cs >= rx_ && job.j * h_.cs >= ry_ &&
                       job.i * h_.cs + h_.chunkW(job.i) <= rx_ + static_cast<uint32_t>(im_->sx) &&
                       job.j * h_.cs + h_.chunkH(job.j) <= ry_ + static_cast<uint32_t>(im_->sy);
    const bool vouches = whole && (job.summary & PixelSummary::kPresent);
    if (!tally_ && !vouches) return true;
    const PixelSummary part = tallyPart(job);
    // The PNG writer chooses its colour type from the index's summaries
    // before it reads a pixel: one that does not describe its chunk
    // exactly is damage, or the choice could drop the chunk's alpha.
    if (vouches && part.code(h_.trueColor) != job.summary) return false;
    if (tally_) seen_.merge(part);
    return true;
  }

 private:
  // Sums up the chunk's pixels inside the region as they stand in the
  // image, while they are in the cache: the check of the index's summary,
  // or the picture's summary side by side, at little more than the
  // decode's cost (a pass over the image after the decode took 60 ms of
  // one thread on an 8192x8192 photo).
  PixelSummary tallyPart(const Job &job) {
    PixelSummary part;
    const uint32_t x0 = std::max(job.i * h_.cs, rx_), y0 = std::max(job.j * h_.cs, ry_);
    const uint32_t x1 = std::min(job.i * h_.cs + h_.chunkW(job.i), rx_ + static_cast<uint32_t>(im_->sx));
    const uint32_t y1 = std::min(job.j * h_.cs + h_.chunkH(job.j), ry_ + static_cast<uint32_t>(im_->sy));
    const size_t stride = static_cast<size_t>(im_->sx), n = x1 - x0;
    for (uint32_t y = y0; y < y1; y++) {
      const size_t at = size_t{y - ry_} * stride + (x0 - rx_);
      if (!h_.trueColor) {
        part.add(im_->pixels + at, n, false);
        continue;
      }
      const int *row = im_->tpixels + at;
      part.add(row, n, true);
      if (!tally_ || !tally_->candidate) continue;
      bool hit = false;
      for (size_t x = 0; x < n; x++) hit |= (static_cast<uint32_t>(row[x]) & 0x7FFFFFFFU) == tally_->key;
      shown_ = shown_ || hit;
    }
    return part;
  }

  bool decodeChunk(const Job &job, const unsigned char *data) {
    if (!charge_.ok()) throw std::bad_alloc();
    const uint32_t x0 = job.i * h_.cs, y0 = job.j * h_.cs;
    const uint32_t cw = h_.chunkW(job.i), ch = h_.chunkH(job.j);
    const size_t n = h_.chunkBytes(job.i, job.j);
    // The part of the chunk inside the region, in chunk coordinates.
    const uint32_t ox0 = std::max(x0, rx_) - x0, oy0 = std::max(y0, ry_) - y0;
    const uint32_t ox1 = std::min(x0 + cw, rx_ + static_cast<uint32_t>(im_->sx)) - x0;
    const uint32_t oy1 = std::min(y0 + ch, ry_ + static_cast<uint32_t>(im_->sy)) - y0;
    const size_t stride = static_cast<size_t>(im_->sx);
    const size_t dstAt = (size_t{y0 + oy0} - ry_) * stride + (x0 + ox0 - rx_);

    if (h_.compressed) {
      if (!dctx_) {
        dctx_.reset(ZSTD_createDCtx());
        if (!dctx_) throw std::bad_alloc();
      }
      if (plain_.size() < n) plain_.resize(n);
      // Exactly one frame, nothing after it, of exactly the chunk's size.
      if (ZSTD_findFrameCompressedSize(data, job.len) != job.len) return false;
      const size_t got = ZSTD_decompressDCtx(dctx_.get(), plain_.data(), n, data, job.len);
      if (ZSTD_isError(got) || got != n) return false;
      data = plain_.data();
    }

    if (!h_.trueColor) {
      if (*std::max_element(data, data + n) >= h_.colors) return false;
      for (uint32_t y = oy0; y < oy1; y++)
        std::memcpy(im_->pixels + dstAt + (y - oy0) * stride, data + size_t{y} * cw + ox0,
                    ox1 - ox0);
      return true;
    }
    if (h_.compressed)
      return unpredict(plain_.data(), cw, ch, ox0, ox1, oy0, oy1, im_->tpixels + dstAt, stride);

    unsigned alphaBits = 0;
    for (size_t k = 0; k < n; k += 4) alphaBits |= data[k];
    if (alphaBits & 0x80) return false;
    for (uint32_t y = oy0; y < oy1; y++) {
      const unsigned char *src = data + (size_t{y} * cw + ox0) * 4;
      int *dst = im_->tpixels + dstAt + (y - oy0) * stride;
      for (uint32_t x = 0; x < ox1 - ox0; x++) dst[x] = static_cast<int>(getU32(src + x * 4));
    }
    return true;
  }

#if defined(KRO_SSE2)
  // Undoes the predictor and the colour split, and packs the rows inside
  // the region. A pixel's prediction needs the one to its left, so a row is
  // a chain of dependent steps (five instructions each); rows run side by
  // side instead, each one pixel behind the row above it, four in the
  // 4-byte lanes of a register: lane k's pixel above is lane k-1's last
  // output, and the first lane's comes from the rows before. A lane
  // holds one pixel's four planes, whose chains are independent, as bytes
  // b-g, g, r-g, a. Residual rows are interleaved into such pixels and fed
  // to the lanes through 4x4 transposes, four steps at a time; the outputs
  // go back into rows the same way. Lanes before their row's first pixel
  // see zeros throughout, which gives the predictor's edge rules (the rows
  // above the top and left of the left edge count as 0); lanes past their
  // row's end compute what no other lane uses.
  bool unpredict(const unsigned char *res, uint32_t cw, uint32_t ch, uint32_t ox0, uint32_t ox1,
                 uint32_t oy0, uint32_t oy1, int *dst, size_t stride) {
    constexpr size_t kPad = 8;  // pixels before each row: the skewed loads reach 7 back
    const size_t n = size_t{cw} * ch, rows = (size_t{ch} + 7) & ~size_t{7};
    const size_t steps = (size_t{cw} + 7 + 3) & ~size_t{3};  // cw + 7, whole blocks of 4
    const size_t rowPx = kPad + ((size_t{cw} + 15) & ~size_t{15}) + 16;
    // A zero row (above the top), then the residual rows, then the outputs.
    if (work_.size() < (1 + 2 * rows) * rowPx) work_.resize((1 + 2 * rows) * rowPx);
    uint32_t *zero = work_.data(), *resRows = zero + rowPx, *outRows = resRows + rows * rowPx;
    std::fill(zero, zero + rowPx, 0u);
    const auto load = [](const uint32_t *p) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    };
    const auto store = [](uint32_t *p, __m128i v) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
    };
    // Rows i0, i1, i2, i3 of a 4x4 matrix of 4-byte cells become its columns.
    const auto transpose = [](__m128i &a, __m128i &b, __m128i &c, __m128i &d) {
      const __m128i ab0 = _mm_unpacklo_epi32(a, b), cd0 = _mm_unpacklo_epi32(c, d);
      const __m128i ab1 = _mm_unpackhi_epi32(a, b), cd1 = _mm_unpackhi_epi32(c, d);
      a = _mm_unpacklo_epi64(ab0, cd0);
      b = _mm_unpackhi_epi64(ab0, cd0);
      c = _mm_unpacklo_epi64(ab1, cd1);
      d = _mm_unpackhi_epi64(ab1, cd1);
    };
    // One step of four lanes: left is the lanes' last output, up their
    // pixels above.
    const auto step = [](__m128i left, __m128i up, __m128i upLeft, __m128i residual) {
      const __m128i lo = _mm_min_epu8(left, up), hi = _mm_max_epu8(left, up);
      const __m128i p = _mm_min_epu8(hi, _mm_adds_epu8(lo, _mm_subs_epu8(hi, upLeft)));
      return _mm_add_epi8(p, residual);
    };

    // Eight rows at a time, in two registers: a holds rows y0 .. y0 + 3, b
    // the four after them, so two chains of steps run side by side.
    for (size_t y0 = 0; y0 < ch; y0 += 8) {
      for (size_t y = y0; y < y0 + 8 && y < ch; y++) {
        uint32_t *row = resRows + y * rowPx + kPad;
        store(row - kPad, _mm_setzero_si128());
        store(row - kPad + 4, _mm_setzero_si128());
        const unsigned char *a = res + y * cw, *r = a + n, *g = r + n, *b = g + n;
        size_t x = 0;
        for (; x + 16 <= cw; x += 16) {
          const auto plane = [&](const unsigned char *p) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + x));
          };
          const __m128i pa = plane(a), pr = plane(r), pg = plane(g), pb = plane(b);
          const __m128i bgLo = _mm_unpacklo_epi8(pb, pg), raLo = _mm_unpacklo_epi8(pr, pa);
          const __m128i bgHi = _mm_unpackhi_epi8(pb, pg), raHi = _mm_unpackhi_epi8(pr, pa);
          store(row + x, _mm_unpacklo_epi16(bgLo, raLo));
          store(row + x + 4, _mm_unpackhi_epi16(bgLo, raLo));
          store(row + x + 8, _mm_unpacklo_epi16(bgHi, raHi));
          store(row + x + 12, _mm_unpackhi_epi16(bgHi, raHi));
        }
        for (; x < cw; x++)
          row[x] = uint32_t{b[x]} | uint32_t{g[x]} << 8 | uint32_t{r[x]} << 16 | uint32_t{a[x]} << 24;
      }
      const uint32_t *above = y0 == 0 ? zero : outRows + (y0 - 1) * rowPx + kPad;
      const uint32_t *in = resRows + y0 * rowPx + kPad;
      uint32_t *out = outRows + y0 * rowPx + kPad;
      __m128i outA = _mm_setzero_si128(), outB = outA, upLeftA = outA, upLeftB = outA;
      for (size_t t = 0; t < steps; t += 4) {
        // Lane k of a works on pixel t - k of row y0 + k, lane k of b on
        // pixel t - 4 - k of row y0 + 4 + k.
        __m128i a0 = load(in + t), a1 = load(in + rowPx + t - 1);
        __m128i a2 = load(in + 2 * rowPx + t - 2), a3 = load(in + 3 * rowPx + t - 3);
        __m128i b0 = load(in + 4 * rowPx + t - 4), b1 = load(in + 5 * rowPx + t - 5);
        __m128i b2 = load(in + 6 * rowPx + t - 6), b3 = load(in + 7 * rowPx + t - 7);
        transpose(a0, a1, a2, a3);
        transpose(b0, b1, b2, b3);
        __m128i *const va[4] = {&a0, &a1, &a2, &a3}, *const vb[4] = {&b0, &b1, &b2, &b3};
        for (int j = 0; j < 4; j++) {
          const __m128i upA = _mm_or_si128(_mm_slli_si128(outA, 4),
                                           _mm_cvtsi32_si128(static_cast<int>(above[t + j])));
          const __m128i upB = _mm_or_si128(_mm_slli_si128(outB, 4), _mm_srli_si128(outA, 12));
          outA = step(outA, upA, upLeftA, *va[j]);
          outB = step(outB, upB, upLeftB, *vb[j]);
          upLeftA = upA;
          upLeftB = upB;
          *va[j] = outA;
          *vb[j] = outB;
        }
        transpose(a0, a1, a2, a3);
        transpose(b0, b1, b2, b3);
        store(out + t, a0);
        store(out + rowPx + t - 1, a1);
        store(out + 2 * rowPx + t - 2, a2);
        store(out + 3 * rowPx + t - 3, a3);
        store(out + 4 * rowPx + t - 4, b0);
        store(out + 5 * rowPx + t - 5, b1);
        store(out + 6 * rowPx + t - 6, b2);
        store(out + 7 * rowPx + t - 7, b3);
      }
    }

    // Alpha over the whole chunk; the colours of the rows in the region.
    __m128i alpha = _mm_setzero_si128();
    uint32_t alphaTail = 0;
    const __m128i greenMask = _mm_set1_epi32(0xFF00);
    for (uint32_t y = 0; y < ch; y++) {
      const uint32_t *row = outRows + size_t{y} * rowPx + kPad;
      uint32_t x = 0;
      for (; x + 4 <= cw; x += 4) alpha = _mm_or_si128(alpha, load(row + x));
      for (; x < cw; x++) alphaTail |= row[x];
      if (y < oy0 || y >= oy1) continue;
      int *o = dst + (y - oy0) * stride;
      for (x = ox0; x + 4 <= ox1; x += 4) {
        const __m128i q = load(row + x);
        const __m128i g = _mm_srli_epi32(_mm_and_si128(q, greenMask), 8);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o + (x - ox0)),
                         _mm_add_epi8(q, _mm_or_si128(g, _mm_slli_epi32(g, 16))));
      }
      for (; x < ox1; x++) {
        const uint32_t q = row[x], g = (q >> 8) & 0xFF;
        o[x - ox0] =
            static_cast<int>((q & 0xFF00FF00u) | (((q >> 16) + g) & 0xFF) << 16 | ((q + g) & 0xFF));
      }
    }
    return (_mm_movemask_epi8(alpha) & 0x8888) == 0 && (alphaTail & 0x80000000u) == 0;
  }
#else
  // Undoes the predictor and the colour split, row by row, and packs the
  // rows inside the region. The rows above the top and left of the left
  // edge count as 0, which gives the edge rules of the predictor.
  bool unpredict(const unsigned char *res, uint32_t cw, uint32_t ch, uint32_t ox0, uint32_t ox1,
                 uint32_t oy0, uint32_t oy1, int *dst, size_t stride) {
    const size_t n = size_t{cw} * ch;
    rows_.assign(size_t{cw} * 8, 0);
    unsigned char *prev = rows_.data(), *cur = prev + size_t{cw} * 4;
    uint32_t alphaBits = 0;
    for (uint32_t y = 0; y < ch; y++, res += cw) {
      for (int k = 0; k < 4; k++) {
        unsigned left = 0, upLeft = 0;
        for (uint32_t x = 0; x < cw; x++) {
          const unsigned up = prev[x * 4 + k];
          left = cur[x * 4 + k] = static_cast<unsigned char>(res[x + k * n] + med(left, up, upLeft));
          upLeft = up;
        }
      }
      for (uint32_t x = 0; x < cw; x++) alphaBits |= cur[x * 4];
      if (y >= oy0 && y < oy1) {
        int *out = dst + (y - oy0) * stride;
        for (uint32_t x = ox0; x < ox1; x++) {
          const unsigned char *q = cur + x * 4;
          const uint32_t gv = q[2];
          out[x - ox0] = static_cast<int>((uint32_t{q[0]} << 24) | (((q[1] + gv) & 0xFF) << 16) |
                                          (gv << 8) | ((q[3] + gv) & 0xFF));
        }
      }
      std::swap(prev, cur);
    }
    return (alphaBits & 0x80) == 0;
  }
#endif

  const Header &h_;
  kroImagePtr im_;
  uint32_t rx_, ry_;
  Tally *const tally_;
  PixelSummary seen_;  // of the chunks this decoder decoded, for tally_
  bool shown_ = false;
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx_;
  std::vector<unsigned char> plain_;
#if defined(KRO_SSE2)
  std::vector<uint32_t> work_;  // unpredict()'s rows of pixels
#else
  std::vector<unsigned char> rows_;  // two rows of 4-byte pixels for unpredict()
#endif
  const MemoryCharge charge_;  // a chunk's bytes and unpredict()'s rows of it
};

// Decodes the jobs from a regular file: runs of one chunk row (the chunks
// that fill the same image rows, so the threads fault in pages of their
// own), cut shorter when there are fewer than eight per thread, each read
// with as few preads as its layout in the file allows. Eight, not four:
// A's 64 chunk rows on 15 threads left 4 of them busy in the last of five
// rounds; in halves the decode took 13.3 ms instead of 14.4 (medians of 40).
// One thread may bring its own decoder (`own`, retargeted here). With
// `rowTarget`, each chunk row j goes where rowTarget(j, decoder) points the
// decoder (the jobs of several bands in one go) instead of into im.
using RowTarget = std::function<void(uint32_t j, ChunkDecoder &decoder)>;
bool readPositional(const Input &src, const Header &h, const std::vector<Job> &jobs, int threads,
                    kroImagePtr im, uint32_t rx, uint32_t ry, Progress *progress, ChunkDecoder *own = nullptr,
                    const RowTarget *rowTarget = nullptr, Tally *tally = nullptr) {
  std::vector<size_t> runs;
  for (size_t e = 0; e < jobs.size(); e++)
    if (e == 0 || jobs[e].j != jobs[e - 1].j) runs.push_back(e);
  runs.push_back(jobs.size());
  const size_t rows = runs.size() - 1, want = size_t{8} * static_cast<size_t>(threads);
  if (threads > 1 && rows < want) {
    const size_t pieces = (want + rows - 1) / rows;
    std::vector<size_t> cut;
    for (size_t r = 0; r < rows; r++) {
      const size_t len = runs[r + 1] - runs[r], step = std::max<size_t>(1, (len + pieces - 1) / pieces);
      for (size_t e = runs[r]; e < runs[r + 1]; e += step) cut.push_back(e);
    }
    cut.push_back(jobs.size());
    runs.swap(cut);
  }
  struct Worker {
    std::unique_ptr<ChunkDecoder> decoder;
    std::vector<unsigned char> buf;
  };
  std::vector<Worker> workers(static_cast<size_t>(threads));
  if (own && threads == 1) own->retarget(im, rx, ry);
  std::atomic<bool> bad{false};
  parallelFor(runs.size() - 1, threads, [&](size_t r, int worker) {
    Worker &w = workers[static_cast<size_t>(worker)];
    if (!w.decoder && !(own && threads == 1))
      w.decoder = std::make_unique<ChunkDecoder>(h, im, rx, ry, tally);
    ChunkDecoder &decoder = w.decoder ? *w.decoder : *own;
    if (rowTarget && runs[r] < runs[r + 1]) (*rowTarget)(jobs[runs[r]].j, decoder);
    for (size_t e = runs[r], end = runs[r + 1]; e < end && !bad;) {
      size_t last = e + 1;
      size_t span = jobs[e].len;
      while (last < end && jobs[last].off == jobs[last - 1].off + jobs[last - 1].len &&
             jobs[last].len <= kRunReadBytes - std::min(span, kRunReadBytes))
        span += jobs[last++].len;
      if (w.buf.size() < span) w.buf.resize(span);
      if (!src.readAt(jobs[e].off, w.buf.data(), span)) {
        bad = true;
        return;
      }
      for (size_t pos = 0; e < last; pos += jobs[e++].len) {
        if (!decoder.decode(jobs[e], w.buf.data() + pos)) {
          bad = true;
          return;
        }
        if (progress) progress->step();
      }
    }
  });
  return !bad;
}

// The pixels of a KRO2 file's rectangle, one chunk row a band, read
// again through a descriptor of the source's own (the caller closes its
// stream after the decoding call).
class Kro2Source final : public PixelSource {
 public:
  Kro2Source(const Header &h, int fd, long base, uint64_t size, uint32_t rx, uint32_t ry, int sx, int sy,
             std::vector<Job> jobs, std::vector<size_t> rowStarts)
      : PixelSource(sx, sy, h.trueColor, static_cast<int>(h.cs), static_cast<int>(h.cs - ry % h.cs)),
        h_(h), rx_(rx), ry_(ry), jobs_(std::move(jobs)), rowStarts_(std::move(rowStarts)) {
    in_.adopt(fd, base, size);
    summarisesItself = true;
  }
  ~Kro2Source() override { close(in_.fd()); }

  // Band b into out, on `threads` threads (or on this one, with the
  // decoder given).
  // Band b's rows over out, as an image readPositional fills.
  kroImageStruct bandImage(int b, void *out) const {
    kroImageStruct band{};
    band.sx = width();
    band.sy = rowsOf(b);
    band.trueColor = trueColor();
    if (trueColor())
      band.tpixels = static_cast<int *>(out);
    else
      band.pixels = static_cast<unsigned char *>(out);
    return band;
  }
  // Chunks [from, to) of band b's row into out, which holds the band.
  bool decodeChunks(int b, size_t from, size_t to, void *out, ChunkDecoder *own) const {
    kroImageStruct band = bandImage(b, out);
    const auto first = static_cast<std::ptrdiff_t>(rowStarts_[static_cast<size_t>(b)]);
    const std::vector<Job> jobs(jobs_.begin() + first + static_cast<std::ptrdiff_t>(from),
                                jobs_.begin() + first + static_cast<std::ptrdiff_t>(to));
    return readPositional(in_, h_, jobs, 1, &band, rx_, ry_ + static_cast<uint32_t>(top(b)), nullptr, own);
  }
  size_t chunksOf(int b) const { return rowStarts_[static_cast<size_t>(b) + 1] - rowStarts_[static_cast<size_t>(b)]; }
  // fn(decoder) with a decoder of the pass's (or a new one, outside a pass).
  template <class F>
  bool withDecoder(F &&fn) {
    std::unique_ptr<ChunkDecoder> d;
    {
      const std::lock_guard<std::mutex> hold(decodersLock_);
      if (!decoders_.empty()) {
        d = std::move(decoders_.back());
        decoders_.pop_back();
      }
    }
    if (!d) d = std::make_unique<ChunkDecoder>(h_, nullptr, 0, 0);
    const bool ok = fn(d.get());
    const std::lock_guard<std::mutex> hold(decodersLock_);
    decoders_.push_back(std::move(d));
    return ok;
  }
  // Bands b0 .. b1-1 into out[0 .. b1-b0-1], on `threads` threads in one
  // go: a chunk row of small chunks is too little work to start the
  // threads for on its own.
  bool decodeGroup(int b0, int b1, unsigned char *const *out, int threads, Progress *progress) override {
    std::vector<kroImageStruct> bands(static_cast<size_t>(b1 - b0));
    for (int b = b0; b < b1; b++) bands[static_cast<size_t>(b - b0)] = bandImage(b, out[b - b0]);
    const uint32_t j0 = jobs_.front().j;
    const RowTarget target = [&](uint32_t j, ChunkDecoder &d) {
      const auto b = static_cast<int>(j - j0);
      d.retarget(&bands[static_cast<size_t>(b - b0)], rx_, ry_ + static_cast<uint32_t>(top(b)));
    };
    const std::vector<Job> group(jobs_.begin() + static_cast<std::ptrdiff_t>(rowStarts_[static_cast<size_t>(b0)]),
                                 jobs_.begin() + static_cast<std::ptrdiff_t>(rowStarts_[static_cast<size_t>(b1)]));
    // One thread keeps its decoder from group to group: a tall picture in
    // tiny chunks has a group a chunk, and a new zstd context for each
    // made a 1x1048576 picture in chunks of 1 take minutes.
    if (threads == 1 && !checkDecoder_)
      checkDecoder_ = std::make_unique<ChunkDecoder>(h_, &bands[0], rx_, ry_, tally_);
    return readPositional(in_, h_, group, threads, &bands[0], rx_, ry_ + static_cast<uint32_t>(top(b0)),
                          progress, threads == 1 ? checkDecoder_.get() : nullptr, &target, tally_);
  }
  // The check's groups are summed up into t (null: no longer); the kept
  // decoder adds what it saw when it goes.
  void tallyInto(Tally *t) {
    checkDecoder_.reset();
    tally_ = t;
  }
  const std::vector<Job> &jobs() const { return jobs_; }
  uint64_t end() const { return jobs_.back().off + jobs_.back().len; }
  size_t chunks() const { return jobs_.size(); }

  // The index's summaries of the chunks the rectangle meets, merged: of
  // them all, and of those wholly inside it; `allInside` when every chunk
  // is. False when one has none.
  bool indexSummary(PixelSummary *all, PixelSummary *inner, bool *allInside) const {
    *allInside = true;
    for (const Job &job : jobs_) {
      PixelSummary s;
      if (!PixelSummary::fromCode(job.summary, h_.trueColor, &s)) return false;
      all->merge(s);
      if (inside(job)) inner->merge(s);
      else *allInside = false;
    }
    return true;
  }

  // The rectangle's summary from the index, when every chunk it meets has
  // one and lies wholly inside it (so that its summary is the part's); the
  // decoders then check each against the chunk they decode.
  void summaryFromIndex() {
    PixelSummary all, inner;
    bool allInside = false;
    if (!indexSummary(&all, &inner, &allInside) || !allInside) return;
    summary = inner;
    summary.known = true;
  }

  // A chunk lies wholly inside the rectangle: its summary is its part's.
  bool inside(const Job &job) const {
    return job.i * h_.cs >= rx_ && job.j * h_.cs >= ry_ &&
           job.i * h_.cs + h_.chunkW(job.i) <= rx_ + static_cast<uint32_t>(width()) &&
           job.j * h_.cs + h_.chunkH(job.j) <= ry_ + static_cast<uint32_t>(height());
  }
  // A rectangle that cuts chunks, too large for the cache, of a file whose
  // every chunk has a summary: the inner chunks' summaries are the
  // rectangle's there, and only the edge chunks are decoded and summed up
  // (a chunk row a time, side by side); an edge row's band, decoded whole,
  // stays in the cache for the write. Leaves summary unknown (for the
  // whole pass) when a chunk has none. False when a chunk does not decode.
  bool summariseEdges() {
    PixelSummary all, named;
    bool allInside = false;
    if (!indexSummary(&all, &named, &allInside)) return true;
    size_t bandBytes = 0;
    if (!mulSize(static_cast<size_t>(width()) * pixelBytes(), h_.cs, &bandBytes)) return fail(KRO_E_LIMIT);
    const MemoryCharge charge(bandBytes);
    if (!charge.ok()) return fail(KRO_E_LIMIT);
    std::unique_ptr<unsigned char[]> scratch(new unsigned char[bandBytes]);
    const int threads = threadCount();
    Tally tally;
    for (int b = 0; b < bands(); b++) {
      std::vector<Job> edges;
      for (size_t e = rowStarts_[static_cast<size_t>(b)]; e < rowStarts_[static_cast<size_t>(b) + 1]; e++)
        if (!inside(jobs_[e])) edges.push_back(jobs_[e]);
      if (edges.empty()) continue;
      const bool whole = edges.size() == chunksOf(b);
      std::shared_ptr<Band> kept = whole ? keepable(b) : nullptr;
      kroImageStruct band = bandImage(b, kept ? kept->data() : scratch.get());
      const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(threads), edges.size()));
      const ErrorRecord was = takeError();
      const bool ok = readPositional(in_, h_, edges, n, &band, rx_, ry_ + static_cast<uint32_t>(top(b)), nullptr,
                                     nullptr, nullptr, &tally);
      const int found = takeError().code;
      mergeError(was);
      if (!ok) {
        const int why = found != KRO_OK && found != KRO_E_CORRUPT ? found : unchanged() ? KRO_E_CORRUPT : KRO_E_CHANGED;
        markFailed(why);
        return fail(why);
      }
      if (whole) markChecked(b);
      if (kept) offer(b, std::move(kept));
    }
    if (!unchanged()) return false;
    named.merge(tally.sum);
    summary = named;
    summary.maxIndex = mappedMax(summary.maxIndex);
    summary.known = true;
    return true;
  }

  // Every chunk decoded side by side, its pixels summed up by the chunks'
  // decoders; those that fit stay in the cache for the write. With the
  // index's summaries of every chunk naming one key colour, the decoders
  // also look for it in opaque pixels: the PNG writer then needs no second
  // pass over the rows.
  bool summarise() override {
    if (!summary.known && !fitsCache() && !summariseEdges()) return false;
    const bool keyedByIndex = summary.known && h_.trueColor && !summary.opaque && summary.keyed;
    if (summary.known && !keyedByIndex) return true;
    Tally tally;
    tally.candidate = keyedByIndex;
    tally.key = summary.key;
    if (!keyedByIndex) {
      PixelSummary named, inner;
      bool allInside = false;
      tally.candidate = indexSummary(&named, &inner, &allInside) && h_.trueColor && !named.opaque && named.keyed;
      tally.key = named.key;
    }
    const int threads = threadCount();
    Progress progress("KRO2 chunks read", chunks());
    bool ok = false;
    {
      // Whatever way the pass ends, its decoders hand in their sums before
      // the tally goes.
      struct Untally {
        Kro2Source *source;
        ~Untally() { source->tallyInto(nullptr); }
      } untally{this};
      tallyInto(&tally);
      ok = checkAll(checkGroup(threads), threads, /*keep=*/fitsCache(), &progress, /*onlyUnchecked=*/false);
    }
    if (!ok || !unchanged()) return false;
    summary = tally.sum;
    summary.known = true;
    if (tally.candidate && !tally.sum.opaque && tally.sum.keyed && tally.sum.key == tally.key)
      summary.keyShown = tally.shown ? 1 : 0;
    summary.maxIndex = mappedMax(summary.maxIndex);
    return true;
  }

 protected:
  // One thread: the encoder's workers decode their bands side by side,
  // each with a decoder the pass holds (its zstd context and scratch kept
  // from band to band).
  bool decodeBand(int b, void *out) override {
    return withDecoder([&](ChunkDecoder *d) { return decodeChunks(b, 0, chunksOf(b), out, d); });
  }
  // A chunk at a time: the workers that wait for a chunk row decode its
  // chunks side by side.
  size_t bandParts(int b) const override { return chunksOf(b); }
  bool decodePart(int b, size_t part, void *out) override {
    return withDecoder([&](ChunkDecoder *d) { return decodeChunks(b, part, part + 1, out, d); });
  }
  // A decoder per thread, charged now rather than as the workers' timing
  // has them meet.
  bool prepareThreads(int threads) override {
    const std::lock_guard<std::mutex> hold(decodersLock_);
    while (decoders_.size() < static_cast<size_t>(std::max(threads, 1))) {
      decoders_.push_back(std::make_unique<ChunkDecoder>(h_, nullptr, 0, 0));
      if (!decoders_.back()->charged()) {
        decoders_.clear();
        return false;
      }
    }
    return true;
  }
  void releaseThreads() override {
    const std::lock_guard<std::mutex> hold(decodersLock_);
    decoders_.clear();
  }
  const char *checkName() const override { return "KRO2 chunks read"; }
  uint64_t checkUnits(int b) const override { return chunksOf(b); }
  // With threads, chunk rows are decoded a group at a time, all their
  // chunks side by side, enough for 32 chunks a thread and at most 8 MiB
  // of rows: one row of 64-pixel chunks of a 4096-wide picture kept 15
  // threads starting and stopping 64 times.
  int checkGroup(int threads) const override {
    const size_t bandBytes = static_cast<size_t>(width()) * pixelBytes() * h_.cs;
    const size_t cols = std::max<size_t>(1, jobs_.size() / static_cast<size_t>(bands()));
    const size_t wanted = threads > 1 ? (size_t{32} * static_cast<size_t>(threads) + cols - 1) / cols : 1;
    return static_cast<int>(std::clamp<size_t>(std::min(wanted, (size_t{8} << 20) / std::max<size_t>(bandBytes, 1)), 1,
                                               static_cast<size_t>(bands())));
  }

 private:
  std::mutex decodersLock_;
  std::vector<std::unique_ptr<ChunkDecoder>> decoders_;
  std::unique_ptr<ChunkDecoder> checkDecoder_;
  const Header h_;
  Input in_;
  const uint32_t rx_, ry_;
  const std::vector<Job> jobs_;
  const std::vector<size_t> rowStarts_;  // first job of each chunk row, and the end
  Tally *tally_ = nullptr;
};

// ---- Writing ------------------------------------------------------------

// Puts the unpacked form of the chunk at (x0, y0) into dst.
void packChunk(kroImagePtr im, uint32_t x0, uint32_t y0, uint32_t cw, uint32_t ch,
               unsigned char *dst) {
  const size_t stride = static_cast<size_t>(im->sx);
  for (uint32_t y = 0; y < ch; y++) {
    const size_t at = (size_t{y0} + y) * stride + x0;
    if (!im->trueColor) {
      std::memcpy(dst + size_t{y} * cw, im->pixels + at, cw);
      continue;
    }
    unsigned char *d = dst + size_t{y} * cw * 4;
    // Only 7 alpha bits exist; kroTrueColorGetAlpha reads the same ones.
    for (uint32_t x = 0; x < cw; x++)
      putU32(d + x * 4, static_cast<uint32_t>(im->tpixels[at + x]) & 0x7FFFFFFFu);
  }
}

// Residuals of one plane under the predictor of unpredict().
void predictPlane(const unsigned char *p, uint32_t cw, uint32_t ch, unsigned char *q) {
  q[0] = p[0];
  for (uint32_t x = 1; x < cw; x++) q[x] = static_cast<unsigned char>(p[x] - p[x - 1]);
  for (uint32_t y = 1; y < ch; y++) {
    const unsigned char *row = p + size_t{y} * cw, *up = row - cw;
    unsigned char *out = q + size_t{y} * cw;
    out[0] = static_cast<unsigned char>(row[0] - up[0]);
    uint32_t x = 1;
#if defined(KRO_SSE2)
    // No chain here: 16 predictions at a time, med() as in unpredictRow();
    // the last block overlaps the one before rather than leave a tail.
    const auto load = [](const unsigned char *at) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    };
    while (cw > 16 && x < cw) {
      if (x + 16 > cw) x = cw - 16;
      const __m128i left = load(row + x - 1), above = load(up + x), upLeft = load(up + x - 1);
      const __m128i lo = _mm_min_epu8(left, above), hi = _mm_max_epu8(left, above);
      const __m128i pred = _mm_min_epu8(hi, _mm_adds_epu8(lo, _mm_subs_epu8(hi, upLeft)));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm_sub_epi8(load(row + x), pred));
      x += 16;
    }
#endif
    for (; x < cw; x++)
      out[x] = static_cast<unsigned char>(row[x] - med(row[x - 1], up[x], up[x - 1]));
  }
}

// The compressed form before zstd: planes alpha, red - green, green,
// blue - green, each replaced by its residuals.
void transformChunk(kroImagePtr im, uint32_t x0, uint32_t y0, uint32_t cw, uint32_t ch,
                    unsigned char *planes, unsigned char *dst) {
  const size_t n = size_t{cw} * ch, stride = static_cast<size_t>(im->sx);
  unsigned char *a = planes, *r = a + n, *g = r + n, *b = g + n;
  for (uint32_t y = 0; y < ch; y++) {
    const int *src = im->tpixels + (size_t{y0} + y) * stride + x0;
    const size_t k = size_t{y} * cw;
    uint32_t x = 0;
#if defined(KRO_SSE2)
    // 16 pixels at a time, each byte lane of 32-bit pixels packed down to
    // a plane's bytes (this split was half of enchunk's time on a flat
    // picture, pixel by pixel).
    const __m128i byteMask = _mm_set1_epi32(0xFF), alphaMask = _mm_set1_epi32(0x7F);
    const auto plane = [&](const __m128i *v, int shift, __m128i mask) {
      const auto lane = [&](int q) { return _mm_and_si128(_mm_srli_epi32(v[q], shift), mask); };
      return _mm_packus_epi16(_mm_packs_epi32(lane(0), lane(1)), _mm_packs_epi32(lane(2), lane(3)));
    };
    for (; x + 16 <= cw; x += 16) {
      __m128i v[4];
      for (int q = 0; q < 4; q++) v[q] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + x + 4 * q));
      const __m128i bv = plane(v, 0, byteMask), gv = plane(v, 8, byteMask), rv = plane(v, 16, byteMask);
      const auto put = [&](unsigned char *to, __m128i w) { _mm_storeu_si128(reinterpret_cast<__m128i *>(to + k + x), w); };
      put(a, plane(v, 24, alphaMask));
      put(r, _mm_sub_epi8(rv, gv));
      put(g, gv);
      put(b, _mm_sub_epi8(bv, gv));
    }
#endif
    for (; x < cw; x++) {
      const auto c = static_cast<uint32_t>(src[x]);
      const auto gv = static_cast<unsigned char>(c >> 8);
      a[k + x] = static_cast<unsigned char>((c >> 24) & 0x7F);
      r[k + x] = static_cast<unsigned char>((c >> 16) - gv);
      g[k + x] = gv;
      b[k + x] = static_cast<unsigned char>(c - gv);
    }
  }
  for (int p = 0; p < 4; p++) predictPlane(planes + p * n, cw, ch, dst + p * n);
}

// Large data in pieces, so that an output flushed on close starts its
// write-out while the rest is written.
bool writeBulk(FILE *out, const unsigned char *data, size_t n) {
  constexpr size_t kPiece = size_t{4} << 20;
  for (size_t at = 0; at < n; at += kPiece) {
    if (!writeExact(out, data + at, std::min(kPiece, n - at))) return false;
    startWriteback(out);
  }
  return true;
}

bool writeIndex(FILE *out, const Header &h, const std::vector<uint32_t> &lengths,
                const std::vector<uint32_t> &summaries) {
  unsigned char buf[kEntryBlock * kEntrySize];
  uint64_t off = h.indexEnd;
  for (size_t k = 0; k < lengths.size();) {
    const size_t n = std::min(kEntryBlock, lengths.size() - k);
    for (size_t e = 0; e < n; e++, k++) {
      putU64(buf + e * kEntrySize, off);
      putU32(buf + e * kEntrySize + 8, lengths[k]);
      putU32(buf + e * kEntrySize + 12, summaries[k]);
      off += lengths[k];
    }
    if (!writeExact(out, buf, n * kEntrySize)) return false;
  }
  return true;
}

// The record's palette and settings from the header.
void describe(const Header &h, kroImagePtr im) {
  im->colorsTotal = static_cast<int>(h.colors);
  for (unsigned i = 0; i < h.colors; i++) {
    im->red[i] = h.palette[i * 4];
    im->green[i] = h.palette[i * 4 + 1];
    im->blue[i] = h.palette[i * 4 + 2];
    im->alpha[i] = h.palette[i * 4 + 3];
  }
  im->transparent = h.transparent;
  im->interlace = h.interlace;
}

// The rectangle's pixels stay in the file: the encoder's pass reads and
// checks each chunk as it goes (and kroImageCheck those a failed run did
// not reach). The index was checked: every entry the rectangle meets lies
// within the file with a length its chunk can have.
kroImagePtr streamedRead(Input &src, const Header &h, std::vector<Job> jobs, uint32_t rx, uint32_t ry, int sx,
                         int sy) {
  std::vector<size_t> rowStarts;
  for (size_t e = 0; e < jobs.size(); e++)
    if (e == 0 || jobs[e].j != jobs[e - 1].j) rowStarts.push_back(e);
  rowStarts.push_back(jobs.size());
  const int fd = fcntl(src.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return failNull(KRO_E_IO);
  auto source = std::make_shared<Kro2Source>(h, fd, src.base(), src.size(), rx, ry, sx, sy, std::move(jobs),
                                             std::move(rowStarts));
  size_t bandBytes = 0;
  if (!mulSize(static_cast<size_t>(sx) * source->pixelBytes(), h.cs, &bandBytes)) return nullptr;
  source->summaryFromIndex();
  source->watch(fd, src.opened());
  if (!source->unchanged()) return nullptr;
  // The stream stands where a reading in turn would have left it.
  if (!src.moveTo(source->end())) return nullptr;
  kroImagePtr im = newStreamedImage(sx, sy, h.trueColor, std::move(source));
  if (im) describe(h, im);
  return im;
}

// A streamed image, a chunk row at a time: its rows gathered from the
// source into one band, its chunks coded side by side on the threads and
// written in order. The index precedes the data, so on an output that
// seeks it is written last over a placeholder; elsewhere (a pipe) the
// coded chunks are gathered first, as for an image in memory. The bytes
// are the same either way, and the same as for the image decoded whole.
bool writeStreamed(kroImagePtr im, FILE *out, const Header &h, const unsigned char *head,
                   std::vector<uint32_t> *lengths, std::vector<uint32_t> *summaries, int passThreads) {
  const size_t px = h.trueColor ? 4 : 1, maxChunk = size_t{h.cs} * h.cs * px;
  const int threads = h.cols > 1 ? passThreads : 1;
  // With threads, the rows of the next chunk row are gathered (the file
  // read again: for a PNG, inflated and unfiltered, which is one thread's
  // work) on a thread of their own while the workers code this one, so
  // that the two overlap instead of taking turns.
  bool ahead = threads > 1 && h.rows > 1;
  size_t bandBytes = 0, bothBytes = 0;
  if (!mulSize(size_t{h.width} * px, h.cs, &bandBytes) || !mulSize(bandBytes, ahead ? 2 : 1, &bothBytes)) return false;
  // Only with room for the second band and a coded row besides (at most
  // a band and a block header a chunk): under a ceiling that has none, the
  // rows are gathered as on one thread, so that the verdict does not
  // depend on KRO_THREADS.
  const uint64_t codedRow = uint64_t{bandBytes} + uint64_t{h.cols} * 1024;
  if (ahead && memoryLeft() < uint64_t{bothBytes} + codedRow) {
    ahead = false;
    bothBytes = bandBytes;
  }
  const MemoryCharge charge(bothBytes);
  if (!charge.ok()) return false;
  std::unique_ptr<unsigned char[]> rowsNow(new unsigned char[bandBytes]);
  std::unique_ptr<unsigned char[]> rowsNext(ahead ? new unsigned char[bandBytes] : nullptr);
  kroImageStruct band{};
  band.sx = im->sx;
  band.trueColor = im->trueColor;

  const long start = std::ftell(out);
  const bool seekable = start >= 0 && std::fseek(out, start, SEEK_SET) == 0;
  if (!writeExact(out, head, h.indexStart)) return false;
  if (seekable && !writeIndex(out, h, *lengths, *summaries)) return false;  // a placeholder
  GrowBuffer gathered;

  struct Worker {
    std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx;
    std::vector<unsigned char> planes, chunk;
  };
  std::vector<Worker> workers(static_cast<size_t>(threads));
  std::vector<GrowBuffer> coded(h.cols);
  // One reader, used by one thread at a time: the gathering of chunk row
  // j + 1 starts after that of j was joined.
  RowReader reader(*im);
  const size_t rowBytes = size_t{h.width} * px;
  const auto gather = [&](uint32_t j, unsigned char *dst) {
    for (uint32_t y = 0; y < h.chunkH(j); y++)
      std::memcpy(dst + size_t{y} * rowBytes, reader.row(static_cast<int>(j * h.cs + y)), rowBytes);
  };
  // The gathering ahead, joined on every way out.
  struct Ahead {
    std::thread thread;
    std::exception_ptr error;
    void join() {
      if (thread.joinable()) thread.join();
      if (error) std::rethrow_exception(std::exchange(error, nullptr));
    }
    ~Ahead() {
      if (thread.joinable()) thread.join();
    }
  } next;
  Progress progress("KRO2 chunks written", lengths->size());
  gather(0, rowsNow.get());
  for (uint32_t j = 0; j < h.rows; j++) {
    const uint32_t ch = h.chunkH(j);
    band.sy = static_cast<int>(ch);
    if (h.trueColor)
      band.tpixels = reinterpret_cast<int *>(rowsNow.get());
    else
      band.pixels = rowsNow.get();
    if (reader.failed()) return false;
    if (ahead && j + 1 < h.rows) {
      const HeldSignals mask(/*pipeToo=*/false);  // as for the workers
      next.thread = std::thread([&, j] {
        try {
          gather(j + 1, rowsNext.get());
        } catch (...) {
          next.error = std::current_exception();
        }
      });
    }
    std::atomic<bool> bad{false};
    parallelFor(h.cols, h.compressed ? threads : 1, [&](size_t i, int worker) {
      Worker &w = workers[static_cast<size_t>(worker)];
      const auto ci = static_cast<uint32_t>(i);
      const size_t n = h.chunkBytes(ci, j);
      GrowBuffer &dst = coded[i];
      dst.clear();
      (*summaries)[size_t{j} * h.cols + i] = kro2ChunkSummary(&band, ci * h.cs, 0, h.chunkW(ci), ch);
      if (w.chunk.empty()) w.chunk.resize(maxChunk);
      if (!h.compressed) {
        packChunk(&band, ci * h.cs, 0, h.chunkW(ci), ch, dst.room(n));
        dst.grow(n);
        return;
      }
      if (!w.cctx) {
        w.cctx.reset(ZSTD_createCCtx());
        if (!w.cctx) throw std::bad_alloc();
        if (ZSTD_isError(ZSTD_CCtx_setParameter(w.cctx.get(), ZSTD_c_compressionLevel, kZstdLevel))) {
          bad = true;
          return;
        }
        w.planes.resize(h.trueColor ? maxChunk : 0);
      }
      if (h.trueColor)
        transformChunk(&band, ci * h.cs, 0, h.chunkW(ci), ch, w.planes.data(), w.chunk.data());
      else
        packChunk(&band, ci * h.cs, 0, h.chunkW(ci), ch, w.chunk.data());
      const size_t bound = ZSTD_compressBound(n);
      const size_t got = ZSTD_compress2(w.cctx.get(), dst.room(bound), bound, w.chunk.data(), n);
      if (ZSTD_isError(got)) {
        bad = true;
        return;
      }
      dst.grow(got);
    });
    if (bad) return false;
    for (uint32_t i = 0; i < h.cols; i++) {
      (*lengths)[size_t{j} * h.cols + i] = static_cast<uint32_t>(coded[i].size());
      progress.step();
      if (seekable) {
        if (!writeBulk(out, coded[i].data(), coded[i].size())) return false;
      } else {
        std::memcpy(gathered.room(coded[i].size()), coded[i].data(), coded[i].size());
        gathered.grow(coded[i].size());
      }
    }
    if (j + 1 < h.rows) {
      if (ahead) {
        next.join();
        std::swap(rowsNow, rowsNext);
      } else {
        gather(j + 1, rowsNow.get());
      }
    }
  }
  if (reader.failed()) return false;
  if (!seekable)
    return writeIndex(out, h, *lengths, *summaries) && writeBulk(out, gathered.data(), gathered.size());
  const long end = std::ftell(out);
  return end >= 0 && std::fseek(out, start + static_cast<long>(h.indexStart), SEEK_SET) == 0 &&
         writeIndex(out, h, *lengths, *summaries) && std::fseek(out, end, SEEK_SET) == 0;
}

// Only a PNG's indexes can pass its palette (the KRO and KRO2 decoders
// refuse such files), and not when its PLTE holds every index its depth
// allows.
bool coversEveryIndex(const kroImageStruct &im) {
  const auto *extra = static_cast<const ImageExtra *>(im.extra);
  return !extra || extra->pngDepth <= 0 || extra->pngDepth > 8 || im.colorsTotal >= (1 << extra->pngDepth);
}

}  // namespace

kroImagePtr kro2Read(FILE *in, const Rect *region) {
  Input src;
  Header h;
  if (!src.open(in) || !readHeader(src, &h)) return nullptr;

  // The rectangle clipped to the image, in 64 bits so x + w cannot wrap.
  int64_t x0 = 0, y0 = 0, x1 = h.width, y1 = h.height;
  if (region) {
    if (region->w < 1 || region->h < 1) return failNull(KRO_E_ARGUMENT);
    x0 = std::max<int64_t>(region->x, 0);
    y0 = std::max<int64_t>(region->y, 0);
    x1 = std::min<int64_t>(int64_t{region->x} + region->w, h.width);
    y1 = std::min<int64_t>(int64_t{region->y} + region->h, h.height);
    if (x0 >= x1 || y0 >= y1) return failNull(KRO_E_ARGUMENT);
  }
  const int sx = static_cast<int>(x1 - x0), sy = static_cast<int>(y1 - y0);
  if (src.sized() && h.indexEnd > src.size()) return nullptr;

  const auto cs = static_cast<int64_t>(h.cs);
  const auto i0 = static_cast<uint32_t>(x0 / cs), i1 = static_cast<uint32_t>((x1 - 1) / cs);
  const auto j0 = static_cast<uint32_t>(y0 / cs), j1 = static_cast<uint32_t>((y1 - 1) / cs);
  std::vector<Job> jobs;
  const MemoryCharge index(sizeof(Job) * (i1 - i0 + 1) * (j1 - j0 + 1));
  if (!index.ok()) return nullptr;
  jobs.reserve(size_t{i1 - i0 + 1} * (j1 - j0 + 1));
  if (!readEntries(src, h, i0, i1, j0, j1, &jobs)) return nullptr;
  // A pipe cannot go back: take chunks in the order they lie in the file.
  const auto byOffset = [](const Job &a, const Job &b) { return a.off < b.off; };
  if (!src.sized() && !std::is_sorted(jobs.begin(), jobs.end(), byOffset))
    std::stable_sort(jobs.begin(), jobs.end(), byOffset);

  const auto rx = static_cast<uint32_t>(x0), ry = static_cast<uint32_t>(y0);
  // A file streams: checked here, its pixels read again by the encoder.
  // Other streams (a pipe) cannot be read twice and decode whole.
  if (src.positional()) return streamedRead(src, h, std::move(jobs), rx, ry, sx, sy);
  if (!validSize(sx, sy)) return failNull(KRO_E_LIMIT);
  OwnedImage im(newImage(sx, sy, h.trueColor));
  if (!im) return nullptr;
  describe(h, im.get());

  ChunkBytes bytes;
  const int threads = jobs.size() > 1 ? threadCount() : 1;
  Progress progress("KRO2 chunks read", jobs.size());
  if (threads <= 1) {
    ChunkDecoder decoder(h, im.get(), rx, ry);
    for (const Job &job : jobs) {
      const unsigned char *data = bytes.get(src, job.off, job.len);
      if (!data || !decoder.decode(job, data)) return nullptr;
      progress.step();
    }
    return im.release();
  }
  // Chunks are read in turn, a batch at a time, and decoded side by side:
  // each writes its own part of the image.
  std::vector<std::unique_ptr<ChunkDecoder>> decoders(static_cast<size_t>(threads));
  std::vector<unsigned char> batch;
  uint64_t queued = 0;
  for (const Job &job : jobs) queued += job.len;
  const MemoryCharge batchCharge(static_cast<size_t>(std::min<uint64_t>(kDecodeBatchBytes, queued)));
  if (!batchCharge.ok()) return nullptr;
  std::vector<size_t> starts, runs;
  for (size_t k = 0; k < jobs.size();) {
    batch.clear();
    starts.clear();
    size_t end = k;
    while (end < jobs.size() && (end == k || jobs[end].len <= kDecodeBatchBytes - batch.size())) {
      // Chunks that follow one another in a seekable file come in one read
      // (4096 reads of a few KiB each held the threads back).
      size_t last = end + 1;
      uint64_t span = jobs[end].len;
      const auto room = [&] {
        const uint64_t used = batch.size() + span;
        return used < kDecodeBatchBytes ? kDecodeBatchBytes - used : 0;
      };
      while (src.sized() && last < jobs.size() && jobs[last].off == jobs[last - 1].off + jobs[last - 1].len &&
             jobs[last].len <= room())
        span += jobs[last++].len;
      const size_t at = batch.size();
      if (last - end > 1) {
        batch.resize(at + static_cast<size_t>(span));
        if (!src.moveTo(jobs[end].off) || !src.read(batch.data() + at, static_cast<size_t>(span)))
          return nullptr;
        for (size_t e = end, pos = at; e < last; pos += jobs[e++].len) starts.push_back(pos);
      } else {
        const unsigned char *data = bytes.get(src, jobs[end].off, jobs[end].len);
        if (!data) return nullptr;
        starts.push_back(at);
        batch.insert(batch.end(), data, data + jobs[end].len);
      }
      end = last;
    }
    // A worker takes a run of chunks of one chunk row: they fill the same
    // image rows, so the threads fault in pages of their own (one chunk
    // each left the threads queueing on the page-table lock, no faster
    // than one thread).
    runs.clear();
    for (size_t e = k; e < end; e++)
      if (e == k || jobs[e].j != jobs[e - 1].j) runs.push_back(e);
    runs.push_back(end);
    std::atomic<bool> bad{false};
    parallelFor(runs.size() - 1, threads, [&](size_t r, int worker) {
      std::unique_ptr<ChunkDecoder> &d = decoders[static_cast<size_t>(worker)];
      if (!d) d = std::make_unique<ChunkDecoder>(h, im.get(), rx, ry);
      for (size_t e = runs[r]; e < runs[r + 1] && !bad; e++)
        if (!d->decode(jobs[e], batch.data() + starts[e - k])) bad = true;
    });
    if (bad) return nullptr;
    progress.step(end - k);
    k = end;
  }
  return im.release();
}

void kro2Write(kroImagePtr im, FILE *out, int chunkSize, int fmt) {
  EncoderInput input(im, /*pngRewrite=*/false, /*oneReader=*/true);
  PixelSource *const src = input.source();
  if (!input.usable()) {
    markStreamFailed(out);
    return;
  }
  Header h{};
  h.width = static_cast<uint32_t>(im->sx);
  h.height = static_cast<uint32_t>(im->sy);
  h.trueColor = im->trueColor != 0;
  h.compressed = fmt != KRO2_FMT_RAW;
  h.cs = chunkSize < 1 ? KRO2_DEFAULT_CHUNK
                       : static_cast<uint32_t>(std::min(chunkSize, KRO2_MAX_CHUNK));
  for (;;) {
    h.cols = (h.width - 1) / h.cs + 1;
    h.rows = (h.height - 1) / h.cs + 1;
    if (uint64_t{h.cols} * h.rows <= kKro2MaxChunks) break;
    h.cs *= 2;  // stops at 1024 at the latest: KRO_MAX_DIM / 1024 squared is the cap
  }
  const size_t pixelCount = size_t{h.width} * h.height;

  // A palette image may index entries past colorsTotal (kroImageSetPixel
  // allows it); the file carries them so that every pixel stays readable.
  h.transparent = im->transparent;
  if (!h.trueColor) {
    h.colors = static_cast<unsigned>(std::clamp(im->colorsTotal, 1, KRO_MAX_COLORS));
    // The header's palette covers every index, so a source must say its
    // largest before the first chunk, unless its file's palette covers
    // every index its depth allows (a PNG's full PLTE).
    if (src && !src->summary.known && !coversEveryIndex(*im) && !src->summarise()) {
      markStreamFailed(out, src->failure());
      return;
    }
    const unsigned top = !src ? unsigned{*std::max_element(im->pixels, im->pixels + pixelCount)}
                         : src->summary.known ? static_cast<unsigned>(src->summary.maxIndex) : 0;
    h.colors = std::max(h.colors, top + 1);
    if (!validTransparent(false, h.transparent)) h.transparent = -1;
  }
  h.indexStart = kHeaderSize + 4 * h.colors;
  h.indexEnd = h.indexStart + kEntrySize * uint64_t{h.cols} * h.rows;

  unsigned char head[kHeaderSize + 4 * KRO_MAX_COLORS] = {};
  std::memcpy(head, kMagic, sizeof kMagic);
  putU16(head + 8, 2);
  head[10] = h.trueColor ? 1 : 0;
  head[11] = static_cast<unsigned char>(h.compressed ? kFormatCompressed : kFormatRaw);
  putU32(head + 12, h.width);
  putU32(head + 16, h.height);
  putU32(head + 20, h.cs);
  putU32(head + 24, im->interlace ? 1 : 0);
  putU32(head + 28, static_cast<uint32_t>(h.transparent));
  putU16(head + 32, h.colors);
  putU16(head + 34, 1);  // levels: the picture alone
  for (unsigned i = 0; i < h.colors; i++) {
    unsigned char *e = head + kHeaderSize + i * 4;
    e[0] = static_cast<unsigned char>(im->red[i]);
    e[1] = static_cast<unsigned char>(im->green[i]);
    e[2] = static_cast<unsigned char>(im->blue[i]);
    e[3] = static_cast<unsigned char>(std::clamp(im->alpha[i], 0, KRO_ALPHA_TRANSPARENT));
  }

  std::vector<uint32_t> lengths(size_t{h.cols} * h.rows), summaries(lengths.size());
  const size_t maxChunk = size_t{h.cs} * h.cs * (h.trueColor ? 4 : 1);
  if (src) {
    long at = -1;
    const bool wrote = input.untilItFits(
        [&] {
          at = std::ftell(out);
          return writeStreamed(im, out, h, head, &lengths, &summaries, input.threads());
        },
        [&] { return at >= 0 && std::ftell(out) == at; });
    if (!wrote || input.failed()) markStreamFailed(out, input.failure());
    return;
  }
  const MemoryCharge chunkCharge(maxChunk);
  if (!chunkCharge.ok()) throw std::bad_alloc();
  std::vector<unsigned char> chunk(maxChunk);

  if (!h.compressed) {
    for (uint32_t j = 0, k = 0; j < h.rows; j++)
      for (uint32_t i = 0; i < h.cols; i++)
        lengths[k++] = static_cast<uint32_t>(h.chunkBytes(i, j));
    // The index, summaries and all, precedes the chunks.
    parallelFor(summaries.size(), summaries.size() > 1 ? threadCount() : 1, [&](size_t k, int) {
      const auto i = static_cast<uint32_t>(k % h.cols), j = static_cast<uint32_t>(k / h.cols);
      summaries[k] = kro2ChunkSummary(im, i * h.cs, j * h.cs, h.chunkW(i), h.chunkH(j));
    });
    if (!writeExact(out, head, h.indexStart) || !writeIndex(out, h, lengths, summaries)) {
      markStreamFailed(out);
      return;
    }
    for (uint32_t j = 0; j < h.rows; j++)
      for (uint32_t i = 0; i < h.cols; i++) {
        packChunk(im, i * h.cs, j * h.cs, h.chunkW(i), h.chunkH(j), chunk.data());
        if (!writeExact(out, chunk.data(), h.chunkBytes(i, j))) {
          markStreamFailed(out);
          return;
        }
      }
    return;
  }

  // The index precedes the data, so the compressed chunks are gathered
  // first.
  struct Worker {
    std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx;
    std::vector<unsigned char> planes, chunk;
    MemoryCharge charge;
  };
  const auto prepare = [&](Worker &w) {
    w.cctx.reset(ZSTD_createCCtx());
    if (!w.cctx) throw std::bad_alloc();
    w.charge = MemoryCharge(h.trueColor ? 2 * maxChunk : maxChunk);
    if (!w.charge.ok()) throw std::bad_alloc();
    w.planes.resize(h.trueColor ? maxChunk : 0);
    w.chunk.resize(maxChunk);
    return !ZSTD_isError(ZSTD_CCtx_setParameter(w.cctx.get(), ZSTD_c_compressionLevel, kZstdLevel));
  };
  // Chunk k into dst (room for its bound): the frame's size, or a zstd error.
  const auto compressChunk = [&](Worker &w, size_t k, unsigned char *dst, size_t room) {
    const auto i = static_cast<uint32_t>(k % h.cols), j = static_cast<uint32_t>(k / h.cols);
    const size_t n = h.chunkBytes(i, j);
    summaries[k] = kro2ChunkSummary(im, i * h.cs, j * h.cs, h.chunkW(i), h.chunkH(j));
    if (h.trueColor)
      transformChunk(im, i * h.cs, j * h.cs, h.chunkW(i), h.chunkH(j), w.planes.data(), w.chunk.data());
    else
      packChunk(im, i * h.cs, j * h.cs, h.chunkW(i), h.chunkH(j), w.chunk.data());
    return ZSTD_compress2(w.cctx.get(), dst, room, w.chunk.data(), n);
  };
  const size_t chunks = lengths.size();
  const int threads = chunks > 1 ? threadCount() : 1;
  Progress progress("KRO2 chunks written", chunks);
  GrowBuffer data;
  if (threads <= 1) {
    Worker w;
    if (!prepare(w)) {
      markStreamFailed(out);
      return;
    }
    for (size_t k = 0; k < chunks; k++) {
      const size_t bound = ZSTD_compressBound(h.chunkBytes(static_cast<uint32_t>(k % h.cols),
                                                           static_cast<uint32_t>(k / h.cols)));
      const size_t got = compressChunk(w, k, data.room(bound), bound);
      if (ZSTD_isError(got)) {
        markStreamFailed(out);
        return;
      }
      lengths[k] = static_cast<uint32_t>(got);
      data.grow(got);
      progress.step();
    }
  } else {
    // Runs of chunks compressed side by side, each run into a buffer of its
    // own, written in index order after the index: the threads start once,
    // and no frame is copied again (batches of 256 chunks appended to one
    // buffer made a 4096x4096 picture wait on 16 starts and 25 MB of copy).
    // A run is a chunk row, cut shorter when there are fewer rows than
    // threads.
    std::vector<size_t> runs;
    const size_t rowsWanted = size_t{4} * static_cast<size_t>(threads);
    const size_t perRun = h.rows >= rowsWanted ? h.cols
                                               : std::max<size_t>(1, h.cols * size_t{h.rows} / rowsWanted);
    for (uint32_t j = 0; j < h.rows; j++)
      for (size_t i = 0; i < h.cols; i += perRun) runs.push_back(size_t{j} * h.cols + i);
    runs.push_back(chunks);
    std::vector<Worker> workers(static_cast<size_t>(threads));
    std::unique_ptr<GrowBuffer[]> parts(new GrowBuffer[runs.size() - 1]);
    std::atomic<bool> bad{false};
    parallelFor(runs.size() - 1, threads, [&](size_t r, int worker) {
      Worker &w = workers[static_cast<size_t>(worker)];
      if (!w.cctx && !prepare(w)) {
        bad = true;
        return;
      }
      // Room for the run's frames at their largest, taken at once: growing
      // the buffers chunk by chunk had the workers queue on the address
      // space lock (realloc remaps), and only the pages written are touched.
      const auto bound = [&](size_t c) {
        return ZSTD_compressBound(
            h.chunkBytes(static_cast<uint32_t>(c % h.cols), static_cast<uint32_t>(c / h.cols)));
      };
      size_t total = 0;
      for (size_t c = runs[r]; c < runs[r + 1]; c++)
        if (!addSize(total, bound(c), &total)) throw std::bad_alloc();
      parts[r].room(total, true);
      for (size_t c = runs[r]; c < runs[r + 1] && !bad; c++) {
        const size_t got = compressChunk(w, c, parts[r].room(bound(c)), bound(c));
        if (ZSTD_isError(got)) {
          bad = true;
          return;
        }
        lengths[c] = static_cast<uint32_t>(got);
        parts[r].grow(got);
        progress.step();
      }
    });
    if (bad || !writeExact(out, head, h.indexStart) || !writeIndex(out, h, lengths, summaries)) {
      markStreamFailed(out);
      return;
    }
    for (size_t r = 0; r + 1 < runs.size(); r++)
      if (!writeBulk(out, parts[r].data(), parts[r].size())) {
        markStreamFailed(out);
        return;
      }
    return;
  }
  if (!writeExact(out, head, h.indexStart) || !writeIndex(out, h, lengths, summaries) ||
      !writeBulk(out, data.data(), data.size()))
    markStreamFailed(out);
}

// ---- Shared with the file handle and the level builder (kro_kro2.h) ----

bool kro2ParseHeader(const unsigned char *b, Kro2Header *h) {
  if (std::memcmp(b, kMagic, sizeof kMagic) != 0) return false;
  h->version = getU16(b + 8);
  if (h->version != 1 && h->version != 2) return false;
  const unsigned kind = b[10], format = b[11];
  const uint32_t flags = getU32(b + 24);
  if (kind > 1 || (format != kFormatRaw && format != kFormatCompressed) || (flags & ~1u) != 0) return false;
  h->width = getU32(b + 12);
  h->height = getU32(b + 16);
  h->cs = getU32(b + 20);
  h->trueColor = kind == 1;
  h->compressed = format == kFormatCompressed;
  h->interlace = flags & 1;
  h->transparent = static_cast<int32_t>(getU32(b + 28));
  h->colors = getU16(b + 32);
  if (h->width < 1 || h->height < 1) return false;
  if (h->width > KRO_MAX_DIM || h->height > KRO_MAX_DIM) return fail(KRO_E_LIMIT);
  if (h->cs < 1 || h->cs > KRO2_MAX_CHUNK) return false;
  if (h->trueColor ? h->colors != 0 : (h->colors < 1 || h->colors > KRO_MAX_COLORS)) return false;
  if (!validTransparent(h->trueColor, h->transparent)) return false;
  h->cols = (h->width - 1) / h->cs + 1;
  h->rows = (h->height - 1) / h->cs + 1;
  if (h->chunks() > kKro2MaxChunks) return fail(KRO_E_LIMIT);
  // Version 1 has the field reserved, 0; version 2 has the picture alone
  // or every level down to one chunk.
  const unsigned levels = getU16(b + 34);
  if (h->version == 1 ? levels != 0
                      : levels != 1 && levels != kro2LevelCount(h->width, h->height, h->cs))
    return false;
  h->levels = h->version == 1 ? 1 : levels;
  h->entrySize = h->version == 1 ? kKro2EntrySizeV1 : kKro2EntrySizeV2;
  h->levelTable = kHeaderSize + 4 * h->colors;
  h->indexStart = h->levelTable + kKro2LevelEntrySize * (h->levels - 1);
  h->indexEnd = h->indexStart + h->entrySize * h->chunks();
  return true;
}

bool kro2CheckPalette(const Kro2Header &h) {
  for (unsigned i = 0; i < h.colors; i++)
    if (h.palette[i * 4 + 3] > KRO_ALPHA_TRANSPARENT) return false;
  return true;
}

bool kro2CheckEntry(const Kro2Header &h, const Kro2Job &job, uint64_t fileSize) {
  const size_t want = h.chunkBytes(job.i, job.j);
  if (job.off < h.indexEnd) return false;
  if (job.off > fileSize || job.len > fileSize - job.off) return false;
  // zstd never needs more than ZSTD_COMPRESSBOUND for any data, so a
  // longer frame is a lie, and the bound caps a pipe's read buffer.
  return h.compressed ? job.len >= 1 && job.len <= ZSTD_COMPRESSBOUND(want) : job.len == want;
}

bool kro2ReadChunks(const Kro2Header &h, int fd, uint64_t fileSize, const std::vector<Kro2Job> &jobs,
                    int threads, kroImagePtr im, uint32_t rx, uint32_t ry) {
  Input in;
  in.adopt(fd, 0, fileSize);
  return readPositional(in, h, jobs, threads, im, rx, ry, nullptr);
}

unsigned kro2LevelCount(uint32_t width, uint32_t height, uint32_t cs) {
  unsigned n = 1;
  for (; width > cs || height > cs; n++) {
    width = (width + 1) / 2;
    height = (height + 1) / 2;
  }
  return n;
}

Kro2Header kro2Level(const Kro2Header &h0, unsigned l, bool compressed) {
  Kro2Header h = h0;
  for (unsigned k = 0; k < l; k++) {
    h.width = (h.width + 1) / 2;
    h.height = (h.height + 1) / 2;
  }
  if (l > 0) {
    h.trueColor = true;
    h.colors = 0;
    h.transparent = -1;
    h.compressed = compressed;
  }
  h.cols = (h.width - 1) / h.cs + 1;
  h.rows = (h.height - 1) / h.cs + 1;
  return h;
}

void kro2PackChunk(kroImagePtr im, uint32_t x0, uint32_t y0, uint32_t cw, uint32_t ch, unsigned char *dst) {
  packChunk(im, x0, y0, cw, ch, dst);
}

void kro2TransformChunk(kroImagePtr im, uint32_t x0, uint32_t y0, uint32_t cw, uint32_t ch,
                        unsigned char *planes, unsigned char *dst) {
  transformChunk(im, x0, y0, cw, ch, planes, dst);
}

int kro2ZstdLevel() { return kZstdLevel; }

uint32_t kro2ChunkSummary(const kroImageStruct *im, uint32_t x0, uint32_t y0, uint32_t cw, uint32_t ch) {
  PixelSummary s;
  const size_t stride = static_cast<size_t>(im->sx);
  for (uint32_t y = 0; y < ch; y++) {
    const size_t at = (size_t{y0} + y) * stride + x0;
    s.add(im->trueColor ? static_cast<const void *>(im->tpixels + at) : im->pixels + at, cw,
          im->trueColor != 0);
  }
  return s.code(im->trueColor != 0);
}

void kro2Describe(const Kro2Header &h, kroImagePtr im) { describe(h, im); }

}  // namespace kro::detail

using namespace kro::detail;

extern "C" {

kroImagePtr kroImageCreateFromKro2(FILE *in) {
  return decodeEntry(in, [&] { return kro2Read(in, nullptr); });
}

kroImagePtr kroImageCreateFromKro2Part(FILE *in, int x, int y, int w, int h) {
  const Rect r{x, y, w, h};
  return decodeEntry(in, [&] { return kro2Read(in, &r); });
}

void kroImageKro2(kroImagePtr im, FILE *out, int chunkSize, int fmt) {
  encodeEntry(im, out, [&] { kro2Write(im, out, chunkSize, fmt); });
}

}  // extern "C"
