// Shared by the PNG codec's files: the sample layout and pass geometry of
// an encoded image, and the interface to the filtering and compression.
#ifndef KRO_PNG_INTERNAL_H
#define KRO_PNG_INTERNAL_H

#include "kro_internal.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kro::detail::png {

// Adam7 passes: first column and row, column and row step.
struct Pass {
  int x0, y0, dx, dy;
  int width(int sx) const { return sx > x0 ? (sx - x0 + dx - 1) / dx : 0; }
  int height(int sy) const { return sy > y0 ? (sy - y0 + dy - 1) / dy : 0; }
};
inline constexpr Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                   {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
inline constexpr Pass kWhole = {0, 0, 1, 1};

enum : int { kGrey = 0, kRgb = 2, kPalette = 3, kGreyAlpha = 4, kRgba = 6 };

struct Layout {
  int colorType;
  int depth;     // bits per sample
  int channels;  // samples per pixel
  // When set, the rows come from these samples, already in this layout
  // (rows of sampleStride bytes, top to bottom), not from the image.
  const unsigned char *samples = nullptr;
  size_t sampleStride = 0;
  size_t bpp() const { return static_cast<size_t>((depth * channels + 7) / 8); }
  // Bytes of one row w pixels wide, without its filter byte.
  bool rowBytes(int w, size_t *out) const {
    size_t bits = 0;
    if (!mulSize(static_cast<size_t>(w), static_cast<size_t>(depth * channels), &bits)) return false;
    *out = bits / 8 + (bits % 8 != 0);
    return true;
  }
};

// Frees a buffer and gives its bytes back to the memory ceiling.
struct FreeDeleter {
  size_t charged = 0;
  void operator()(void *p) const {
    std::free(p);
    memoryRelease(charged);
  }
};
using Buffer = std::unique_ptr<unsigned char[], FreeDeleter>;

// Past the memory ceiling as out of memory: the encoder's stream is marked failed.
inline Buffer allocate(size_t n) {
  if (!memoryReserve(n)) throw std::bad_alloc();
  auto *p = static_cast<unsigned char *>(std::malloc(n ? n : 1));
  if (!p) {
    memoryRelease(n);
    throw std::bad_alloc();
  }
  return Buffer(p, FreeDeleter{n});
}

// A buffer within memory its caller reserved beforehand, not charged again.
inline Buffer prepaid(size_t n) {
  auto *p = static_cast<unsigned char *>(std::malloc(n ? n : 1));
  if (!p) throw std::bad_alloc();
  return Buffer(p, FreeDeleter{0});
}

// Adds the counts of the n bytes' values to freq[256]. Four counters side
// by side, so that runs of one value do not stall on one.
inline void countBytes(const unsigned char *data, size_t n, uint32_t *freq) {
  uint32_t h[4][256] = {};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    h[0][data[i]]++;
    h[1][data[i + 1]]++;
    h[2][data[i + 2]]++;
    h[3][data[i + 3]]++;
  }
  for (; i < n; i++) h[0][data[i]]++;
  for (int s = 0; s < 256; s++) freq[s] += h[0][s] + h[1][s] + h[2][s] + h[3][s];
}

// Takes a stream's pieces while the later ones are still being coded, so
// that writing them overlaps the coding.
class PieceSink {
 public:
  // Piece k, final: called on any thread, several at once.
  virtual void coded(size_t k, const unsigned char *data, size_t n) = 0;
  // Piece k once pieces 0..k-1 are written: one call at a time, after
  // coded(k). False stops the stream.
  virtual bool write(size_t k, const unsigned char *data, size_t n) = 0;

 protected:
  ~PieceSink() = default;
};

// Pieces coded on any thread in any order, written in their order: each
// by whichever thread finds it next while the others code on (after zstd's
// ZSTDMT_flushProduced). Their buffers come from a pool that a written
// piece's buffer returns to (after ZSTDMT_bufferPool), so only the pieces
// not yet written hold one.
class OrderedWriter {
 public:
  // Writes piece k from its buffer: called one call at a time, for k = 0,
  // 1, ... in turn. False stops the writing.
  using Write = std::function<bool(size_t k, unsigned char *buffer)>;
  // `count` pieces, each in a buffer of `room` bytes, at most `slots` of
  // them held at once: piece k gets its buffer once k < written + slots.
  // The buffers are not charged to the memory ceiling: the caller reserves
  // slots x room beforehand, so that what the pieces hold does not depend
  // on how the workers' timing has them meet. Pieces must then be taken
  // in the order they were handed out, so the first unwritten one always
  // has its turn. By default no bound.
  OrderedWriter(size_t count, size_t room, Write write) : OrderedWriter(count, room, count, std::move(write)) {}
  OrderedWriter(size_t count, size_t room, size_t slots, Write write);
  // A buffer for piece k, waiting while `slots` pieces before it hold
  // theirs: a written one's, or a new one (may throw std::bad_alloc).
  // Null once the writing stopped.
  Buffer take(size_t k = 0);
  // Piece k is in `piece`: writes it, and those after it that are ready,
  // if the pieces before it are written; else leaves it to the thread
  // that writes them. Once per piece.
  void put(size_t k, Buffer piece);
  // The pass gave up (a worker failed): nothing more is written, and
  // threads waiting in take() wake.
  void stop();
  bool stopped() const { return stopped_; }
  // Once every put() has returned: every piece written.
  bool finished() const { return !stopped_ && written_ == count_; }

 private:
  void writeReady();
  size_t count_, room_, slots_;
  Write write_;
  std::vector<Buffer> held_;
  std::unique_ptr<std::atomic<bool>[]> ready_;
  std::vector<Buffer> spare_;
  std::mutex spareLock_;
  std::condition_variable slotFree_;
  size_t waiting_ = 0;  // threads in take(), with spareLock_ held
  std::atomic<bool> stopped_{false};
  // Pieces put but perhaps not yet seen by the thread writing.
  std::atomic<size_t> requests_{0};
  size_t written_ = 0;  // changed by the writing thread, with spareLock_ held
};

// A complete zlib stream: the IDAT payload.
struct ZlibStream {
  // When set, a coder that streams gives its pieces here and keeps none:
  // then `streamed` is true and only size tells of the stream.
  PieceSink *sink = nullptr;
  bool streamed = false;
  Buffer data;
  size_t size = 0;
  // Empty when the stream is data[0, size); otherwise the stream is these
  // runs of data (offset, length) in turn, size bytes in all.
  std::vector<std::pair<size_t, size_t>> pieces;
  // The stream in one run.
  std::vector<unsigned char> bytes() const {
    if (pieces.empty()) return std::vector<unsigned char>(data.get(), data.get() + size);
    std::vector<unsigned char> all;
    all.reserve(size);
    for (const auto &[at, n] : pieces) all.insert(all.end(), data.get() + at, data.get() + at + n);
    return all;
  }
};

// Truecolour rows go to our coders in bands of about this many bytes,
// whatever the thread count: they lose nothing at a band's start (LZ77
// reaches into the band before), and more, smaller bands share the work
// better among threads. libdeflate's bands (palettes) are one per thread
// and at least this big: each loses the window, which costs about a per
// cent of size at 15 bands (bench/README.md, "Figures behind the library's
// settings").
inline constexpr size_t kMinBandBytes = size_t{1} << 19;

// Packs, filters and compresses the image's rows (all seven passes when
// interlaced) as `lay` describes them, on threadCount() threads. False
// when a size overflows or the compressor fails; may throw std::bad_alloc.
// The filters do not depend on the threads: every count gives the same
// rows, cut into bands at other places.
bool compressImage(const kroImageStruct &im, const Layout &lay, bool interlaced, ZlibStream *out);
// The same with the thread count and band size given, for tests.
bool compressImage(const kroImageStruct &im, const Layout &lay, bool interlaced, int threads,
                   size_t minBandBytes, ZlibStream *out);

// How far back a deflate match reaches.
inline constexpr size_t kDeflateWindow = 32768;

// The order in which a dynamic deflate block lists its code-length code.
inline constexpr unsigned char kClOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Our deflate coders (kro_deflate.cpp). Each codes n bytes as non-final
// blocks ending on a byte boundary with an empty stored block (a sync
// marker), into `out`, which has room for deflateBound(n) bytes, and
// returns the end of what it wrote.
bool deflateBound(size_t n, size_t *out);
// Literals only, one Huffman code per 256 KiB: photographs.
unsigned char *literalDeflate(const unsigned char *data, size_t n, unsigned char *out);
// Bits literalDeflate would write, roughly.
uint64_t literalCost(const unsigned char *data, size_t n);
// Symbol counts of an LZ77 coding: what a trial saw, the costs a band
// starts from.
struct LzModel {
  uint32_t litLen[286];
  uint32_t dist[30];
  // What the coding cost: the earlier places compared with the next bytes.
  uint64_t compared = 0;
};
// LZ77 over rows `stride` bytes apart of pixels `bpp` bytes wide: a match
// is taken only where it costs fewer bits than its literals, by costs that
// start from `prior` (or, when null, from the data's literals) and follow
// each block. Matches may reach into the `history` bytes before data (at
// most a window's worth are used): what the stream already holds before
// this piece. `seen`, when not null, gets the counts of what was coded.
// With `out` null nothing is written (a trial that wants only `seen`: the
// same counts, sooner) and null is returned.
unsigned char *lzDeflate(const unsigned char *data, size_t n, size_t history, size_t stride, size_t bpp,
                         const LzModel *prior, unsigned char *out, LzModel *seen);

// Turns a complete raw deflate stream (libdeflate's, which cannot flush)
// into an open, byte-aligned piece that more blocks may follow: the last
// block's BFINAL bit cleared, an empty stored block after it. False when
// the stream does not parse; the caller then compresses another way.
bool openPiece(std::vector<unsigned char> *z);

}  // namespace kro::detail::png

#endif  // KRO_PNG_INTERNAL_H
