// Streamed images: the band cache the encoders read through, and the
// loading of a streamed image's pixels for the operations that need them
// whole.
#include "kro_stream.h"

#include <sys/mman.h>

#if defined(KRO_SSE2)
#include <emmintrin.h>
#endif

#include <cstdlib>
#include <cstring>
#include <optional>

namespace kro::detail {

// A band under a page comes from the heap: a mapping is a page at least,
// and the bands of a narrow picture (a 1x1048576 KRO2's 16384 chunk rows)
// took 16 times their pixels.
constexpr size_t kMapMin = 4096;
constexpr size_t kHugeMin = size_t{2} << 20;

void MappedDeleter::operator()(unsigned char *p) const {
  if (!owned) return;
  if (p && bytes < kMapMin) std::free(p);
  else if (p) munmap(p, bytes);
}

MappedBytes mapBytes(size_t bytes) {
  const size_t n = bytes ? bytes : 1;
  if (n < kMapMin) return MappedBytes(static_cast<unsigned char *>(std::malloc(n)), MappedDeleter{n});
  void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return MappedBytes(nullptr, MappedDeleter{n});
#if defined(MADV_HUGEPAGE)
  // A band of megabytes in huge pages: 15 threads faulting in 4 KiB pages
  // of their bands queued on the page-table locks (a third of unchunk's
  // time at 15 threads on a 4096x4096 photo).
  if (n >= kHugeMin) madvise(p, n, MADV_HUGEPAGE);
#endif
  return MappedBytes(static_cast<unsigned char *>(p), MappedDeleter{n});
}

FileIdentity FileIdentity::of(const struct stat &st) {
  FileIdentity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.links = st.st_nlink;
  id.mtime = st.st_mtim;
  id.ctime = st.st_ctim;
  return id;
}

bool FileIdentity::sameAs(int fd) const {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  const FileIdentity now = of(st);
  const auto same = [](const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  return now.dev == dev && now.ino == ino && now.size == size && same(now.mtime, mtime) &&
         (now.links != links || same(now.ctime, ctime));
}

bool PixelSource::unchanged() {
  if (watchFd_ < 0 || was_.sameAs(watchFd_)) return true;
  markFailed(KRO_E_CHANGED);
  return fail(KRO_E_CHANGED);
}

void PixelSummary::add(const void *px, size_t n, bool trueColor) {
  if (!trueColor) {
    const auto *p = static_cast<const unsigned char *>(px);
    size_t i = 0;
    unsigned top = static_cast<unsigned>(maxIndex);
#if defined(KRO_SSE2)
    __m128i m = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) m = _mm_max_epu8(m, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i)));
    alignas(16) unsigned char lanes[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), m);
    for (const unsigned char v : lanes) top = std::max<unsigned>(top, v);
#endif
    for (; i < n; i++) top = std::max<unsigned>(top, p[i]);
    maxIndex = static_cast<int>(top);
    return;
  }
  // As the PNG writer's own scan: alpha and colour differences first, at
  // memory speed (the KRO2 writer sums up every chunk it writes: a scalar
  // loop here took a fifth of enchunk's time on a flat picture); pixel by
  // pixel only where there is alpha.
  const auto *p = static_cast<const int *>(px);
  constexpr uint32_t kAlphaBits = 0x7F000000U;
  uint32_t alpha = 0, colour = 0;
  size_t i = 0;
#if defined(KRO_SSE2)
  {
    const __m128i alphaMask = _mm_set1_epi32(static_cast<int>(kAlphaBits)), low = _mm_set1_epi32(0xFFFF);
    __m128i a = _mm_setzero_si128(), d = _mm_setzero_si128();
    for (; i + 4 <= n; i += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
      a = _mm_or_si128(a, _mm_and_si128(v, alphaMask));
      d = _mm_or_si128(d, _mm_and_si128(_mm_xor_si128(v, _mm_srli_epi32(v, 8)), low));
    }
    alignas(16) uint32_t la[4], ld[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(la), a);
    _mm_store_si128(reinterpret_cast<__m128i *>(ld), d);
    for (int k = 0; k < 4; k++) {
      alpha |= la[k];
      colour |= ld[k];
    }
  }
#endif
  for (; i < n; i++) {
    const auto c = static_cast<uint32_t>(p[i]);
    alpha |= c & kAlphaBits;
    colour |= (c ^ (c >> 8)) & 0xFFFFU;
  }
  grey = grey && colour == 0;
  if (!alpha) return;
  opaque = false;
  for (size_t i = 0; i < n && keyed; i++) {
    const auto c = static_cast<uint32_t>(p[i]);
    if (!(c & kAlphaBits)) continue;
    if ((c & kAlphaBits) != kAlphaBits || (hasKey && (c & 0xFFFFFFU) != key)) keyed = false;
    key = c & 0xFFFFFFU;
    hasKey = true;
  }
}

void PixelSummary::merge(const PixelSummary &o) {
  grey = grey && o.grey;
  maxIndex = std::max(maxIndex, o.maxIndex);
  if (o.opaque) return;
  opaque = false;
  if (!o.keyed || (hasKey && o.hasKey && o.key != key)) keyed = false;
  if (!hasKey && o.hasKey) {
    key = o.key;
    hasKey = true;
  }
}

uint32_t PixelSummary::code(bool trueColor) const {
  if (!trueColor) return kPresent | static_cast<uint32_t>(maxIndex & 0xFF);
  uint32_t c = kPresent | (opaque ? kOpaque : 0) | (grey ? kGrey : 0);
  if (!opaque && keyed) c |= kKeyed | (key & 0xFFFFFFU);
  return c;
}

bool PixelSummary::fromCode(uint32_t code, bool trueColor, PixelSummary *out) {
  if (!(code & kPresent)) return false;
  PixelSummary s;
  if (!trueColor) {
    if (code & ~(kPresent | 0xFFU)) return false;
    s.maxIndex = static_cast<int>(code & 0xFF);
  } else {
    if (code & 0x0F000000U) return false;
    s.opaque = (code & kOpaque) != 0;
    s.grey = (code & kGrey) != 0;
    s.keyed = (code & kKeyed) != 0;
    if (s.opaque ? (code & (kKeyed | 0xFFFFFFU)) != 0 : !s.keyed && (code & 0xFFFFFFU) != 0) return false;
    if (!s.opaque && s.keyed) {
      s.key = code & 0xFFFFFFU;
      s.hasKey = true;
    }
  }
  *out = s;
  return true;
}

kroImagePtr newStreamedImage(int sx, int sy, bool trueColor, std::shared_ptr<PixelSource> source) {
  auto extra = std::make_unique<ImageExtra>();
  extra->source = std::move(source);
  auto *im = static_cast<kroImagePtr>(std::calloc(1, sizeof(kroImageStruct)));
  if (!im) return nullptr;
  im->sx = sx;
  im->sy = sy;
  im->trueColor = trueColor ? 1 : 0;
  im->transparent = -1;
  im->extra = extra.release();
  return im;
}

// Spares kept: two, or up to 32 MiB of small ones (unmapped and mapped
// again, bands of half a megabyte cost 15 threads more in the kernel
// than their reads).
constexpr size_t kSpareBands = 2, kSpareBytes = size_t{32} << 20;

BandPool::BandPool(size_t bufferBytes) : state_(std::make_shared<State>()) { state_->bytes = bufferBytes; }

bool BandPool::prepay(size_t n) {
  size_t bytes = 0;
  if (!mulSize(state_->bytes, n, &bytes)) return false;
  auto charge = std::make_shared<MemoryCharge>(bytes);
  if (!charge->ok()) return false;
  const std::lock_guard<std::mutex> hold(state_->lock);
  state_->prepaid = std::move(charge);
  state_->prepaidLeft = n;
  return true;
}

std::shared_ptr<Band> BandPool::take(int top, int rows) {
  BandMemory mem;
  {
    const std::lock_guard<std::mutex> hold(state_->lock);
    if (!state_->spare.empty()) {
      mem = std::move(state_->spare.back());
      state_->spare.pop_back();
    } else if (state_->prepaidLeft > 0) {
      state_->prepaidLeft--;
      mem.prepaid = state_->prepaid;
    }
  }
  if (!mem.data) {
    // Past the pass's slots (or outside a pass): charged on its own.
    if (!mem.prepaid) {
      mem.charge = MemoryCharge(state_->bytes);
      if (!mem.charge.ok()) return nullptr;
    }
    mem.data = mapBytes(state_->bytes);
    if (!mem.data) return nullptr;
  }
  // The buffer comes back to the pool when the band's last reader lets go.
  std::weak_ptr<State> home = state_;
  std::shared_ptr<Band> band(new Band, [home](Band *done) {
    if (const std::shared_ptr<State> s = home.lock()) {
      BandMemory gone;
      {
        const std::lock_guard<std::mutex> hold(s->lock);
        // A few spares serve the next bands; the rest are unmapped (their
        // slot stays paid for): big bands from all over a picture, kept as
        // spares for the pass, were much of unchunk's memory at 15 threads.
        if (s->spare.size() < std::max<size_t>(kSpareBands, kSpareBytes / std::max<size_t>(s->bytes, 1))) {
          s->spare.push_back(std::move(done->mem));
        } else {
          if (done->mem.prepaid && done->mem.prepaid == s->prepaid) s->prepaidLeft++;
          gone = std::move(done->mem);
        }
      }
    }
    delete done;
  });
  band->top = top;
  band->rows = rows;
  band->mem = std::move(mem);
  return band;
}

void BandPool::close() {
  std::vector<BandMemory> spare;
  {
    const std::lock_guard<std::mutex> hold(state_->lock);
    spare.swap(state_->spare);
    state_->prepaid.reset();
    state_->prepaidLeft = 0;
  }
}

// The encoders hand out their bands in order, so the workers share the few
// chunk rows they are in: four kept bands serve 15 threads in less memory
// than one band per thread. Wide bands (64 MiB each) keep two, the one
// being read and the one before it, which the PNG writer's history reaches
// into. A fill of the cache (prefetch(), a summary pass) may leave up to
// 64 MiB of the bands it decoded, though: a picture that fits is then
// decoded once, and its bands serve the PNG writer's trials, which read
// rows from every part of it, and the write, in little more than the
// whole-image path's time. The first band an
// encoder must decode brings the cache down to the few again. Figures:
// bench/README.md, "Figures behind the library's settings".
// The cache is searched band by band, so what a fill leaves is bounded in
// count too: a 1x262144 picture in chunks of 1 kept every band and took
// 25 s in those searches, 0.6 s with 1024.
constexpr size_t kMaxKeptBands = 1024;

size_t PixelSource::keepCount(bool checked) const {
  const size_t bytes = checked ? size_t{64} << 20 : size_t{32} << 20;
  const size_t bandBytes = static_cast<size_t>(width_) * pixelBytes() * static_cast<size_t>(step_);
  const size_t n = std::clamp<size_t>(bytes / std::max<size_t>(bandBytes, 1), 2, kMaxKeptBands);
  return checked ? n : std::min<size_t>(n, 4);
}

std::shared_ptr<Band> PixelSource::keepable(int b) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (failed_ || !map_.empty() || cache_.size() >= keepCount(true)) return nullptr;
  }
  size_t bytes = 0;
  if (!mulSize(static_cast<size_t>(width_) * pixelBytes(), static_cast<size_t>(rowsOf(b)), &bytes)) return nullptr;
  auto band = std::make_shared<Band>();
  band->top = top(b);
  band->rows = rowsOf(b);
  if (arena_) {
    const size_t at = static_cast<size_t>(width_) * pixelBytes() * static_cast<size_t>(top(b));
    band->mem.data = MappedBytes(arena_->data.get() + at, MappedDeleter{bytes, false});
    band->mem.arena = arena_;
    return band;
  }
  if (memoryLeft() < uint64_t{bytes} + (uint64_t{64} << 20)) return nullptr;
  band->mem.charge = MemoryCharge(bytes);
  if (!band->mem.charge.ok()) return nullptr;
  band->mem.data = mapBytes(bytes);
  return band->mem.data ? band : nullptr;
}

void PixelSource::offer(int b, std::shared_ptr<Band> band) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (failed_ || !map_.empty() || cache_.size() >= keepCount(true)) return;
  if (std::any_of(cache_.begin(), cache_.end(), [&](const Entry &e) { return e.b == b; })) return;
  cache_.push_back({b, std::move(band), ++clock_, nullptr});
}

bool PixelSource::decodeGroup(int b0, int b1, unsigned char *const *out, int threads, Progress *progress) {
  (void)threads;
  for (int b = b0; b < b1; b++) {
    if (!decodeBand(b, out[b - b0])) return false;
    if (progress) progress->step(static_cast<uint64_t>(rowsOf(b)));
  }
  return true;
}

bool PixelSource::checked(int b) const {
  const std::lock_guard<std::mutex> hold(lock_);
  return static_cast<size_t>(b) < checked_.size() && checked_[static_cast<size_t>(b)];
}

void PixelSource::markChecked(int b) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (checked_.empty()) checked_.assign(static_cast<size_t>(bands()), false);
  if (!checked_[static_cast<size_t>(b)]) {
    checked_[static_cast<size_t>(b)] = true;
    checkedCount_++;
  }
}

bool PixelSource::checkAll(int group, int threads, bool keep, Progress *progress, bool onlyUnchecked) {
  const size_t bandBytes = pool_.bufferBytes();
  size_t scratchBytes = 0;
  // Fewer bands at a time where the memory ceiling leaves no room for the
  // group, down to the one a single thread takes: the verdict on a file
  // must not depend on KRO_THREADS.
  MemoryCharge charge;
  for (;;) {
    if (!mulSize(bandBytes, static_cast<size_t>(group), &scratchBytes)) return fail(KRO_E_LIMIT);
    charge = MemoryCharge(scratchBytes);
    if (charge.ok() || group == 1) break;
    group = (group + 1) / 2;
  }
  if (!charge.ok()) return fail(KRO_E_LIMIT);
  // Mapped (huge pages for a group of megabytes): the group's threads
  // fault in their bands at once.
  const MappedBytes scratch = mapBytes(scratchBytes);
  if (!scratch) throw std::bad_alloc();
  // A run of bands goes in one group, so that a source that decodes in
  // order (PNG) goes on from where its pass stopped.
  std::vector<int> todo;
  for (int b = 0; b < bands(); b++)
    if (!onlyUnchecked || !checked(b)) todo.push_back(b);
  PixelSummary sum;
  std::vector<std::shared_ptr<Band>> kept(static_cast<size_t>(group));
  std::vector<unsigned char *> rows(static_cast<size_t>(group));
  for (size_t t = 0; t < todo.size();) {
    const int b0 = todo[t];
    int b1 = b0 + 1;
    while (b1 - b0 < group && t + static_cast<size_t>(b1 - b0) < todo.size() &&
           todo[t + static_cast<size_t>(b1 - b0)] == b1)
      b1++;
    for (int b = b0; b < b1; b++) {
      const auto k = static_cast<size_t>(b - b0);
      kept[k] = keep ? keepable(b) : nullptr;
      rows[k] = kept[k] ? kept[k]->data() : scratch.get() + k * bandBytes;
    }
    const ErrorRecord before = takeError();
    const bool decoded = decodeGroup(b0, b1, rows.data(), threads, progress);
    const int found = takeError().code;
    mergeError(before);
    if (!decoded) {
      // Damage is the file's fault; in a band checked before, a change. A
      // refusal of memory is neither, and leaves the source as it was.
      const int why = found != KRO_OK && found != KRO_E_CORRUPT ? found
                      : checked(b0) || (watchFd_ >= 0 && !was_.sameAs(watchFd_)) ? KRO_E_CHANGED
                                                                                  : KRO_E_CORRUPT;
      if (why != KRO_E_LIMIT && why != KRO_E_NOMEM) markFailed(why);
      return fail(why);
    }
    for (int b = b0; b < b1; b++) {
      const auto k = static_cast<size_t>(b - b0);
      markChecked(b);
      if (!summarisesItself)
        sum.add(rows[k], static_cast<size_t>(width_) * static_cast<size_t>(rowsOf(b)), trueColor_);
      if (kept[k]) offer(b, std::move(kept[k]));
    }
    t += static_cast<size_t>(b1 - b0);
  }
  if (!summarisesItself && todo.size() == static_cast<size_t>(bands())) {
    summary = sum;
    summary.maxIndex = mappedMax(sum.maxIndex);
    summary.known = true;
  }
  return true;
}

bool PixelSource::checkReported(bool keep, bool onlyUnchecked) {
  std::optional<Progress> progress;
  if (checkName()) {
    uint64_t units = 0;
    for (int b = 0; b < bands(); b++)
      if (!onlyUnchecked || !checked(b)) units += checkUnits(b);
    progress.emplace(checkName(), units);
  }
  const int threads = threadCount();
  const ErrorRecord was = takeError();
  bool ok = false;
  try {
    ok = checkAll(checkGroup(threads), threads, keep, progress ? &*progress : nullptr, onlyUnchecked);
  } catch (const std::bad_alloc &) {
    if (threads <= 1) throw;
    failAlloc();  // a decoder's scratch refused
  }
  const ErrorRecord got = takeError();
  // Memory refused to the threads' decoders is tried again on one thread:
  // a verdict on a file must not depend on KRO_THREADS.
  if (!ok && threads > 1 && (got.code == KRO_E_LIMIT || got.code == KRO_E_NOMEM || got.refused) && !inputFault()) {
    ok = checkAll(1, 1, keep, nullptr, onlyUnchecked);
    const ErrorRecord retry = takeError();
    mergeError(was);
    if (!ok) mergeError(retry);
    return ok;
  }
  mergeError(was);
  mergeError(got);
  return ok;
}

bool PixelSource::fitsCache() const {
  const uint64_t bytes = uint64_t{static_cast<uint32_t>(width_)} * static_cast<uint32_t>(height_) * pixelBytes();
  return bytes <= uint64_t{64} << 20 && memoryLeft() >= bytes + (uint64_t{64} << 20);
}

bool PixelSource::summarise() {
  if (summary.known) return true;
  // Its bands stay for the write only when all of them do: the first
  // 64 MiB of a larger picture saved little of a second read and held
  // 64 MiB (plainout of an 8192x8192 KRO: 72 MiB against 10).
  const bool ok = fitsCache() ? checkIntoCache() : checkReported(/*keep=*/false, /*onlyUnchecked=*/false);
  if (!ok || !unchanged()) return false;
  return summary.known || fail(KRO_E_LIMIT);
}

bool PixelSource::checkIntoCache() {
  const size_t bytes = static_cast<size_t>(width_) * pixelBytes() * static_cast<size_t>(height_);
  auto arena = std::make_shared<BandArena>();
  arena->charge = MemoryCharge(bytes);
  if (arena->charge.ok()) arena->data = mapBytes(bytes);
  // Without it, each band is mapped and charged on its own.
  if (arena->data && map_.empty()) arena_ = std::move(arena);
  const bool ok = checkReported(/*keep=*/true, /*onlyUnchecked=*/false);
  arena_.reset();
  return ok;
}

bool PixelSource::prefetch() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!map_.empty() || cache_.size() >= static_cast<size_t>(bands())) return true;
  }
  if (!fitsCache() || keepCount(true) < static_cast<size_t>(bands())) return true;
  return checkIntoCache();
}

void PixelSource::markFailed(int why) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!failed_) failure_ = why;
    failed_ = true;
  }
  done_.notify_all();
}

bool PixelSource::vouch() {
  if (!checkEnd()) {
    markFailed(KRO_E_CORRUPT);
    return fail(KRO_E_CORRUPT);
  }
  if (!unchanged()) return false;
  vouched_ = true;
  return true;
}

bool PixelSource::passDone() {
  if (failed_) return false;
  // A later pass over a file vouched for still must not mix in a change.
  if (vouched_) return unchanged();
  bool every = false;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    every = checkedCount_ == static_cast<size_t>(bands());
  }
  return every ? vouch() : unchanged();
}

bool PixelSource::inputFault() const {
  return failed_ && (failure_ == KRO_E_CORRUPT || failure_ == KRO_E_CHANGED || failure_ == KRO_E_IO);
}

bool PixelSource::verify() {
  if (vouched_) return true;
  // What the pass met in the file is its verdict; running out of memory
  // or a refused reservation is not the file's.
  if (inputFault()) return fail(failure_);
  if (!unchanged() || !checkReported(/*keep=*/false, /*onlyUnchecked=*/true)) return false;
  return vouch();
}

// Slots for the bands the cache keeps, the one being decoded among them,
// and one more in hand for each other worker: the PNG writer gives each
// worker bands of rows of its own (megabytes of samples each), so the
// workers read far apart. More are taken, and charged, one by one only
// when readers keep bands past that (15 threads on a 4096x4096 photo in
// chunks of 256 took 6 to 12 of their 18). Nothing is reserved when the
// cache holds every band.
bool PixelSource::beginPass(int threads) {
  if (!unchanged()) return false;
  size_t kept = 0;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    kept = cache_.size();
  }
  const auto count = static_cast<size_t>(bands());
  if (kept >= count) return true;
  // No more slots than there are bands.
  const size_t slots = std::min(count, keepCount(false) + static_cast<size_t>(std::max(threads, 1)) - 1);
  // A decoder for every thread that can be decoding at once: the workers
  // that wait for a band decode its parts side by side, so as many as
  // there are parts (chunks), not bands.
  size_t parts = 0;
  for (int b = 0; b < bands() && parts < static_cast<size_t>(threads); b++) parts += std::max<size_t>(1, bandParts(b));
  return pool_.prepay(slots) && prepareThreads(static_cast<int>(std::clamp<size_t>(parts, 1, static_cast<size_t>(std::max(threads, 1)))));
}

void PixelSource::finish(int b, const std::shared_ptr<Band> &band, int why) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    auto it = std::find_if(cache_.begin(), cache_.end(), [&](const Entry &e) { return e.b == b && !e.band; });
    if (!band) {
      if (!failed_) failure_ = why;
      failed_ = true;
      if (it != cache_.end()) cache_.erase(it);
    } else if (it != cache_.end()) {
      it->band = band;
    }
  }
  done_.notify_all();
}

// A band's parts decoded by every worker that wants the band: 15 workers
// of the PNG writer reading one chunk row waited for one of them to decode
// it alone (unchunk of a 16384x16384 photo at 15 threads kept 2.4 CPUs
// busy).
struct PixelSource::SharedDecode {
  explicit SharedDecode(size_t n) : parts(n) {}
  const size_t parts;
  std::atomic<size_t> next{0};
  std::atomic<unsigned char *> out{nullptr};  // set once the band's buffer is there
  size_t done = 0;                            // under lock_
  bool failed = false;
  int code = KRO_OK;
};

void PixelSource::runParts(int b, SharedDecode &work) {
  unsigned char *out = work.out.load(std::memory_order_acquire);
  for (size_t k; (k = work.next.fetch_add(1)) < work.parts;) {
    // A worker's own error record stays its own: the band's verdict is
    // the one that decodes it whole.
    const ErrorRecord was = takeError();
    bool ok = false;
    try {
      ok = decodePart(b, k, out);
    } catch (...) {
      fail(KRO_E_NOMEM);
    }
    const int found = takeError().code;
    mergeError(was);
    bool last = false;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      if (!ok && !work.failed) {
        work.failed = true;
        work.code = found;
      }
      last = ++work.done == work.parts;
    }
    if (last) done_.notify_all();
  }
}

std::shared_ptr<const Band> PixelSource::band(int b) {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (failed_) return failNull(failure_);
    auto it = std::find_if(cache_.begin(), cache_.end(), [&](const Entry &e) { return e.b == b; });
    if (it == cache_.end()) break;
    if (it->band) {
      it->used = ++clock_;
      return it->band;
    }
    // Another worker is decoding it: help with its parts, then wait.
    const std::shared_ptr<SharedDecode> work = it->work;
    if (work && work->out.load(std::memory_order_acquire) && work->next.load() < work->parts) {
      hold.unlock();
      runParts(b, *work);
      hold.lock();
      continue;
    }
    done_.wait(hold);
  }
  const size_t keep = keepCount(false);
  while (cache_.size() >= keep) {
    auto victim = cache_.end();
    for (auto e = cache_.begin(); e != cache_.end(); ++e)
      if (e->band && (victim == cache_.end() || e->used < victim->used)) victim = e;
    if (victim == cache_.end()) break;
    cache_.erase(victim);
  }
  const auto work = std::make_shared<SharedDecode>(std::max<size_t>(1, bandParts(b)));
  cache_.push_back({b, nullptr, ++clock_, work});
  hold.unlock();

  std::shared_ptr<Band> band;
  // A band that decodes as corrupt is the file's fault; one that was
  // checked before and no longer decodes changed since. A read error or a
  // refusal keeps its own code.
  int why = KRO_E_LIMIT;
  try {
    band = pool_.take(top(b), rowsOf(b));
    if (band) {
      const bool before = checked(b);
      work->out.store(band->data(), std::memory_order_release);
      done_.notify_all();  // the waiters may help from now on
      runParts(b, *work);
      bool decoded = false;
      int found = KRO_OK;
      {
        std::unique_lock<std::mutex> wait(lock_);
        done_.wait(wait, [&] { return work->done == work->parts; });
        decoded = !work->failed;
        found = work->code;
      }
      why = found != KRO_OK && found != KRO_E_CORRUPT     ? found
            : before || (!decoded && watchFd_ >= 0 && !was_.sameAs(watchFd_)) ? KRO_E_CHANGED
                                                                               : KRO_E_CORRUPT;
      if (!decoded) band.reset();
      else markChecked(b);
    }
    if (band && !trueColor_) mapIndexes(band->data(), static_cast<size_t>(width_) * static_cast<size_t>(band->rows));
  } catch (...) {
    finish(b, nullptr);
    throw;
  }
  if (!band) fail(why);
  finish(b, band, why);
  return band;
}

void PixelSource::remapIndexes(const unsigned char *map) {
  release();
  if (map_.empty()) {
    map_.resize(KRO_MAX_COLORS);
    for (int i = 0; i < KRO_MAX_COLORS; i++) map_[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
  }
  // A known largest index moves with the map (a summary made later is
  // mapped when it is made).
  int top = 0;
  for (int i = 0; i < KRO_MAX_COLORS; i++) {
    map_[static_cast<size_t>(i)] = map[map_[static_cast<size_t>(i)]];
    if (i <= summary.maxIndex) top = std::max<int>(top, map_[static_cast<size_t>(i)]);
  }
  if (summary.known) summary.maxIndex = top;
}

int PixelSource::mappedMax(int rawMax) const {
  if (map_.empty()) return rawMax;
  int top = 0;
  for (int i = 0; i <= rawMax && i < KRO_MAX_COLORS; i++) top = std::max<int>(top, map_[static_cast<size_t>(i)]);
  return top;
}

void PixelSource::mapIndexes(unsigned char *px, size_t n) const {
  if (map_.empty()) return;
  for (size_t k = 0; k < n; k++) px[k] = map_[px[k]];
}

void PixelSource::release() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    // Only what no worker still decodes: a call that ended early may leave one.
    cache_.erase(std::remove_if(cache_.begin(), cache_.end(), [](const Entry &e) { return e.band != nullptr; }),
                 cache_.end());
  }
  pool_.close();
  releaseThreads();
}

PixelSource *sourceOf(const kroImageStruct &im) {
  const auto *extra = static_cast<const ImageExtra *>(im.extra);
  return extra ? extra->source.get() : nullptr;
}

namespace {

bool loadWhole(kroImagePtr im) {
  if (!im) return fail(KRO_E_ARGUMENT);
  if (im->trueColor ? im->tpixels != nullptr : im->pixels != nullptr) return true;
  auto *extra = static_cast<ImageExtra *>(im->extra);
  PixelSource *src = extra ? extra->source.get() : nullptr;
  // Past the whole-image limits, or refused once: no second try per pixel.
  if (!src) return fail(KRO_E_ARGUMENT);
  if (!validSize(im->sx, im->sy)) return fail(KRO_E_LIMIT);
  if (src->refuseWhole()) return fail(src->wholeRefusal());  // refused until it succeeds
  if (!src->unchanged()) return false;
  // A whole decode that fails only sends us to the bands: its reason is not
  // this call's.
  const ErrorRecord before = takeError();
  OwnedImage decoded{src->decodeWhole()};
  takeError();
  mergeError(before);
  if (decoded) {
    if (!src->unchanged() || decoded->sx != im->sx || decoded->sy != im->sy || decoded->trueColor != im->trueColor)
      return fail(KRO_E_CHANGED);
    // Its pixels and what its decoder kept; the record keeps its settings.
    im->pixels = decoded->pixels;
    im->tpixels = decoded->tpixels;
    decoded->pixels = nullptr;
    decoded->tpixels = nullptr;
    std::swap(im->extra, decoded->extra);
    if (!im->trueColor) src->mapIndexes(im->pixels, static_cast<size_t>(im->sx) * static_cast<size_t>(im->sy));
    return true;
  }
  OwnedImage whole(newImage(im->sx, im->sy, im->trueColor != 0));
  if (!whole) return false;
  unsigned char *dst = whole->trueColor ? reinterpret_cast<unsigned char *>(whole->tpixels) : whole->pixels;
  const size_t rowBytes = static_cast<size_t>(im->sx) * src->pixelBytes();
  for (int b = 0; b < src->bands(); b++) {
    std::shared_ptr<const Band> band = src->band(b);
    if (!band) {
      src->release();
      return false;
    }
    std::memcpy(dst + static_cast<size_t>(band->top) * rowBytes, band->data(),
                static_cast<size_t>(band->rows) * rowBytes);
  }
  // Every band read: the file's end is checked too (a PNG's chunks after
  // its rows), and the file compared, before the pixels are trusted.
  if (!src->passDone()) {
    src->release();
    return false;
  }
  // The pixels move over; the record keeps its palette and settings.
  im->pixels = whole->pixels;
  im->tpixels = whole->tpixels;
  whole->pixels = nullptr;
  whole->tpixels = nullptr;
  extra->source.reset();
  return true;
}

}  // namespace

bool loadPixels(kroImagePtr im) {
  const ErrorScope scope;
  const bool ok = guard(false, [&] { return loadWhole(im); });
  settle(ok, KRO_E_LIMIT);
  if (PixelSource *src = !ok && im ? sourceOf(*im) : nullptr) src->setWholeRefusal(lastError());
  return ok;
}

bool loadForEdit(kroImagePtr im) {
  if (loadPixels(im)) return true;
  if (PixelSource *src = im ? sourceOf(*im) : nullptr) src->loseEdit();
  return false;
}

bool editWasLost(const kroImageStruct &im) {
  const PixelSource *src = sourceOf(im);
  return src && src->editLost();
}

EncoderInput::EncoderInput(kroImagePtr im, bool pngRewrite, bool oneReader) : oneReader_(oneReader) {
  if (!im) {
    fail(KRO_E_ARGUMENT);
    return;
  }
  src_ = sourceOf(*im);
  if (src_ && src_->editLost()) {
    fail(src_->wholeRefusal());
    return;
  }
  if (src_ && pngRewrite && src_->rewritesWhole()) {
    if (!loadPixels(im)) return;
    src_ = nullptr;
  }
  // A streamed image's rows come from its file, a band at a time, and may
  // be more than KRO_MAX_PIXELS.
  const bool sizeOk = src_ ? im->sx >= 1 && im->sy >= 1 && im->sx <= KRO_MAX_DIM && im->sy <= KRO_MAX_DIM
                           : validSize(im->sx, im->sy);
  const bool hasPixels = src_ || (im->trueColor ? im->tpixels != nullptr : im->pixels != nullptr);
  if (!sizeOk || !hasPixels) {
    fail(KRO_E_ARGUMENT);
    return;
  }
  threads_ = threadCount();
  if (!src_) {
    usable_ = true;
    return;
  }
  for (;;) {
    const ErrorRecord was = takeError();
    usable_ = src_->beginPass(readers());
    const ErrorRecord got = takeError();
    mergeError(was);
    // A file that changed is no one's fault but its own; fewer threads
    // only for a reservation refused.
    if (usable_ || threads_ == 1 || got.code == KRO_E_CHANGED) {
      mergeError(got);
      return;
    }
    src_->release();  // what the refused reservation did take goes first
    threads_ = (threads_ + 1) / 2;
  }
}

bool EncoderInput::fewerThreads() {
  if (threads_ <= 1) return false;
  threads_ = (threads_ + 1) / 2;
  if (!src_) return true;
  src_->release();
  return src_->beginPass(readers());
}

EncoderInput::~EncoderInput() {
  if (src_) src_->release();
}

const void *RowReader::row(int y) {
  const size_t rowBytes = static_cast<size_t>(im_.sx) * (im_.trueColor ? sizeof(int) : 1);
  if (!src_) {
    const unsigned char *px =
        im_.trueColor ? reinterpret_cast<const unsigned char *>(im_.tpixels) : im_.pixels;
    return px + static_cast<size_t>(y) * rowBytes;
  }
  if (!band_ || y < band_->top || y >= band_->top + band_->rows) {
    band_.reset();
    band_ = src_->band(src_->bandOf(y));
  }
  if (!band_) {
    zeros_.assign(rowBytes, 0);
    return zeros_.data();
  }
  return band_->data() + static_cast<size_t>(y - band_->top) * rowBytes;
}

}  // namespace kro::detail

extern "C" int kroImageLoad(kroImagePtr im) { return kro::detail::loadPixels(im) ? 1 : 0; }

extern "C" int kroImageCheck(kroImagePtr im) {
  using namespace kro::detail;
  const ErrorScope scope;
  const bool ok = guard(false, [&] {
    if (!im) return fail(KRO_E_ARGUMENT);
    PixelSource *src = sourceOf(*im);
    if (!src) return true;  // decoded whole, and so checked
    if (!src->verify()) return false;
    // A PNG's palette grows to the largest index its rows use, known now.
    if (!im->trueColor && src->summary.known)
      im->colorsTotal = std::max(im->colorsTotal, std::min(src->summary.maxIndex + 1, KRO_MAX_COLORS));
    return true;
  });
  settle(ok, KRO_E_CORRUPT);
  return ok ? 1 : 0;
}
