// Images whose pixels stay in their file: a decoder that streams reads the
// header (and a KRO2 index), keeps its own handle on the file and leaves
// the pixels there; an encoder then reads, checks and encodes them in one
// pass, a band of rows at a time, and any other operation loads them whole
// first. A run that failed asks kroImageCheck whose fault it was, which
// checks the rest of the file from where the pass stopped
// (docs/formats.md, "Streaming").
#ifndef KRO_STREAM_H
#define KRO_STREAM_H

#include "kro_internal.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kro::detail {

// What a checking pass learnt of every pixel, for the PNG writer's choice
// of colour type and depth. Truecolour: as the writer's own scan finds it
// (keyed: every non-opaque pixel is fully transparent and of the colour
// `key`; whether an opaque pixel shows the key is not known yet). Palette:
// the largest index.
struct PixelSummary {
  bool opaque = true, grey = true, keyed = true, hasKey = false;
  uint32_t key = 0;
  int maxIndex = 0;
  // Keyed truecolour: 1 when an opaque pixel shows the key, 0 when none
  // does, -1 when not known (the writer then looks).
  int keyShown = -1;
  // It describes every pixel (a pass over them all, or the file's index
  // said so); else the fields above tell nothing yet.
  bool known = false;
  // Takes in the next n pixels (packed colours or indexes).
  void add(const void *px, size_t n, bool trueColor);
  // Takes in the pixels another summary covers (another chunk, a band).
  void merge(const PixelSummary &o);

  // A KRO2 chunk summary (docs/formats.md, "Chunk summaries"): bit 31 set
  // when present. Truecolour: bit 30 opaque, bit 29 grey, bit 28 keyed
  // with the key in bits 0-23 (only when not opaque). Palette: the largest
  // index in bits 0-7. Every other bit 0.
  static constexpr uint32_t kPresent = 1U << 31, kOpaque = 1U << 30, kGrey = 1U << 29, kKeyed = 1U << 28;
  uint32_t code(bool trueColor) const;
  // The summary a code stands for; false when it is absent (0) or not one
  // a writer makes.
  static bool fromCode(uint32_t code, bool trueColor, PixelSummary *out);
};

// Pages of their own, returned to the system when freed: bands are freed
// on other threads than the ones that made them, and glibc's per-thread
// heaps kept the workers' freed bands, twice the peak memory at 15 threads
// (bench/README.md, "Figures behind the library's settings"). Bands under
// a page come from the heap.
struct MappedDeleter {
  size_t bytes;
  bool owned = true;  // false: a slice of an arena that frees itself
  void operator()(unsigned char *p) const;
};
using MappedBytes = std::unique_ptr<unsigned char[], MappedDeleter>;
MappedBytes mapBytes(size_t bytes);  // null when the system gives none

// What a file was when a decoder opened it (fstat: device, inode, size,
// modification and change times), as GNU tar notes it to tell "file
// changed as we read it": a rewrite in place, even of the same size, moves
// its times. The change time counts while the link count stays: a rename
// over the file's name (a tool writing its output over its input) or an
// unlink moves it too, but leaves the bytes read through a descriptor as
// they were.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  nlink_t links = 0;
  timespec mtime{}, ctime{};
  static FileIdentity of(const struct stat &st);
  // False when the file is no longer what was noted (or fstat fails).
  bool sameAs(int fd) const;
};

// A band's buffer and what pays for it: its own charge, or a share of
// the slots its pass reserved when it began.
// One mapping, charged once, that the bands of a fill of the cache are
// slices of: 64 bands of a megabyte each, mapped and faulted in by 15
// threads at once, queued on the page-table locks (half of unchunk's time
// at 15 threads on a 4096x4096 photo in chunks of 64); one mapping of
// 64 MiB takes huge pages. It goes when its last band does.
struct BandArena {
  MappedBytes data{nullptr, MappedDeleter{0}};
  MemoryCharge charge;
};

struct BandMemory {
  MappedBytes data{nullptr, MappedDeleter{0}};
  MemoryCharge charge;
  std::shared_ptr<MemoryCharge> prepaid;
  std::shared_ptr<BandArena> arena;  // when data is a slice of it
};

// The rows of one band, decoded.
struct Band {
  int top = 0, rows = 0;
  BandMemory mem;
  unsigned char *data() const { return mem.data.get(); }
};

// Band buffers for the passes over one source. A buffer goes back to the
// pool when the last reader of its band lets go, and the next band takes
// it: every band mapped and unmapped on its own had 15 threads queue on the
// address-space lock and its page faults (43% of unchunk's time at 15
// threads). A pass reserves its slots' memory when it begins, on the
// calling thread, so that what the workers take within them does not
// depend on their timing; close() gives the spare buffers back.
class BandPool {
 public:
  explicit BandPool(size_t bufferBytes);
  // Reserves n buffers' memory for the pass that begins; false (and none
  // reserved) when the ceiling refuses them.
  bool prepay(size_t n);
  // A band with a buffer, or null when memory ran out.
  std::shared_ptr<Band> take(int top, int rows);
  // The pass is over: spare buffers and the reservation go.
  void close();
  size_t bufferBytes() const { return state_->bytes; }

 private:
  struct State {
    std::mutex lock;
    std::vector<BandMemory> spare;
    std::shared_ptr<MemoryCharge> prepaid;
    size_t prepaidLeft = 0;  // buffers the reservation still pays for
    size_t bytes = 0;
  };
  std::shared_ptr<State> state_;
};

// A file's pixels in bands of rows. Band b holds rows top(b) .. top(b+1)-1
// of the image: the first band may be short (a region that starts inside
// one), later ones have step rows, the last what is left.
class PixelSource {
 public:
  PixelSource(int width, int height, bool trueColor, int step, int firstRows)
      : width_(width), height_(height), trueColor_(trueColor), step_(step), first_(firstRows),
        pool_(static_cast<size_t>(width) * (trueColor ? sizeof(int) : 1) *
              static_cast<size_t>(std::min(height, std::max(step, firstRows)))) {}
  virtual ~PixelSource() = default;
  PixelSource(const PixelSource &) = delete;
  PixelSource &operator=(const PixelSource &) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  bool trueColor() const { return trueColor_; }
  int bands() const { return height_ <= first_ ? 1 : 1 + (height_ - first_ + step_ - 1) / step_; }
  int bandOf(int y) const { return y < first_ ? 0 : 1 + (y - first_) / step_; }
  int top(int b) const { return b == 0 ? 0 : std::min(height_, first_ + (b - 1) * step_); }
  int rowsOf(int b) const { return top(b + 1) - top(b); }
  size_t pixelBytes() const { return trueColor_ ? sizeof(int) : 1; }

  // Band b, decoded, shared by the threads of one call: the most recent
  // few stay cached so that neighbouring bands of rows cost one decode.
  // Null when the file no longer reads (it changed since it was checked)
  // or memory ran out; failed() then stays true, failure() says why (each
  // later call records it again), and every worker waiting for a band
  // wakes. An exception (out of memory) reaches the caller with the source
  // failed all the same.
  std::shared_ptr<const Band> band(int b);
  bool failed() const { return failed_; }
  int failure() const { return failure_; }
  // The largest index the map makes of the file's indexes up to rawMax.
  int mappedMax(int rawMax) const;
  // Applies the index map to n of the file's indexes.
  void mapIndexes(unsigned char *px, size_t n) const;
  // An encoder's pass on `threads` threads begins: its band slots are
  // reserved here, on the calling thread. False when memory is short.
  bool beginPass(int threads);
  // Drops the cached bands and the pass's buffers (an encoder's call is
  // over).
  void release();
  // For a check: a band to decode band b into and then offer(), when the
  // cache has room for it and memory to spare (with KRO_MAX_MEMORY set, 64
  // MiB left for the encoder besides); else null, and the check decodes
  // into a buffer of its own.
  std::shared_ptr<Band> keepable(int b);
  // Band b as a check decoded it, kept for the encoders while the cache has
  // room; else dropped.
  void offer(int b, std::shared_ptr<Band> band);
  // Every band (with onlyUnchecked, every band no pass checked yet)
  // decoded once, `group` at a time on `threads` threads, summed up into
  // `summary` when that was every band and, with `keep`, left for the
  // encoder while keepable() allows; the bands are checked from then on.
  // False when a band does not decode or memory runs out, with the code.
  bool checkAll(int group, int threads, bool keep, Progress *progress, bool onlyUnchecked);

  // What the PNG writer needs of every pixel: from the file's own index
  // when it says it (summary.known), else from summarise().
  PixelSummary summary;
  // The pass a source without a summary needs before a PNG write: every
  // band decoded (and checked) side by side, those that fit left in the
  // cache for the write. False when a band does not decode.
  virtual bool summarise();
  // The PNG writer's trials read rows from every part of the picture
  // before it writes: a picture that fits what the cache may keep (64 MiB,
  // with that much memory to spare besides) is decoded into it first, side
  // by side, so that the trials and the write read each band once. False
  // when a band does not decode.
  bool prefetch();
  // The whole picture fits what the cache may keep (64 MiB, with as much
  // memory to spare besides).
  bool fitsCache() const;
  // Every band is in the cache.
  bool allCached() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return cache_.size() >= static_cast<size_t>(bands());
  }
  // The source's decoders sum up what they check, side by side: checkAll
  // leaves `summary` to them.
  bool summarisesItself = false;

  // After an encoder's pass, its last read done: when it read every band,
  // the file's end is checked and the file compared with what it was, and
  // the file is vouched for. False when the file turned out bad or changed.
  bool passDone();
  // The input's verdict for a run that failed: the bands no pass checked
  // are checked now, from where the pass stopped (with the threads), then
  // the file's end. True when the whole file is sound; false when it is
  // not, or cannot be read to its end (memory, I/O), with the code.
  bool verify();
  // The source failed for what its file holds (damage, a change, a read
  // error), not for memory.
  bool inputFault() const;
  // Bands checked by a pass (decoded from the file without fault).
  bool checked(int b) const;
  // A palette image's pixels take map[index] from now on (a palette copy
  // applied as the bands are read); maps compose.
  void remapIndexes(const unsigned char *map);
  // The image decoded whole, with what its decoder keeps, or null to
  // assemble it from the bands.
  virtual kroImagePtr decodeWhole() { return nullptr; }

  // The file the bands are read from (fd, the source's own), as it was
  // when the decoding call began to read it.
  void watch(int fd, const FileIdentity &was) {
    watchFd_ = fd;
    was_ = was;
  }
  // False, and the source failed from then on, when the file changed
  // since then: checked after the last read of each pass and whenever a
  // pass reads it again, so that its pixels are never a mixture.
  bool unchanged();

  // A PNG rewrite needs what only the whole decoder keeps (the file's
  // ancillary chunks): kroImagePng then loads the pixels first.
  bool rewritesWhole() const { return rewritesWhole_; }
  // Loading the pixels whole is refused from the first failure on, for the
  // reason that first failure had.
  bool refuseWhole() {
    const bool before = wholeRefused_;
    wholeRefused_ = true;
    return before;
  }
  void setWholeRefusal(int code) { wholeRefusal_ = code; }
  int wholeRefusal() const { return wholeRefusal_; }
  // A change of pixels was dropped because they could not be loaded: the
  // file's pixels are no longer the image's, so every encoder fails.
  void loseEdit() { editLost_ = true; }
  bool editLost() const { return editLost_; }

 protected:
  void setRewritesWhole() { rewritesWhole_ = true; }
  // Decodes band b (rowsOf(b) rows of width() pixels) into out. Called on
  // any thread, several at once.
  virtual bool decodeBand(int b, void *out) = 0;
  // An encoder's band b may be decoded in parts (a KRO2 chunk row's
  // chunks), by every worker that waits for it, side by side: part k of
  // bandParts(b) into out, which holds the whole band.
  virtual size_t bandParts(int b) const {
    (void)b;
    return 1;
  }
  virtual bool decodePart(int b, size_t part, void *out) {
    (void)part;
    return decodeBand(b, out);
  }
  // Bands b0 .. b1-1 into out[0 .. b1-b0-1], with up to `threads` threads
  // (a step for each band done); by default one by one through
  // decodeBand().
  virtual bool decodeGroup(int b0, int b1, unsigned char *const *out, int threads, Progress *progress);
  // What a pass on `threads` threads needs besides its bands (a decoder's
  // scratch per thread), reserved when it begins; false when refused.
  virtual bool prepareThreads(int threads) {
    (void)threads;
    return true;
  }
  // The pass is over: the decoders' scratch goes.
  virtual void releaseThreads() {}
  // What follows the last band in the file, checked once every band was:
  // false when it is damaged (a PNG's chunks after its rows).
  virtual bool checkEnd() { return true; }
  // What the progress of a check reports (kroSetProgress): its name (none:
  // not reported), and the units band b counts for (its rows).
  virtual const char *checkName() const { return nullptr; }
  virtual uint64_t checkUnits(int b) const { return static_cast<uint64_t>(rowsOf(b)); }
  // Bands checked at once by verify() and summarise() on `threads` threads.
  virtual int checkGroup(int threads) const {
    (void)threads;
    return 1;
  }
  void markChecked(int b);
  // checkAll on the threads, its progress reported under checkName().
  bool checkReported(bool keep, bool onlyUnchecked);
  // Every band decoded into the cache, in one arena (fitsCache()).
  bool checkIntoCache();
  // The source fails from now on, for `why`; every waiter wakes.
  void markFailed(int why);

 private:
  const int width_, height_;
  const bool trueColor_;
  const int step_, first_;
  mutable std::mutex lock_;
  std::condition_variable done_;
  struct SharedDecode;
  struct Entry {
    int b;
    std::shared_ptr<Band> band;  // null while workers decode it
    uint64_t used;
    std::shared_ptr<SharedDecode> work;  // its parts, while they are decoded
  };
  // Takes parts of `work` until none is left.
  void runParts(int b, SharedDecode &work);
  std::vector<Entry> cache_;
  std::vector<unsigned char> map_;  // empty: the file's own indexes
  std::shared_ptr<BandArena> arena_;  // while prefetch() fills the cache
  std::vector<bool> checked_;      // by band, under lock_
  size_t checkedCount_ = 0;
  bool vouched_ = false;           // every band and the end checked, the file unchanged
  BandPool pool_;
  // Bands the cache holds at most: those a check left, or else those the
  // encoders decode.
  size_t keepCount(bool checked) const;
  // Band b's decode is over: its entry becomes ready, or goes with the
  // source marked failed; either way every waiter wakes.
  void finish(int b, const std::shared_ptr<Band> &band, int why = KRO_E_NOMEM);
  // Every band was checked: the end too, and the file compared.
  bool vouch();
  uint64_t clock_ = 0;
  std::atomic<bool> failed_{false};
  int failure_ = KRO_OK;  // set before failed_
  int watchFd_ = -1;
  FileIdentity was_;
  bool rewritesWhole_ = false, wholeRefused_ = false, editLost_ = false;
  int wholeRefusal_ = KRO_E_LIMIT;
};

// What an encoder reads: the image's pixels in memory, or its file's bands
// in one pass. Made once at the encoder's start, it holds the checks every
// encoder makes of its input; the pass's buffers go when it ends.
class EncoderInput {
 public:
  // `pngRewrite`: a source that rewritesWhole() is loaded whole first.
  // `oneReader`: the encoder reads the rows on one thread at a time (the
  // KRO2 writer's gathering), so the pass reserves for one reader whatever
  // the threads that code: a reservation that grew with KRO_THREADS left a
  // ceiling's verdict depending on it.
  EncoderInput(kroImagePtr im, bool pngRewrite, bool oneReader = false);
  ~EncoderInput();
  EncoderInput(const EncoderInput &) = delete;
  EncoderInput &operator=(const EncoderInput &) = delete;
  // False when nothing may be written: no pixels, a size out of range, a
  // lost edit, a source whose pass could not begin.
  bool usable() const { return usable_; }
  // The bands' source, or null when the pixels are in memory.
  PixelSource *source() const { return src_; }
  // The threads the encoder may run: KRO_THREADS, or fewer when the memory
  // ceiling refuses a streamed pass's reservation for that many (the
  // verdict on a file must not depend on KRO_THREADS; the bytes do not).
  int threads() const { return threads_; }
  // Half as many threads from now on (an encoder refused memory for its
  // own work before it wrote anything), the pass's reservation made again
  // for them. False at one thread already, or when the pass cannot begin.
  bool fewerThreads();
  // attempt() (true when the encoding went through), again on fewer
  // threads while it fails for memory refused before anything went to the
  // output (untouched()): the memory ceiling may refuse an encoder what a
  // pass on that many threads left it, and the verdict must not depend on
  // KRO_THREADS (the bytes do not). A std::bad_alloc counts as a refusal
  // and is thrown again when no retry is left.
  template <class Attempt, class Untouched>
  bool untilItFits(Attempt attempt, Untouched untouched) {
    for (;;) {
      const ErrorRecord was = takeError();
      bool ok = false, threw = false;
      try {
        ok = attempt();
      } catch (const std::bad_alloc &) {
        threw = true;
        failAlloc();
      }
      const ErrorRecord got = takeError();
      mergeError(was);
      const bool refused = threw || (!ok && (got.code == KRO_E_LIMIT || got.refused));
      if (ok || !refused || !untouched() || !fewerThreads()) {
        mergeError(got);
        if (threw) throw std::bad_alloc();
        return ok;
      }
    }
  }
  // After the encode, its last read done: true when the source failed
  // under it, turned out bad at its end or changed meanwhile, and why.
  bool failed() const { return src_ && (!src_->passDone() || src_->failed()); }
  int failure() const { return src_ && src_->failed() ? src_->failure() : KRO_OK; }

 private:
  int readers() const { return oneReader_ ? 1 : threads_; }
  PixelSource *src_ = nullptr;
  bool usable_ = false;
  const bool oneReader_;
  int threads_ = 1;
};

// A record for a streamed image: sx, sy and trueColor set, the palette
// and settings left to the caller; null when out of memory.
kroImagePtr newStreamedImage(int sx, int sy, bool trueColor, std::shared_ptr<PixelSource> source);
// The source of a streamed image, or null when its pixels are in memory.
PixelSource *sourceOf(const kroImageStruct &im);
// Gives a streamed image its pixels in memory, within the whole-image
// limits (KRO_MAX_PIXELS, KRO_MAX_MEMORY), and forgets the source: the
// image is then like any other. True when the image has its pixels.
bool loadPixels(kroImagePtr im);
// loadPixels for a change of pixels; a refusal marks the image's edit
// lost.
bool loadForEdit(kroImagePtr im);
// An image whose pixels an encoder must not write (see editLost()).
bool editWasLost(const kroImageStruct &im);

// One worker's view of an image's rows: straight from memory, or from the
// source's bands.
class RowReader {
 public:
  explicit RowReader(const kroImageStruct &im) : im_(im), src_(sourceOf(im)) {}
  // Row y, sx packed colours or indexes; a row of zeros when the source
  // fails (which the encoder sees in failed()).
  const void *row(int y);
  const int *trueRow(int y) { return static_cast<const int *>(row(y)); }
  const unsigned char *indexRow(int y) { return static_cast<const unsigned char *>(row(y)); }
  bool failed() const { return src_ && src_->failed(); }
  // Lets go of the band the last row came from.
  void release() { band_.reset(); }

 private:
  const kroImageStruct &im_;
  PixelSource *src_;
  std::shared_ptr<const Band> band_;
  std::vector<unsigned char> zeros_;
};

}  // namespace kro::detail

#endif  // KRO_STREAM_H
