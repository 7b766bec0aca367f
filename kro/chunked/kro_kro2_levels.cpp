// Overview levels for a KRO2 file (kroKro2AddLevels, kroKro2WriteLevels):
// level 0 copied as it is, then each level the one above reduced by half,
// built in one pass down the picture as a cascade in which every level
// holds one chunk row of its own and at most one row of the level above.
#include "kro_error.h"
#include "kro_kro2.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

namespace kro::detail {
namespace {

// Level 0's chunks are copied through a buffer of this size.
constexpr size_t kCopyBytes = size_t{1} << 20;

struct CCtxDeleter {
  void operator()(ZSTD_CCtx *c) const { ZSTD_freeCCtx(c); }
};

// Opacity (0 transparent .. 127 opaque) of a packed colour.
inline uint32_t opacity(uint32_t c) { return KRO_ALPHA_TRANSPARENT - ((c >> 24) & 0x7F); }

// One pixel of the level below from the n (1, 2 or 4) pixels of the level
// above that it covers: colours averaged weighted by opacity, so that a
// transparent pixel lends no colour, and opacity averaged; when all are
// fully transparent, their plain average colour, fully transparent. Each
// rounded to nearest, halves up.
inline uint32_t reducePixels(const uint32_t *p, unsigned n) {
  uint32_t alphaBits = 0, r = 0, g = 0, b = 0;
  for (unsigned k = 0; k < n; k++) alphaBits |= p[k];
  uint32_t w = 0;
  if ((alphaBits & 0x7F000000u) != 0) {
    for (unsigned k = 0; k < n; k++) {
      const uint32_t o = opacity(p[k]);
      w += o;
      r += o * ((p[k] >> 16) & 0xFF);
      g += o * ((p[k] >> 8) & 0xFF);
      b += o * (p[k] & 0xFF);
    }
  }
  uint32_t alpha = 0;
  if (w == 0) {
    // All opaque (the weights are equal and cancel) or all transparent.
    alpha = (alphaBits & 0x7F000000u) ? KRO_ALPHA_TRANSPARENT : 0;
    for (unsigned k = 0; k < n; k++) {
      r += (p[k] >> 16) & 0xFF;
      g += (p[k] >> 8) & 0xFF;
      b += p[k] & 0xFF;
    }
    w = n;
  } else {
    alpha = KRO_ALPHA_TRANSPARENT - (w + n / 2) / n;
  }
  const uint32_t half = w / 2;
  return alpha << 24 | ((r + half) / w) << 16 | ((g + half) / w) << 8 | ((b + half) / w);
}

// Row `out` (width ceil(wIn / 2)) of the level below from rows a and b of
// the one above (b null: a is the last row of an odd height).
void reduceRow(const uint32_t *a, const uint32_t *b, uint32_t wIn, uint32_t *out) {
  const uint32_t pairs = wIn / 2;
  uint32_t px[4];
  for (uint32_t x = 0; x < pairs; x++) {
    px[0] = a[2 * x];
    px[1] = a[2 * x + 1];
    if (b) {
      px[2] = b[2 * x];
      px[3] = b[2 * x + 1];
    }
    out[x] = reducePixels(px, b ? 4 : 2);
  }
  if (wIn % 2) {
    px[0] = a[wIn - 1];
    if (b) px[1] = b[wIn - 1];
    out[pairs] = reducePixels(px, b ? 2 : 1);
  }
}

// Where the new file's bytes go: its stream and how many have been written.
struct Output {
  FILE *f;
  uint64_t pos = 0;
  bool write(const void *p, size_t n) {
    if (!writeExact(f, p, n)) return false;
    pos += n;
    return true;
  }
};

// One chunk as stored: offset, length, summary.
struct Entry {
  uint64_t off;
  uint32_t len, summary;
};

// A chunk coder per worker thread.
struct Coder {
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx;
  std::vector<unsigned char> planes, chunk;
};

// Levels 1 .. L-1 while they are built. Each level takes the rows of the
// one above as they come, in pairs (the odd one out waits in `carry`),
// reduces them into its band of one chunk row, and when the band is full
// codes its chunks, writes them, and passes the band's rows on.
class Cascade {
 public:
  Cascade(const Kro2Header &h0, Output *out)
      : out_(out), threads_(threadCount()), coders_(static_cast<size_t>(threads_)) {
    for (unsigned l = 1; l < h0.levels; l++) {
      Level lv;
      lv.h = kro2Level(h0, l, h0.compressed);
      const size_t bandPixels = size_t{lv.h.width} * lv.h.cs;
      lv.charge = MemoryCharge((bandPixels + (size_t{lv.h.width} * 2 + 1)) * 4);
      if (!lv.charge.ok()) throw LimitError();
      lv.band.resize(bandPixels);
      lv.carry.resize(size_t{lv.h.width} * 2);
      lv.index.reserve(static_cast<size_t>(lv.h.chunks()));
      levels_.push_back(std::move(lv));
    }
  }
  struct LimitError {};

  // Rows of level `l - 1` (width wIn), n of them, to level l (1-based).
  bool push(size_t l, const uint32_t *rows, uint32_t n, uint32_t wIn) {
    if (l > levels_.size()) return true;
    Level &lv = levels_[l - 1];
    uint32_t k = 0;
    if (lv.hasCarry && n > 0) {
      reduceRow(lv.carry.data(), rows, wIn, lv.row(lv.bandRows));
      lv.hasCarry = false;
      k = 1;
      if (++lv.bandRows == lv.rowsWanted() && !flush(l)) return false;
    }
    while (n - k >= 2) {
      // As many pairs as fit in the band, reduced side by side.
      const uint32_t pairs = std::min((n - k) / 2, lv.rowsWanted() - lv.bandRows);
      const uint32_t first = lv.bandRows;
      parallelFor(pairs, pairs > 1 ? threads_ : 1, [&](size_t p, int) {
        const uint32_t *a = rows + size_t{k + 2 * static_cast<uint32_t>(p)} * wIn;
        reduceRow(a, a + wIn, wIn, lv.row(first + static_cast<uint32_t>(p)));
      });
      k += 2 * pairs;
      lv.bandRows += pairs;
      if (lv.bandRows == lv.rowsWanted() && !flush(l)) return false;
    }
    if (k < n) {
      std::memcpy(lv.carry.data(), rows + size_t{k} * wIn, size_t{wIn} * 4);
      lv.hasCarry = true;
    }
    return true;
  }

  // After the last row of level 0: what waits goes down, level by level.
  bool finish() {
    for (size_t l = 1; l <= levels_.size(); l++) {
      Level &lv = levels_[l - 1];
      if (lv.hasCarry) {
        reduceRow(lv.carry.data(), nullptr, l == 1 ? width0_ : levels_[l - 2].h.width, lv.row(lv.bandRows));
        lv.hasCarry = false;
        if (++lv.bandRows == lv.rowsWanted() && !flush(l)) return false;
      }
      if (lv.nextRow != lv.h.rows) return false;  // every chunk row written
    }
    return true;
  }

  void setWidth0(uint32_t w) { width0_ = w; }
  const std::vector<Entry> &index(size_t l) const { return levels_[l - 1].index; }
  const Kro2Header &header(size_t l) const { return levels_[l - 1].h; }

 private:
  struct Level {
    Kro2Header h;
    std::vector<uint32_t> band, carry;
    uint32_t bandRows = 0, nextRow = 0;  // rows in the band; chunk rows written
    bool hasCarry = false;
    std::vector<Entry> index;
    MemoryCharge charge;
    uint32_t *row(uint32_t y) { return band.data() + size_t{y} * h.width; }
    uint32_t rowsWanted() const { return h.chunkH(nextRow); }
  };

  // Codes level l's full band as its next chunk row, side by side, writes
  // the chunks in order and passes the rows on.
  bool flush(size_t l) {
    Level &lv = levels_[l - 1];
    const Kro2Header &h = lv.h;
    const uint32_t j = lv.nextRow, ch = lv.bandRows;
    kroImageStruct band{};
    band.sx = static_cast<int>(h.width);
    band.sy = static_cast<int>(ch);
    band.trueColor = 1;
    band.tpixels = reinterpret_cast<int *>(lv.band.data());
    if (coded_.size() < h.cols) coded_.resize(h.cols);
    if (summaries_.size() < h.cols) summaries_.resize(h.cols);
    std::atomic<bool> bad{false};
    parallelFor(h.cols, h.cols > 1 ? threads_ : 1, [&](size_t i, int worker) {
      Coder &c = coders_[static_cast<size_t>(worker)];
      const auto ci = static_cast<uint32_t>(i);
      const size_t n = h.chunkBytes(ci, j);
      const size_t most = size_t{h.cs} * h.cs * 4;
      std::vector<unsigned char> &dst = coded_[i];
      summaries_[i] = kro2ChunkSummary(&band, ci * h.cs, 0, h.chunkW(ci), ch);
      if (!h.compressed) {
        dst.resize(n);
        kro2PackChunk(&band, ci * h.cs, 0, h.chunkW(ci), ch, dst.data());
        return;
      }
      if (!c.cctx) {
        c.cctx.reset(ZSTD_createCCtx());
        if (!c.cctx) throw std::bad_alloc();
        if (ZSTD_isError(ZSTD_CCtx_setParameter(c.cctx.get(), ZSTD_c_compressionLevel, kro2ZstdLevel()))) {
          bad = true;
          return;
        }
        c.planes.resize(most);
        c.chunk.resize(most);
      }
      kro2TransformChunk(&band, ci * h.cs, 0, h.chunkW(ci), ch, c.planes.data(), c.chunk.data());
      dst.resize(ZSTD_compressBound(n));
      const size_t got = ZSTD_compress2(c.cctx.get(), dst.data(), dst.size(), c.chunk.data(), n);
      if (ZSTD_isError(got)) {
        bad = true;
        return;
      }
      dst.resize(got);
    });
    if (bad) return false;
    for (uint32_t i = 0; i < h.cols; i++) {
      lv.index.push_back(Entry{out_->pos, static_cast<uint32_t>(coded_[i].size()), summaries_[i]});
      if (!out_->write(coded_[i].data(), coded_[i].size())) return fail(KRO_E_IO);
    }
    lv.nextRow++;
    lv.bandRows = 0;
    return push(l + 1, lv.band.data(), ch, h.width);
  }

  Output *out_;
  const int threads_;
  std::vector<Coder> coders_;
  std::vector<std::vector<unsigned char>> coded_;  // one chunk row's coded chunks
  std::vector<uint32_t> summaries_;                // and their summaries
  std::vector<Level> levels_;
  uint32_t width0_ = 0;
};

void putEntries(Output &out, const std::vector<Entry> &entries, bool *ok) {
  unsigned char buf[kKro2EntrySizeV2 * 1024];
  for (size_t k = 0; k < entries.size() && *ok;) {
    size_t n = 0;
    for (; n < 1024 && k < entries.size(); n++, k++) {
      putU64(buf + n * 16, entries[k].off);
      putU32(buf + n * 16 + 8, entries[k].len);
      putU32(buf + n * 16 + 12, entries[k].summary);
    }
    *ok = out.write(buf, n * 16);
  }
}

// The new file, level 0 as the source holds it and every level after it:
// header, palette, level table, level 0's index, level 0's chunks in index
// order, then the levels' chunks as the cascade makes them (interleaved),
// then their indexes; the level table, known last, is written over its
// place (the stream must seek).
bool writeLevels(kroKro2Ptr f, FILE *stream) {
  Kro2Header h0 = f->levels[0];
  h0.levels = kro2LevelCount(h0.width, h0.height, h0.cs);
  const size_t es = kKro2EntrySizeV2;
  const uint64_t n0 = h0.chunks();
  const uint64_t table = kKro2HeaderSize + 4 * uint64_t{h0.colors};
  const uint64_t index0 = table + kKro2LevelEntrySize * (h0.levels - 1);
  const uint64_t data0 = index0 + es * n0;

  const long start = std::ftell(stream);
  if (start < 0) return fail(KRO_E_ARGUMENT);  // a stream that cannot seek
  // Level 0's entries as the source has them, checked, and where they go.
  const MemoryCharge entryCharge(sizeof(Entry) * 2 * n0);
  if (!entryCharge.ok()) return fail(KRO_E_LIMIT);
  std::vector<Entry> src(n0), dst(n0);
  {
    const Kro2Header &s = f->levels[0];
    std::vector<unsigned char> buf(s.entrySize * s.cols);
    uint64_t at = data0;
    for (uint32_t j = 0; j < s.rows; j++) {
      if (const int e = kro2ReadAt(f->fd, s.indexStart + uint64_t{j} * s.cols * s.entrySize, buf.data(), buf.size()))
        return fail(e);
      for (uint32_t i = 0; i < s.cols; i++) {
        const unsigned char *p = buf.data() + size_t{i} * s.entrySize;
        const size_t k = size_t{j} * s.cols + i;
        const Kro2Job job{getU64(p), getU32(p + 8), i, j};
        if (!kro2CheckEntry(s, job, f->size)) return fail(KRO_E_CORRUPT);
        // A summary of a version 2 source describes the same bytes.
        src[k] = Entry{job.off, job.len, s.entrySize == kKro2EntrySizeV2 ? getU32(p + 12) : 0};
        dst[k] = Entry{at, job.len, src[k].summary};
        at += job.len;
      }
    }
  }

  Output out{stream};
  unsigned char head[kKro2HeaderSize + 4 * KRO_MAX_COLORS + kKro2LevelEntrySize * kKro2MaxLevels] = {};
  std::memcpy(head, kKro2Magic, sizeof kKro2Magic);
  putU16(head + 8, 2);
  head[10] = h0.trueColor ? 1 : 0;
  head[11] = h0.compressed ? KRO2_FMT_COMPRESSED : KRO2_FMT_RAW;
  putU32(head + 12, h0.width);
  putU32(head + 16, h0.height);
  putU32(head + 20, h0.cs);
  putU32(head + 24, h0.interlace ? 1 : 0);
  putU32(head + 28, static_cast<uint32_t>(h0.transparent));
  putU16(head + 32, h0.colors);
  putU16(head + 34, h0.levels);
  std::memcpy(head + kKro2HeaderSize, h0.palette, 4 * size_t{h0.colors});
  bool ok = out.write(head, index0);  // the level table for now zero
  putEntries(out, dst, &ok);
  if (!ok) return fail(KRO_E_IO);

  // Level 0's chunks, copied in index order, in runs of up to kCopyBytes.
  {
    const MemoryCharge copyCharge(kCopyBytes);
    if (!copyCharge.ok()) return fail(KRO_E_LIMIT);
    std::vector<unsigned char> buf(kCopyBytes);
    for (size_t k = 0; k < src.size();) {
      size_t last = k + 1;
      uint64_t span = src[k].len;
      while (last < src.size() && src[last].off == src[last - 1].off + src[last - 1].len &&
             span + src[last].len <= kCopyBytes)
        span += src[last++].len;
      if (span > buf.size()) buf.resize(static_cast<size_t>(span));  // one chunk past kCopyBytes
      if (const int e = kro2ReadAt(f->fd, src[k].off, buf.data(), static_cast<size_t>(span))) return fail(e);
      if (!out.write(buf.data(), static_cast<size_t>(span))) return fail(KRO_E_IO);
      startWriteback(stream);
      k = last;
    }
  }

  // Level 0 a chunk row at a time, as colours, down the cascade.
  Progress progress("KRO2 chunk rows reduced", h0.rows);
  Cascade cascade(h0, &out);
  cascade.setWidth0(h0.width);
  std::vector<uint32_t> colours;
  if (!h0.trueColor) colours.resize(size_t{h0.width} * h0.cs);
  uint32_t palette[KRO_MAX_COLORS];
  for (unsigned c = 0; c < h0.colors; c++) {
    const unsigned char *e = h0.palette + 4 * c;
    const uint32_t a = static_cast<int32_t>(c) == h0.transparent ? KRO_ALPHA_TRANSPARENT : e[3];
    palette[c] = a << 24 | uint32_t{e[0]} << 16 | uint32_t{e[1]} << 8 | e[2];
  }
  // Level 0's chunks without a summary (a version 1 source) get theirs
  // from the rows read here, and its index is written again at the end.
  const bool summarise = std::any_of(dst.begin(), dst.end(), [](const Entry &e) { return e.summary == 0; });
  const bool rowsWanted = h0.levels > 1 || summarise;
  // One band for every chunk row, so that its pages stay (a 65536-wide
  // row of 256 is 64 MiB, past glibc's reuse of freed blocks).
  OwnedImage band(rowsWanted ? newImage(static_cast<int>(h0.width), static_cast<int>(h0.cs), h0.trueColor)
                             : nullptr);
  if (rowsWanted && !band) return fail(KRO_E_LIMIT);
  for (uint32_t j = 0; j < h0.rows && rowsWanted; j++) {
    const uint32_t ch = h0.chunkH(j);
    band->sy = static_cast<int>(ch);
    const bool read = kro2ReadInto(f, 0, 0, static_cast<int>(j * h0.cs), band.get());
    if (read && summarise)
      for (uint32_t i = 0; i < h0.cols; i++)
        dst[size_t{j} * h0.cols + i].summary = kro2ChunkSummary(band.get(), i * h0.cs, 0, h0.chunkW(i), ch);
    band->sy = static_cast<int>(h0.cs);  // as allocated, for its release
    if (!read) return false;
    const uint32_t *rows = reinterpret_cast<const uint32_t *>(band->tpixels);
    if (!h0.trueColor) {
      const size_t n = size_t{h0.width} * ch;
      for (size_t k = 0; k < n; k++) colours[k] = palette[band->pixels[k]];
      rows = colours.data();
    }
    if (!cascade.push(1, rows, ch, h0.width)) return fail(KRO_E_IO);
    progress.step();
  }
  if (!cascade.finish()) return fail(KRO_E_IO);

  // The levels' indexes, then the table that finds them.
  for (unsigned l = 1; l < h0.levels; l++) {
    unsigned char *e = head + table + kKro2LevelEntrySize * (l - 1);
    putU64(e, out.pos);
    e[8] = 1;
    e[9] = h0.compressed ? KRO2_FMT_COMPRESSED : KRO2_FMT_RAW;
    putEntries(out, cascade.index(l), &ok);
  }
  if (!ok) return fail(KRO_E_IO);
  if (h0.levels > 1 || summarise) {
    const long end = start + static_cast<long>(out.pos);
    if (std::fseek(stream, start + static_cast<long>(table), SEEK_SET) != 0 ||
        !writeExact(stream, head + table, kKro2LevelEntrySize * (h0.levels - 1)))
      return fail(KRO_E_IO);
    if (summarise) {
      Output again{stream};
      putEntries(again, dst, &ok);
      if (!ok) return fail(KRO_E_IO);
    }
    if (std::fseek(stream, end, SEEK_SET) != 0) return fail(KRO_E_IO);
  }
  return true;
}

}  // namespace
}  // namespace kro::detail

using namespace kro::detail;

extern "C" {

int kroKro2WriteLevels(kroKro2Ptr f, FILE *out) {
  setError(KRO_OK);
  if (!f || !out) {
    setError(KRO_E_ARGUMENT);
    return -1;
  }
  const bool ok = guard(false, [&] {
    try {
      return writeLevels(f, out);
    } catch (const Cascade::LimitError &) {
      return fail(KRO_E_LIMIT);
    }
  });
  if (ok) return 0;
  if (lastError() == KRO_OK) setError(memoryCeiling() != UINT64_MAX ? KRO_E_LIMIT : KRO_E_NOMEM);
  markStreamFailed(out);
  return -1;
}

int kroKro2AddLevels(const char *path) {
  setError(KRO_OK);
  kroKro2Ptr f = kroKro2Open(path);
  if (!f) return -1;
  kroOutputPtr out = kroOutputOpen(path);
  if (!out) {
    kroKro2Close(f);
    setError(KRO_E_IO);
    return -1;
  }
  const int wrote = kroKro2WriteLevels(f, kroOutputFile(out));
  const int code = kroLastError();
  kroKro2Close(f);
  if (wrote != 0) {
    kroOutputDiscard(out);
    setError(code);
    return -1;
  }
  if (kroOutputClose(out) != 0) {
    setError(KRO_E_IO);
    return -1;
  }
  return 0;
}

}  // extern "C"
