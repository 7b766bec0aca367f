// PNG encoding, the middle part: row packing, the choice of filters and of
// coder, our literal-only deflate coder, and the compression of row bands
// on worker threads joined into one zlib stream.
#include "kro_png_internal.h"
#include "kro_stream.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kro::detail::png {
namespace {

// ---- Tuning ---------------------------------------------------------------
// Chosen on eleven 4096x4096 and 2048x2048 pictures of
// bench/png_write_bench.sh (A to K, named in bench/README.md), against
// ImageMagick and vips; the figures behind each value are in
// bench/README.md, "Figures behind the library's settings" ("The PNG
// writer's trials").
//
// One filter per stripe of rows, chosen on some of the stripe's rows by the
// order-0 size of their residuals, which is what the literal coder pays:
// the least sum of absolute residuals per row, the usual rule, picks
// filters that code larger on photographs and on drawings. Choosing more
// often gained next to nothing. The rows are kSampleRows in runs of
// kSampleRun spread over the stripe (see sampleRuns).
constexpr int kStripeRows = 256;
constexpr int kSampleRows = 8;
constexpr int kSampleRun = 2;
// Photographs: their residuals are mostly noise that LZ77 cannot use, so
// they get the literal coder, unless LZ77 on the trial rows comes out
// smaller by this factor: on photographs it gains a percent or two in
// several times the time, on drawings it writes a fraction.
constexpr double kLzGain = 0.9;
// The LZ77 trials: single rows, each after the row above it, spread over
// the image, at most this much in all, coded with the stripes' filters, with
// none and with Up. What wins over the whole sample takes every stripe; a
// stripe whose own rows code in at most kStripeGain of that with another
// candidate takes that one. Smaller samples misjudged drawings; runs of
// two or four rows were no better.
constexpr size_t kTrialBytes = size_t{512} << 10;
constexpr size_t kTrialRows = 1;
// A run holds at least this many bytes (several rows of a narrow image):
// each run keeps its counts (3.7 KiB for the three candidates), and runs
// of a row of a 1x1048576 picture held 477 MiB of them.
constexpr size_t kTrialRunBytes = 1024;
constexpr double kStripeGain = 0.8;
// The bands' LZ77 costs start from the counts of a trial on the first
// kPriorRows rows of evenly spaced stripes, at most kPriorBytes, in this many
// pieces coded side by side when there are threads (on one thread the
// trial took as long as all the bands). Counts from the single-row runs,
// each starting from literal costs, coded larger.
constexpr size_t kPriorBytes = size_t{256} << 10;
constexpr size_t kPriorRows = 4;
constexpr size_t kTrialPieces = 8;
// Where LZ77 wins over literals, libdeflate's levels are tried against our
// LZ77 coder, on kMatcherRuns runs of rows of about kMatcherRun bytes
// spread over the image, each coded on its own, and the least
// size x work^kTimeWeight wins: 1% of size is worth about 10% of the
// coding's time. Work is instructions per byte of rows (perf stat, one
// thread, over each coder's whole image less the literal coder's). Ours
// is about kLzCompareWork per earlier place it compares a byte, which
// predicts the measured work within a few per cent on photographs;
// libdeflate's varies less with the picture, and each level's is its mean
// on the smooth photographs. libdeflate must come out kLibdeflateMargin
// below ours, the trial's own error: without it the largest picture took
// a level that codes it larger than ours for the same work. On drawings
// ours is so much cheaper that no level is tried.
struct Level {
  int level;
  double work;
};
// Level 3 (work 49) never won: it came out larger than level 4 in the
// trials for a seventh less work.
constexpr Level kLevels[] = {{4, 57}, {5, 65}, {6, 83}};
constexpr size_t kLevelCount = sizeof kLevels / sizeof kLevels[0];
constexpr double kLzCompareWork = 75;
constexpr double kTimeWeight = 0.1;
constexpr double kLibdeflateMargin = 0.97;
// A level is not tried where it would have to be more than 5% smaller than
// ours to win: (1 / 0.95)^(1 / kTimeWeight).
constexpr double kMaxGain = 1.67;
constexpr size_t kMatcherRuns = 4;
constexpr size_t kMatcherRun = size_t{64} << 10;
// Palette images keep level 5 (D and E no larger than before).
constexpr int kPaletteLevel = 5;
// Should a libdeflate band ever not walk (see openPiece), zlib, whose
// sync flush does the same, compresses it instead.
constexpr int kZlibBandLevel = 6;
// libdeflate's bands: each is compressed in one call, so this bounds the
// filtered rows and the piece a worker holds, whatever the image size and
// thread count (the pieces are the same for every count). A band starts
// with an empty window, which costs next to nothing in size.
constexpr size_t kLibdeflateBandBytes = size_t{4} << 20;
// The coded bands that may wait for the ones before them to be written,
// at most, where there is the memory (see codeBands): 96 bands of 512 KiB,
// a 4096x4096 photo's, all at once.
constexpr size_t kAheadBytes = size_t{64} << 20;
// A small image is its own sample: below this many bytes of rows (about
// 150x150 RGB) the filters, the literal coder and LZ77 are tried on all
// of it, and the smaller coder wins, in a few milliseconds at most.
constexpr size_t kSmallImageBytes = size_t{64} << 10;
// Above it, the trials take at most this share of the picture's rows (at
// least kMinTrialBytes, and kMinTrialRows rows where the share is less
// than kTrialBytes): they code what they take several times over (three
// filterings, then the matchers), and on a 512x512 cut, or on the whole
// of a smaller one, they took two to twelve times the coding itself
// (bench/README.md, "PNG writer on small pictures"). From 4 MiB of rows
// on, the trials are as they were.
constexpr size_t kTrialShare = 8;
constexpr size_t kMinTrialBytes = size_t{16} << 10;
// Fewer rows misjudged a 4000x100 screenshot (12 rows: 17% larger).
constexpr size_t kMinTrialRows = 24;

// ---- Rows -----------------------------------------------------------------

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Row y's pixels of a pass, taken from samples already in the layout.
void copySamples(const Layout &lay, int y, const Pass &p, int w, unsigned char *out) {
  const unsigned char *row = lay.samples + static_cast<size_t>(y) * lay.sampleStride;
  const size_t bits = static_cast<size_t>(lay.depth * lay.channels);
  if (p.dx == 1) {
    size_t n = 0;
    lay.rowBytes(w, &n);
    std::memcpy(out, row, n);
    return;
  }
  if (bits >= 8) {
    const size_t bpp = bits / 8;
    for (int i = 0; i < w; i++, out += bpp)
      std::memcpy(out, row + (static_cast<size_t>(p.x0) + static_cast<size_t>(i) * static_cast<size_t>(p.dx)) * bpp, bpp);
    return;
  }
  // Narrow samples, from each byte's top bit down.
  const unsigned mask = (1U << bits) - 1;
  unsigned v = 0;
  size_t filled = 0;
  for (int i = 0; i < w; i++) {
    const size_t at = (static_cast<size_t>(p.x0) + static_cast<size_t>(i) * static_cast<size_t>(p.dx)) * bits;
    v = (v << bits) | ((row[at / 8] >> (8 - bits - at % 8)) & mask);
    if ((filled += bits) == 8) *out++ = static_cast<unsigned char>(v), v = 0, filled = 0;
  }
  if (filled) *out = static_cast<unsigned char>(v << (8 - filled));
}

// Row pixels as PNG samples. `out` has room for the packed row.
void packRow(RowReader &rows, const Layout &lay, const unsigned char *alpha8, int y,
             const Pass &p, int w, unsigned char *out) {
  if (lay.samples) {
    copySamples(lay, y, p, w, out);
    return;
  }
  const size_t base = static_cast<size_t>(p.x0);
  const size_t step = static_cast<size_t>(p.dx);
  if (lay.colorType == kPalette) {
    const unsigned char *src = rows.indexRow(y) + base;
    if (lay.depth == 8) {
      for (int i = 0; i < w; i++) out[i] = src[i * step];
      return;
    }
    // Narrow indexes fill each byte from its top bit down.
    const int perByte = 8 / lay.depth;
    for (int i = 0; i < w; i += perByte) {
      unsigned v = 0;
      for (int k = 0; k < perByte; k++)
        v = (v << lay.depth) | (i + k < w ? src[(i + k) * step] : 0u);
      out[i / perByte] = static_cast<unsigned char>(v);
    }
    return;
  }
  const int *src = rows.trueRow(y) + base;
  switch (lay.colorType) {
    case kGrey:
      for (int i = 0; i < w; i++) out[i] = static_cast<unsigned char>(src[i * step]);
      break;
    case kGreyAlpha:
      for (int i = 0; i < w; i++, out += 2) {
        const int c = src[i * step];
        out[0] = static_cast<unsigned char>(c);
        out[1] = alpha8[kroTrueColorGetAlpha(c)];
      }
      break;
    case kRgb:
      if (kLittleEndian && step == 1 && w > 0) {
        // Whole rows a word a pixel: the byte past each pixel is the next
        // one's, so the last pixel goes byte by byte.
        for (int i = 0; i + 1 < w; i++, out += 3) {
          const uint32_t v = __builtin_bswap32(static_cast<uint32_t>(src[i]) << 8);
          std::memcpy(out, &v, 4);
        }
        const int c = src[w - 1];
        out[0] = static_cast<unsigned char>(c >> 16);
        out[1] = static_cast<unsigned char>(c >> 8);
        out[2] = static_cast<unsigned char>(c);
        break;
      }
      for (int i = 0; i < w; i++, out += 3) {
        const int c = src[i * step];
        out[0] = static_cast<unsigned char>(c >> 16);
        out[1] = static_cast<unsigned char>(c >> 8);
        out[2] = static_cast<unsigned char>(c);
      }
      break;
    default:
      if (kLittleEndian && step == 1) {
        for (int i = 0; i < w; i++, out += 4) {
          const auto c = static_cast<uint32_t>(src[i]);
          const uint32_t v = __builtin_bswap32(c << 8) | uint32_t{alpha8[(c >> 24) & 0x7F]} << 24;
          std::memcpy(out, &v, 4);
        }
        break;
      }
      for (int i = 0; i < w; i++, out += 4) {
        const int c = src[i * step];
        out[0] = static_cast<unsigned char>(c >> 16);
        out[1] = static_cast<unsigned char>(c >> 8);
        out[2] = static_cast<unsigned char>(c);
        out[3] = alpha8[kroTrueColorGetAlpha(c)];
      }
      break;
  }
}

// Filters. `cur` and `up` are rows of n bytes with bpp zero bytes before
// them, so the left neighbours of the first pixel read as 0 without a
// separate loop. With Cost, each returns the row's cost: residuals summed
// as signed bytes (2^20 pixels x 4 bytes x 128 fits 32 bits); without, the
// rows of a chosen filter skip the sum.
inline uint32_t cost(unsigned char v) {
  const int s = static_cast<signed char>(v);
  return static_cast<uint32_t>(s < 0 ? -s : s);
}

uint32_t costNone(const unsigned char *__restrict cur, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; i++) sum += cost(cur[i]);
  return sum;
}

template <bool Cost>
uint32_t filterSub(const unsigned char *__restrict cur, size_t n, size_t bpp,
                   unsigned char *__restrict out) {
  const unsigned char *left = cur - bpp;
  uint32_t sum = 0;
  for (size_t i = 0; i < n; i++) {
    const auto v = static_cast<unsigned char>(cur[i] - left[i]);
    out[i] = v;
    if (Cost) sum += cost(v);
  }
  return sum;
}

template <bool Cost>
uint32_t filterUp(const unsigned char *__restrict cur, const unsigned char *__restrict up, size_t n,
                  unsigned char *__restrict out) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; i++) {
    const auto v = static_cast<unsigned char>(cur[i] - up[i]);
    out[i] = v;
    if (Cost) sum += cost(v);
  }
  return sum;
}

template <bool Cost>
uint32_t filterAverage(const unsigned char *__restrict cur, const unsigned char *__restrict up,
                       size_t n, size_t bpp, unsigned char *__restrict out) {
  const unsigned char *left = cur - bpp;
  uint32_t sum = 0;
  for (size_t i = 0; i < n; i++) {
    const auto v = static_cast<unsigned char>(cur[i] - ((left[i] + up[i]) >> 1));
    out[i] = v;
    if (Cost) sum += cost(v);
  }
  return sum;
}

// In 16-bit lanes, which the compiler packs eight to a vector: in 32-bit
// ones Paeth was an eighth of a photograph's encoding.
template <bool Cost>
uint32_t filterPaeth(const unsigned char *__restrict cur, const unsigned char *__restrict up,
                     size_t n, size_t bpp, unsigned char *__restrict out) {
  const unsigned char *left = cur - bpp, *upLeft = up - bpp;
  uint32_t sum = 0;
  for (size_t i = 0; i < n; i++) {
    const int16_t a = left[i], b = up[i], c = upLeft[i];
    const int16_t bc = static_cast<int16_t>(b - c), ac = static_cast<int16_t>(a - c);
    const int16_t pa = bc < 0 ? static_cast<int16_t>(-bc) : bc;
    const int16_t pb = ac < 0 ? static_cast<int16_t>(-ac) : ac;
    const int16_t abc = static_cast<int16_t>(ac + bc);
    const int16_t pc = abc < 0 ? static_cast<int16_t>(-abc) : abc;
    const int16_t pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
    const auto v = static_cast<unsigned char>(cur[i] - pred);
    out[i] = v;
    if (Cost) sum += cost(v);
  }
  return sum;
}

// Filter types as PNG numbers them, and the per-row choice by least cost.
enum : unsigned char { kNone = 0, kSub, kUp, kAverage, kPaeth, kAdaptive };

template <bool Cost>
uint32_t applyFilter(int type, const unsigned char *cur, const unsigned char *up, size_t n,
                     size_t bpp, unsigned char *out) {
  switch (type) {
    case kSub: return filterSub<Cost>(cur, n, bpp, out);
    case kUp: return filterUp<Cost>(cur, up, n, out);
    case kAverage: return filterAverage<Cost>(cur, up, n, bpp, out);
    case kPaeth: return filterPaeth<Cost>(cur, up, n, bpp, out);
    default: std::memcpy(out, cur, n); return Cost ? costNone(cur, n) : 0;
  }
}

// Per row, the filter with the least sum of absolute residuals: what
// palette images that pay for filtering get (ramps of neighbouring
// indexes). trial and best are scratch rows of n bytes.
void filterRowAdaptive(const unsigned char *cur, const unsigned char *up, size_t n, size_t bpp,
                       unsigned char *trial, unsigned char *best, unsigned char *dst) {
  uint32_t bestCost = costNone(cur, n);
  int bestType = kNone;
  const unsigned char *bestRow = cur;
  for (int type = kSub; type <= kPaeth; type++) {
    const uint32_t c = applyFilter<true>(type, cur, up, n, bpp, trial);
    if (c < bestCost) {
      bestCost = c;
      bestType = type;
      std::swap(trial, best);
      bestRow = best;
    }
  }
  dst[0] = static_cast<unsigned char>(bestType);
  std::memcpy(dst + 1, bestRow, n);
}

// Packs rows into PNG samples and filters them, with its own scratch rows.
class RowFilter {
 public:
  // `paid`: its rows are within memory the caller reserved (bytes()).
  RowFilter(const kroImageStruct &im, const Layout &lay, size_t widest, bool paid = false) : pixels_(im), lay_(lay) {
    size_t rowAlloc = 0, bytes = 0;
    if (!addSize(widest, kPad, &rowAlloc) || !mulSize(rowAlloc, 4, &bytes)) throw std::bad_alloc();
    rows_ = paid ? prepaid(bytes) : allocate(bytes);
    std::memset(rows_.get(), 0, 2 * rowAlloc);
    cur_ = rows_.get() + kPad;
    up_ = cur_ + rowAlloc;
    trial_ = rows_.get() + 2 * rowAlloc;
    best_ = trial_ + rowAlloc;
    for (int a = 0; a < 128; a++) alpha8_[a] = static_cast<unsigned char>(alphaTo8(a));
  }

  // What one takes for rows of `widest` bytes; SIZE_MAX past size_t.
  static size_t bytes(size_t widest) {
    size_t rowAlloc = 0, bytes = 0;
    return addSize(widest, kPad, &rowAlloc) && mulSize(rowAlloc, 4, &bytes) ? bytes : SIZE_MAX;
  }

  // Lets go of the streamed band the last row came from.
  void release() { pixels_.release(); }

  // Reads row j of a pass and lets it go: a streamed picture's band is
  // then decoded, the reader helping with it, before anything waits.
  void touch(const Pass &pass, int j) { pixels_.row(pass.y0 + j * pass.dy); }

  // Writes rows j0 .. j1-1 of a pass (w pixels, rb bytes) to dst, each
  // behind its filter byte: types[j] for row j, or `type` for all when
  // types is null. Returns the end of what it wrote.
  unsigned char *rows(const Pass &pass, int w, size_t rb, int j0, int j1, const unsigned char *types,
                      int type, unsigned char *dst) {
    if (j0 > 0)
      packRow(pixels_, lay_, alpha8_, pass.y0 + (j0 - 1) * pass.dy, pass, w, up_);
    else
      std::memset(up_, 0, rb);
    const size_t bpp = lay_.bpp();
    for (int j = j0; j < j1; j++) {
      packRow(pixels_, lay_, alpha8_, pass.y0 + j * pass.dy, pass, w, cur_);
      const int t = types ? types[j] : type;
      if (t == kAdaptive) {
        filterRowAdaptive(cur_, up_, rb, bpp, trial_, best_, dst);
      } else {
        dst[0] = static_cast<unsigned char>(t);
        applyFilter<false>(t, cur_, up_, rb, bpp, dst + 1);
      }
      dst += rb + 1;
      std::swap(cur_, up_);
    }
    return dst;
  }

 private:
  // Zero bytes before each row; at least bpp, so left neighbours stay in
  // bounds, and a multiple of 16 to keep rows aligned.
  static constexpr size_t kPad = 16;
  RowReader pixels_;  // the image's pixels, or its file's bands
  const Layout lay_;
  Buffer rows_;
  unsigned char *cur_, *up_, *trial_, *best_;
  unsigned char alpha8_[128];
};

// Bits an order-0 coder needs for a histogram: the sample rows' filter
// choice, cheaper than building a code.
double entropyBits(const uint32_t *freq, size_t total) {
  if (total == 0) return 0;
  double bits = 0;
  const double t = static_cast<double>(total);
  for (int s = 0; s < 256; s++)
    if (freq[s]) bits += static_cast<double>(freq[s]) * std::log2(t / static_cast<double>(freq[s]));
  return bits;
}

// ---- zlib pieces ----------------------------------------------------------

// One band through zlib's raw deflate, ending on a sync flush.
bool zlibPiece(const unsigned char *data, size_t n, int level, std::vector<unsigned char> *out) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  const uLong bound = deflateBound(&zs, static_cast<uLong>(n));
  out->resize(static_cast<size_t>(bound) + 64);
  zs.next_out = out->data();
  zs.avail_out = static_cast<uInt>(out->size());
  bool ok = true;
  for (size_t at = 0; ok;) {
    const size_t step = std::min<size_t>(n - at, size_t{1} << 30);
    zs.next_in = const_cast<unsigned char *>(data + at);
    zs.avail_in = static_cast<uInt>(step);
    at += step;
    const bool last = at == n;
    ok = deflate(&zs, last ? Z_SYNC_FLUSH : Z_NO_FLUSH) == Z_OK && zs.avail_in == 0 && zs.avail_out > 0;
    if (last) break;
  }
  out->resize(out->size() - zs.avail_out);
  deflateEnd(&zs);
  return ok;
}

// libdeflate ends what it writes with a final block and has no flush, so
// a band it compressed is walked, block by block, to find that last block:
// its BFINAL bit is cleared and an empty stored block put after its end,
// which leaves the band open and byte-aligned like zlib's sync flush. The
// walk decodes symbols without producing output (after puff.c's canonical
// decoding, slow per symbol but a fraction of the compression's time).
class BlockWalker {
 public:
  BlockWalker(const unsigned char *p, size_t n) : p_(p), bits_(uint64_t{n} * 8) {}

  // Bit offsets of the last block's header and of the end of its
  // end-of-block code; false if the stream is not one this walk knows.
  bool walk(uint64_t *lastHeader, uint64_t *end) {
    for (;;) {
      const uint64_t header = pos_;
      int final = 0, type = 0;
      if (!get(1, &final) || !get(2, &type)) return false;
      bool ok = false;
      if (type == 0) ok = stored();
      else if (type == 1) ok = fixedBlock();
      else if (type == 2) ok = dynamicBlock();
      if (!ok) return false;
      if (final) {
        *lastHeader = header;
        *end = pos_;
        return true;
      }
    }
  }

 private:
  struct Huffman {
    short count[16];
    short symbol[288];
  };

  bool get(int n, int *out) {
    if (uint64_t(n) > bits_ - pos_) return false;
    int v = 0;
    for (int i = 0; i < n; i++, pos_++) v |= ((p_[pos_ >> 3] >> (pos_ & 7)) & 1) << i;
    *out = v;
    return true;
  }

  static bool build(Huffman *h, const short *len, int n) {
    std::memset(h->count, 0, sizeof h->count);
    for (int s = 0; s < n; s++) h->count[len[s]]++;
    short offs[16];
    offs[1] = 0;
    for (int l = 1; l < 15; l++) offs[l + 1] = static_cast<short>(offs[l] + h->count[l]);
    for (int s = 0; s < n; s++)
      if (len[s]) h->symbol[offs[len[s]]++] = static_cast<short>(s);
    return true;
  }

  bool decode(const Huffman &h, int *sym) {
    int code = 0, first = 0, index = 0;
    for (int l = 1; l < 16; l++) {
      int bit = 0;
      if (!get(1, &bit)) return false;
      code |= bit;
      const int count = h.count[l];
      if (code - count < first) {
        *sym = h.symbol[index + (code - first)];
        return true;
      }
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return false;
  }

  bool stored() {
    pos_ = (pos_ + 7) & ~uint64_t{7};
    int len = 0, nlen = 0;
    if (!get(16, &len) || !get(16, &nlen) || (len ^ 0xFFFF) != nlen) return false;
    if (uint64_t(len) * 8 > bits_ - pos_) return false;
    pos_ += uint64_t(len) * 8;
    return true;
  }

  bool codes(const Huffman &lit, const Huffman &dist) {
    static const short kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const short kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    for (;;) {
      int sym = 0, extra = 0;
      if (!decode(lit, &sym)) return false;
      if (sym < 256) continue;
      if (sym == 256) return true;
      sym -= 257;
      if (sym >= 29 || !get(kLenExtra[sym], &extra) || !decode(dist, &sym) || sym >= 30 ||
          !get(kDistExtra[sym], &extra))
        return false;
    }
  }

  bool fixedBlock() {
    short len[288 + 30];
    int s = 0;
    for (; s < 144; s++) len[s] = 8;
    for (; s < 256; s++) len[s] = 9;
    for (; s < 280; s++) len[s] = 7;
    for (; s < 288; s++) len[s] = 8;
    for (int d = 0; d < 30; d++) len[288 + d] = 5;
    Huffman lit, dist;
    build(&lit, len, 288);
    build(&dist, len + 288, 30);
    return codes(lit, dist);
  }

  bool dynamicBlock() {
    int nlen = 0, ndist = 0, ncode = 0;
    if (!get(5, &nlen) || !get(5, &ndist) || !get(4, &ncode)) return false;
    nlen += 257, ndist += 1, ncode += 4;
    if (nlen > 286 || ndist > 30) return false;
    short len[320] = {};
    for (int i = 0; i < ncode; i++) {
      int v = 0;
      if (!get(3, &v)) return false;
      len[kClOrder[i]] = static_cast<short>(v);
    }
    Huffman cl;
    build(&cl, len, 19);
    std::memset(len, 0, sizeof len);
    for (int i = 0; i < nlen + ndist;) {
      int sym = 0, rep = 0, v = 0;
      if (!decode(cl, &sym)) return false;
      if (sym < 16) {
        len[i++] = static_cast<short>(sym);
        continue;
      }
      short fill = 0;
      if (sym == 16) {
        if (i == 0 || !get(2, &rep)) return false;
        fill = len[i - 1], rep += 3;
      } else if (sym == 17) {
        if (!get(3, &rep)) return false;
        rep += 3;
      } else {
        if (!get(7, &rep)) return false;
        rep += 11;
      }
      if (i + rep > nlen + ndist) return false;
      while (rep--) len[i++] = fill;
      (void)v;
    }
    Huffman lit, dist;
    build(&lit, len, nlen);
    build(&dist, len + nlen, ndist);
    return codes(lit, dist);
  }

  const unsigned char *p_;
  uint64_t bits_, pos_ = 0;
};

}  // namespace

bool openPiece(std::vector<unsigned char> *z) {
  uint64_t header = 0, end = 0;
  if (!BlockWalker(z->data(), z->size()).walk(&header, &end)) return false;
  unsigned char *p = z->data();
  p[header >> 3] &= static_cast<unsigned char>(~(1u << (header & 7)));
  // Three zero bits (not final, stored) after the end, then the pad.
  const uint64_t bits = end + 3;
  const size_t keep = static_cast<size_t>((bits + 7) / 8);
  if (keep > z->size()) z->resize(keep, 0);
  const int used = static_cast<int>(end & 7);
  if (used) p = z->data(), p[end >> 3] &= static_cast<unsigned char>((1u << used) - 1);
  for (size_t i = static_cast<size_t>((end + 7) / 8); i < keep; i++) (*z)[i] = 0;
  z->resize(keep);
  static const unsigned char kSync[4] = {0, 0, 0xFF, 0xFF};
  z->insert(z->end(), kSync, kSync + 4);
  return true;
}

namespace {

struct CompressorDeleter {
  void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

Compressor newCompressor(int level) {
  Compressor c(libdeflate_alloc_compressor(level));
  if (!c) throw std::bad_alloc();
  return c;
}

// `paid`: its output buffer is within memory the caller reserved.
size_t deflateSize(libdeflate_compressor *c, const unsigned char *data, size_t n, bool paid = false) {
  const size_t bound = libdeflate_deflate_compress_bound(c, n);
  Buffer z = paid ? prepaid(bound) : allocate(bound);
  return libdeflate_deflate_compress(c, data, n, z.get(), bound);
}

// ---- Memory of the parallel loops -----------------------------------------

// Reserves on the calling thread, before a parallel loop, what its workers
// may hold at once: `each` bytes a worker, at most one worker an item. The
// workers then take their buffers within it, uncharged, so that what the
// loop holds, and the memory ceiling's verdict, depend on the input and
// the thread count alone, never on how the workers' timing has their
// buffers meet. Where the ceiling refuses that many workers, fewer are
// asked for, down to one: the same count on every run, and the same bytes,
// as no trial and no band depends on the count. Returns the workers
// reserved for; std::bad_alloc when not even one fits.
int reserveWorkers(int threads, size_t items, size_t each, MemoryCharge *charge) {
  const size_t most = std::min<size_t>(static_cast<size_t>(std::max(threads, 1)), std::max<size_t>(items, 1));
  for (size_t t = most; t >= 1; t--) {
    size_t bytes = 0;
    if (!mulSize(each, t, &bytes)) continue;
    MemoryCharge c(bytes);
    if (c.ok()) {
      *charge = std::move(c);
      return static_cast<int>(t);
    }
  }
  throw std::bad_alloc();
}

// ---- The image ------------------------------------------------------------

struct PassRows {
  Pass pass;
  int w, h;
  size_t rb;
  size_t offset;  // of its first row in the filtered data
};

// Palette indexes behave like quantities only when the palette runs along
// ramps (neighbouring indexes, neighbouring colours): then filtering can
// shrink the file threefold, while on quantised or dithered pictures it
// costs 15-35%. Bands of rows, about 1 MiB, compressed both ways decide.
bool paletteFilteringPays(RowFilter &rf, const kroImageStruct &im, const Layout &lay) {
  Compressor fast = newCompressor(1);
  constexpr int kBand = 16;
  constexpr size_t kSampleBytes = size_t{1} << 20;
  size_t rb = 0, bandBytes = 0;
  if (!lay.rowBytes(im.sx, &rb) || !mulSize(rb + 1, kBand, &bandBytes)) return false;
  const size_t bands = kSampleBytes / bandBytes > 0 ? kSampleBytes / bandBytes : 1;
  const size_t spacing = static_cast<size_t>(im.sy) / bands;
  const int stride = spacing > kBand ? static_cast<int>(spacing) : kBand;
  size_t sampleBytes = 0;
  if (!mulSize(bands, bandBytes, &sampleBytes)) return false;
  Buffer plain = allocate(sampleBytes), filtered = allocate(sampleBytes);
  unsigned char *p = plain.get(), *f = filtered.get();
  for (size_t band = 0; band < bands && static_cast<int64_t>(band) * stride < im.sy; band++) {
    const int y = static_cast<int>(band) * stride;
    const int end = im.sy - y < kBand ? im.sy : y + kBand;
    p = rf.rows(kWhole, im.sx, rb, y, end, nullptr, kNone, p);
    f = rf.rows(kWhole, im.sx, rb, y, end, nullptr, kAdaptive, f);
  }
  return deflateSize(fast.get(), filtered.get(), static_cast<size_t>(f - filtered.get())) <
         deflateSize(fast.get(), plain.get(), static_cast<size_t>(p - plain.get()));
}

enum class Coder { kLiteral, kLz, kLibdeflate };

class LazyStripes;

struct Choice {
  Coder coder = Coder::kLibdeflate;
  int level = kPaletteLevel;
  // What the LZ77 trial saw: where the bands' costs start.
  LzModel prior{};
  // Filter per row of each pass.
  std::vector<std::vector<unsigned char>> types;
  // With it, a stripe's filter is chosen when its rows are first needed
  // (see LazyStripes); need() then chooses those of rows [j0, j1) of pass
  // p, with the caller's filter.
  std::shared_ptr<LazyStripes> lazy;
  void need(size_t p, int j0, int j1, RowFilter &rf) const;
};

// Bytes of the LZ77 coding of n bytes of a sample after `history` others,
// and its counts. Called in parallel loops only, whose workers' room for
// it (trialRoom) is reserved beforehand.
size_t lzTrial(const unsigned char *data, size_t n, size_t history, size_t stride, size_t bpp, LzModel *seen,
               const LzModel *prior = nullptr) {
  size_t bound = 0;
  if (!deflateBound(n, &bound)) throw std::bad_alloc();
  Buffer z = prepaid(bound);
  return static_cast<size_t>(lzDeflate(data, n, history, stride, bpp, prior, z.get(), seen) - z.get());
}

// The counts alone of that coding, which holds no output.
void lzCounts(const unsigned char *data, size_t n, size_t history, size_t stride, size_t bpp, LzModel *seen) {
  lzDeflate(data, n, history, stride, bpp, nullptr, nullptr, seen);
}

// What an lzTrial of n bytes holds.
size_t trialRoom(size_t n) {
  size_t bound = 0;
  return deflateBound(n, &bound) ? bound : SIZE_MAX;
}

// Where a stripe's or an image's rows [s, s1) are sampled: `groups` runs
// of `run` rows, one in each of as many equal slots, each at a golden-ratio
// step into its slot. Rows at fixed offsets from slots of 256 rows never met
// the text of a diagram with a line every 64 rows; these meet it in a few
// slots whatever its period. The whole range when it is no longer.
std::vector<std::pair<int, int>> sampleRuns(int s, int s1, int groups, int run) {
  const int rows = s1 - s;
  if (rows <= groups * run) return {{s, s1}};
  std::vector<std::pair<int, int>> runs;
  for (int g = 0; g < groups; g++) {
    const int slot0 = s + static_cast<int>(static_cast<int64_t>(rows) * g / groups);
    const int slot1 = s + static_cast<int>(static_cast<int64_t>(rows) * (g + 1) / groups);
    const int room = std::max(0, slot1 - slot0 - run);
    const double step = (g + 1) * 0.6180339887498949;
    const int j0 = slot0 + static_cast<int>((step - static_cast<int64_t>(step)) * room);
    runs.push_back({j0, std::min(s1, j0 + run)});
  }
  return runs;
}

// Bits of an LZ77 coding with these symbol counts under the order-0 code
// of `model`'s, extra bits included and block headers not: what a stream of
// many such rows pays for them. Trials of single rows coded each on its own
// were ruled by their headers, which outweighed a flat row's content.
double lzBits(const LzModel &counts, const LzModel &model) {
  const auto part = [](const uint32_t *c, const uint32_t *m, int n, auto extra) {
    uint64_t total = 0;
    for (int s = 0; s < n; s++) total += m[s];
    double bits = 0;
    for (int s = 0; s < n; s++) {
      if (!c[s]) continue;
      const double code = m[s] ? std::log2(static_cast<double>(total) / m[s]) : 15.0;
      bits += c[s] * (code + extra(s));
    }
    return bits;
  };
  const auto lenExtra = [](int s) { return s >= 265 && s < 285 ? (s - 261) / 4 : 0; };
  const auto distExtra = [](int c) { return c < 4 ? 0 : (c - 2) / 2; };
  return part(counts.litLen, model.litLen, 286, lenExtra) + part(counts.dist, model.dist, 30, distExtra);
}

// The first kPriorRows rows of evenly spaced stripes of a pass, at most
// kPriorBytes in all.
std::vector<std::pair<int, int>> stripeStarts(const PassRows &pr) {
  const size_t stride = pr.rb + 1;
  std::vector<std::pair<int, int>> firstRows;
  const int count = (pr.h + kStripeRows - 1) / kStripeRows;
  const size_t wanted = std::max<size_t>(1, kPriorBytes / (kPriorRows * stride));
  const size_t every = std::max<size_t>(1, (static_cast<size_t>(count) + wanted - 1) / wanted);
  size_t budget = kPriorBytes;
  for (int st = 0; st < count && budget >= stride; st += static_cast<int>(every)) {
    const int s0 = st * kStripeRows;
    const int rowsTaken = static_cast<int>(std::min<size_t>(
        {static_cast<size_t>(std::min(pr.h, s0 + kStripeRows) - s0), kPriorRows, budget / stride}));
    firstRows.push_back({s0, s0 + rowsTaken});
    budget -= static_cast<size_t>(rowsTaken) * stride;
  }
  return firstRows;
}

// How much of a picture the trials take.
struct TrialPlan {
  bool whole;         // the picture is its own sample
  size_t trialBytes;  // else the coder trial's rows, at most
  size_t trialRows;   // but at least this many rows
  size_t matcherRun;  // and each of the matcher trial's runs, about
};

TrialPlan trialPlan(size_t total) {
  const size_t share = std::max(total / kTrialShare, kMinTrialBytes);
  const size_t trialBytes = std::min(kTrialBytes, share);
  return {total <= kSmallImageBytes, trialBytes, trialBytes < kTrialBytes ? kMinTrialRows : 1,
          std::min(kMatcherRun, share / kMatcherRuns)};
}

// A RowFilter for each worker, made when first used, within memory
// reserved for all of them at once (for fewer workers than asked when the
// ceiling refuses that many: threads() says how many).
class FilterPool {
 public:
  FilterPool(const kroImageStruct &im, const Layout &lay, size_t widest, int threads)
      : im_(im), lay_(lay), widest_(widest) {
    threads_ = reserveWorkers(threads, SIZE_MAX, RowFilter::bytes(widest), &charge_);
    filters_.resize(static_cast<size_t>(threads_));
  }
  int threads() const { return threads_; }
  RowFilter &operator()(int worker) {
    std::unique_ptr<RowFilter> &rf = filters_[static_cast<size_t>(worker)];
    if (!rf) rf = std::make_unique<RowFilter>(im_, lay_, widest_, /*paid=*/true);
    return *rf;
  }

 private:
  const kroImageStruct &im_;
  const Layout &lay_;
  size_t widest_;
  MemoryCharge charge_;
  int threads_ = 1;
  std::vector<std::unique_ptr<RowFilter>> filters_;
};

// Our LZ77 coder or libdeflate at one of kLevels, for an image that LZ77
// suits: each codes the same rows with the filters chosen (a small image:
// all of it; else kMatcherRuns runs of rows), and the least by size and
// work wins.
void chooseMatcher(const std::vector<PassRows> &passes, size_t bpp, const TrialPlan &plan, int threads,
                   FilterPool &filterFor, Choice *choice) {
  std::vector<unsigned char> sample;
  std::vector<std::pair<size_t, size_t>> pieces;  // in the sample
  const auto add = [&](size_t p, int j0, int j1) {
    const PassRows &pr = passes[p];
    const size_t at = sample.size();
    sample.resize(at + (pr.rb + 1) * static_cast<size_t>(j1 - j0));
    choice->need(p, j0, j1, filterFor(0));
    filterFor(0).rows(pr.pass, pr.w, pr.rb, j0, j1, choice->types[p].data(), kNone, sample.data() + at);
    filterFor(0).release();
    pieces.push_back({at, sample.size() - at});
  };
  if (plan.whole) {
    for (size_t p = 0; p < passes.size(); p++) add(p, 0, passes[p].h);
  } else {
    const PassRows &pr = passes.back();
    const size_t rows = (plan.matcherRun + pr.rb) / (pr.rb + 1);
    for (const auto &[j0, j1] : sampleRuns(0, pr.h, static_cast<int>(kMatcherRuns), static_cast<int>(std::min<size_t>(rows, INT_MAX))))
      add(passes.size() - 1, j0, j1);
  }
  const size_t stride = passes.back().rb + 1, n = sample.size();
  size_t largest = 0;
  for (const auto &piece : pieces) largest = std::max(largest, piece.second);
  // Ours first: what its searches cost tells what it costs per byte.
  std::vector<LzModel> seen(pieces.size());
  std::vector<size_t> ours(pieces.size());
  MemoryCharge room;
  threads = reserveWorkers(threads, pieces.size(), trialRoom(largest), &room);
  parallelFor(pieces.size(), threads, [&](size_t i, int) {
    ours[i] = lzTrial(sample.data() + pieces[i].first, pieces[i].second, 0, stride, bpp, &seen[i], &choice->prior);
  });
  double size = 0, compared = 0;
  for (size_t i = 0; i < pieces.size(); i++) size += static_cast<double>(ours[i]), compared += static_cast<double>(seen[i].compared);
  const double cost = std::max(1.0, kLzCompareWork * compared / static_cast<double>(std::max<size_t>(1, n)));
  // A level is tried only where it could win: where it costs little more
  // than ours, or less.
  std::vector<size_t> levels;
  for (size_t c = 0; c < kLevelCount; c++)
    if (kLevels[c].work < kMaxGain * cost) levels.push_back(c);
  std::vector<size_t> coded(levels.size() * pieces.size());
  if (!levels.empty()) {
    room = MemoryCharge();
    const size_t bound = libdeflate_deflate_compress_bound(newCompressor(kLevels[levels[0]].level).get(), largest);
    threads = reserveWorkers(threads, coded.size(), bound, &room);
  }
  parallelFor(coded.size(), threads, [&](size_t t, int) {
    const size_t i = t % pieces.size();
    Compressor z = newCompressor(kLevels[levels[t / pieces.size()]].level);
    coded[t] = deflateSize(z.get(), sample.data() + pieces[i].first, pieces[i].second, /*paid=*/true);
  });
  double best = size * std::pow(cost, kTimeWeight) * kLibdeflateMargin;
  for (size_t l = 0; l < levels.size(); l++) {
    double theirs = 0;
    for (size_t i = 0; i < pieces.size(); i++) theirs += static_cast<double>(coded[l * pieces.size() + i]);
    const double score = theirs * std::pow(kLevels[levels[l]].work, kTimeWeight);
    if (score < best) {
      best = score;
      choice->coder = Coder::kLibdeflate;
      choice->level = kLevels[levels[l]].level;
    }
  }
}

// Stripe [s, s1) of a pass: its sampled rows (all of them in a small image).
std::vector<std::pair<int, int>> stripeRuns(const TrialPlan &plan, int s, int s1) {
  return plan.whole ? std::vector<std::pair<int, int>>{{s, s1}} : sampleRuns(s, s1, kSampleRows / kSampleRun, kSampleRun);
}

// The order-0 bits of a stripe's sampled rows under filter `type`.
double stripeBits(const PassRows &pr, const std::vector<std::pair<int, int>> &runs, size_t bytes, int type,
                  RowFilter &rf) {
  std::vector<unsigned char> scratch(bytes);
  unsigned char *at = scratch.data();
  for (const auto &[j0, j1] : runs) at = rf.rows(pr.pass, pr.w, pr.rb, j0, j1, nullptr, type, at);
  uint32_t freq[256] = {};
  countBytes(scratch.data(), bytes, freq);
  return entropyBits(freq, bytes);
}

// Over a streamed picture too large for the cache, choosing every
// stripe's filter before the write decoded every band for it, and the
// write decoded them all again. Each stripe's choice depends on its own
// rows alone, so it is made when its rows are first needed, by the worker
// that needs them, while they are in the cache: the bytes are those of
// the choice made first.
class LazyStripes {
 public:
  LazyStripes(const std::vector<PassRows> &passes, const TrialPlan &plan) : passes_(passes), plan_(plan) {
    for (const PassRows &pr : passes) {
      const size_t n = static_cast<size_t>((pr.h + kStripeRows - 1) / kStripeRows);
      locks_.emplace_back(new std::mutex[n]);
      chosen_.emplace_back(new std::atomic<bool>[n]());
    }
  }
  void need(std::vector<unsigned char> &types, size_t p, int j0, int j1, RowFilter &rf) {
    const PassRows &pr = passes_[p];
    for (int st = j0 / kStripeRows; st * kStripeRows < j1; st++) {
      std::atomic<bool> &done = chosen_[p][static_cast<size_t>(st)];
      if (done.load(std::memory_order_acquire)) continue;
      const int s = st * kStripeRows, s1 = std::min(pr.h, s + kStripeRows);
      const std::vector<std::pair<int, int>> runs = stripeRuns(plan_, s, s1);
      // The sampled rows' bands first, outside the lock: the workers that
      // wait for the stripe would otherwise wait for one of them to decode
      // its band alone (the 15 threads of a 16384-wide picture kept 2.8
      // CPUs busy).
      for (const auto &[r0, r1] : runs) {
        rf.touch(pr.pass, r0);
        rf.touch(pr.pass, r1 - 1);
      }
      const std::lock_guard<std::mutex> hold(locks_[p][static_cast<size_t>(st)]);
      if (done.load(std::memory_order_relaxed)) continue;
      size_t bytes = 0;
      for (const auto &[r0, r1] : runs) bytes += (pr.rb + 1) * static_cast<size_t>(r1 - r0);
      int best = kNone;
      double least = 0;
      for (int type = kNone; type <= kPaeth; type++) {
        const double bits = stripeBits(pr, runs, bytes, type, rf);
        if (type == kNone || bits < least) best = type, least = bits;
      }
      std::fill(types.begin() + s, types.begin() + s1, static_cast<unsigned char>(best));
      done.store(true, std::memory_order_release);
    }
  }
  // Stripe st of pass p takes a filter decided otherwise (the coder
  // trial's candidate), before any band is written.
  void settle(size_t p, int st) { chosen_[p][static_cast<size_t>(st)].store(true, std::memory_order_release); }

 private:
  const std::vector<PassRows> &passes_;
  const TrialPlan plan_;
  std::vector<std::unique_ptr<std::mutex[]>> locks_;
  std::vector<std::unique_ptr<std::atomic<bool>[]>> chosen_;
};

void Choice::need(size_t p, int j0, int j1, RowFilter &rf) const {
  if (lazy) lazy->need(const_cast<std::vector<unsigned char> &>(types[p]), p, j0, j1, rf);
}

// Each stripe's filter, by the order-0 size of some of its rows (all of
// them in a small image). `tried`, when given, counts the trials.
void chooseStripeFilters(const std::vector<PassRows> &passes, const TrialPlan &plan, int threads,
                         FilterPool &filterFor, Choice *choice, Progress *tried) {
  // Each stripe is judged on its own, so stripes go to the threads and the
  // results are put together in order.
  struct Stripe {
    size_t pass;
    int s, s1;
    std::vector<std::pair<int, int>> runs;  // its sampled rows
    size_t bytes = 0;
    int type = kNone;
  };
  std::vector<Stripe> stripes;
  for (size_t p = 0; p < passes.size(); p++) {
    const PassRows &pr = passes[p];
    choice->types[p].assign(static_cast<size_t>(pr.h), kNone);
    for (int s = 0; s < pr.h; s += kStripeRows) {
      const int s1 = std::min(pr.h, s + kStripeRows);
      Stripe st;
      st.pass = p, st.s = s, st.s1 = s1;
      st.runs = stripeRuns(plan, s, s1);
      for (const auto &[j0, j1] : st.runs) st.bytes += (pr.rb + 1) * static_cast<size_t>(j1 - j0);
      stripes.push_back(std::move(st));
    }
  }
  // Each filter of each stripe on its own, then each stripe's best: 16
  // stripes alone left 15 threads waiting on the last.
  constexpr int kTypes = kPaeth + 1;
  std::vector<double> bits(stripes.size() * kTypes);
  if (tried) tried->setTotal(bits.size());
  parallelFor(bits.size(), threads, [&](size_t k, int worker) {
    const Stripe &st = stripes[k / kTypes];
    const int type = static_cast<int>(k % kTypes);
    bits[k] = stripeBits(passes[st.pass], st.runs, st.bytes, type, filterFor(worker));
    if (tried) tried->step();
  });
  for (size_t k = 0; k < stripes.size(); k++) {
    Stripe &st = stripes[k];
    for (int type = kNone; type < kTypes; type++)
      if (type == kNone || bits[k * kTypes + type] < bits[k * kTypes + st.type]) st.type = type;
    std::vector<unsigned char> &types = choice->types[st.pass];
    std::fill(types.begin() + st.s, types.begin() + st.s1, static_cast<unsigned char>(st.type));
  }
}

// The coder trial: some rows, filtered three ways, each way coded by LZ77.
// The three: the stripes' filters, none, Up. Without one, LZ77 would never
// be shown what drawings give it unfiltered (exact repeats of text and
// shapes) or after Up (rows that only partly repeat the one above). Each
// row is coded after the row above it, as in the stream: without it a row
// finds nothing to repeat unfiltered, while Up has already taken that row
// away, and Up then beat none on H, where none codes 4% smaller.
constexpr int kCandidates = 3;
constexpr int kCandidateType[kCandidates] = {-1, kNone, kUp};

struct Trial {
  struct Run {
    size_t at, context, bytes;  // in each sample: where, the row before, the run
  };
  std::vector<std::pair<size_t, std::pair<int, int>>> rows;  // pass, rows
  size_t stride = 0;
  std::vector<Run> runs;
  std::vector<unsigned char> samples[kCandidates];
  // Candidate c's run i at c * runs.size() + i, and each candidate's sum.
  std::vector<LzModel> runCounts;
  LzModel counts[kCandidates] = {};
};

// The trial's rows: all of a small image; else runs of kTrialRows rows
// spread over the last pass, at most plan.trialBytes. The coder suits the
// picture, not the pass: an interlaced image is judged on its last pass,
// every other row at full width. Samples from the sparse early passes made
// LZ77 win the trial on B interlaced, where it then wrote 0.6% more than
// the literal coder in 2.7 times the time.
void pickTrialRows(const std::vector<PassRows> &passes, const TrialPlan &plan, Trial *trial) {
  if (plan.whole) {
    for (size_t p = 0; p < passes.size(); p++) trial->rows.push_back({p, {0, passes[p].h}});
    trial->stride = passes.back().rb + 1;
  } else {
    const PassRows &pr = passes.back();
    trial->stride = pr.rb + 1;
    const size_t run = std::max(kTrialRows, (kTrialRunBytes + trial->stride - 1) / trial->stride);
    const size_t groups = std::max((plan.trialRows + run - 1) / run, plan.trialBytes / (run * trial->stride));
    for (const auto &r : sampleRuns(0, pr.h, static_cast<int>(std::min<size_t>(groups, INT_MAX)), static_cast<int>(run)))
      trial->rows.push_back({passes.size() - 1, r});
  }
  size_t sampleBytes = 0;
  for (const auto &[p, r] : trial->rows) {
    const size_t rowBytes = passes[p].rb + 1;
    const int before = plan.whole ? 0 : std::min<int>(r.first, 1);
    const size_t context = rowBytes * static_cast<size_t>(before);
    const size_t bytes = rowBytes * static_cast<size_t>(r.second - r.first);
    trial->runs.push_back({sampleBytes, context, bytes});
    sampleBytes += context + bytes;
  }
  for (std::vector<unsigned char> &v : trial->samples) v.resize(sampleBytes);
}

// Each candidate's sample: the trial's runs, each behind its context row,
// each run of each candidate on its own (three candidates alone left all
// but three threads waiting), a run's candidates one after another, so
// that over a streamed picture they meet the same band.
void filterTrial(const std::vector<PassRows> &passes, const Choice &choice, int threads, FilterPool &filterFor,
                 Trial *trial) {
  const size_t runs = trial->runs.size();
  // Over a streamed picture the cache cannot hold, a run's band is decoded
  // as it is tried: one run at a time, its candidates side by side, keeps
  // a band or two alive instead of one for every run in flight.
  if (choice.lazy) threads = std::min(threads, kCandidates);
  parallelFor(kCandidates * runs, threads, [&](size_t t, int worker) {
    const size_t c = t % kCandidates, i = t / kCandidates;
    const auto &[p, r] = trial->rows[i];
    const PassRows &pr = passes[p];
    const int j0 = r.first - static_cast<int>(trial->runs[i].context / (pr.rb + 1));
    if (kCandidateType[c] < 0) choice.need(p, j0, r.second, filterFor(worker));
    const unsigned char *types = kCandidateType[c] < 0 ? choice.types[p].data() : nullptr;
    filterFor(worker).rows(pr.pass, pr.w, pr.rb, j0, r.second, types, std::max(0, kCandidateType[c]),
                           trial->samples[c].data() + trial->runs[i].at);
    // The runs lie all over the picture: a streamed one's band goes once
    // read (held by each worker, they were most of unchunk's peak).
    filterFor(worker).release();
  });
}

// What the literal coder makes of the stripes' filters' sample, in bytes;
// the runs side by side, summed in order.
double literalTrialBytes(const Trial &trial, int threads) {
  std::vector<uint64_t> bits(trial.runs.size());
  parallelFor(bits.size(), threads, [&](size_t i, int) {
    const Trial::Run &r = trial.runs[i];
    bits[i] = literalCost(trial.samples[0].data() + r.at + r.context, r.bytes);
  });
  uint64_t all = 0;
  for (const uint64_t b : bits) all += b;
  return static_cast<double>(all) / 8;
}

// LZ77 over each candidate's sample. A small image is coded whole, in one
// piece; a large one's runs each on their own, side by side when there
// are threads.
void codeTrial(size_t bpp, int threads, Trial *trial) {
  const size_t runs = trial->runs.size();
  trial->runCounts.assign(kCandidates * runs, LzModel{});
  parallelFor(trial->runCounts.size(), threads, [&](size_t t, int) {
    const Trial::Run &r = trial->runs[t % runs];
    const unsigned char *from = trial->samples[t / runs].data() + r.at + r.context;
    lzCounts(from, r.bytes, r.context, trial->stride, bpp, &trial->runCounts[t]);
  });
  for (size_t t = 0; t < trial->runCounts.size(); t++) {
    LzModel &c = trial->counts[t / runs];
    for (int s = 0; s < 286; s++) c.litLen[s] += trial->runCounts[t].litLen[s];
    for (int s = 0; s < 30; s++) c.dist[s] += trial->runCounts[t].dist[s];
  }
}

// The bands' LZ77 costs start from what LZ77 does on the first rows of
// evenly spaced stripes of the last pass, filtered as candidate k, in long
// pieces.
LzModel stripeStartCounts(const PassRows &pr, const Choice &choice, int k, size_t bpp, int threads,
                          FilterPool &filterFor) {
  const size_t stride = pr.rb + 1;
  std::vector<unsigned char> from;
  const unsigned char *types = kCandidateType[k] < 0 ? choice.types.back().data() : nullptr;
  for (const auto &[j0, j1] : stripeStarts(pr)) {
    const size_t at = from.size();
    from.resize(at + stride * static_cast<size_t>(j1 - j0));
    if (types) choice.need(choice.types.size() - 1, j0, j1, filterFor(0));
    filterFor(0).rows(pr.pass, pr.w, pr.rb, j0, j1, types, std::max(0, kCandidateType[k]), from.data() + at);
    filterFor(0).release();
  }
  const size_t pieces = kTrialPieces;
  const size_t rowsIn = (from.size() + stride - 1) / stride;
  const size_t pieceBytes = (rowsIn + pieces - 1) / pieces * stride;
  std::vector<LzModel> pieceCounts(pieces);
  parallelFor(pieces, threads, [&](size_t t, int) {
    const size_t at = std::min(from.size(), t * pieceBytes);
    const size_t n = std::min(from.size() - at, pieceBytes);
    if (n) lzCounts(from.data() + at, n, at, stride, bpp, &pieceCounts[t]);
  });
  LzModel prior{};
  for (const LzModel &c : pieceCounts) {
    for (int s = 0; s < 286; s++) prior.litLen[s] += c.litLen[s];
    for (int s = 0; s < 30; s++) prior.dist[s] += c.dist[s];
  }
  return prior;
}

// Candidate k's filters for every stripe of the judged pass, but where a
// stripe's own trial rows code in at most kStripeGain of that with another
// candidate: a screenshot with a photograph in it wants the photograph's
// rows filtered and the rest not (one choice for all cost 0.9% there).
void chooseStripeCandidates(const std::vector<PassRows> &passes, const TrialPlan &plan, const Trial &trial,
                            size_t k, Choice *choice) {
  const size_t runs = trial.runs.size();
  const size_t judged = trial.rows.empty() ? 0 : trial.rows.back().first;
  for (size_t p = 0; p < passes.size(); p++) {
    std::vector<unsigned char> &types = choice->types[p];
    for (int s0 = 0; s0 < passes[p].h; s0 += kStripeRows) {
      const int s1 = std::min(passes[p].h, s0 + kStripeRows);
      double local[kCandidates] = {};
      bool any = false;
      for (size_t i = 0; i < runs && p == judged && !plan.whole; i++) {
        const int j = trial.rows[i].second.first;
        if (trial.rows[i].first != p || j < s0 || j >= s1) continue;
        any = true;
        for (size_t c = 0; c < kCandidates; c++) local[c] += lzBits(trial.runCounts[c * runs + i], trial.counts[c]);
      }
      size_t pick = k;
      for (size_t c = 0; c < kCandidates && any; c++)
        if (local[c] < kStripeGain * local[pick]) pick = c;
      if (pick != 0) {
        if (choice->lazy) choice->lazy->settle(p, s0 / kStripeRows);
        std::fill(types.begin() + s0, types.begin() + s1, static_cast<unsigned char>(kCandidateType[pick]));
      }
    }
  }
}

// Chooses each stripe's filter by the order-0 size of some of its rows,
// then the coder, and for LZ77 the filters (these, none or Up for all), by
// trial on rows spread over the image (or on the whole of a small image).
void chooseTruecolour(const kroImageStruct &im, const Layout &lay, size_t widest,
                      const std::vector<PassRows> &passes, size_t total, int threads, Choice *choice) {
  const TrialPlan plan = trialPlan(total);
  FilterPool filterFor(im, lay, widest, threads);
  threads = filterFor.threads();
  // A streamed picture's stripes are chosen as their rows are read (the
  // trials', then the write's), unless all of it is in the cache.
  if (const PixelSource *src = sourceOf(im); src && !plan.whole && !src->allCached()) {
    choice->lazy = std::make_shared<LazyStripes>(passes, plan);
    for (size_t p = 0; p < passes.size(); p++) choice->types[p].assign(static_cast<size_t>(passes[p].h), kNone);
  } else {
    chooseStripeFilters(passes, plan, threads, filterFor, choice, nullptr);
  }
  Trial trial;
  pickTrialRows(passes, plan, &trial);
  filterTrial(passes, *choice, threads, filterFor, &trial);
  const double literal = literalTrialBytes(trial, threads);
  codeTrial(lay.bpp(), threads, &trial);
  double lz[kCandidates];
  for (size_t c = 0; c < kCandidates; c++) lz[c] = lzBits(trial.counts[c], trial.counts[c]) / 8;
  // Ties keep the stripes' own filters, then none.
  size_t k = 0;
  for (size_t c = 1; c < kCandidates; c++)
    if (lz[c] < lz[k]) k = c;
  if (lz[k] >= literal * (plan.whole ? 1.0 : kLzGain)) {
    choice->coder = Coder::kLiteral;
    return;
  }
  choice->coder = Coder::kLz;
  // A small image's costs start from all of it, as tried.
  choice->prior = plan.whole ? trial.counts[k]
                        : stripeStartCounts(passes.back(), *choice, static_cast<int>(k), lay.bpp(), threads, filterFor);
  chooseStripeCandidates(passes, plan, trial, k, choice);
  chooseMatcher(passes, lay.bpp(), plan, threads, filterFor, choice);
}

// The pieces of a stream in one buffer, at the offsets they take in it,
// for callers that hand no sink of their own.
class Gather final : public PieceSink {
 public:
  void coded(size_t, const unsigned char *, size_t) override {}
  bool write(size_t, const unsigned char *data, size_t n) override {
    pieces.push_back({bytes.size(), n});
    bytes.insert(bytes.end(), data, data + n);
    return true;
  }
  std::vector<unsigned char> bytes;
  std::vector<std::pair<size_t, size_t>> pieces;
};

// The rows of every pass, one after another as the zlib stream holds them,
// each behind its filter byte.
struct ImageRows {
  std::vector<PassRows> passes;
  size_t total = 0, widest = 0, count = 0;  // bytes, the widest row's bytes, rows

  // False when a size overflows.
  bool plan(int sx, int sy, const Layout &lay, bool interlaced) {
    const Pass *table = interlaced ? kAdam7 : &kWhole;
    const int passCount = interlaced ? 7 : 1;
    if (!lay.rowBytes(sx, &widest)) return false;
    for (int p = 0; p < passCount; p++) {
      const int w = table[p].width(sx), h = table[p].height(sy);
      if (w == 0 || h == 0) continue;
      size_t rb = 0, passBytes = 0;
      if (!lay.rowBytes(w, &rb) || !addSize(rb, 1, &passBytes) ||
          !mulSize(passBytes, static_cast<size_t>(h), &passBytes))
        return false;
      passes.push_back({table[p], w, h, rb, total});
      if (!addSize(total, passBytes, &total)) return false;
      count += static_cast<size_t>(h);
    }
    return true;
  }
  // Row r: its pass and its row in the pass.
  void locate(size_t r, size_t *p, int *j) const {
    *p = 0;
    while (r >= static_cast<size_t>(passes[*p].h)) r -= static_cast<size_t>(passes[(*p)++].h);
    *j = static_cast<int>(r);
  }
  size_t offset(size_t r) const {
    if (r == count) return total;
    size_t p = 0;
    int j = 0;
    locate(r, &p, &j);
    return passes[p].offset + static_cast<size_t>(j) * (passes[p].rb + 1);
  }
  // Filters rows [r0, r1) as chosen into dst, which stands for the
  // filtered data from the offset of row r0 on.
  void filter(RowFilter &f, const Choice &choice, size_t r0, size_t r1, unsigned char *dst) const {
    const size_t base = offset(r0);
    while (r0 < r1) {
      size_t p = 0;
      int j = 0;
      locate(r0, &p, &j);
      const PassRows &pr = passes[p];
      const int j1 = static_cast<int>(std::min<size_t>(static_cast<size_t>(pr.h), j + (r1 - r0)));
      choice.need(p, j, j1, f);
      f.rows(pr.pass, pr.w, pr.rb, j, j1, choice.types[p].data(), kNone,
             dst + (pr.offset + static_cast<size_t>(j) * (pr.rb + 1) - base));
      r0 += static_cast<size_t>(j1 - j);
    }
  }
};

// A band: rows [row0, row1) of the concatenated passes.
struct Band {
  size_t row0, row1;
  size_t codedSize = 0;  // what the band codes to
  uint32_t adler = 1;
  size_t bytes = 0;
};

// Every band is of a fixed size, whatever the thread count, filtered into
// a buffer of its own and coded apart, so no copy of the whole filtered
// image is made and every count writes the same stream: our coders' bands
// end on a byte boundary; libdeflate's are walked to open their end.
std::vector<Band> cutBands(const ImageRows &rows, const Choice &choice, size_t minBandBytes) {
  const size_t bandBytes = choice.coder != Coder::kLibdeflate ? std::max<size_t>(1, minBandBytes) : 0;
  const size_t count =
      bandBytes ? std::max<size_t>(1, std::min(rows.count, rows.total / bandBytes))
                : std::max<size_t>(1, std::min(rows.count, (rows.total + kLibdeflateBandBytes - 1) / kLibdeflateBandBytes));
  std::vector<Band> bands(count);
  for (size_t b = 0; b < count; b++) {
    bands[b].row0 = rows.count * b / count;
    bands[b].row1 = rows.count * (b + 1) / count;
  }
  return bands;
}

// One call of libdeflate over all the rows.
bool compressWhole(RowFilter &rf, const ImageRows &rows, const Choice &choice, ZlibStream *out) {
  Buffer filtered = allocate(rows.total);
  rows.filter(rf, choice, 0, rows.count, filtered.get());
  Compressor c = newCompressor(choice.level);
  const size_t bound = libdeflate_zlib_compress_bound(c.get(), rows.total);
  if (bound < rows.total) return false;  // the bound wrapped around
  out->data = allocate(bound);
  out->size = libdeflate_zlib_compress(c.get(), filtered.get(), rows.total, out->data.get(), bound);
  return out->size != 0;
}

// Filters and codes bands as the choice says, with state for each worker.
class BandCoder {
 public:
  BandCoder(const kroImageStruct &im, const Layout &lay, const ImageRows &rows, const Choice &choice, int threads)
      : im_(im), lay_(lay), rows_(rows), choice_(choice), workers_(static_cast<size_t>(std::max(threads, 1))) {}

  // What a band of n bytes of rows may code to.
  bool bound(size_t n, size_t *out) const {
    if (choice_.coder != Coder::kLibdeflate) return deflateBound(n, out);
    // libdeflate's bound, the opened end (a byte and a sync block), or
    // zlib's bound for the fallback and the slack it is given.
    Compressor c = newCompressor(choice_.level);
    z_stream zs{};
    if (deflateInit2(&zs, kZlibBandLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
    const size_t zlibBound = static_cast<size_t>(::deflateBound(&zs, static_cast<uLong>(n))) + 64;
    deflateEnd(&zs);
    *out = std::max(libdeflate_deflate_compress_bound(c.get(), n) + 5, zlibBound);
    return true;
  }

  // What a worker holds at most for these bands: its RowFilter and the
  // rows of the largest band with its history. SIZE_MAX past size_t.
  size_t workerBytes(const std::vector<Band> &bands) const {
    size_t most = 0;
    for (const Band &band : bands) {
      size_t history = 0;
      const size_t bytes = rows_.offset(band.row1) - rows_.offset(firstRow(band, &history));
      most = std::max(most, bytes);
    }
    size_t all = 0;
    return addSize(most, RowFilter::bytes(rows_.widest), &all) ? all : SIZE_MAX;
  }

  // Filters the band's rows, with the history LZ77 reaches into, in the
  // worker's buffer; returns where the band's own rows start.
  const unsigned char *filter(Band &band, int w, size_t *history) {
    Worker &worker = workers_[static_cast<size_t>(w)];
    if (!worker.filter) worker.filter = std::make_unique<RowFilter>(im_, lay_, rows_.widest, /*paid=*/true);
    band.bytes = rows_.offset(band.row1) - rows_.offset(band.row0);
    const size_t first = firstRow(band, history);
    if (worker.room < *history + band.bytes) {
      worker.room = *history + band.bytes;
      worker.rows.reset();
      worker.rows = prepaid(worker.room);
    }
    rows_.filter(*worker.filter, choice_, first, band.row1, worker.rows.get());
    // A streamed picture's band is let go with the rows: a worker that then
    // waits for the writer holds none (unchunk of a 16384x16384 photo at
    // 15 threads had 7 bands of 16 MiB alive at once).
    worker.filter->release();
    return worker.rows.get() + *history;
  }

  // Codes the filtered band to dst; returns the end of what it wrote.
  unsigned char *code(const Band &band, int w, const unsigned char *data, size_t history, unsigned char *dst) {
    Worker &worker = workers_[static_cast<size_t>(w)];
    size_t p = 0;
    int j = 0;
    rows_.locate(band.row0, &p, &j);
    if (choice_.coder == Coder::kLiteral) return literalDeflate(data, band.bytes, dst);
    if (choice_.coder == Coder::kLz)
      return lzDeflate(data, band.bytes, history, rows_.passes[p].rb + 1, lay_.bpp(), &choice_.prior, dst, nullptr);
    if (!worker.deflater) worker.deflater = newCompressor(choice_.level);
    std::vector<unsigned char> &piece = worker.piece;
    piece.resize(libdeflate_deflate_compress_bound(worker.deflater.get(), band.bytes));
    piece.resize(libdeflate_deflate_compress(worker.deflater.get(), data, band.bytes, piece.data(), piece.size()));
    // Never expected: libdeflate wrote a stream the walk does not know.
    if ((piece.empty() || !openPiece(&piece)) && !zlibPiece(data, band.bytes, kZlibBandLevel, &piece))
      throw std::bad_alloc();
    std::memcpy(dst, piece.data(), piece.size());
    return dst + piece.size();
  }

 private:
  // A worker's rows are filtered into a buffer it keeps for the call,
  // uninitialised, grown to what a band needs, within the memory reserved
  // for the biggest band (workerBytes). Not sized for the biggest
  // band up front: the first band's buffer, freed when the second grows
  // it, raises glibc's mmap threshold, which keeps the LZ77 coder's
  // per-call tables from being trimmed off the heap and faulted in again
  // for every band (C on one thread: 10637 page faults instead of 1742).
  struct Worker {
    std::unique_ptr<RowFilter> filter;
    Buffer rows;
    size_t room = 0;
    Compressor deflater;  // libdeflate's, made when first needed
    std::vector<unsigned char> piece;
  };
  const kroImageStruct &im_;
  const Layout &lay_;
  // LZ77 bands reach back into the rows before them, a window's worth,
  // filtered again with the band: the decoder holds them already. The
  // first row filtered, and the bytes before the band's own.
  size_t firstRow(const Band &band, size_t *history) const {
    const size_t at = rows_.offset(band.row0);
    size_t first = band.row0;
    if (choice_.coder == Coder::kLz)
      while (first > 0 && at - rows_.offset(first) < kDeflateWindow) first--;
    *history = at - rows_.offset(first);
    return first;
  }

  const ImageRows &rows_;
  const Choice &choice_;
  std::vector<Worker> workers_;
};

// The bands coded on the threads and handed to the sink in order, each as
// soon as the bands before it are written, while the workers code later
// ones: the write overlaps the coding instead of following it (on A at 15
// threads the writer trails: 22 MB of file take about as long to write as
// 96 bands to code). Piece 0 carries the zlib header, the last one the
// final block and the checksum; the pieces are those of every thread
// count. Returns the stream's size, or 0 when it stopped.
size_t codeBands(BandCoder &coder, std::vector<Band> &bands, const ImageRows &rows, const Choice &choice,
                 int threads, PieceSink &sink, Progress &progress) {
  // zlib header: deflate, 32 KiB window; level hint "fastest" for the
  // literal coder, "default" for LZ77.
  const unsigned char zlibHeader[2] = {0x78, static_cast<unsigned char>(choice.coder == Coder::kLiteral ? 0x01 : 0x9C)};
  const size_t count = bands.size();
  size_t room = 0, largest = 0;
  for (const Band &band : bands) largest = std::max(largest, rows.offset(band.row1) - rows.offset(band.row0));
  if (!coder.bound(largest, &room) || !addSize(room, 2 + 6, &room)) return 0;
  // Band b's piece in its buffer, behind the header's room.
  const auto piece = [&](size_t b, unsigned char *buffer, size_t *n) {
    *n = bands[b].codedSize + (b == 0 ? 2 : 0);
    return buffer + (b == 0 ? 0 : 2);
  };
  // What the pass holds at most, reserved here before any band: each
  // worker's rows, and the pieces' buffers (see OrderedWriter): as many as
  // kAheadBytes hold, at least four a worker, so that the coding runs on
  // while the write trails or a worker is held up. With two a worker the
  // others stopped whenever the system set one aside, and again on every
  // write: on a busy machine 15 threads coded bands of 128 KiB at a fifth
  // of the speed. Where the ceiling refuses that, half as many, down to
  // two a worker (one on one thread), then fewer workers.
  const size_t each = coder.workerBytes(bands);
  const auto need = [&](int t, size_t slots) {
    size_t workers = 0, pieces = 0, all = 0;
    return mulSize(each, static_cast<size_t>(t), &workers) && mulSize(room, slots, &pieces) &&
                   addSize(workers, pieces, &all)
               ? all
               : SIZE_MAX;
  };
  MemoryCharge charge;
  size_t slots = 0;
  const int most = static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(threads, 1)), count));
  for (int t = most; t >= 1 && !slots; t--) {
    const size_t least = std::min(count, t == 1 ? size_t{1} : 2 * static_cast<size_t>(t));
    size_t s = std::min(count, t == 1 ? size_t{1} : std::max(4 * static_cast<size_t>(t), kAheadBytes / room));
    for (;; s = std::max(least, s / 2)) {
      const size_t bytes = need(t, s);
      MemoryCharge c(bytes == SIZE_MAX ? 0 : bytes);
      if (bytes != SIZE_MAX && c.ok()) {
        charge = std::move(c);
        slots = s;
        threads = t;
        break;
      }
      if (s == least) break;
    }
  }
  if (!slots) throw std::bad_alloc();
  uLong adler = 1;  // the writer's alone
  OrderedWriter writer(count, room, slots, [&](size_t b, unsigned char *buffer) {
    size_t n = 0;
    unsigned char *p = piece(b, buffer, &n);
    adler = adler32_combine(adler, bands[b].adler, static_cast<z_off_t>(bands[b].bytes));
    if (b + 1 == count) {
      p[n] = 0x03;
      p[n + 1] = 0x00;
      putU32(p + n + 2, static_cast<uint32_t>(adler));
      n += 6;
      sink.coded(b, p, n);
    }
    return sink.write(b, p, n);
  });
  parallelFor(count, threads, [&](size_t b, int w) {
    if (writer.stopped()) return;
    try {
      Band &band = bands[b];
      size_t history = 0;
      const unsigned char *data = coder.filter(band, w, &history);
      band.adler = static_cast<uint32_t>(libdeflate_adler32(1, data, band.bytes));
      Buffer buffer = writer.take(b);
      if (!buffer) return;
      if (b == 0) std::memcpy(buffer.get(), zlibHeader, 2);
      unsigned char *at = buffer.get() + 2;
      band.codedSize = static_cast<size_t>(coder.code(band, w, data, history, at) - at);
      progress.step(band.row1 - band.row0);
      if (b + 1 < count) {
        size_t n = 0;
        const unsigned char *p = piece(b, buffer.get(), &n);
        sink.coded(b, p, n);
      }
      writer.put(b, std::move(buffer));
    } catch (...) {
      // Its band will never be written: the workers waiting for a buffer
      // behind it must not wait for it.
      writer.stop();
      throw;
    }
  });
  if (!writer.finished()) return 0;
  size_t size = 2 + 6;
  for (const Band &band : bands)
    if (!addSize(size, band.codedSize, &size)) return 0;
  return size;
}

}  // namespace

OrderedWriter::OrderedWriter(size_t count, size_t room, size_t slots, Write write)
    : count_(count),
      room_(room),
      slots_(std::max<size_t>(slots, 1)),
      write_(std::move(write)),
      held_(count),
      ready_(new std::atomic<bool>[count]()) {}

Buffer OrderedWriter::take(size_t k) {
  {
    std::unique_lock<std::mutex> hold(spareLock_);
    if (!stopped_ && k >= written_ + slots_) {
      waiting_++;
      slotFree_.wait(hold, [&] { return stopped_ || k < written_ + slots_; });
      waiting_--;
    }
    if (stopped_) return Buffer(nullptr, FreeDeleter{0});
    if (!spare_.empty()) {
      Buffer b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
  }
  // At most slots of them: one for each piece in turn.
  return prepaid(room_);
}

void OrderedWriter::put(size_t k, Buffer piece) {
  held_[k] = std::move(piece);
  ready_[k].store(true, std::memory_order_release);
  // Whoever raises the requests from 0 writes, until it has seen every
  // request made meanwhile; the others leave their piece to it.
  if (requests_.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  for (;;) {
    const size_t claimed = requests_.load(std::memory_order_acquire);
    writeReady();
    if (requests_.fetch_sub(claimed, std::memory_order_acq_rel) == claimed) return;
  }
}

void OrderedWriter::stop() {
  {
    const std::lock_guard<std::mutex> hold(spareLock_);
    stopped_ = true;
  }
  slotFree_.notify_all();
}

void OrderedWriter::writeReady() {
  while (written_ < count_ && !stopped_ && ready_[written_].load(std::memory_order_acquire)) {
    const size_t k = written_;
    const bool ok = write_(k, held_[k].get());
    bool wake = false;
    {
      const std::lock_guard<std::mutex> hold(spareLock_);
      if (!ok) stopped_ = true;
      spare_.push_back(std::move(held_[k]));
      written_++;
      wake = waiting_ > 0;
    }
    if (wake) slotFree_.notify_all();
  }
}

bool compressImage(const kroImageStruct &im, const Layout &lay, bool interlaced, ZlibStream *out) {
  return compressImage(im, lay, interlaced, threadCount(), kMinBandBytes, out);
}

bool compressImage(const kroImageStruct &im, const Layout &lay, bool interlaced, int threads,
                   size_t minBandBytes, ZlibStream *out) {
  ImageRows rows;
  if (!rows.plan(im.sx, im.sy, lay, interlaced)) return false;
  Progress progress("PNG rows written", rows.count);
  RowFilter rf(im, lay, rows.widest);
  Choice choice;
  choice.types.resize(rows.passes.size());
  if (lay.colorType == kPalette) {
    const unsigned char type = paletteFilteringPays(rf, im, lay) ? kAdaptive : kNone;
    for (size_t p = 0; p < rows.passes.size(); p++)
      choice.types[p].assign(static_cast<size_t>(rows.passes[p].h), type);
  } else {
    chooseTruecolour(im, lay, rows.widest, rows.passes, rows.total, threads, &choice);
  }
  std::vector<Band> bands = cutBands(rows, choice, minBandBytes);
  if (choice.coder == Coder::kLibdeflate && bands.size() == 1) return compressWhole(rf, rows, choice, out);

  // Without a sink of the caller's, the pieces are gathered into one stream.
  Gather gather;
  BandCoder coder(im, lay, rows, choice, threads);
  const size_t size = codeBands(coder, bands, rows, choice, threads, out->sink ? *out->sink : gather, progress);
  if (!size) return false;
  out->pieces.clear();
  out->size = size;
  if (out->sink) {
    out->data.reset();
    out->streamed = true;
    return true;
  }
  out->data = allocate(size);
  std::memcpy(out->data.get(), gather.bytes.data(), size);
  out->pieces = std::move(gather.pieces);
  return true;
}

}  // namespace kro::detail::png
