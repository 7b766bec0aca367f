// Shared internals of the kro library: limits, checked sizes, the guard
// that keeps exceptions inside the API, byte order helpers and the codec
// entry points.
#ifndef KRO_INTERNAL_H
#define KRO_INTERNAL_H

#include "kro.h"
#include "kro_error.h"

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <vector>

// The SIMD kernels: SSE2 where the target has it, AVX2 (built with its
// own target attribute, taken where the processor has it) on x86-64 with
// GCC or Clang. A build with KRO_SIMD off defines KRO_NO_SIMD, so that the
// scalar twins, which x86-64 never takes otherwise, are built and tested.
#if defined(__SSE2__) && !defined(KRO_NO_SIMD)
#define KRO_SSE2 1
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(KRO_NO_SIMD)
#define KRO_AVX2 1
#endif

namespace kro::detail {

// ---- Limits -------------------------------------------------------------
// Image size: KRO_MAX_DIM and KRO_MAX_PIXELS in kro.h (a 16384x16384
// truecolour image is 1 GiB; lift KRO_MAX_PIXELS to decode larger ones).
//
// KRO2 chunk count: at most 2^20 chunks, an index of 12 MiB. The writer
// enlarges the chunk side until the count fits, so every file it writes
// reads back; the reader refuses a header that declares more.
inline constexpr uint64_t kKro2MaxChunks = uint64_t{1} << 20;
// libpng: no single ancillary chunk over 8 MiB (real files' metadata is
// kilobytes; ICC profiles stay far below), at most 1000 ancillary chunks.
inline constexpr size_t kPngMaxChunkBytes = size_t{8} << 20;
inline constexpr unsigned kPngMaxChunkCount = 1000;
// libpng: compressed image data read with the last row beyond what that row
// can need. Encoders leave the stream's last bytes (an end code and a
// checksum) and libpng reads ahead at most 8 KiB; 16 KiB of surplus inflates
// to at most 16 MiB, milliseconds, where an unbounded one is a
// decompression bomb (1 MiB inflating to 1 GiB took 4.4 s). Raise it only
// for files padded after their image data.
inline constexpr size_t kPngMaxSurplusImageData = size_t{16} << 10;
// PNG ancillary chunks kept for a rewrite (see ImageExtra):
// at most 32 MiB in all, four of the largest ICC profiles seen in the wild
// (printer profiles, 2-8 MiB) or text far beyond any real file's. Chunks
// past it, like those past the two limits above, are left out of the image
// (the pixels still decode). Raise it to carry more through a rewrite.
inline constexpr size_t kPngMaxKeptBytes = size_t{32} << 20;
// GIF, before the first image: at most 1000 extension records holding at
// most 8 MiB of sub-blocks (real files carry a loop block, a graphic
// control block, a comment or an XMP packet of kilobytes), so a stream of
// nothing but extensions ends. Raise both together to accept more.
inline constexpr unsigned kGifMaxExtensions = 1000;
inline constexpr uint64_t kGifMaxExtensionBytes = uint64_t{8} << 20;
// GIF image data: at most 4 bytes per frame pixel plus 64 KiB. An encoder
// that sends a clear code before every pixel needs 2.25 (two 9-bit codes);
// real files need under 1.5. Without it a pipe of clear codes, or of
// sub-blocks after the last pixel, would never end. The frame itself is
// capped at KRO_MAX_PIXELS. Raise the factor for files that need more.
inline constexpr uint64_t kGifDataBytesPerPixel = 4;
inline constexpr uint64_t kGifDataSlack = uint64_t{64} << 10;
// GIF screen: up to 2^24 pixels (4096x4096, 16 MiB) whatever the first
// frame covers; a larger screen only when the frame covers at least half of
// it. Around the frame the screen is background no data pays for: a 35-byte
// file of a 16384x16384 screen and a 1x1 frame was 256 MiB per decode.
// Raise it to read larger mostly empty screens.
inline constexpr uint64_t kGifFreeScreenPixels = uint64_t{1} << 24;
// JPEG: at most 500 scans (libjpeg-turbo's own bound for its "limit scans"
// flag), and at most 2^33 pixels swept by all scans together (32 scans of
// a 16384x16384 image, about a second). Encoders write 1 to about 12; a
// file of thousands of tiny scans would make the decoder sweep the whole
// coefficient buffer once per scan. Raise both to read such files.
// The decoder counts a file's scans before libjpeg allocates for the image,
// so a file past either bound costs no more than reading it.
inline constexpr int kJpegMaxScans = 500;
inline constexpr uint64_t kJpegMaxScanPixels = uint64_t{1} << 33;
// JPEG from a stream that cannot seek (a pipe) is read into memory to be
// counted first: at most 64 MiB of markers before the frame and 8 bytes
// per sample of the frame (Huffman data of pure noise at quality 100 needs
// under 3). Raise them for pipes of larger files.
inline constexpr uint64_t kJpegMaxPipeMarkerBytes = uint64_t{64} << 20;
inline constexpr uint64_t kJpegMaxBytesPerSample = 8;
// JPEG markers kept for the encoder (APP1, APP2, COM before the first
// scan, see ImageExtra): at most 32 MiB in all, an ICC profile of the
// format's largest (255 markers, 16 MiB) with room to spare. Markers past
// it are left out of the image (the pixels still decode), and so is every
// piece of an ICC profile that it cuts.
inline constexpr size_t kJpegMaxKeptBytes = size_t{32} << 20;
// Text: point sizes up to 1000 (1333-pixel glyphs at 96 dpi, a few MiB of
// bitmap each); at most 64 KiB of text bytes per call (a script line is
// 1023). Cached within a process: at most 8 open fonts and 32 MiB of
// glyphs, dropped whole when full; a glyph keeps its bitmap only up to
// 64 KiB, a larger one is rasterised again where it is drawn, only the part
// on the image. Raise them together with the memory a caller can afford.
inline constexpr double kTextMaxPoints = 1000.0;
inline constexpr size_t kTextMaxBytes = size_t{64} << 10;
inline constexpr size_t kTextMaxFaces = 8;
inline constexpr size_t kTextMaxCacheBytes = size_t{32} << 20;
// One glyph: at most 16384 pixels a side and 2^24 pixels (a 1000-point
// glyph is about 1333 pixels high, a wide ligature a few times as wide);
// a damaged font can declare outlines far past its em square. Larger
// glyphs are left out of the text.
inline constexpr int64_t kTextMaxGlyphSide = 16384;
inline constexpr int64_t kTextMaxGlyphPixels = int64_t{1} << 24;
// Zero-advance glyphs (combining marks) kept in a row after a base: real
// scripts stack at most four or five; the rest are dropped, as text
// shapers do, so stacked marks cannot multiply the drawing.
inline constexpr size_t kTextMaxMarks = 8;
// Threads: KRO_THREADS asks for workers inside one call, capped at the
// CPUs the process may use and at 256 (bands and chunk batches stop
// gaining well before; each worker keeps a compressor of up to 1 MiB).
// Raise it for machines with more cores.
inline constexpr int kMaxThreads = 256;

// ---- Memory ceiling -----------------------------------------------------
// KRO_MAX_MEMORY caps the bytes that the library's large allocations
// (images, codec buffers) hold at once in the process; a small fixed
// allowance of bookkeeping stays outside it. Read at each reservation, so a
// caller may change it between calls. Unset or empty: no ceiling. A whole
// number of bytes, optionally followed by K, M, G or T (or KiB, MiB, GiB,
// TiB; powers of 1024) or KB, MB, GB, TB (powers of 1000). Any other value
// is a ceiling of 0, so a mistyped limit fails closed instead of vanishing.
uint64_t memorySetting(const char *value);  // UINT64_MAX: no ceiling
uint64_t memoryCeiling();
// Counts `bytes` against the ceiling: false, counting nothing, when they
// would pass it. Every reservation is released by the same amount.
bool memoryReserve(size_t bytes);
void memoryRelease(size_t bytes);
// Bytes still free under the ceiling (UINT64_MAX when there is none).
uint64_t memoryLeft();
// A reservation that releases itself: ok() is false when it was refused.
class MemoryCharge {
 public:
  MemoryCharge() = default;
  explicit MemoryCharge(size_t bytes) : bytes_(memoryReserve(bytes) ? bytes : 0), ok_(bytes_ == bytes) {}
  MemoryCharge(const MemoryCharge &) = delete;
  MemoryCharge &operator=(const MemoryCharge &) = delete;
  MemoryCharge(MemoryCharge &&o) noexcept : bytes_(o.bytes_), ok_(o.ok_) { o.bytes_ = 0; }
  MemoryCharge &operator=(MemoryCharge &&o) noexcept {
    if (this != &o) {
      memoryRelease(bytes_);
      bytes_ = o.bytes_;
      ok_ = o.ok_;
      o.bytes_ = 0;
    }
    return *this;
  }
  ~MemoryCharge() { memoryRelease(bytes_); }
  bool ok() const { return ok_; }

 private:
  size_t bytes_ = 0;
  bool ok_ = true;
};

// ---- Checked sizes ------------------------------------------------------
// Every size that reaches an allocator is computed through these.
inline bool mulSize(size_t a, size_t b, size_t *out) {
  return !__builtin_mul_overflow(a, b, out);
}
inline bool addSize(size_t a, size_t b, size_t *out) {
  return !__builtin_add_overflow(a, b, out);
}

// True when sx x sy is a size a decoded image may have.
bool validSize(int sx, int sy);

// New image with uninitialised pixels, or nullptr (size out of range, out
// of memory). Pixels are set by the caller.
kroImagePtr newImage(int sx, int sy, bool trueColor);
// malloc for a big buffer that is written whole (pixels, filtered rows):
// large blocks come in huge pages where the system gives them. Freed with
// free(); nullptr when out of memory.
void *allocPixels(size_t bytes);

struct ImageDeleter {
  void operator()(kroImagePtr im) const { kroImageDestroy(im); }
};
// An image a decoder is still filling: freed unless released to the caller.
using OwnedImage = std::unique_ptr<kroImageStruct, ImageDeleter>;

// What kroImageStruct::extra points at: what a decoder keeps for its own
// format's encoder. No codec types, so kroImageDestroy frees it without
// pulling a codec library into every program.
struct PngKeptChunk {
  // Where the chunk stood in the file.
  enum Place : unsigned char { kBeforePlte, kBeforeIdat, kAfterIdat };
  char type[4];
  Place place;
  std::vector<unsigned char> data;
};
struct JpegKeptMarker {
  unsigned char code;  // JPEG_APP0 + n or JPEG_COM
  std::vector<unsigned char> data;
};
// The samples of a PNG file whose pixels the 8-bit, 7-bit-alpha image cannot
// hold exactly (16 bits, grey below 8 bits, 8-bit alpha, a tRNS colour): its
// compressed image data, decoded again when the image is written with its
// pixels as the decoder left them, and a fingerprint of those pixels.
struct PngSamples {
  int width = 0, height = 0, interlace = 0;  // the file's IHDR
  // The IDAT chunks' data joined: one zlib stream, no larger than the file.
  std::vector<unsigned char> idat;
  // What the stream holds against the memory ceiling, released with it.
  size_t charged = 0;
  // pixelSum() of the pixels as decoded, kept up to date by
  // kroImageColorTransparent's changes to an image without alpha samples.
  uint64_t pixels = 0;
  // The colour kroImageColorTransparent made transparent since, if any.
  bool keySet = false;
  uint32_t key = 0;
  // The memory ceiling refused the stream: a rewrite of the pixels as
  // decoded fails rather than lose the samples.
  bool lost = false;
  PngSamples() = default;
  PngSamples(const PngSamples &) = delete;
  PngSamples &operator=(const PngSamples &) = delete;
  ~PngSamples() { memoryRelease(charged); }
};
// One pixel's share of an image's fingerprint: a sum of these over every
// pixel, so that a change of a few pixels updates it without a new scan.
inline uint64_t pixelMark(size_t i, uint32_t pixel) {
  uint64_t k = uint64_t{i} * 0x9E3779B97F4A7C15U ^ pixel;  // murmur3's finaliser after
  k ^= k >> 33;
  k *= 0xFF51AFD7ED558CCDU;
  k ^= k >> 33;
  k *= 0xC4CEB9FE1A85EC53U;
  return k ^ (k >> 33);
}
class PixelSource;  // kro_stream.h
struct ImageExtra {
  // Set when the pixels stay in the file (a streamed image): sx, sy and the
  // palette are filled, pixels and tpixels are null.
  std::shared_ptr<PixelSource> source;
  // The file's IHDR colour type and bit depth; -1 when not from a PNG.
  int pngColorType = -1;
  int pngDepth = 0;
  // The ancillary chunks a rewrite carries over (the known ones whose
  // meaning survives it, unknown safe-to-copy ones) as read, in file order.
  std::vector<PngKeptChunk> pngChunks;

  // The file's PLTE entries and tRNS data as read (palette alphas, or the
  // grey or RGB colour's samples), so that a rewrite gives them back exactly.
  int pngPlteCount = 0;
  std::vector<unsigned char> pngTrns;
  // A truecolour file's suggested palette (PLTE), as read.
  std::vector<unsigned char> pngSuggested;
  // Set when the file's samples need keeping (see PngSamples).
  std::unique_ptr<PngSamples> pngSamples;

  // JPEG: APP1 (Exif, XMP), APP2 (ICC profile, in its pieces) and COM
  // markers as read, in file order, written back after the encoder's JFIF
  // marker; the JFIF density. The bytes count against the memory ceiling.
  std::vector<JpegKeptMarker> jpegMarkers;
  bool jpegJfif = false;
  unsigned char jpegDensityUnit = 0;
  unsigned short jpegXDensity = 1, jpegYDensity = 1;
  MemoryCharge jpegCharge;
};

// Where a decoder starts (*start) and how many bytes follow it (*left),
// so declared sizes can be checked against the file before allocating.
// *seekable is false for a stream that cannot seek (a pipe), which is then
// read forward only. False when the stream broke while probing.
bool probeStream(FILE *f, long *start, uint64_t *left, bool *seekable);

// ---- Guard --------------------------------------------------------------
// Runs f inside a public entry (kro_error.h); an escaping exception becomes
// `fallback`, with KRO_E_NOMEM recorded for std::bad_alloc (KRO_E_LIMIT
// when the memory ceiling refused first). Exported functions are thin
// wrappers around this so nothing but C crosses the API.
template <class R, class F>
R guard(R fallback, F &&f) noexcept {
  const ErrorScope scope;
  try {
    return f();
  } catch (const std::bad_alloc &) {
    failAlloc();
  } catch (...) {
    // Only std::bad_alloc is thrown on purpose; the rest (a thread that
    // could not start, a length_error) are the system's refusals too.
    failAlloc();
  }
  return fallback;
}

// A decoder's entry: NULL when `in` is NULL or the decode fails, with
// KRO_OK or the failure's code (KRO_E_CORRUPT when the site named none).
template <class F>
kroImagePtr decodeEntry(FILE *in, F &&f) noexcept {
  const ErrorScope scope;
  if (!in) return failNull(KRO_E_ARGUMENT);
  kroImagePtr im = guard<kroImagePtr>(nullptr, f);
  settle(im != nullptr, KRO_E_CORRUPT);
  return im;
}

// An encoder that gave up part-way (a refused allocation, an image it
// cannot write, a write error) marks the stream: ferror(f) tells every
// caller, kroOutputClose included, and the calling thread's code says why
// (`code`, unless the failure's site recorded one; with none, KRO_E_LIMIT
// when the memory ceiling refused something, else KRO_E_IO).
void markStreamFailed(FILE *f, int code = KRO_OK);

// An encoder's entry: f writes im to out. Afterwards kroLastError() is
// KRO_OK exactly when the whole image went to the stream and the stream
// shows no error; else the stream is marked.
template <class F>
void encodeEntry(kroImagePtr im, FILE *out, F &&f) noexcept {
  const ErrorScope scope;
  if (!out) {
    fail(KRO_E_ARGUMENT);
    return;
  }
  const bool ran = im ? guard(false, [&] {
    f();
    return true;
  })
                      : fail(KRO_E_ARGUMENT);
  if (!ran || std::ferror(out)) markStreamFailed(out);
  settle(!std::ferror(out), KRO_E_IO);
}

// A stream of kroOutputOpen whose file fd is flushed to disk on close;
// encoders call startWriteback between large writes so that the bytes
// already written start going to disk (a no-op on any other stream).
// forgetDurable before the stream closes.
void markDurable(FILE *f, int fd);
void startWriteback(FILE *f);
void forgetDurable(FILE *f);

// ---- Byte order ---------------------------------------------------------
inline void putU16(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
inline void putU32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
inline void putU64(unsigned char *p, uint64_t v) {
  putU32(p, static_cast<uint32_t>(v >> 32));
  putU32(p + 4, static_cast<uint32_t>(v));
}
inline uint32_t getU16(const unsigned char *p) {
  return (uint32_t{p[0]} << 8) | p[1];
}
inline uint32_t getU32(const unsigned char *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t getU64(const unsigned char *p) {
  return (uint64_t{getU32(p)} << 32) | getU32(p + 4);
}

// Reads exactly n bytes; false on a short read, which is a read error
// (KRO_E_IO) or data that ends early (KRO_E_CORRUPT).
inline bool readExact(FILE *f, void *buf, size_t n) {
  return n == 0 || std::fread(buf, 1, n, f) == n || fail(std::ferror(f) ? KRO_E_IO : KRO_E_CORRUPT);
}
// Writes exactly n bytes; false on a short write (KRO_E_IO).
inline bool writeExact(FILE *f, const void *buf, size_t n) {
  return n == 0 || std::fwrite(buf, 1, n, f) == n || fail(KRO_E_IO);
}

// ---- Alpha --------------------------------------------------------------
// 8-bit PNG alpha (255 opaque) to the 7-bit kro alpha (0 opaque) and back,
// each to the nearest value, except that only fully opaque and fully
// transparent map to each other's ends: a barely visible pixel stays
// visible, and the first fully transparent palette entry is the same one
// before and after a round trip. 7 -> 8 -> 7 is exact.
inline int alphaFrom8(int a8) {
  if (a8 <= 0) return 127;
  if (a8 >= 255) return 0;
  const int a7 = ((255 - a8) * 127 + 127) / 255;
  return a7 < 1 ? 1 : (a7 > 126 ? 126 : a7);
}
inline int alphaTo8(int a7) {
  if (a7 <= 0) return 255;
  if (a7 >= 127) return 0;
  const int a8 = 255 - (a7 * 255 + 63) / 127;
  return a8 < 1 ? 1 : (a8 > 254 ? 254 : a8);
}

// ---- Threads ------------------------------------------------------------
// Workers for one call, from KRO_THREADS: 1 (no thread is started) when
// unset, unparsable or below 1, else capped as in the limits above.
int threadCount();
int threadSetting(const char *value);
// Runs fn(item, worker) for every item below count on up to `threads`
// threads, the caller's among them (worker 0); worker ids stay below
// `threads`, so per-worker state can be indexed by them. Returns after all
// are done; the first exception thrown stops the rest and is rethrown.
void parallelFor(size_t count, int threads, const std::function<void(size_t item, int worker)> &fn);

// One long operation's progress, passed to the kroSetProgress function
// (with none installed a step is one test). Steps may come from workers;
// the function never runs twice at once. The end is reported when the
// object goes, however the operation ended.
class Progress {
 public:
  Progress(const char *what, uint64_t total = 0);
  // Before the first step, when the total is known only then.
  void setTotal(uint64_t total) { total_ = total; }
  ~Progress();
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;
  void step(uint64_t n = 1) {
    if (fn_) advance(n);
  }

 private:
  void advance(uint64_t n);
  kroProgressFn fn_;
  void *user_;
  const char *what_;
  uint64_t total_;
  std::atomic<uint64_t> done_{0};
  uint64_t reported_ = 0;  // the last done reported; only with busy_ held
  std::atomic<bool> busy_{false};
};

// ---- Signals --------------------------------------------------------------
// Interrupts, hang-ups and termination requests, and a broken pipe: the
// signals that would stop a run while it writes.
inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
// Blocks those signals (SIGPIPE only with `pipeToo`) on the calling thread
// for a scope; threads started inside it inherit the mask. They are
// delivered after.
class HeldSignals {
 public:
  explicit HeldSignals(bool pipeToo = true) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals)
      if (pipeToo || sig != SIGPIPE) sigaddset(&set, sig);
    held_ = pthread_sigmask(SIG_BLOCK, &set, &old_) == 0;
  }
  ~HeldSignals() {
    if (held_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  HeldSignals(const HeldSignals &) = delete;
  HeldSignals &operator=(const HeldSignals &) = delete;

 private:
  sigset_t old_;
  bool held_ = false;
};

// ---- Codecs -------------------------------------------------------------
// Each returns nullptr on failure, with the reason recorded (fail), and may
// throw std::bad_alloc; the public wrappers (decodeEntry, encodeEntry),
// which live in the codec's own file so that a program links only the
// codecs it calls, catch. Writers may throw or return early after
// markStreamFailed.
// The whole-image decode, and the streamed one (a regular file, not
// interlaced: checked whole, its rows read again by an encoder); the
// latter sets *whole when the file is one it leaves to the former.
kroImagePtr pngReadWhole(FILE *in);
kroImagePtr pngStreamRead(FILE *in, bool *whole);
void pngWrite(kroImagePtr im, FILE *out);

kroImagePtr kroRead(FILE *in);
void kroWrite(kroImagePtr im, FILE *out);

struct Rect {
  int x, y, w, h;
};
// region == nullptr reads the whole image.
kroImagePtr kro2Read(FILE *in, const Rect *region);
void kro2Write(kroImagePtr im, FILE *out, int chunkSize, int fmt);

}  // namespace kro::detail

#endif  // KRO_INTERNAL_H
