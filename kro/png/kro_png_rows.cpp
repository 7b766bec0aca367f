// PNG rows one at a time: our own chunk walker and unfiltering over ISA-L's
// streaming inflate (3x zlib's speed on photographs), with the checks and
// results of the whole-image decoder (libpng as kro_png.cpp sets it up):
// every CRC, the chunk order rules, image data that ends early, bad filter
// bytes, and a bound on image data past the last row.
#include "kro_png_rows.h"

#include <sys/stat.h>

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#if defined(KRO_SSE2)
#include <emmintrin.h>
#endif

#include "kro_png_internal.h"

namespace kro::detail {
namespace {

using png::Buffer;
using png::kAdam7;
using png::kWhole;
using png::Pass;

constexpr uint32_t chunkName(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint32_t(uint8_t(s[3]));
}
constexpr uint32_t kIhdr = chunkName("IHDR"), kPlte = chunkName("PLTE"), kIdat = chunkName("IDAT"),
                   kIend = chunkName("IEND"), kTrns = chunkName("tRNS");
bool isCritical(uint32_t type) { return !(type & 0x20000000U); }

// Compressed data is read in windows of this size, rows inflated in
// batches of about this many bytes (at least one row).
constexpr size_t kInWindow = size_t{256} << 10;
constexpr size_t kRowWindow = size_t{256} << 10;

// 16-bit sample to 8 bits, rounded, as libpng's png_set_scale_16 does it.
inline int scale16(int hi, int lo) { return hi + ((((lo - hi + 128) * 65535)) >> 24); }

#if defined(KRO_SSE2)
// Paeth for 3- and 4-byte pixels, one pixel a step in 16-bit lanes: each
// pixel needs the one before it, so the gain is doing a pixel's channels
// and its three distances at once (3x the byte loop on photographs).
// Pixels are loaded 4 bytes at a time: the caller's buffers have a byte
// after each row.
inline __m128i loadPixel(const unsigned char *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), _mm_setzero_si128());
}
inline __m128i abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

// The pixel from its filtered value d and its neighbours left, above and
// above-left.
inline __m128i paethPixel(__m128i a, __m128i b, __m128i c, __m128i d) {
  const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
  const __m128i pa = abs16(bc), pb = abs16(ac), pc = abs16(_mm_add_epi16(ac, bc));
  const __m128i least = _mm_min_epi16(pa, _mm_min_epi16(pb, pc));
  const __m128i isA = _mm_cmpeq_epi16(least, pa), isB = _mm_cmpeq_epi16(least, pb);
  const __m128i bOrC = _mm_or_si128(_mm_and_si128(isB, b), _mm_andnot_si128(isB, c));
  const __m128i pred = _mm_or_si128(_mm_and_si128(isA, a), _mm_andnot_si128(isA, bOrC));
  return _mm_and_si128(_mm_add_epi16(d, pred), _mm_set1_epi16(0xFF));
}

// Stores pixel k of a row of `count` and loads the filtered pixel k + 1
// into *d. Stores are exactly a pixel wide: a wider one would overlap the
// next pixel's load, which then waits for the store.
template <size_t kBpp>
inline void storePixel(unsigned char *row, size_t k, size_t count, __m128i x, __m128i *d) {
  const uint32_t out = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(x, x)));
  if (k + 1 < count) *d = loadPixel(row + (k + 1) * kBpp);
  unsigned char *p = row + k * kBpp;
  if constexpr (kBpp == 4) {
    std::memcpy(p, &out, 4);
  } else {
    const auto low = static_cast<uint16_t>(out);
    std::memcpy(p, &low, 2);
    p[2] = static_cast<unsigned char>(out >> 16);
  }
}

template <size_t kBpp>
void paethSimd(unsigned char *cur, const unsigned char *prev, size_t n) {
  const size_t count = n / kBpp;
  __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128(), d = loadPixel(cur);
  for (size_t k = 0; k < count; k++) {
    const __m128i b = loadPixel(prev + k * kBpp);
    const __m128i x = paethPixel(a, b, c, d);
    storePixel<kBpp>(cur, k, count, x, &d);
    a = x;
    c = b;
  }
}

// Two Paeth rows at once, the second a pixel behind: its pixel k - 1
// needs the first row's k - 1 and k - 2, just made, so the two chains of
// dependent pixels run side by side (1.7x one row at a time).
template <size_t kBpp>
void paethPair(unsigned char *r0, const unsigned char *prev, unsigned char *r1, size_t n) {
  const size_t count = n / kBpp;
  const __m128i zero = _mm_setzero_si128();
  __m128i a0 = zero, c0 = zero, d0 = loadPixel(r0);
  __m128i a1 = zero, d1 = loadPixel(r1);
  __m128i up1 = zero, upLeft1 = zero;  // the first row's pixels k - 1 and k - 2
  for (size_t k = 0; k <= count; k++) {
    __m128i x0 = zero;
    if (k < count) {
      const __m128i b = loadPixel(prev + k * kBpp);
      x0 = paethPixel(a0, b, c0, d0);
      storePixel<kBpp>(r0, k, count, x0, &d0);
      a0 = x0;
      c0 = b;
    }
    if (k > 0) {
      const __m128i x1 = paethPixel(a1, up1, upLeft1, d1);
      storePixel<kBpp>(r1, k - 1, count, x1, &d1);
      a1 = x1;
    }
    upLeft1 = up1;
    up1 = x0;
  }
}
#endif

void *heapAllocate(size_t n) { return std::malloc(n ? n : 1); }
void heapRelease(void *p, size_t) { std::free(p); }
constexpr PngRowStorage kHeap = {heapAllocate, heapRelease};
const PngRowStorage *storage = &kHeap;

// ISA-L loads its input 8 bytes at a time and, on damaged data, reads a
// few bytes past what it was given (3 seen); the Paeth loads a byte past
// a row.
// Every buffer they read has this much room after its data.
constexpr size_t kReadSlack = 64;

// A buffer from `storage`, counted against the memory ceiling.
struct StorageFree {
  size_t n = 0;
  void operator()(unsigned char *p) const {
    storage->release(p, n);
    memoryRelease(n);
  }
};
using ReadBuffer = std::unique_ptr<unsigned char[], StorageFree>;

ReadBuffer allocateRead(size_t n) {
  if (!memoryReserve(n)) throw std::bad_alloc();
  auto *p = static_cast<unsigned char *>(storage->allocate(n));
  if (!p) {
    memoryRelease(n);
    throw std::bad_alloc();
  }
  return ReadBuffer(p, StorageFree{n});
}

}  // namespace

void setPngRowStorage(const PngRowStorage *s) { storage = s ? s : &kHeap; }

struct PngRowReader::State {
  FILE *in = nullptr;
  bool failed = false, opened = false, finished = false;

  // ---- Header -------------------------------------------------------------
  int sx = 0, sy = 0, colorType = 0, depth = 0, channels = 1;
  bool interlaced = false, palette = false;
  bool havePlte = false, haveTrns = false;
  bool trnsCancelled = false;  // a tRNS before PLTE in a truecolour file
  int trnsGray = 0, trnsRed = 0, trnsGreen = 0, trnsBlue = 0;
  int colors = 0, transparent = -1;
  int red[256] = {}, green[256] = {}, blue[256] = {}, alpha[256] = {};
  int alphaBits[256];
  int maxIndex = 0;

  // ---- Chunks -------------------------------------------------------------
  uint32_t chunkType = 0;
  uint32_t chunkLen = 0, chunkLeft = 0;  // data bytes of the current chunk, not yet read
  uint32_t crc = 0;        // of the current chunk's type and data read so far
  bool inIdat = false;     // the current chunk is one of the IDAT run
  bool idatRunOver = false;  // the chunk after the run has its header read

  // ---- Image data -----------------------------------------------------------
  std::unique_ptr<inflate_state> z;
  ReadBuffer inBuf;
  size_t inWindow = kInWindow;  // no larger than what is left of a file
  unsigned char *next = nullptr;  // window bytes not yet handed over
  uint32_t pending = 0, feedAt = 0;  // their count; the chunk offset of next
  uint64_t idatRead = 0;   // IDAT data bytes read from the file
  bool streamEnded = false;
  bool broken = false;     // the inflater found damage
  bool breakOnOutput = false;  // in a symbol that gives output (a match)
  uint64_t rawOut = 0, brokenAt = 0;  // bytes inflated; where the good ones end
  size_t finalBudget = 0;  // compressed bytes the stream may take past the last row

  // Rows of the current pass: slot 0 holds the row before the batch
  // (unfiltered), slots 1..batchRows the batch; each slot is a filter byte
  // and the row's bytes.
  ReadBuffer raw;
  size_t rawStride = 0, rawSlots = 0, bpp = 1;
  int pass = 0, passWidth = 0, passRowsLeft = 0;
  size_t passRowBytes = 0;
  int batchRows = 0, batchCount = 0, batchPos = 0;
  int row = 0;  // rows handed out

  // Interlaced: every pass decoded into the whole image at the first read.
  Buffer whole;
  MemoryCharge wholeCharge;
  std::vector<unsigned char> passPixels;

  size_t pixelBytes() const { return palette ? 1 : sizeof(int); }

  // ---- Reading ------------------------------------------------------------

  bool readRaw(void *buf, size_t n) { return readExact(in, buf, n); }

  bool chunkHeader() {
    unsigned char h[8];
    if (!readRaw(h, 8)) return false;
    const uint32_t len = getU32(h);
    if (len > 0x7FFFFFFFU) return false;
    for (int i = 4; i < 8; i++)
      if (!((h[i] >= 'A' && h[i] <= 'Z') || (h[i] >= 'a' && h[i] <= 'z'))) return false;
    chunkType = getU32(h + 4);
    chunkLen = chunkLeft = len;
    crc = libdeflate_crc32(0, h + 4, 4);
    return true;
  }

  bool chunkData(void *buf, size_t n) {
    if (n > chunkLeft || !readRaw(buf, n)) return false;
    crc = libdeflate_crc32(crc, buf, n);
    chunkLeft -= static_cast<uint32_t>(n);
    return true;
  }

  // Reads what is left of the chunk and checks its CRC.
  bool chunkEnd() {
    unsigned char buf[4096];
    while (chunkLeft)
      if (!chunkData(buf, std::min<size_t>(chunkLeft, sizeof buf))) return false;
    unsigned char c[4];
    return readRaw(c, 4) && getU32(c) == crc;
  }

  // ---- Header chunks --------------------------------------------------------

  bool readIhdr() {
    unsigned char d[13];
    if (chunkType != kIhdr || chunkLeft != 13 || !chunkData(d, 13) || !chunkEnd()) return false;
    const uint32_t w = getU32(d), h = getU32(d + 4);
    depth = d[8];
    colorType = d[9];
    if (w == 0 || h == 0 || w > KRO_MAX_DIM || h > KRO_MAX_DIM) return false;
    bool depthOk = false;
    switch (colorType) {
      case png::kGrey: depthOk = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; channels = 1; break;
      case png::kPalette: depthOk = depth == 1 || depth == 2 || depth == 4 || depth == 8; channels = 1; break;
      case png::kRgb: depthOk = depth == 8 || depth == 16; channels = 3; break;
      case png::kGreyAlpha: depthOk = depth == 8 || depth == 16; channels = 2; break;
      case png::kRgba: depthOk = depth == 8 || depth == 16; channels = 4; break;
      default: return false;
    }
    if (!depthOk || d[10] != 0 || d[11] != 0 || d[12] > 1) return false;
    sx = static_cast<int>(w);
    sy = static_cast<int>(h);
    interlaced = d[12] == 1;
    palette = colorType == png::kPalette;
    bpp = static_cast<size_t>((depth * channels + 7) / 8);
    return !interlaced || validSize(sx, sy);
  }

  bool readPlte() {
    if (havePlte) return false;  // a second one is an error wherever it is
    havePlte = true;
    if (!(colorType & 2) || chunkLeft > 3 * 256 || chunkLeft % 3) {
      // Grey files ignore it, and so does a truecolour file whose one is
      // malformed; a colour-mapped file cannot do without.
      if (palette && (colorType & 2)) return false;
      return chunkEnd();
    }
    unsigned char d[3 * 256];
    const uint32_t len = chunkLeft;
    if (!chunkData(d, len) || !chunkEnd()) return false;
    const int count = static_cast<int>(len / 3);
    if (count == 0) return false;
    // libpng drops the entries past what the bit depth can index.
    const int keep = palette ? std::min(count, 1 << depth) : count;
    if (palette) {
      colors = keep;
      for (int i = 0; i < keep; i++) {
        red[i] = d[3 * i];
        green[i] = d[3 * i + 1];
        blue[i] = d[3 * i + 2];
        alpha[i] = KRO_ALPHA_OPAQUE;
      }
    }
    // A tRNS before PLTE is void; libpng then finds no alpha to add to a
    // truecolour row and the whole-image decoder refuses the file.
    if (haveTrns && !palette) trnsCancelled = true;
    return true;
  }

  bool readTrns() {
    if (haveTrns || (palette && !havePlte) || (colorType & 4)) return chunkEnd();  // ignored
    unsigned char d[256];
    const uint32_t len = chunkLeft;
    if (colorType == png::kGrey ? len != 2 : colorType == png::kRgb ? len != 6 : (len == 0 || len > static_cast<uint32_t>(colors)))
      return chunkEnd();
    if (!chunkData(d, len) || !chunkEnd()) return false;
    haveTrns = true;
    if (colorType == png::kGrey) {
      trnsGray = static_cast<int>(getU16(d));
    } else if (colorType == png::kRgb) {
      trnsRed = static_cast<int>(getU16(d));
      trnsGreen = static_cast<int>(getU16(d + 2));
      trnsBlue = static_cast<int>(getU16(d + 4));
    } else {
      for (uint32_t i = 0; i < len; i++) {
        alpha[i] = alphaFrom8(d[i]);
        if (transparent < 0 && d[i] == 0) transparent = static_cast<int>(i);
      }
    }
    return true;
  }

  // ---- Image data -----------------------------------------------------------

  // Hands the inflater the next piece of the window: at most to the next
  // 8 KiB boundary of the IDAT chunk, where libpng's reads stop, so that
  // damage shows in the same read as there (see drain).
  void feed() {
    constexpr uint32_t kPiece = 8192;
    const uint32_t n = std::min(pending, kPiece - feedAt % kPiece);
    if (checking) check(next, n);
    z->next_in = next;
    z->avail_in = n;
    next += n;
    pending -= n;
    feedAt += n;
  }

  // ISA-L takes a match that reaches back before the stream's start (it
  // copies whatever its buffers hold); zlib refuses it. Such a match can
  // only come within the stream's first window, so zlib inflates that far
  // beside it, from the same pieces, and its verdict counts.
  bool checking = false;
  z_stream zc{};
  uint64_t checkedOut = 0, checkWindow = 0;

  void check(const unsigned char *data, uint32_t n) {
    unsigned char sink[1 << 14];
    zc.next_in = const_cast<unsigned char *>(data);
    zc.avail_in = n;
    while (checking && zc.avail_in) {
      zc.next_out = sink;
      zc.avail_out = sizeof sink;
      const int ret = inflate(&zc, Z_NO_FLUSH);
      checkedOut += sizeof sink - zc.avail_out;
      if (ret == Z_STREAM_END || checkedOut >= checkWindow) {
        stopChecking();
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        noteBreak(checkedOut, zc.msg && std::strcmp(zc.msg, "invalid distance too far back") == 0);
        stopChecking();
      }
    }
  }

  void stopChecking() {
    if (checking) inflateEnd(&zc);
    checking = false;
  }

  ~State() { stopChecking(); }

  // Fills the input window from the IDAT run, at most `limit` bytes; false
  // on a broken chunk. No data and no failure: the run is over.
  bool refill(size_t limit, bool *got) {
    *got = false;
    if (pending) {
      feed();
      *got = true;
      return true;
    }
    while (!idatRunOver && chunkLeft == 0) {
      if (!chunkEnd() || !chunkHeader()) return false;
      if (chunkType != kIdat) {
        idatRunOver = true;
        inIdat = false;
      }
    }
    if (idatRunOver) return true;
    const size_t n = std::min({static_cast<size_t>(chunkLeft), inWindow, std::max<size_t>(limit, 1)});
    feedAt = chunkLen - chunkLeft;
    if (!chunkData(inBuf.get(), n)) return false;
    idatRead += n;
    next = inBuf.get();
    pending = static_cast<uint32_t>(n);
    feed();
    *got = true;
    return true;
  }

  // The zlib header, checked as zlib checks it when libpng lets it take
  // the window size from the stream.
  bool startStream() {
    unsigned char h[2];
    for (int i = 0; i < 2; i++) {
      bool got = true;
      while (z->avail_in == 0 && got)
        if (!refill(kInWindow, &got)) return false;
      if (!got) return false;
      h[i] = *z->next_in++;
      z->avail_in--;
    }
    if ((h[0] & 15) != 8 || (h[0] >> 4) > 7 || ((h[0] << 8) | h[1]) % 31 != 0 || (h[1] & 0x20)) return false;
    z->hist_bits = static_cast<uint32_t>((h[0] >> 4) + 8);
    checkWindow = uint64_t{1} << z->hist_bits;
    // zlib takes raw windows of 512 bytes and up.
    if (inflateInit2(&zc, -std::max(9, static_cast<int>(z->hist_bits))) != Z_OK) return false;
    checking = true;
    if (z->avail_in) check(z->next_in, z->avail_in);
    return true;
  }

  // Damage after `at` good bytes. A match reaching too far back is found
  // only as zlib goes to copy it, which a full row stops it doing: past
  // the last row it is found later, where libpng lets it pass.
  void noteBreak(uint64_t at, bool badMatch) {
    if (broken && at >= brokenAt) return;
    broken = true;
    brokenAt = at;
    breakOnOutput = badMatch;
  }

  // Whether damage found after the rows refuses the file: not when data
  // past the rows came first.
  bool breaksRows(uint64_t rowsEnd) const { return broken && brokenAt + (breakOnOutput ? 1 : 0) <= rowsEnd; }

  // One call of the inflater; false when it made no progress. Damage is
  // noted in `broken` with where the good data ends (ISA-L reports it while
  // output it decoded before it is still to be handed over).
  bool inflateStep() {
    const uint32_t in0 = z->avail_in, out0 = z->avail_out;
    const int ret = isal_inflate(z.get());
    rawOut += out0 - z->avail_out;
    if (ret != ISAL_DECOMP_OK) {
      noteBreak(rawOut + static_cast<uint64_t>(std::max(0, z->tmp_out_valid - z->tmp_out_processed)),
                ret == ISAL_INVALID_LOOKBACK);
      // Past an error ISA-L may count more input taken than it was given
      // (avail_in wraps), and would read on from there: it gets no more.
      z->next_in = inBuf.get();
      z->avail_in = 0;
    } else if (z->block_state == ISAL_BLOCK_FINISH) {
      streamEnded = true;
    }
    // total_out is 32 bits and only bounds how far back a match may reach:
    // past 2 GiB of rows any match is in reach, so it is held there rather
    // than let wrap.
    if (z->total_out > (1U << 31)) z->total_out = 1U << 30;
    return z->avail_in != in0 || z->avail_out != out0 || (!broken && streamEnded);
  }

  // Inflates exactly n bytes into out; false on corrupt data or a stream
  // that ends first.
  bool inflateTo(unsigned char *out, size_t n) {
    const uint64_t end = rawOut + n;
    z->next_out = out;
    z->avail_out = static_cast<uint32_t>(n);
    while (z->avail_out) {
      if (streamEnded) return false;
      // The inflater may hold output of input it took before: with the
      // run over it still has that to give.
      bool got = false;
      if (z->avail_in == 0 && !broken && !refill(kInWindow, &got)) return false;
      if (!inflateStep()) return false;
      // Damage before the rows' end: nothing more is owed, and an inflater
      // past an error was seen to go on taking calls without end.
      if (broken && end > brokenAt) return false;
    }
    return !broken || end <= brokenAt;
  }

  // After the last row: inflates to the stream's end, taking at most
  // finalBudget more compressed bytes, the rest of the last IDAT chunk
  // among them. libpng's last row read stops once the row is full, so only
  // damage found before then refuses the file: in the rest of the 8 KiB
  // piece it was inflating, and before any byte past the rows. Later
  // damage passes, as there; the image data must still reach the stream's
  // end, within the bound.
  bool drain() {
    const uint64_t start = idatRead - pending - z->avail_in, rowsEnd = rawOut;
    bool strict = z->avail_in > 0;
    const bool brokeWithRows = broken;  // found by the last row's own read
    unsigned char sink[1 << 15];
    while (!streamEnded && !broken) {
      if (z->avail_in == 0) {
        strict = false;
        const uint64_t used = idatRead - pending - start;
        if (used > finalBudget) return false;
        bool got = false;
        if (!refill(static_cast<size_t>(finalBudget - used + 1), &got)) return false;
      }
      z->next_out = sink;
      z->avail_out = rawOut > rowsEnd ? sizeof sink : 1;
      if (!inflateStep()) return false;  // the image data ends first
      if (strict && breaksRows(rowsEnd)) return false;
    }
    if (brokeWithRows && breaksRows(rowsEnd)) return false;
    streamEnded = true;
    const uint64_t rest = inIdat ? chunkLeft : 0;
    return idatRead + rest - start <= finalBudget;
  }

  // ---- Rows -----------------------------------------------------------------

  bool startPass(int p) {
    const Pass &g = interlaced ? kAdam7[p] : kWhole;
    pass = p;
    passWidth = g.width(sx);
    passRowsLeft = passWidth ? g.height(sy) : 0;
    passRowBytes = (static_cast<size_t>(passWidth) * static_cast<size_t>(depth * channels) + 7) / 8;
    batchCount = batchPos = 0;
    std::memset(raw.get(), 0, rawStride);  // the row above the first
    batchRows = static_cast<int>(std::min(rawSlots - 1, std::max<size_t>(1, kRowWindow / (passRowBytes + 1))));
    return true;
  }

  // The next row of the pass, unfiltered: its bytes (after the filter
  // byte); null on corrupt data.
  // The next row, unfiltered; with `unfilterRows` false only inflated and
  // its filter byte checked.
  const unsigned char *nextRow(bool unfilterRows = true) {
    if (batchPos == batchCount) {
      if (batchCount) std::memcpy(raw.get(), raw.get() + static_cast<size_t>(batchCount) * rawStride, rawStride);
      const int k = std::min(batchRows, passRowsLeft);
      for (int i = 0; i < k; i++)
        if (!inflateTo(raw.get() + static_cast<size_t>(i + 1) * rawStride, passRowBytes + 1)) return nullptr;
      for (int i = 1; !unfilterRows && i <= k; i++)
        if (raw[static_cast<size_t>(i) * rawStride] > 4) return nullptr;
      for (int i = 1; unfilterRows && i <= k; i++) {
        unsigned char *r = raw.get() + static_cast<size_t>(i) * rawStride;
#if defined(KRO_SSE2)
        if (i < k && r[0] == 4 && r[rawStride] == 4 && (bpp == 3 || bpp == 4)) {
          if (bpp == 3) paethPair<3>(r + 1, r + 1 - rawStride, r + 1 + rawStride, passRowBytes);
          else paethPair<4>(r + 1, r + 1 - rawStride, r + 1 + rawStride, passRowBytes);
          i++;
          continue;
        }
#endif
        if (!unfilter(r[0], r + 1, r + 1 - rawStride)) return nullptr;
      }
      batchCount = k;
      batchPos = 0;
    }
    passRowsLeft--;
    return raw.get() + static_cast<size_t>(++batchPos) * rawStride + 1;
  }

  bool unfilter(int filter, unsigned char *cur, const unsigned char *prev) const {
    const size_t n = passRowBytes;
    switch (filter) {
      case 0: return true;
      case 1:
        for (size_t i = bpp; i < n; i++) cur[i] = static_cast<unsigned char>(cur[i] + cur[i - bpp]);
        return true;
      case 2:
        for (size_t i = 0; i < n; i++) cur[i] = static_cast<unsigned char>(cur[i] + prev[i]);
        return true;
      case 3:
        for (size_t i = 0; i < bpp && i < n; i++) cur[i] = static_cast<unsigned char>(cur[i] + (prev[i] >> 1));
        for (size_t i = bpp; i < n; i++) cur[i] = static_cast<unsigned char>(cur[i] + ((cur[i - bpp] + prev[i]) >> 1));
        return true;
      case 4:
#if defined(KRO_SSE2)
        if (bpp == 3 || bpp == 4) {
          if (bpp == 3) paethSimd<3>(cur, prev, n);
          else paethSimd<4>(cur, prev, n);
          return true;
        }
#endif
        for (size_t i = 0; i < bpp && i < n; i++) cur[i] = static_cast<unsigned char>(cur[i] + prev[i]);
        for (size_t i = bpp; i < n; i++) {
          const int a = cur[i - bpp], b = prev[i], c = prev[i - bpp];
          const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
          cur[i] = static_cast<unsigned char>(cur[i] + ((pa <= pb && pa <= pc) ? a : pb <= pc ? b : c));
        }
        return true;
      default: return false;
    }
  }

  // One unfiltered row of w pixels to kro pixels: ints, or palette bytes.
  void convert(const unsigned char *s, int w, void *outp) {
    const size_t n = static_cast<size_t>(w);
    if (palette) {
      auto *out = static_cast<unsigned char *>(outp);
      if (depth == 8) {
        std::memcpy(out, s, n);
      } else {
        const int perByte = 8 / depth, mask = (1 << depth) - 1;
        for (size_t x = 0; x < n; x++)
          out[x] = static_cast<unsigned char>((s[x / perByte] >> (8 - depth - depth * (x % perByte))) & mask);
      }
      int m = maxIndex;
      for (size_t x = 0; x < n; x++) m = out[x] > m ? out[x] : m;
      maxIndex = m;
      return;
    }
    int *out = static_cast<int *>(outp);
    const bool keyed = haveTrns && !trnsCancelled;
    if (depth == 8 && colorType == png::kRgb && !keyed) {
      for (size_t x = 0; x < n; x++, s += 3) out[x] = s[0] << 16 | s[1] << 8 | s[2];
      return;
    }
    if (depth == 8 && colorType == png::kRgba) {
      for (size_t x = 0; x < n; x++, s += 4) out[x] = alphaBits[s[3]] | s[0] << 16 | s[1] << 8 | s[2];
      return;
    }
    const bool wide = depth == 16;
    for (size_t x = 0; x < n; x++) {
      int v[4] = {0, 0, 0, 0}, v8[4] = {0, 0, 0, 0};
      for (int c = 0; c < channels; c++) {
        const size_t i = x * static_cast<size_t>(channels) + static_cast<size_t>(c);
        if (wide) {
          v[c] = s[2 * i] << 8 | s[2 * i + 1];
          v8[c] = scale16(s[2 * i], s[2 * i + 1]);
        } else if (depth == 8) {
          v[c] = v8[c] = s[i];
        } else {
          const int perByte = 8 / depth;
          v[c] = (s[i / perByte] >> (8 - depth - depth * static_cast<int>(i % perByte))) & ((1 << depth) - 1);
          v8[c] = v[c] * (255 / ((1 << depth) - 1));
        }
      }
      int r, g, b, a = 255;
      if (channels <= 2) {
        r = g = b = v8[0];
        if (channels == 2) a = v8[1];
        else if (keyed && v[0] == (trnsGray & (wide ? 0xFFFF : (1 << depth) - 1))) a = 0;
      } else {
        r = v8[0];
        g = v8[1];
        b = v8[2];
        if (channels == 4) {
          a = v8[3];
        } else if (keyed) {
          const int mask = wide ? 0xFFFF : 0xFF;
          if (v[0] == (trnsRed & mask) && v[1] == (trnsGreen & mask) && v[2] == (trnsBlue & mask)) a = 0;
        }
      }
      out[x] = alphaBits[a] | r << 16 | g << 8 | b;
    }
  }

  // The next n rows of a file that is not interlaced, converted into dst
  // (rowBytes apart), or with dst null only inflated and checked.
  bool plainRows(unsigned char *dst, size_t rowBytes, int n) {
    bool ok = row > 0 || n == 0 || startStream();
    for (int i = 0; ok && i < n; i++) {
      const unsigned char *r = nextRow(dst != nullptr);
      if (!r) ok = false;
      else if (dst) convert(r, sx, dst + static_cast<size_t>(i) * rowBytes);
    }
    return ok && (row + n < sy || drain());
  }

  // Interlaced: all seven passes into `whole`.
  bool decodeInterlaced() {
    const size_t pb = pixelBytes();
    size_t bytes = 0;
    if (!mulSize(static_cast<size_t>(sx) * static_cast<size_t>(sy), pb, &bytes)) return false;
    wholeCharge = MemoryCharge(bytes);
    if (!wholeCharge.ok()) return false;
    whole = Buffer(static_cast<unsigned char *>(allocPixels(bytes)));
    if (!whole) return false;
    passPixels.resize(static_cast<size_t>(sx) * pb);
    for (int p = 0; p < 7; p++) {
      const Pass &g = kAdam7[p];
      startPass(p);
      for (int y = g.y0; passRowsLeft > 0; y += g.dy) {
        const unsigned char *r = nextRow();
        if (!r) return false;
        convert(r, passWidth, passPixels.data());
        unsigned char *dst = whole.get() + (static_cast<size_t>(y) * static_cast<size_t>(sx) + static_cast<size_t>(g.x0)) * pb;
        const size_t step = static_cast<size_t>(g.dx) * pb;
        for (int x = 0; x < passWidth; x++) std::memcpy(dst + static_cast<size_t>(x) * step, &passPixels[static_cast<size_t>(x) * pb], pb);
      }
    }
    return drain();
  }
};

PngRowReader::PngRowReader() : s_(std::make_unique<State>()) {}
PngRowReader::~PngRowReader() = default;

int PngRowReader::width() const { return s_->sx; }
int PngRowReader::height() const { return s_->sy; }
int PngRowReader::colorType() const { return s_->colorType; }
int PngRowReader::bitDepth() const { return s_->depth; }
bool PngRowReader::interlaced() const { return s_->interlaced; }
bool PngRowReader::isTrueColor() const { return !s_->palette; }
int PngRowReader::rowsRead() const { return s_->row; }

bool PngRowReader::open(FILE *in) {
  State &s = *s_;
  if (s.opened || s.failed || !in) {
    s.failed = true;
    return false;
  }
  s.opened = true;
  s.failed = true;
  s.in = in;
  for (int a = 0; a < 256; a++) s.alphaBits[a] = alphaFrom8(a) << 24;
  static const unsigned char kSignature[8] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
  unsigned char sig[8];
  if (!s.readRaw(sig, 8) || std::memcmp(sig, kSignature, 8) != 0) return false;
  if (!s.chunkHeader() || !s.readIhdr()) return false;
  for (;;) {
    if (!s.chunkHeader()) return false;
    const uint32_t t = s.chunkType;
    if (t == kIdat) break;
    bool ok;
    if (t == kPlte) ok = s.readPlte();
    else if (t == kTrns) ok = s.readTrns();
    else if (isCritical(t)) ok = false;  // IHDR again, IEND before the image, unknown
    else ok = s.chunkEnd();
    if (!ok) return false;
  }
  if ((s.palette && !s.havePlte) || s.trnsCancelled) return false;

  size_t fileRow = 0;
  png::Layout lay{s.colorType, s.depth, s.channels};
  if (!lay.rowBytes(s.sx, &fileRow)) return false;
  fileRow += 1;
  s.finalBudget = fileRow + 5 * (fileRow / 65535 + 1) + kPngMaxSurplusImageData;
  s.rawStride = fileRow;
  size_t rawBytes = 0;
  // Windows no larger than the image and the file need: a small picture
  // reads within a small memory ceiling, as it does whole.
  s.rawSlots = std::min<size_t>(std::max<size_t>(1, kRowWindow / fileRow), static_cast<size_t>(s.sy)) + 1;
  if (!mulSize(s.rawSlots, s.rawStride, &rawBytes) || !addSize(rawBytes, kReadSlack, &rawBytes)) return false;
  s.raw = allocateRead(rawBytes);
  struct stat st;
  const long at = std::ftell(in);
  if (at >= 0 && fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > at)
    s.inWindow = std::min<size_t>(kInWindow, static_cast<uint64_t>(st.st_size - at));
  s.inBuf = allocateRead(s.inWindow + kReadSlack);
  s.z = std::make_unique<inflate_state>();
  isal_inflate_init(s.z.get());
  s.z->crc_flag = ISAL_ZLIB_NO_HDR_VER;
  s.inIdat = true;
  if (!s.interlaced) s.startPass(0);
  s.failed = false;
  return true;
}

void PngRowReader::palette(kroImageStruct *into) const {
  const State &s = *s_;
  if (!s.palette) {
    into->colorsTotal = 0;
    into->transparent = -1;
    return;
  }
  for (int i = 0; i < KRO_MAX_COLORS; i++) {
    const bool used = i < s.colors;
    into->red[i] = used ? s.red[i] : 0;
    into->green[i] = used ? s.green[i] : 0;
    into->blue[i] = used ? s.blue[i] : 0;
    into->alpha[i] = used ? s.alpha[i] : KRO_ALPHA_OPAQUE;
  }
  into->colorsTotal = s.maxIndex >= s.colors ? s.maxIndex + 1 : s.colors;
  into->transparent = s.transparent;
}

bool PngRowReader::readRows(void *out, int n) {
  State &s = *s_;
  if (s.failed || !s.opened || n < 0 || n > s.sy - s.row) {
    s.failed = true;
    return false;
  }
  const size_t rowBytes = static_cast<size_t>(s.sx) * s.pixelBytes();
  auto *dst = static_cast<unsigned char *>(out);
  bool ok = true;
  if (s.interlaced) {
    if (!s.whole && n > 0) ok = s.startStream() && s.decodeInterlaced();
    if (ok) std::memcpy(dst, s.whole.get() + static_cast<size_t>(s.row) * rowBytes, rowBytes * static_cast<size_t>(n));
  } else {
    ok = s.plainRows(dst, rowBytes, n);
  }
  if (!ok) {
    s.failed = true;
    return false;
  }
  s.row += n;
  return true;
}

bool PngRowReader::checkRows(int n) {
  State &s = *s_;
  if (s.failed || !s.opened || s.interlaced || n < 0 || n > s.sy - s.row || !s.plainRows(nullptr, 0, n)) {
    s.failed = true;
    return false;
  }
  s.row += n;
  return true;
}

bool PngRowReader::finish() {
  State &s = *s_;
  if (s.failed || !s.opened || s.finished || s.row != s.sy) {
    s.failed = true;
    return false;
  }
  s.finished = true;
  s.failed = true;
  // The chunk the image data ended in, then every chunk up to IEND: CRCs
  // checked, a stray IDAT skipped, anything that would change the image
  // refused.
  if (!s.idatRunOver && !s.chunkEnd()) return false;
  bool pending = s.idatRunOver;
  for (;;) {
    if (!pending && !s.chunkHeader()) return false;
    pending = false;
    const uint32_t t = s.chunkType;
    if (t == kIend) break;
    if (t == kPlte) {
      if (s.havePlte) return false;
      s.havePlte = true;
    } else if (isCritical(t) && t != kIdat) {
      return false;
    }
    if (!s.chunkEnd()) return false;
  }
  if (!s.chunkEnd()) return false;
  s.failed = false;
  return true;
}

}  // namespace kro::detail
