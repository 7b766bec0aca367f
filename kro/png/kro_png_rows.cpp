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
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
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
// Inlined into its one caller: out of line it ran 13% slower.
template <size_t kBpp>
[[gnu::always_inline]] inline void paethPair(unsigned char *r0, const unsigned char *prev, unsigned char *r1, size_t n) {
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

// ---- Buffers ----------------------------------------------------------------

void *heapAllocate(size_t n) { return std::malloc(n ? n : 1); }
void heapRelease(void *p, size_t) { std::free(p); }
constexpr PngRowStorage kHeap = {heapAllocate, heapRelease};
const PngRowStorage *storage = &kHeap;

// ISA-L loads its input 8 bytes at a time and, on damaged data, reads a
// few bytes past what it was given (3 seen); the Paeth loads a byte past
// a row. Every buffer they read has this much room after its data.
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

// ---- Chunks -------------------------------------------------------------------

// The stream as PNG chunks: each one's length and type, its data, and its
// CRC checked at its end.
class ChunkReader {
 public:
  void attach(FILE *in) { in_ = in; }
  bool signature() {
    static const unsigned char kSignature[8] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
    unsigned char sig[8];
    return readExact(in_, sig, 8) && std::memcmp(sig, kSignature, 8) == 0;
  }

  // The next chunk's length and type.
  bool header() {
    unsigned char h[8];
    if (!readExact(in_, h, 8)) return false;
    const uint32_t len = getU32(h);
    if (len > 0x7FFFFFFFU) return false;
    for (int i = 4; i < 8; i++)
      if (!((h[i] >= 'A' && h[i] <= 'Z') || (h[i] >= 'a' && h[i] <= 'z'))) return false;
    type_ = getU32(h + 4);
    length_ = left_ = len;
    crc_ = libdeflate_crc32(0, h + 4, 4);
    return true;
  }

  bool data(void *buf, size_t n) {
    if (n > left_ || !readExact(in_, buf, n)) return false;
    crc_ = libdeflate_crc32(crc_, buf, n);
    left_ -= static_cast<uint32_t>(n);
    return true;
  }

  // Reads what is left of the chunk and checks its CRC.
  bool end() {
    unsigned char buf[4096];
    while (left_)
      if (!data(buf, std::min<size_t>(left_, sizeof buf))) return false;
    unsigned char c[4];
    return readExact(in_, c, 4) && getU32(c) == crc_;
  }

  uint32_t type() const { return type_; }
  uint32_t length() const { return length_; }
  uint32_t left() const { return left_; }  // data bytes not yet read

 private:
  FILE *in_ = nullptr;
  uint32_t type_ = 0, length_ = 0, left_ = 0;
  uint32_t crc_ = 0;  // of the chunk's type and the data read so far
};

// ---- Header chunks ------------------------------------------------------------

// What IHDR, PLTE and tRNS say, taken as libpng takes them.
struct Header {
  int sx = 0, sy = 0, colorType = 0, depth = 0, channels = 1;
  bool interlaced = false, palette = false;
  size_t bpp = 1;  // bytes per pixel, at least one
  bool havePlte = false, haveTrns = false;
  bool trnsCancelled = false;  // a tRNS before PLTE in a truecolour file
  int trnsGray = 0, trnsRed = 0, trnsGreen = 0, trnsBlue = 0;
  int colors = 0, transparent = -1;
  int red[256] = {}, green[256] = {}, blue[256] = {}, alpha[256] = {};

  bool readIhdr(ChunkReader &c) {
    unsigned char d[13];
    if (c.type() != kIhdr || c.left() != 13 || !c.data(d, 13) || !c.end()) return false;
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

  bool readPlte(ChunkReader &c) {
    if (havePlte) return false;  // a second one is an error wherever it is
    havePlte = true;
    if (!(colorType & 2) || c.left() > 3 * 256 || c.left() % 3) {
      // Grey files ignore it, and so does a truecolour file whose one is
      // malformed; a colour-mapped file cannot do without.
      if (palette && (colorType & 2)) return false;
      return c.end();
    }
    unsigned char d[3 * 256];
    const uint32_t len = c.left();
    if (!c.data(d, len) || !c.end()) return false;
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

  bool readTrns(ChunkReader &c) {
    if (haveTrns || (palette && !havePlte) || (colorType & 4)) return c.end();  // ignored
    unsigned char d[256];
    const uint32_t len = c.left();
    if (colorType == png::kGrey ? len != 2 : colorType == png::kRgb ? len != 6 : (len == 0 || len > static_cast<uint32_t>(colors)))
      return c.end();
    if (!c.data(d, len) || !c.end()) return false;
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

  // Every chunk after IHDR up to the first IDAT, whose header is then read.
  bool readUpToImageData(ChunkReader &c) {
    for (;;) {
      if (!c.header()) return false;
      const uint32_t t = c.type();
      if (t == kIdat) break;
      bool ok;
      if (t == kPlte) ok = readPlte(c);
      else if (t == kTrns) ok = readTrns(c);
      else if (isCritical(t)) ok = false;  // IHDR again, IEND before the image, unknown
      else ok = c.end();
      if (!ok) return false;
    }
    return !(palette && !havePlte) && !trnsCancelled;
  }
};

// ---- Image data -----------------------------------------------------------------

// The IDAT run's zlib stream, inflated by ISA-L from a window of the
// file, with damage noted where libpng would find it.
class ImageData {
 public:
  explicit ImageData(ChunkReader &chunks) : chunks_(chunks) {}
  ~ImageData() { stopChecking(); }
  ImageData(const ImageData &) = delete;
  ImageData &operator=(const ImageData &) = delete;

  // The window, no larger than what is left of a file (`fileLeft`, 0 when
  // unknown); `finalBudget`: the compressed bytes the stream may take past
  // the last row. Called with the first IDAT's header read.
  void open(uint64_t fileLeft, size_t finalBudget) {
    window_ = fileLeft ? static_cast<size_t>(std::min<uint64_t>(kInWindow, fileLeft)) : kInWindow;
    buf_ = allocateRead(window_ + kReadSlack);
    finalBudget_ = finalBudget;
    z_ = std::make_unique<inflate_state>();
    isal_inflate_init(z_.get());
    z_->crc_flag = ISAL_ZLIB_NO_HDR_VER;
    inIdat_ = true;
  }

  // The zlib header, checked as zlib checks it when libpng lets it take
  // the window size from the stream.
  bool startStream() {
    unsigned char h[2];
    for (int i = 0; i < 2; i++) {
      bool got = true;
      while (z_->avail_in == 0 && got)
        if (!refill(kInWindow, &got)) return false;
      if (!got) return false;
      h[i] = *z_->next_in++;
      z_->avail_in--;
    }
    if ((h[0] & 15) != 8 || (h[0] >> 4) > 7 || ((h[0] << 8) | h[1]) % 31 != 0 || (h[1] & 0x20)) return false;
    z_->hist_bits = static_cast<uint32_t>((h[0] >> 4) + 8);
    checkWindow_ = uint64_t{1} << z_->hist_bits;
    // zlib takes raw windows of 512 bytes and up.
    if (inflateInit2(&zc_, -std::max(9, static_cast<int>(z_->hist_bits))) != Z_OK) return false;
    checking_ = true;
    if (z_->avail_in) check(z_->next_in, z_->avail_in);
    return true;
  }

  // Inflates exactly n bytes into out; false on corrupt data or a stream
  // that ends first.
  bool inflateTo(unsigned char *out, size_t n) {
    const uint64_t end = rawOut_ + n;
    z_->next_out = out;
    z_->avail_out = static_cast<uint32_t>(n);
    while (z_->avail_out) {
      if (streamEnded_) return false;
      // The inflater may hold output of input it took before: with the
      // run over it still has that to give.
      bool got = false;
      if (z_->avail_in == 0 && !broken_ && !refill(kInWindow, &got)) return false;
      if (!inflateStep()) return false;
      // Damage before the rows' end: nothing more is owed, and an inflater
      // past an error was seen to go on taking calls without end.
      if (broken_ && end > brokenAt_) return false;
    }
    return !broken_ || end <= brokenAt_;
  }

  // After the last row: inflates to the stream's end, taking at most
  // finalBudget more compressed bytes, the rest of the last IDAT chunk
  // among them. libpng's last row read stops once the row is full, so only
  // damage found before then refuses the file: in the rest of the 8 KiB
  // piece it was inflating, and before any byte past the rows. Later
  // damage passes, as there; the image data must still reach the stream's
  // end, within the bound.
  bool drain() {
    const uint64_t start = idatRead_ - pending_ - z_->avail_in, rowsEnd = rawOut_;
    bool strict = z_->avail_in > 0;
    const bool brokeWithRows = broken_ && !unconfirmed_;  // found by the last row's own read
    unsigned char sink[1 << 15];
    while (!streamEnded_ && !broken_) {
      if (z_->avail_in == 0) {
        strict = false;
        const uint64_t used = idatRead_ - pending_ - start;
        if (used > finalBudget_) return false;
        bool got = false;
        if (!refill(static_cast<size_t>(finalBudget_ - used + 1), &got)) return false;
      }
      z_->next_out = sink;
      z_->avail_out = rawOut_ > rowsEnd ? sizeof sink : 1;
      if (!inflateStep()) return false;  // the image data ends first
      if (strict && !unconfirmed_ && breaksRows(rowsEnd)) return false;
    }
    if (unconfirmed_ && !zlibReadsOn(start)) return false;
    if (brokeWithRows && breaksRows(rowsEnd)) return false;
    streamEnded_ = true;
    const uint64_t rest = inIdat_ ? chunks_.left() : 0;
    return idatRead_ + rest - start <= finalBudget_;
  }

  // The chunk after the IDAT run has its header read.
  bool runOver() const { return runOver_; }

 private:
  // ISA-L stopped past the rows on data zlib, reading beside it, took
  // without fault: at the end of the data ISA-L calls a symbol it has too
  // few bits for invalid, where zlib asks for more. zlib reads on alone
  // and its verdict is libpng's: the stream's end or damage passes (the
  // bound still holds), image data that ends first does not.
  bool zlibReadsOn(uint64_t start) {
    while (checking_) {
      const uint64_t used = idatRead_ - pending_ - start;
      bool got = false;
      if (used > finalBudget_ || !refill(static_cast<size_t>(finalBudget_ - used + 1), &got) || !got) return false;
      z_->avail_in = 0;  // ISA-L takes none of it
    }
    return zlibEnded_ || !unconfirmed_;
  }

  // Hands the inflater the next piece of the window: at most to the next
  // 8 KiB boundary of the IDAT chunk, where libpng's reads stop, so that
  // damage shows in the same read as there (see drain).
  void feed() {
    constexpr uint32_t kPiece = 8192;
    const uint32_t n = std::min(pending_, kPiece - feedAt_ % kPiece);
    if (checking_) check(next_, n);
    z_->next_in = next_;
    z_->avail_in = n;
    next_ += n;
    pending_ -= n;
    feedAt_ += n;
  }

  // Fills the window from the IDAT run, at most `limit` bytes; false on a
  // broken chunk. No data and no failure: the run is over.
  bool refill(size_t limit, bool *got) {
    *got = false;
    if (pending_) {
      feed();
      *got = true;
      return true;
    }
    while (!runOver_ && chunks_.left() == 0) {
      if (!chunks_.end() || !chunks_.header()) return false;
      if (chunks_.type() != kIdat) {
        runOver_ = true;
        inIdat_ = false;
      }
    }
    if (runOver_) return true;
    const size_t n = std::min({static_cast<size_t>(chunks_.left()), window_, std::max<size_t>(limit, 1)});
    feedAt_ = chunks_.length() - chunks_.left();
    if (!chunks_.data(buf_.get(), n)) return false;
    idatRead_ += n;
    next_ = buf_.get();
    pending_ = static_cast<uint32_t>(n);
    feed();
    *got = true;
    return true;
  }

  // ISA-L takes a match that reaches back before the stream's start (it
  // copies whatever its buffers hold); zlib refuses it. Such a match can
  // only come within the stream's first window, so zlib inflates that far
  // beside it, from the same pieces, and its verdict counts.
  void check(const unsigned char *data, uint32_t n) {
    unsigned char sink[1 << 14];
    zc_.next_in = const_cast<unsigned char *>(data);
    zc_.avail_in = n;
    while (checking_ && zc_.avail_in) {
      zc_.next_out = sink;
      zc_.avail_out = sizeof sink;
      const int ret = inflate(&zc_, Z_NO_FLUSH);
      checkedOut_ += sizeof sink - zc_.avail_out;
      if (ret == Z_STREAM_END) {
        zlibEnded_ = true;
        stopChecking();
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        noteBreak(checkedOut_, zc_.msg && std::strcmp(zc_.msg, "invalid distance too far back") == 0, true);
        stopChecking();
      } else if (checkedOut_ >= checkWindow_ && !unconfirmed_) {
        stopChecking();
      }
    }
  }

  void stopChecking() {
    if (checking_) inflateEnd(&zc_);
    checking_ = false;
  }

  // Damage after `at` good bytes. A match reaching too far back is found
  // only as zlib goes to copy it, which a full row stops it doing: past
  // the last row it is found later, where libpng lets it pass. What ISA-L
  // finds while zlib still reads beside it waits for zlib's verdict.
  void noteBreak(uint64_t at, bool badMatch, bool byZlib) {
    if (broken_ && at >= brokenAt_ && !(unconfirmed_ && byZlib)) return;
    broken_ = true;
    brokenAt_ = at;
    breakOnOutput_ = badMatch;
    unconfirmed_ = !byZlib && checking_;
  }

  // Whether damage found after the rows refuses the file: not when data
  // past the rows came first.
  bool breaksRows(uint64_t rowsEnd) const { return broken_ && brokenAt_ + (breakOnOutput_ ? 1 : 0) <= rowsEnd; }

  // One call of the inflater; false when it made no progress. Damage is
  // noted with where the good data ends (ISA-L reports it while output it
  // decoded before it is still to be handed over).
  bool inflateStep() {
    const uint32_t in0 = z_->avail_in, out0 = z_->avail_out;
    const int ret = isal_inflate(z_.get());
    rawOut_ += out0 - z_->avail_out;
    if (ret != ISAL_DECOMP_OK) {
      noteBreak(rawOut_ + static_cast<uint64_t>(std::max(0, z_->tmp_out_valid - z_->tmp_out_processed)),
                ret == ISAL_INVALID_LOOKBACK, false);
      // Past an error ISA-L may count more input taken than it was given
      // (avail_in wraps), and would read on from there: it gets no more.
      z_->next_in = buf_.get();
      z_->avail_in = 0;
    } else if (z_->block_state == ISAL_BLOCK_FINISH) {
      streamEnded_ = true;
    }
    // total_out is 32 bits and only bounds how far back a match may reach:
    // past 2 GiB of rows any match is in reach, so it is held there rather
    // than let wrap.
    if (z_->total_out > (1U << 31)) z_->total_out = 1U << 30;
    return z_->avail_in != in0 || z_->avail_out != out0 || (!broken_ && streamEnded_);
  }

  ChunkReader &chunks_;
  bool inIdat_ = false;   // the current chunk is one of the IDAT run
  bool runOver_ = false;  // the chunk after the run has its header read
  std::unique_ptr<inflate_state> z_;
  ReadBuffer buf_;
  size_t window_ = kInWindow;
  unsigned char *next_ = nullptr;      // window bytes not yet handed over
  uint32_t pending_ = 0, feedAt_ = 0;  // their count; the chunk offset of next_
  uint64_t idatRead_ = 0;              // IDAT data bytes read from the file
  bool streamEnded_ = false;
  bool broken_ = false;         // the inflater found damage
  bool breakOnOutput_ = false;  // in a symbol that gives output (a match)
  bool unconfirmed_ = false;    // found by ISA-L alone while zlib reads beside it
  uint64_t rawOut_ = 0, brokenAt_ = 0;  // bytes inflated; where the good ones end
  size_t finalBudget_ = 0;
  // zlib beside ISA-L over the stream's first window (see check).
  bool checking_ = false, zlibEnded_ = false;
  z_stream zc_{};
  uint64_t checkedOut_ = 0, checkWindow_ = 0;
};

// ---- Rows -----------------------------------------------------------------------

bool unfilterRow(int filter, unsigned char *cur, const unsigned char *prev, size_t n, size_t bpp) {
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

}  // namespace

int pngUnfilterRows(unsigned char *cur, const unsigned char *prev, unsigned char *next, size_t n, size_t bpp) {
#if defined(KRO_SSE2)
  if (next && cur[0] == 4 && next[0] == 4 && (bpp == 3 || bpp == 4)) {
    if (bpp == 3) paethPair<3>(cur + 1, prev, next + 1, n);
    else paethPair<4>(cur + 1, prev, next + 1, n);
    return 2;
  }
#else
  (void)next;
#endif
  return unfilterRow(cur[0], cur + 1, prev, n, bpp) ? 1 : 0;
}

namespace {

// A pass's rows in batches: slot 0 holds the row before the batch
// (unfiltered), slots 1..batchRows the batch; each slot is a filter byte
// and the row's bytes.
class RowBatches {
 public:
  // Slots for rows of fileRow bytes (filter byte included), no more than
  // the image needs: a small picture reads within a small memory ceiling,
  // as it does whole.
  bool allocate(size_t fileRow, int sy) {
    stride_ = fileRow;
    slots_ = std::min<size_t>(std::max<size_t>(1, kRowWindow / fileRow), static_cast<size_t>(sy)) + 1;
    size_t bytes = 0;
    if (!mulSize(slots_, stride_, &bytes) || !addSize(bytes, kReadSlack, &bytes)) return false;
    raw_ = allocateRead(bytes);
    return true;
  }

  void startPass(const Header &h, int p) {
    const Pass &g = h.interlaced ? kAdam7[p] : kWhole;
    width_ = g.width(h.sx);
    rowsLeft_ = width_ ? g.height(h.sy) : 0;
    rowBytes_ = (static_cast<size_t>(width_) * static_cast<size_t>(h.depth * h.channels) + 7) / 8;
    bpp_ = h.bpp;
    count_ = at_ = 0;
    std::memset(raw_.get(), 0, stride_);  // the row above the first
    batchRows_ = static_cast<int>(std::min(slots_ - 1, std::max<size_t>(1, kRowWindow / (rowBytes_ + 1))));
  }

  // The pass's next row, unfiltered: its bytes after the filter byte; with
  // `unfilter` false only inflated and its filter byte checked. Null on
  // corrupt data.
  const unsigned char *next(ImageData &data, bool unfilter) {
    if (at_ == count_ && !nextBatch(data, unfilter)) return nullptr;
    rowsLeft_--;
    return raw_.get() + static_cast<size_t>(++at_) * stride_ + 1;
  }

  int width() const { return width_; }
  int rowsLeft() const { return rowsLeft_; }

 private:
  bool nextBatch(ImageData &data, bool unfilter) {
    if (count_) std::memcpy(raw_.get(), raw_.get() + static_cast<size_t>(count_) * stride_, stride_);
    const int k = std::min(batchRows_, rowsLeft_);
    for (int i = 0; i < k; i++)
      if (!data.inflateTo(slot(i + 1), rowBytes_ + 1)) return false;
    for (int i = 1; !unfilter && i <= k; i++)
      if (slot(i)[0] > 4) return false;
    for (int i = 1; unfilter && i <= k;) {
      unsigned char *r = slot(i);
      const int done = pngUnfilterRows(r, r + 1 - stride_, i < k ? slot(i + 1) : nullptr, rowBytes_, bpp_);
      if (!done) return false;
      i += done;
    }
    count_ = k;
    at_ = 0;
    return true;
  }

  unsigned char *slot(int i) { return raw_.get() + static_cast<size_t>(i) * stride_; }

  ReadBuffer raw_;
  size_t stride_ = 0, slots_ = 0, bpp_ = 1;
  int width_ = 0, rowsLeft_ = 0;
  size_t rowBytes_ = 0;  // of the pass's rows, without the filter byte
  int batchRows_ = 0, count_ = 0, at_ = 0;
};

inline uint32_t load32(const unsigned char *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Unfiltered rows to kro pixels, as kroImageCreateFromPng maps them.
class RowConverter {
 public:
  explicit RowConverter(const Header &h) : h_(h) {
    for (int a = 0; a < 256; a++) alphaBits_[a] = alphaFrom8(a) << 24;
  }

  // One row of w pixels: ints, or palette bytes.
  void convert(const unsigned char *s, int w, void *out) {
    if (h_.palette) indexes(s, static_cast<size_t>(w), static_cast<unsigned char *>(out));
    else colours(s, static_cast<size_t>(w), static_cast<int *>(out));
  }

  // The largest palette index converted so far.
  int maxIndex() const { return maxIndex_; }

 private:
  void indexes(const unsigned char *s, size_t n, unsigned char *out) {
    const int depth = h_.depth;
    if (depth == 8) {
      std::memcpy(out, s, n);
    } else {
      const int perByte = 8 / depth, mask = (1 << depth) - 1;
      for (size_t x = 0; x < n; x++)
        out[x] = static_cast<unsigned char>((s[x / perByte] >> (8 - depth - depth * (x % perByte))) & mask);
    }
    int m = maxIndex_;
    for (size_t x = 0; x < n; x++) m = out[x] > m ? out[x] : m;
    maxIndex_ = m;
  }

  void colours(const unsigned char *s, size_t n, int *out) const {
    const int depth = h_.depth, channels = h_.channels;
    const bool keyed = h_.haveTrns && !h_.trnsCancelled;
    // A pixel's bytes as one load, reversed: R G B (A) to 0xRRGGBB. An RGB
    // pixel's load takes the byte after it, which the rows' buffers have.
    if (depth == 8 && h_.colorType == png::kRgb && !keyed) {
      for (size_t x = 0; x < n; x++, s += 3) out[x] = static_cast<int>(__builtin_bswap32(load32(s)) >> 8);
      return;
    }
    if (depth == 8 && h_.colorType == png::kRgba) {
      for (size_t x = 0; x < n; x++, s += 4) {
        const uint32_t v = load32(s);
        out[x] = alphaBits_[v >> 24] | static_cast<int>(__builtin_bswap32(v) >> 8);
      }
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
        else if (keyed && v[0] == (h_.trnsGray & (wide ? 0xFFFF : (1 << depth) - 1))) a = 0;
      } else {
        r = v8[0];
        g = v8[1];
        b = v8[2];
        if (channels == 4) {
          a = v8[3];
        } else if (keyed) {
          const int mask = wide ? 0xFFFF : 0xFF;
          if (v[0] == (h_.trnsRed & mask) && v[1] == (h_.trnsGreen & mask) && v[2] == (h_.trnsBlue & mask)) a = 0;
        }
      }
      out[x] = alphaBits_[a] | r << 16 | g << 8 | b;
    }
  }

  const Header &h_;
  int alphaBits_[256];
  int maxIndex_ = 0;
};

// ---- Rows inflated on a thread of their own ---------------------------------

// Pictures with fewer bytes of file rows than this are read on the calling
// thread alone: there a thread's start and its hand-overs cost about what
// the overlap saves.
constexpr size_t kPipelineMinimum = size_t{256} << 10;
std::atomic<size_t> pipelineMinimum{kPipelineMinimum};
// A side with nothing to do spins up to this many pauses (about 50 us)
// before it sleeps. Spinning pays on a machine with more threads than
// CPUs too: there a side that sleeps waits long for a CPU to wake on
// (bench/README.md).
constexpr int kSpins = 2048;

inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins until done(), at most kSpins pauses: false when it is not.
template <class Done>
bool spinUntil(Done done) {
  for (int i = 0; i < kSpins; i++) {
    if (done()) return true;
    spinPause();
  }
  return done();
}

// A big picture read with inflating and unfiltering overlapped: a thread
// of the reader's own inflates rows ahead into a ring while the calling
// thread unfilters and converts the rows made. The ring is the window of
// rows the calling thread would read alone, so memory is as before.
// Each slot is a filter byte, the row and padding to a cache line, so
// that the Paeth loads past a row's end stay in its own slot and the two
// threads never write one line. Row y is in slot (y + 1) % slots; slot 0
// starts as the zero row above the first. The calling thread hands slots
// back as it is done with them. The inflating thread owns the ImageData,
// and so the stream, from start() until it is joined: after the last row
// and the stream's end, on any failure, and when the reader goes.
//
// A side that finds nothing to do spins a while before it sleeps: a wake-up
// takes longer than a row (bench/README.md, "PNG rows: inflate and
// unfilter overlapped"), and with a ring of a few wide rows each one would
// stall the other side too. One that sleeps is woken once a quarter of the
// ring is ready for it.
class RowPipeline {
 public:
  RowPipeline() = default;
  RowPipeline(const RowPipeline &) = delete;
  RowPipeline &operator=(const RowPipeline &) = delete;
  ~RowPipeline() { stop(); }

  bool allocated() const { return ring_ != nullptr; }
  bool started() const { return started_; }

  // The ring, for rows of fileRow bytes (filter byte included): at least
  // three slots, no more than the picture needs.
  void allocate(const Header &h, size_t fileRow) {
    fileRow_ = fileRow;
    bpp_ = h.bpp;
    sy_ = h.sy;
    size_t bytes = 0;
    if (!addSize(fileRow, 64, &stride_)) throw std::bad_alloc();
    stride_ &= ~size_t{63};
    slots_ = std::min<size_t>(std::max<size_t>(3, kRowWindow / stride_), static_cast<size_t>(h.sy) + 1);
    if (!mulSize(slots_, stride_, &bytes) || !addSize(bytes, 63, &bytes)) throw std::bad_alloc();
    ring_ = allocateRead(bytes);
    base_ = ring_.get() + (64 - reinterpret_cast<uintptr_t>(ring_.get()) % 64) % 64;  // on a cache line
    // Rows are handed over in batches of about 16 KiB, and a side that
    // sleeps is woken a quarter of the ring later.
    batch_ = static_cast<int>(std::clamp<size_t>((size_t{16} << 10) / stride_, 1, std::max<size_t>(1, slots_ / 4)));
    quarter_ = static_cast<int>(std::max<size_t>(1, slots_ / 4));
  }

  // Gives the ring back: the reader reads on the calling thread instead.
  void release() { ring_.reset(); }

  // Starts the inflating thread on `data`, at its stream's start; false
  // when no thread could be had.
  bool start(ImageData &data) {
    std::memset(base_, 0, stride_);
    try {
      // As for the library's workers: interrupts, hang-ups and termination
      // requests stay the calling thread's.
      const HeldSignals mask(/*pipeToo=*/false);
      thread_ = std::thread([this, &data] { produce(data); });
    } catch (...) {
      return false;
    }
    started_ = true;
    return true;
  }

  // The next n rows: unfiltered and converted into dst (rowBytes apart),
  // or, with dst null, their filter bytes checked. With the last row, the
  // inflating thread's verdict on the stream past it. False on any failure,
  // which joins the thread.
  bool take(unsigned char *dst, size_t rowBytes, int n, RowConverter &converter, int width) {
    for (int i = 0; i < n; i++) {
      if (next_ >= ready_ && !unfilter(next_, dst != nullptr)) return stopWith(false);
      if (dst) converter.convert(slot(next_) + 1, width, dst + static_cast<size_t>(i) * rowBytes);
      next_++;
      if (handBack() - told_ >= batch_) tell();
    }
    if (next_ < sy_) {
      tell();
      return true;
    }
    std::unique_lock<std::mutex> hold(lock_);
    rows_.wait(hold, [this] { return finished_; });
    const bool ok = drained_;
    if (!ok) mergeError(error_);
    hold.unlock();
    return stopWith(ok);
  }

  // Ends the inflating thread wherever it is (it waits for a slot at most
  // a ring of rows later) and joins it.
  void stop() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    space_.notify_one();
    thread_.join();
  }

 private:
  unsigned char *slot(int y) const { return base_ + static_cast<size_t>(y + 1) % slots_ * stride_; }

  // Row y unfiltered over the one above, with the row after it when that
  // is made too (a Paeth pair); or only its filter byte checked.
  bool unfilter(int y, bool convert) {
    if (y >= seen_) {
      seen_ = made_.load(std::memory_order_acquire);
      if (y >= seen_ && !waitFor(y)) return false;
    }
    unsigned char *cur = slot(y);
    if (!convert) {
      ready_ = y + 1;
      return cur[0] <= 4;
    }
    unsigned char *after = y + 1 < seen_ ? slot(y + 1) : nullptr;
    const int done = pngUnfilterRows(cur, slot(y - 1) + 1, after, fileRow_ - 1, bpp_);
    ready_ = y + done;
    return done > 0;
  }

  // The slots this thread is done with, counted from slot 0's first use:
  // every one before the row it converts next and before the row above
  // the one it unfilters next.
  int handBack() const { return std::min(next_ + 1, ready_); }

  // Slots handed back, and the inflating thread woken if it sleeps until
  // they are. The lock is taken only then: a sleeper marks itself before
  // it looks at what it waits for, and every load and store of the two is
  // sequentially consistent, so either it sees the new count or this sees
  // it sleep.
  void tell() {
    told_ = handBack();
    freed_.store(told_);
    if (!producerSleeps_.load()) return;
    const std::lock_guard<std::mutex> hold(lock_);
    if (producerWants_ && told_ >= producerWants_) space_.notify_one();
  }

  // Waits until row y is made; false when the inflating thread ended
  // before it, whose failure (and error code) is then this thread's.
  bool waitFor(int y) {
    tell();
    spinUntil([&] { return made_.load(std::memory_order_acquire) > y; });
    // Still none: sleep until a quarter of the ring is made.
    std::unique_lock<std::mutex> hold(lock_);
    consumerWants_ = std::min(y + quarter_, sy_);
    consumerSleeps_.store(true);
    if (made_.load() <= y) rows_.wait(hold, [&] { return made_.load() >= consumerWants_ || finished_; });
    consumerSleeps_.store(false);
    seen_ = made_.load();
    if (seen_ > y) return true;
    mergeError(error_);
    return false;
  }

  bool stopWith(bool ok) {
    stop();
    return ok;
  }

  // The inflating thread: the stream's start, every row into the ring,
  // then the stream past the last row.
  void produce(ImageData &data) {
    int y = 0;
    bool drained = false;
    try {
      int published = 0, freed = 0;
      bool ok = data.startStream();
      for (; ok && y < sy_; y++) {
        if (static_cast<size_t>(y) + 1 >= static_cast<size_t>(freed) + slots_) {
          freed = freed_.load(std::memory_order_acquire);
          if (static_cast<size_t>(y) + 1 >= static_cast<size_t>(freed) + slots_) {
            publish(y);
            published = y;
            if (!waitForSpace(y, &freed)) break;
          }
        }
        if (!data.inflateTo(slot(y), fileRow_)) break;
        if (y + 1 - published >= batch_) {
          publish(y + 1);
          published = y + 1;
        }
      }
      if (y == sy_) publish(y);  // the rows, before the stream past them is read
      drained = y == sy_ && data.drain();
    } catch (...) {
      // Nothing here throws (C libraries and stdio); if it did, the rows
      // would end where it did.
    }
    const ErrorRecord error = takeError();
    const std::lock_guard<std::mutex> hold(lock_);
    made_.store(y);
    drained_ = drained;
    error_ = error;
    finished_ = true;
    rows_.notify_one();
  }

  // Rows 0 to made - 1 are in the ring (the lock taken as in tell()).
  void publish(int made) {
    made_.store(made);
    if (!consumerSleeps_.load()) return;
    const std::lock_guard<std::mutex> hold(lock_);
    if (consumerWants_ && made >= consumerWants_) rows_.notify_one();
  }

  // Waits until row y's slot is handed back; false when the reader stops.
  bool waitForSpace(int y, int *freed) {
    const int need = y + 2 - static_cast<int>(slots_);
    spinUntil([&] { return freed_.load(std::memory_order_acquire) >= need || stopping_.load(); });
    std::unique_lock<std::mutex> hold(lock_);
    // A quarter of the ring on: the calling thread can hand back every slot
    // but the one of the last row made.
    producerWants_ = std::min(need + quarter_ - 1, y);
    producerSleeps_.store(true);
    if (freed_.load() < need) space_.wait(hold, [&] { return freed_.load() >= producerWants_ || stopping_; });
    producerSleeps_.store(false);
    *freed = freed_.load();
    return !stopping_;
  }

  ReadBuffer ring_;
  unsigned char *base_ = nullptr;  // slot 0, in ring_
  size_t fileRow_ = 0, stride_ = 0, slots_ = 0, bpp_ = 1;
  int sy_ = 0, batch_ = 1, quarter_ = 1;
  bool started_ = false;
  std::thread thread_;
  // The calling thread's own.
  int next_ = 0;   // the next row to hand out
  int ready_ = 0;  // rows unfiltered (or checked)
  int seen_ = 0;   // rows made, as last seen
  int told_ = 0;   // slots handed back, as last told
  // Shared, without the lock.
  std::atomic<int> made_{0}, freed_{0};  // rows made; slots handed back
  std::atomic<bool> consumerSleeps_{false}, producerSleeps_{false};
  std::atomic<bool> stopping_{false};
  // Under lock_.
  std::mutex lock_;
  std::condition_variable rows_, space_;
  int consumerWants_ = 0, producerWants_ = 0;  // what a sleeping side waits for
  bool finished_ = false, drained_ = false;
  ErrorRecord error_;
};

}  // namespace

void setPngRowStorage(const PngRowStorage *s) { storage = s ? s : &kHeap; }
size_t setPngRowPipelineMinimum(size_t bytes) { return pipelineMinimum.exchange(bytes); }

// The reader's phases: the header chunks (open), the rows, plain or
// interlaced (readRows, checkRows), and the chunks after them (finish).
struct PngRowReader::State {
  bool failed = false, opened = false, finished = false;
  ChunkReader chunks;
  Header header;
  ImageData data{chunks};
  RowBatches batches;
  RowConverter converter{header};
  size_t fileRow = 0;  // a row's bytes in the stream, its filter byte included
  // A big picture's rows with threads to spare: inflated on a thread of
  // their own (declared after `data`, so that it stops first).
  RowPipeline pipeline;
  int row = 0;  // rows handed out

  // Interlaced: every pass decoded into the whole image at the first read.
  Buffer whole;
  MemoryCharge wholeCharge;
  std::vector<unsigned char> passPixels;

  size_t pixelBytes() const { return header.palette ? 1 : sizeof(int); }

  // Any failure is final, and hands the stream back: the inflating thread
  // is joined.
  bool refuse() {
    failed = true;
    pipeline.stop();
    return false;
  }

  // The signature and every chunk up to the first IDAT.
  bool readHeader(FILE *in) {
    chunks.attach(in);
    return chunks.signature() && chunks.header() && header.readIhdr(chunks) && header.readUpToImageData(chunks);
  }

  // The windows of compressed data and of rows, sized to the image and,
  // in a file, to what is left of it.
  bool allocateWindows(FILE *in) {
    const png::Layout lay{header.colorType, header.depth, header.channels};
    if (!lay.rowBytes(header.sx, &fileRow)) return false;
    fileRow += 1;
    size_t rows = 0;
    bool overlap = !header.interlaced && threadCount() > 1 &&
                   (!mulSize(fileRow, static_cast<size_t>(header.sy), &rows) || rows >= pipelineMinimum);
    // A ring the memory ceiling has no room for (it holds a row more than
    // one thread's window): one thread then, so that the verdict at a
    // ceiling does not depend on KRO_THREADS.
    if (overlap) {
      try {
        pipeline.allocate(header, fileRow);
      } catch (const std::bad_alloc &) {
        overlap = false;
      }
    }
    if (!overlap && !batches.allocate(fileRow, header.sy)) return false;
    // The last row's own data, as stored deflate blocks at worst (5 bytes
    // per block of at most 65535), and the surplus allowed past it.
    const size_t finalBudget = fileRow + 5 * (fileRow / 65535 + 1) + kPngMaxSurplusImageData;
    struct stat st;
    const long at = std::ftell(in);
    uint64_t fileLeft = 0;
    if (at >= 0 && fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > at)
      fileLeft = static_cast<uint64_t>(st.st_size - at);
    data.open(fileLeft, finalBudget);
    if (!header.interlaced && !overlap) batches.startPass(header, 0);
    return true;
  }

  // At the first rows: the inflating thread, or with none to be had the
  // rows' window of the calling thread's reads.
  bool startPipeline() {
    if (pipeline.start(data)) return true;
    pipeline.release();
    if (!batches.allocate(fileRow, header.sy)) return false;
    batches.startPass(header, 0);
    return true;
  }

  // The next n rows of a file that is not interlaced, converted into dst
  // (rowBytes apart), or with dst null only inflated and checked.
  bool plainRows(unsigned char *dst, size_t rowBytes, int n) {
    if (pipeline.allocated() && !pipeline.started() && n > 0 && !startPipeline()) return false;
    if (pipeline.started()) return pipeline.take(dst, rowBytes, n, converter, header.sx);
    bool ok = row > 0 || n == 0 || data.startStream();
    for (int i = 0; ok && i < n; i++) {
      const unsigned char *r = batches.next(data, dst != nullptr);
      if (!r) ok = false;
      else if (dst) converter.convert(r, header.sx, dst + static_cast<size_t>(i) * rowBytes);
    }
    return ok && (row + n < header.sy || data.drain());
  }

  // Interlaced: all seven passes into `whole`.
  bool decodeInterlaced() {
    const size_t pb = pixelBytes(), sx = static_cast<size_t>(header.sx);
    size_t bytes = 0;
    if (!mulSize(sx * static_cast<size_t>(header.sy), pb, &bytes)) return false;
    wholeCharge = MemoryCharge(bytes);
    if (!wholeCharge.ok()) return false;
    whole = Buffer(static_cast<unsigned char *>(allocPixels(bytes)));
    if (!whole || !data.startStream()) return false;
    passPixels.resize(sx * pb);
    for (int p = 0; p < 7; p++) {
      const Pass &g = kAdam7[p];
      batches.startPass(header, p);
      for (int y = g.y0; batches.rowsLeft() > 0; y += g.dy) {
        const unsigned char *r = batches.next(data, true);
        if (!r) return false;
        converter.convert(r, batches.width(), passPixels.data());
        unsigned char *dst = whole.get() + (static_cast<size_t>(y) * sx + static_cast<size_t>(g.x0)) * pb;
        const size_t step = static_cast<size_t>(g.dx) * pb;
        for (int x = 0; x < batches.width(); x++)
          std::memcpy(dst + static_cast<size_t>(x) * step, &passPixels[static_cast<size_t>(x) * pb], pb);
      }
    }
    return data.drain();
  }

  // The chunk the image data ended in, then every chunk up to IEND: CRCs
  // checked, a stray IDAT skipped, anything that would change the image
  // refused.
  bool readTrailer() {
    if (!data.runOver() && !chunks.end()) return false;
    bool pending = data.runOver();
    for (;;) {
      if (!pending && !chunks.header()) return false;
      pending = false;
      const uint32_t t = chunks.type();
      if (t == kIend) break;
      if (t == kPlte) {
        if (header.havePlte) return false;
        header.havePlte = true;
      } else if (isCritical(t) && t != kIdat) {
        return false;
      }
      if (!chunks.end()) return false;
    }
    return chunks.end();
  }
};

PngRowReader::PngRowReader() : s_(std::make_unique<State>()) {}
PngRowReader::~PngRowReader() = default;

int PngRowReader::width() const { return s_->header.sx; }
int PngRowReader::height() const { return s_->header.sy; }
int PngRowReader::colorType() const { return s_->header.colorType; }
int PngRowReader::bitDepth() const { return s_->header.depth; }
bool PngRowReader::interlaced() const { return s_->header.interlaced; }
bool PngRowReader::isTrueColor() const { return !s_->header.palette; }
int PngRowReader::rowsRead() const { return s_->row; }

bool PngRowReader::open(FILE *in) {
  State &s = *s_;
  const bool first = !s.opened && !s.failed && in;
  s.opened = true;
  s.failed = !first || !s.readHeader(in) || !s.allocateWindows(in);
  return !s.failed;
}

void PngRowReader::palette(kroImageStruct *into) const {
  const Header &h = s_->header;
  if (!h.palette) {
    into->colorsTotal = 0;
    into->transparent = -1;
    return;
  }
  for (int i = 0; i < KRO_MAX_COLORS; i++) {
    const bool used = i < h.colors;
    into->red[i] = used ? h.red[i] : 0;
    into->green[i] = used ? h.green[i] : 0;
    into->blue[i] = used ? h.blue[i] : 0;
    into->alpha[i] = used ? h.alpha[i] : KRO_ALPHA_OPAQUE;
  }
  const int maxIndex = s_->converter.maxIndex();
  into->colorsTotal = maxIndex >= h.colors ? maxIndex + 1 : h.colors;
  into->transparent = h.transparent;
}

bool PngRowReader::readRows(void *out, int n) {
  State &s = *s_;
  if (s.failed || !s.opened || n < 0 || n > s.header.sy - s.row) return s.refuse();
  const size_t rowBytes = static_cast<size_t>(s.header.sx) * s.pixelBytes();
  auto *dst = static_cast<unsigned char *>(out);
  bool ok = true;
  if (s.header.interlaced) {
    if (!s.whole && n > 0) ok = s.decodeInterlaced();
    if (ok) std::memcpy(dst, s.whole.get() + static_cast<size_t>(s.row) * rowBytes, rowBytes * static_cast<size_t>(n));
  } else {
    ok = s.plainRows(dst, rowBytes, n);
  }
  if (!ok) return s.refuse();
  s.row += n;
  return true;
}

bool PngRowReader::checkRows(int n) {
  State &s = *s_;
  if (s.failed || !s.opened || s.header.interlaced || n < 0 || n > s.header.sy - s.row ||
      !s.plainRows(nullptr, 0, n))
    return s.refuse();
  s.row += n;
  return true;
}

bool PngRowReader::finish() {
  State &s = *s_;
  const bool ready = !s.failed && s.opened && !s.finished && s.row == s.header.sy;
  s.finished = true;
  if (!ready) return s.refuse();
  s.failed = !s.readTrailer();
  return !s.failed;
}

}  // namespace kro::detail
