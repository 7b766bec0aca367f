// Our deflate coders for PNG row data: a literal-only coder for photographs
// and an LZ77 coder that takes a match only where it costs fewer bits than
// the literals it replaces. Both write byte-aligned runs of non-final
// blocks ending in a sync marker, so that pieces coded apart join into one
// stream.
#include "kro_png_internal.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

namespace kro::detail::png {
namespace {

// ---- Tuning ---------------------------------------------------------------
// Each value was chosen on bench/png_write_bench.sh's pictures; the
// figures are in bench/README.md, "Figures behind the library's settings"
// ("The LZ77 coder").
//
// Literal blocks: one Huffman code per 256 KiB; smaller blocks came out
// larger on photographs, larger ones no smaller.
constexpr size_t kLiteralBlock = size_t{256} << 10;
// LZ77 blocks end after this many symbols: a dynamic header costs about
// 150 bytes, which small blocks pay too often on photographs.
constexpr size_t kLzBlockSymbols = size_t{128} << 10;
// Matches are looked up by their first six bytes: shorter ones rarely pay
// in filtered photographs, and longer keys miss the short repeats of text.
// Distances of one pixel and one row are always tried, from three bytes.
constexpr int kHashBits = 15;
constexpr int kKeyBytes = 6;
// How many earlier places with the same key are tried: on text, deeper
// chains keep coding smaller, and past 20 the time grows faster than the
// gain.
constexpr int kChainDepth = 20;
// A match this long ends the search.
constexpr int kNiceLength = 258;
// Inside a run (a match four bytes back or less) or a long match, only the
// last places are remembered: the places inside would be found again one
// run or one copy further back. Entering every place of the long matches
// gained a little on text for a fifth more time.
constexpr uint32_t kRunDistance = 4;
constexpr int kLongMatch = 32;
constexpr int kTail = 3;
// Matches are weighed by the literal costs of their first bytes, this many
// at most; past them each byte counts as their average. More bytes took
// longer for the same size.
constexpr int kSummed = 12;
// Where searches keep failing, in noise such as the photograph in a
// screenshot, the coder searches less often: after kMissRun failed
// searches in a row it steps over one more byte every kMissStep of them,
// up to kMaxStep, and the next match takes it back to every byte. The
// bytes stepped over are entered all the same: a repeated photograph was
// otherwise found only where the steps over both copies fell alike. Noisy
// pictures code up to four times faster and a little smaller; the rest
// are unchanged.
constexpr int kMissRun = 64;
constexpr int kMissStep = 16;
constexpr size_t kMaxStep = 16;

constexpr size_t kStoredMax = 65535;
constexpr int kWindow = static_cast<int>(kDeflateWindow);
constexpr int kMaxMatch = 258;
constexpr int kMinMatch = 3;

// Costs are counted in sixteenths of a bit.
constexpr int kCostScale = 16;

// ---- Bits and codes -------------------------------------------------------

class BitWriter {
 public:
  explicit BitWriter(unsigned char *out) : out_(out) {}
  void put(uint32_t bits, int count) {
    acc_ |= uint64_t{bits} << n_;
    n_ += count;
    if (n_ >= 32) {
      putLe32(out_, static_cast<uint32_t>(acc_));
      out_ += 4;
      acc_ >>= 32;
      n_ -= 32;
    }
  }
  // Pads with zero bits to the next byte and writes out what is pending.
  void align() {
    while (n_ > 0) {
      *out_++ = static_cast<unsigned char>(acc_);
      acc_ >>= 8;
      n_ = n_ > 8 ? n_ - 8 : 0;
    }
    acc_ = 0;
  }
  void bytes(const unsigned char *p, size_t n) {  // only when aligned
    std::memcpy(out_, p, n);
    out_ += n;
  }
  unsigned char *end() const { return out_; }

  // n literals by their codes (bits | length << 16), three to a flush of
  // whole bytes in one 8-byte store: twice as fast as put() for each. The
  // store reaches up to 8 bytes past what it keeps, inside the slack that
  // deflateBound leaves.
  void literals(const unsigned char *data, size_t n, const uint32_t *code) {
    if constexpr (std::endian::native != std::endian::little) {
      for (size_t i = 0; i < n; i++) put(code[data[i]] & 0xFFFF, static_cast<int>(code[data[i]] >> 16));
      return;
    }
    uint64_t acc = acc_;
    int bits = n_;
    unsigned char *o = out_;
    const auto flush = [&] {
      std::memcpy(o, &acc, 8);
      o += bits >> 3;
      acc = (bits & ~7) == 64 ? 0 : acc >> (bits & ~7);
      bits &= 7;
    };
    flush();
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
      const uint32_t c0 = code[data[i]], c1 = code[data[i + 1]], c2 = code[data[i + 2]];
      acc |= uint64_t{c0 & 0xFFFF} << bits;
      bits += static_cast<int>(c0 >> 16);
      acc |= uint64_t{c1 & 0xFFFF} << bits;
      bits += static_cast<int>(c1 >> 16);
      acc |= uint64_t{c2 & 0xFFFF} << bits;
      bits += static_cast<int>(c2 >> 16);
      flush();
    }
    for (; i < n; i++) {
      const uint32_t c = code[data[i]];
      acc |= uint64_t{c & 0xFFFF} << bits;
      bits += static_cast<int>(c >> 16);
      flush();
    }
    acc_ = acc;
    n_ = bits;
    out_ = o;
  }

 private:
  static void putLe32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
  }
  unsigned char *out_;
  uint64_t acc_ = 0;
  int n_ = 0;
};

// Huffman code lengths of at most maxBits for the symbols' frequencies,
// 0 for unused symbols. At least two symbols get a length: zlib refuses a
// code-length code that is not complete.
void huffmanLengths(const uint32_t *freq, int n, int maxBits, unsigned char *len) {
  std::memset(len, 0, static_cast<size_t>(n));
  int used[288];
  int m = 0;
  for (int s = 0; s < n; s++)
    if (freq[s]) used[m++] = s;
  if (m < 2) {
    const int a = m ? used[0] : 0;
    len[a] = 1;
    len[a == 0 ? 1 : 0] = 1;
    return;
  }
  uint32_t f[288];
  for (int k = 0; k < m; k++) f[k] = freq[used[k]];
  for (;;) {
    // Two queues: leaves by weight, then internal nodes in the order made.
    int order[288];
    for (int k = 0; k < m; k++) order[k] = k;
    std::sort(order, order + m, [&](int a, int b) { return f[a] != f[b] ? f[a] < f[b] : a < b; });
    uint64_t weight[576];
    int parent[576];
    for (int k = 0; k < m; k++) weight[k] = f[order[k]];
    int leaf = 0, inner = m, made = m;
    const auto take = [&]() {
      if (leaf < m && (inner >= made || weight[leaf] <= weight[inner])) return leaf++;
      return inner++;
    };
    while (made < 2 * m - 1) {
      const int a = take(), b = take();
      weight[made] = weight[a] + weight[b];
      parent[a] = parent[b] = made;
      made++;
    }
    int depth[576];
    depth[made - 1] = 0;
    int longest = 0;
    for (int k = made - 2; k >= 0; k--) {
      depth[k] = depth[parent[k]] + 1;
      if (k < m) longest = std::max(longest, depth[k]);
    }
    if (longest <= maxBits) {
      for (int k = 0; k < m; k++) len[used[order[k]]] = static_cast<unsigned char>(depth[k]);
      return;
    }
    // Too deep: flatten the weights and build again (rare, needs very
    // skewed counts; each round halves the spread).
    for (int k = 0; k < m; k++) f[k] = (f[k] >> 1) | 1;
  }
}

// Canonical codes, bit-reversed for the LSB-first bit writer.
void huffmanCodes(const unsigned char *len, int n, uint32_t *code) {
  int count[16] = {};
  for (int s = 0; s < n; s++) count[len[s]]++;
  count[0] = 0;
  uint32_t next[16];
  uint32_t c = 0;
  for (int b = 1; b < 16; b++) {
    c = (c + static_cast<uint32_t>(count[b - 1])) << 1;
    next[b] = c;
  }
  for (int s = 0; s < n; s++) {
    if (!len[s]) continue;
    uint32_t v = next[len[s]]++, r = 0;
    for (int b = 0; b < len[s]; b++, v >>= 1) r = (r << 1) | (v & 1);
    code[s] = r;
  }
}

// The header of a dynamic block: the literal/length and distance code
// lengths, run-length coded with the code-length code.
class DynamicHeader {
 public:
  DynamicHeader(const unsigned char *litLen, int nLitLen, const unsigned char *dist, int nDist)
      : nLitLen_(nLitLen), nDist_(nDist) {
    unsigned char lens[286 + 30];
    std::memcpy(lens, litLen, static_cast<size_t>(nLitLen));
    std::memcpy(lens + nLitLen, dist, static_cast<size_t>(nDist));
    const int total = nLitLen + nDist;
    for (int i = 0; i < total;) {
      const unsigned char v = lens[i];
      int run = 1;
      while (i + run < total && lens[i + run] == v) run++;
      int left = run;
      if (v == 0) {
        while (left >= 11) {
          const int r = std::min(left, 138);
          add(18, r - 11), left -= r;
        }
        if (left >= 3) add(17, left - 3), left = 0;
      } else {
        add(v, 0), left--;
        while (left >= 3) {
          const int r = std::min(left, 6);
          add(16, r - 3), left -= r;
        }
      }
      while (left-- > 0) add(v, 0);
      i += run;
    }
    uint32_t clFreq[19] = {};
    for (int k = 0; k < syms_; k++) clFreq[sym_[k]]++;
    huffmanLengths(clFreq, 19, 7, cl_);
    hclen_ = 19;
    while (hclen_ > 4 && cl_[kClOrder[hclen_ - 1]] == 0) hclen_--;
    bits_ = 5 + 5 + 4 + 3 * static_cast<uint64_t>(hclen_);
    for (int k = 0; k < syms_; k++) bits_ += cl_[sym_[k]] + kExtraBits[sym_[k]];
  }
  // Bits of the header after the three block-type bits.
  uint64_t bits() const { return bits_; }
  void write(BitWriter *w) const {
    uint32_t clCode[19] = {};
    huffmanCodes(cl_, 19, clCode);
    w->put(static_cast<uint32_t>(nLitLen_ - 257), 5);
    w->put(static_cast<uint32_t>(nDist_ - 1), 5);
    w->put(static_cast<uint32_t>(hclen_ - 4), 4);
    for (int k = 0; k < hclen_; k++) w->put(cl_[kClOrder[k]], 3);
    for (int k = 0; k < syms_; k++) {
      w->put(clCode[sym_[k]], cl_[sym_[k]]);
      if (kExtraBits[sym_[k]]) w->put(extra_[k], kExtraBits[sym_[k]]);
    }
  }

 private:
  static constexpr int kExtraBits[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
  void add(int s, int extra) {
    sym_[syms_] = static_cast<unsigned char>(s);
    extra_[syms_++] = static_cast<unsigned char>(extra);
  }
  int nLitLen_, nDist_;
  unsigned char sym_[286 + 30], extra_[286 + 30];
  int syms_ = 0;
  unsigned char cl_[19];
  int hclen_ = 0;
  uint64_t bits_ = 0;
};

void storedBlocks(const unsigned char *data, size_t n, BitWriter *w) {
  for (size_t at = 0; at < n || at == 0; at += kStoredMax) {
    const auto len = static_cast<uint32_t>(std::min(kStoredMax, n - at));
    w->put(0, 3);  // not final, stored
    w->align();
    const unsigned char head[4] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                                   static_cast<unsigned char>(~len), static_cast<unsigned char>(~len >> 8)};
    w->bytes(head, 4);
    w->bytes(data + at, len);
    if (n == 0) break;
  }
}

uint64_t storedBits(size_t n) { return 8 * (uint64_t{n} + 5 * (n / kStoredMax + 1)); }

void finish(BitWriter *w) {
  w->put(0, 3);
  w->align();
  static const unsigned char kSync[4] = {0, 0, 0xFF, 0xFF};
  w->bytes(kSync, 4);
}

// ---- Literal-only deflate -------------------------------------------------

// One block of literals: a dynamic Huffman block, or stored ones when that
// is smaller.
void literalBlock(const unsigned char *data, size_t n, BitWriter *w) {
  uint32_t freq[257] = {};
  countBytes(data, n, freq);
  freq[256] = 1;
  unsigned char lit[257];
  huffmanLengths(freq, 257, 15, lit);
  // Two distance codes of one bit, never used: some decoders want one.
  const unsigned char dist[2] = {1, 1};
  const DynamicHeader header(lit, 257, dist, 2);
  uint64_t bits = 3 + header.bits();
  for (int s = 0; s < 257; s++) bits += uint64_t{freq[s]} * lit[s];
  if (bits > storedBits(n)) {
    storedBlocks(data, n, w);
    return;
  }
  uint32_t litCode[257] = {};
  huffmanCodes(lit, 257, litCode);
  w->put(2 << 1, 3);  // not final, dynamic Huffman
  header.write(w);
  uint32_t packed[256];
  for (int v = 0; v < 256; v++) packed[v] = litCode[v] | uint32_t{lit[v]} << 16;
  w->literals(data, n, packed);
  w->put(litCode[256], lit[256]);
}

// ---- LZ77 -----------------------------------------------------------------

struct Tables {
  // Per match length 3..258: its symbol, extra bits and their value.
  uint16_t lenSym[kMaxMatch + 1];
  unsigned char lenExtra[kMaxMatch + 1];
  unsigned char lenValue[kMaxMatch + 1];
  // Distance symbols: of d-1 below 256, then of (d-1)>>7.
  unsigned char distLow[256], distHigh[256];
  unsigned char distExtra[30];
  uint16_t distBase[30];
  Tables() {
    static const uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const unsigned char kLenBits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    for (int c = 0; c < 29; c++) {
      const int end = c == 28 ? kMaxMatch + 1 : kLenBase[c + 1];
      for (int l = kLenBase[c]; l < end && l <= kMaxMatch; l++) {
        lenSym[l] = static_cast<uint16_t>(257 + c);
        lenExtra[l] = kLenBits[c];
        lenValue[l] = static_cast<unsigned char>(l - kLenBase[c]);
      }
    }
    // 258 has a code of its own, though 227 + 31 would reach it.
    lenSym[kMaxMatch] = 285, lenExtra[kMaxMatch] = 0, lenValue[kMaxMatch] = 0;
    int base = 1;
    for (int c = 0; c < 30; c++) {
      distExtra[c] = static_cast<unsigned char>(c < 4 ? 0 : (c - 2) / 2);
      distBase[c] = static_cast<uint16_t>(base);
      base += 1 << distExtra[c];
    }
    for (int c = 0; c < 30; c++)
      for (int d = distBase[c]; d < distBase[c] + (1 << distExtra[c]) && d <= kWindow; d++) {
        if (d - 1 < 256) distLow[d - 1] = static_cast<unsigned char>(c);
        distHigh[(d - 1) >> 7] = static_cast<unsigned char>(c);
      }
  }
  int distSym(uint32_t d) const { return d <= 256 ? distLow[d - 1] : distHigh[(d - 1) >> 7]; }
};

const Tables &tables() {
  static const Tables t;
  return t;
}

inline uint64_t load64(const unsigned char *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Bytes a and b have in common, up to max.
inline int matchLength(const unsigned char *a, const unsigned char *b, int max) {
  int l = 0;
  while (l + 8 <= max) {
    const uint64_t x = load64(a + l) ^ load64(b + l);
    if (x) return l + __builtin_ctzll(x) / 8;
    l += 8;
  }
  while (l < max && a[l] == b[l]) l++;
  return l;
}

// Costs, in sixteenths of a bit, of every literal, length and distance.
struct Costs {
  int lit[256];
  int len[kMaxMatch + 1];  // with the extra bits
  int dist[30];            // with the extra bits

  void from(const LzModel &m) {
    const Tables &t = tables();
    double total = 0, totalDist = 0;
    for (int s = 0; s < 286; s++) total += m.litLen[s] + 0.5;
    for (int s = 0; s < 30; s++) totalDist += m.dist[s] + 0.5;
    // A Huffman code spends at least one bit on a symbol, however common:
    // priced below that, the runs of a flat fill looked cheaper as
    // literals than as matches.
    const auto bits = [](double all, double count) {
      return static_cast<int>(std::clamp(std::log2(all / (count + 0.5)), 1.0, 15.0) * kCostScale);
    };
    int litLen[286];
    for (int s = 0; s < 286; s++) litLen[s] = bits(total, m.litLen[s]);
    for (int s = 0; s < 256; s++) lit[s] = litLen[s];
    for (int l = kMinMatch; l <= kMaxMatch; l++) len[l] = litLen[t.lenSym[l]] + t.lenExtra[l] * kCostScale;
    for (int c = 0; c < 30; c++)
      dist[c] = bits(totalDist, m.dist[c]) + t.distExtra[c] * kCostScale;
  }
};

// A model to start from when nothing is known: the literals as they come,
// and few matches, whose costs guessCosts then sets.
LzModel startingModel(const unsigned char *data, size_t n) {
  LzModel m{};
  countBytes(data, n, m.litLen);
  return m;
}

class LzCoder {
 public:
  // Codes data[0, n); the `history` bytes before data are what the stream
  // holds before this piece, which matches may reach back into.
  LzCoder(const unsigned char *data, size_t n, size_t history, size_t stride, size_t bpp, const LzModel &prior)
      : data_(data - history), n_(history + n), start_(history), stride_(stride), bpp_(bpp), model_(prior) {
    // Small pieces get tables to their size: a 10x10 image once set up
    // 768 KiB of them, most of the time of its encoding. A ring of links
    // as long as the piece, history included, keeps every link valid.
    while (hashBits_ > 8 && n_ < size_t{1} << (hashBits_ - 1)) hashBits_--;
    size_t ring = 64;
    while (ring < n_ && ring < static_cast<size_t>(kWindow)) ring *= 2;
    ringMask_ = ring - 1;
    blockSymbols_ = std::min(kLzBlockSymbols, n + 1);
    head_.assign(size_t{1} << hashBits_, kEmpty);
    // Left unfilled: a link is read only at a place entered, which wrote it,
    // and a symbol only once added. Filling them cost 640 KiB of stores per
    // band.
    prev_.reset(new uint32_t[ring]);
    litLen_.reset(new uint16_t[blockSymbols_]);
    dist_.reset(new uint16_t[blockSymbols_]);
    // The prior weighs as much as one block of symbols.
    scaleModel(static_cast<double>(kLzBlockSymbols));
    costs_.from(model_);
  }

  // Before the first block, with no prior: a length costs 6 bits, a
  // distance 5, each with its extra bits. Costs drawn from a model with few
  // matches priced them near 11 bits, and the coder then took so few that
  // the blocks after kept them dear: C's trial came out 60% larger.
  void guessCosts() {
    const Tables &t = tables();
    for (int l = kMinMatch; l <= kMaxMatch; l++) costs_.len[l] = (6 + t.lenExtra[l]) * kCostScale;
    for (int c = 0; c < 30; c++) costs_.dist[c] = (5 + t.distExtra[c]) * kCostScale;
  }

  // Counting the places compared slowed the search loop by 3% (G, one
  // thread), so only trials, which want the counts, count them.
  // `out` null: only the counts are wanted (a trial), and no block is
  // written.
  template <bool Count>
  unsigned char *run(unsigned char *out, LzModel *seen) {
    counting_ = out == nullptr;
    BitWriter w(out);
    size_t i = start_, blockStart = start_;
    insertRange(start_ > static_cast<size_t>(kWindow) ? start_ - kWindow : 0,
                std::min(start_, n_ >= 8 ? n_ - 7 : 0));
    const Tables &t = tables();
    int misses = 0;
    while (i < n_) {
      Match m = i + 8 <= n_ ? find<Count>(i) : Match{};
      misses = m.length ? 0 : misses + 1;
      if (m.length) {
        add(static_cast<uint16_t>(256 + m.length), static_cast<uint16_t>(m.distance));
        const size_t end = i + static_cast<size_t>(m.length);
        const bool skip = m.distance <= kRunDistance || m.length > kLongMatch;
        const size_t from = skip && m.length > kTail ? end - kTail : i + 1;
        insertRange(from, std::min(end, n_ >= 8 ? n_ - 7 : 0));
        i = end;
      } else {
        size_t step = 1;
        if (misses > kMissRun) step = std::min(1 + static_cast<size_t>(misses - kMissRun) / kMissStep, kMaxStep);
        step = std::min({step, n_ - i, blockSymbols_ - symbols_});
        for (size_t k = 0; k < step; k++) add(data_[i + k], 0);
        insertRange(i + 1, std::min(i + step, n_ >= 8 ? n_ - 7 : 0));
        i += step;
      }
      if (symbols_ == blockSymbols_) {
        block(blockStart, i, &w, t, i == n_);
        blockStart = i;
      }
    }
    if (symbols_) block(blockStart, i, &w, t, true);
    seen_.compared = compared_;
    if (seen) *seen = seen_;
    if (counting_) return nullptr;
    finish(&w);
    return w.end();
  }

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  struct Match {
    int length = 0;
    uint32_t distance = 0;
  };

  uint32_t hash(size_t i) const {
    return static_cast<uint32_t>(((load64(data_ + i) << (64 - 8 * kKeyBytes)) * 0x9E3779B97F4A7C15ull) >>
                                 (64 - hashBits_));
  }
  // Enters places [from, to): their buckets are fetched ahead, as a bucket
  // is rarely in the first-level cache.
  void insertRange(size_t from, size_t to) {
    uint32_t h[kMaxMatch];
    while (from < to) {
      const size_t n = std::min<size_t>(to - from, kMaxMatch);
      for (size_t k = 0; k < n; k++) {
        h[k] = hash(from + k);
        __builtin_prefetch(&head_[h[k]]);
      }
      for (size_t k = 0; k < n; k++) {
        prev_[(from + k) & ringMask_] = head_[h[k]];
        head_[h[k]] = static_cast<uint32_t>(from + k);
      }
      from += n;
    }
  }
  void insert(size_t i) {
    const uint32_t h = hash(i);
    prev_[i & ringMask_] = head_[h];
    head_[h] = static_cast<uint32_t>(i);
  }

  // The match at i that saves the most bits over its literals, if any.
  template <bool Count>
  Match find(size_t i) {
    const unsigned char *p = data_ + i;
    const int max = static_cast<int>(std::min<size_t>(kMaxMatch, n_ - i));
    const Tables &t = tables();
    // Literal costs of the next bytes, summed as far as a candidate reaches
    // up to kSummed; past that, each byte counts as the average of those.
    int sum[kSummed + 1];
    sum[0] = 0;
    int summed = 0;
    Match best;
    int bestGain = 0;
    const auto consider = [&](uint32_t d, int l) {
      if (l < kMinMatch) return;
      const int upTo = std::min(l, kSummed);
      while (summed < upTo) {
        sum[summed + 1] = sum[summed] + costs_.lit[p[summed]];
        summed++;
      }
      const int literals = l <= kSummed ? sum[l] : sum[kSummed] + (l - kSummed) * (sum[kSummed] / kSummed);
      const int gain = literals - costs_.len[l] - costs_.dist[t.distSym(d)];
      if (gain > bestGain) bestGain = gain, best.length = l, best.distance = d;
    };
    const size_t near[2] = {bpp_, stride_};
    int tried = 0;
    for (size_t d : near)
      if (d <= i && d <= static_cast<size_t>(kWindow)) {
        if constexpr (Count) tried++;
        consider(static_cast<uint32_t>(d), matchLength(p, p - d, max));
      }
    if (best.length < kNiceLength) {
      const uint32_t h = hash(i);
      uint32_t c = head_[h];
      int k = 0;
      for (; k < kChainDepth && c != kEmpty; k++) {
        const size_t d = i - c;
        if (d > static_cast<size_t>(kWindow)) break;
        // A candidate must at least pass the longest so far at its end.
        if (best.length < max && data_[c + static_cast<size_t>(best.length)] == p[best.length]) {
          const int l = matchLength(p, data_ + c, max);
          if (l >= kKeyBytes) consider(static_cast<uint32_t>(d), l);
          if (best.length >= kNiceLength) break;
        }
        c = prev_[c & ringMask_];
      }
      if constexpr (Count) tried += k;
      prev_[i & ringMask_] = head_[h];
      head_[h] = static_cast<uint32_t>(i);
    } else {
      insert(i);
    }
    if constexpr (Count) compared_ += static_cast<uint64_t>(tried);
    return best;
  }

  void add(uint16_t litLen, uint16_t dist) {
    litLen_[symbols_] = litLen;
    dist_[symbols_++] = dist;
  }

  // Writes the symbols gathered, which code data_[start, end), then lets
  // the costs follow what the block used. A trial that only counts skips
  // the writing, and after its last block the costs: a third of a small
  // picture's trials went to coding single rows that were never kept.
  void block(size_t start, size_t end, BitWriter *w, const Tables &t, bool last) {
    uint32_t freq[286] = {}, dfreq[30] = {};
    uint64_t extraBits = 0;
    for (size_t k = 0; k < symbols_; k++) {
      const unsigned v = litLen_[k];
      if (v < 256) {
        freq[v]++;
      } else {
        const unsigned l = v - 256;
        freq[t.lenSym[l]]++;
        const int dc = t.distSym(dist_[k]);
        dfreq[dc]++;
        extraBits += t.lenExtra[l] + t.distExtra[dc];
      }
    }
    freq[256] = 1;
    if (counting_) {
      for (int s = 0; s < 286; s++) seen_.litLen[s] += freq[s];
      for (int s = 0; s < 30; s++) seen_.dist[s] += dfreq[s];
      if (!last) follow(freq, dfreq);
      symbols_ = 0;
      return;
    }
    unsigned char ll[286], dl[30];
    huffmanLengths(freq, 286, 15, ll);
    huffmanLengths(dfreq, 30, 15, dl);
    int nLitLen = 286, nDist = 30;
    while (nLitLen > 257 && ll[nLitLen - 1] == 0) nLitLen--;
    while (nDist > 1 && dl[nDist - 1] == 0) nDist--;
    const DynamicHeader header(ll, nLitLen, dl, nDist);
    uint64_t bits = 3 + header.bits() + extraBits;
    for (int s = 0; s < 286; s++) bits += uint64_t{freq[s]} * ll[s];
    for (int s = 0; s < 30; s++) bits += uint64_t{dfreq[s]} * dl[s];
    if (bits > storedBits(end - start)) {
      storedBlocks(data_ + start, end - start, w);
    } else {
      uint32_t lc[286] = {}, dc[30] = {};
      huffmanCodes(ll, 286, lc);
      huffmanCodes(dl, 30, dc);
      w->put(2 << 1, 3);  // not final, dynamic Huffman
      header.write(w);
      for (size_t k = 0; k < symbols_; k++) {
        const unsigned v = litLen_[k];
        if (v < 256) {
          w->put(lc[v], ll[v]);
          continue;
        }
        const unsigned l = v - 256;
        const int s = t.lenSym[l];
        w->put(lc[s], ll[s]);
        if (t.lenExtra[l]) w->put(t.lenValue[l], t.lenExtra[l]);
        const uint32_t d = dist_[k];
        const int c = t.distSym(d);
        w->put(dc[c], dl[c]);
        if (t.distExtra[c]) w->put(d - t.distBase[c], t.distExtra[c]);
      }
      w->put(lc[256], ll[256]);
    }
    for (int s = 0; s < 286; s++) seen_.litLen[s] += freq[s];
    for (int s = 0; s < 30; s++) seen_.dist[s] += dfreq[s];
    follow(freq, dfreq);
    symbols_ = 0;
  }

  // The costs follow a block's counts: half the weight on what came
  // before, half on the block.
  void follow(const uint32_t *freq, const uint32_t *dfreq) {
    scaleModel(static_cast<double>(symbols_));
    for (int s = 0; s < 286; s++) model_.litLen[s] += freq[s];
    for (int s = 0; s < 30; s++) model_.dist[s] += dfreq[s];
    costs_.from(model_);
  }

  // Scales the model's counts to `weight` symbols in all.
  void scaleModel(double weight) {
    double total = 0;
    for (int s = 0; s < 286; s++) total += model_.litLen[s];
    if (total <= 0) return;
    const double f = weight / total;
    for (int s = 0; s < 286; s++) model_.litLen[s] = static_cast<uint32_t>(model_.litLen[s] * f + 0.5);
    for (int s = 0; s < 30; s++) model_.dist[s] = static_cast<uint32_t>(model_.dist[s] * f + 0.5);
  }

  const unsigned char *data_;
  size_t n_, start_, stride_, bpp_;
  int hashBits_ = kHashBits;
  size_t ringMask_ = 0, blockSymbols_ = 0;
  LzModel model_, seen_{};
  Costs costs_;
  std::vector<uint32_t> head_;
  std::unique_ptr<uint32_t[]> prev_;
  std::unique_ptr<uint16_t[]> litLen_, dist_;
  size_t symbols_ = 0;
  uint64_t compared_ = 0;
  bool counting_ = false;
};

}  // namespace

// Room a coding of n bytes may need, sync marker included: stored blocks
// are the worst case, as each coder falls back to them.
bool deflateBound(size_t n, size_t *out) {
  size_t blocks = n / kStoredMax + n / kLiteralBlock + n / kLzBlockSymbols + 2, extra = 0;
  return mulSize(blocks, 6, &extra) && addSize(n, extra, out) && addSize(*out, 32, out);
}


// The bytes as non-final literal blocks, ending byte-aligned with an empty
// stored block (a sync marker), so that pieces can follow one another.
unsigned char *literalDeflate(const unsigned char *data, size_t n, unsigned char *out) {
  BitWriter w(out);
  for (size_t at = 0; at < n; at += kLiteralBlock)
    literalBlock(data + at, std::min(kLiteralBlock, n - at), &w);
  finish(&w);
  return w.end();
}

// Bits of the literal coding of n bytes, without writing them.
uint64_t literalCost(const unsigned char *data, size_t n) {
  uint64_t bits = 0;
  for (size_t at = 0; at < n; at += kLiteralBlock) {
    const size_t len = std::min(kLiteralBlock, n - at);
    uint32_t freq[257] = {};
    countBytes(data + at, len, freq);
    freq[256] = 1;
    unsigned char lit[257];
    huffmanLengths(freq, 257, 15, lit);
    bits += 100;  // the block's header, roughly
    for (int s = 0; s < 257; s++) bits += uint64_t{freq[s]} * lit[s];
  }
  return bits;
}

unsigned char *lzDeflate(const unsigned char *data, size_t n, size_t history, size_t stride, size_t bpp,
                         const LzModel *prior, unsigned char *out, LzModel *seen) {
  LzCoder coder(data, n, std::min<size_t>(history, kWindow), stride, bpp,
                prior ? *prior : startingModel(data, n));
  if (!prior) coder.guessCosts();
  return seen ? coder.run<true>(out, seen) : coder.run<false>(out, nullptr);
}

}  // namespace kro::detail::png
