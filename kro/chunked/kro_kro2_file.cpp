// KRO2 files opened once and read many times (kroKro2Open): the header and
// level table are read at open; each region read then preads only the
// index entries and chunks it meets, so a handle serves many threads at
// once and a read costs what its region holds, whatever the file's size.
#include "kro_error.h"
#include "kro_kro2.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace kro::detail {

int kro2ReadAt(int fd, uint64_t off, void *dst, size_t n) {
  auto *p = static_cast<unsigned char *>(dst);
  while (n > 0) {
    const ssize_t got = pread(fd, p, n, static_cast<off_t>(off));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return KRO_E_IO;
    if (got == 0) return KRO_E_CORRUPT;
    p += got;
    off += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return KRO_OK;
}

namespace {

// Index entries of one chunk row are read in pieces of this many, so a
// region as wide as the picture needs no buffer the size of its row.
constexpr size_t kEntryRun = 4096;
// Regions of fewer chunks are decoded on the calling thread alone: a tile
// is one to four chunks, and the server's threads already run side by side.
constexpr size_t kThreadedChunks = 16;

kroKro2Ptr openFile(const char *path) {
  if (!path) return fail(KRO_E_ARGUMENT), nullptr;
  std::unique_ptr<kroKro2Struct> f(new kroKro2Struct);
  f->fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (f->fd < 0 || fstat(f->fd, &st) != 0) return fail(KRO_E_IO), nullptr;
  // Region reads go by offset: a pipe or a device has none to give.
  if (!S_ISREG(st.st_mode)) return fail(KRO_E_ARGUMENT), nullptr;
  f->size = static_cast<uint64_t>(st.st_size);

  Kro2Header h{};
  unsigned char b[kKro2HeaderSize];
  if (const int e = kro2ReadAt(f->fd, 0, b, sizeof b)) return fail(e), nullptr;
  if (!kro2ParseHeader(b, &h) || h.indexEnd > f->size) return fail(KRO_E_CORRUPT), nullptr;
  unsigned char rest[4 * KRO_MAX_COLORS + kKro2LevelEntrySize * kKro2MaxLevels];
  const size_t paletteBytes = size_t{4} * h.colors;
  const size_t tableBytes = kKro2LevelEntrySize * (h.levels - 1);
  if (const int e = kro2ReadAt(f->fd, kKro2HeaderSize, rest, paletteBytes + tableBytes)) return fail(e), nullptr;
  std::memcpy(h.palette, rest, paletteBytes);
  if (!kro2CheckPalette(h)) return fail(KRO_E_CORRUPT), nullptr;
  f->levels.push_back(h);

  // Each level's entry: its index within the file, after level 0's; a
  // truecolour kind; a known format; reserved bytes 0.
  for (unsigned l = 1; l < h.levels; l++) {
    const unsigned char *e = rest + paletteBytes + kKro2LevelEntrySize * (l - 1);
    const uint64_t off = getU64(e);
    const unsigned kind = e[8], format = e[9];
    bool reservedZero = true;
    for (size_t k = 10; k < kKro2LevelEntrySize; k++) reservedZero = reservedZero && e[k] == 0;
    Kro2Header hl = kro2Level(h, l, format == 2);
    hl.indexStart = off;
    const uint64_t indexBytes = hl.entrySize * hl.chunks();
    if (kind != 1 || (format != 1 && format != 2) || !reservedZero || off < h.indexEnd || off > f->size ||
        indexBytes > f->size - off)
      return fail(KRO_E_CORRUPT), nullptr;
    f->levels.push_back(hl);
  }
  return f.release();
}

// The index entries of the chunks that meet [x0, x1) x [y0, y1) of level
// lh, checked; each chunk row's entries lie side by side, so one read per
// row (per kEntryRun of it).
bool collectJobs(kroKro2Ptr f, const Kro2Header &lh, int64_t x0, int64_t y0, int64_t x1, int64_t y1,
                 std::vector<Kro2Job> *jobs) {
  const auto cs = static_cast<int64_t>(lh.cs);
  const auto i0 = static_cast<uint32_t>(x0 / cs), i1 = static_cast<uint32_t>((x1 - 1) / cs);
  const auto j0 = static_cast<uint32_t>(y0 / cs), j1 = static_cast<uint32_t>((y1 - 1) / cs);
  const size_t across = i1 - i0 + 1, count = across * (j1 - j0 + 1);
  const MemoryCharge charge(sizeof(Kro2Job) * count + kEntryRun * lh.entrySize);
  if (!charge.ok()) return fail(KRO_E_LIMIT);
  jobs->reserve(count);
  std::vector<unsigned char> buf(std::min(across, kEntryRun) * lh.entrySize);
  for (uint32_t j = j0; j <= j1; j++)
    for (uint32_t i = i0; i <= i1;) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kEntryRun, i1 - i + 1));
      const uint64_t at = lh.indexStart + (uint64_t{j} * lh.cols + i) * lh.entrySize;
      if (const int e = kro2ReadAt(f->fd, at, buf.data(), n * lh.entrySize)) return fail(e);
      for (uint32_t k = 0; k < n; k++, i++) {
        const unsigned char *p = buf.data() + k * lh.entrySize;
        const Kro2Job job{getU64(p), getU32(p + 8), i, j};
        if (!kro2CheckEntry(lh, job, f->size)) return fail(KRO_E_CORRUPT);
        jobs->push_back(job);
      }
    }
  return true;
}

bool decodeInto(kroKro2Ptr f, const Kro2Header &lh, const std::vector<Kro2Job> &jobs, kroImagePtr im,
                int64_t x0, int64_t y0) {
  const int threads = jobs.size() >= kThreadedChunks ? threadCount() : 1;
  return kro2ReadChunks(lh, f->fd, f->size, jobs, threads, im, static_cast<uint32_t>(x0),
                        static_cast<uint32_t>(y0)) ||
         fail(KRO_E_CORRUPT);
}

kroImagePtr readRegion(kroKro2Ptr f, int level, int x, int y, int w, int h) {
  if (!f || level < 0 || static_cast<size_t>(level) >= f->levels.size() || w < 1 || h < 1)
    return fail(KRO_E_ARGUMENT), nullptr;
  const Kro2Header &lh = f->levels[static_cast<size_t>(level)];
  // The rectangle clipped to the level, in 64 bits so x + w cannot wrap.
  const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  const int64_t x1 = std::min<int64_t>(int64_t{x} + w, lh.width);
  const int64_t y1 = std::min<int64_t>(int64_t{y} + h, lh.height);
  if (x0 >= x1 || y0 >= y1) return fail(KRO_E_ARGUMENT), nullptr;
  const int sx = static_cast<int>(x1 - x0), sy = static_cast<int>(y1 - y0);
  if (!validSize(sx, sy)) return fail(KRO_E_LIMIT), nullptr;
  std::vector<Kro2Job> jobs;
  if (!collectJobs(f, lh, x0, y0, x1, y1, &jobs)) return nullptr;
  const size_t bytes = static_cast<size_t>(sx) * static_cast<size_t>(sy) * (lh.trueColor ? 4 : 1);
  OwnedImage im(newImage(sx, sy, lh.trueColor));
  if (!im) return fail(memoryLeft() < bytes ? KRO_E_LIMIT : KRO_E_NOMEM), nullptr;
  if (level == 0) kro2Describe(lh, im.get());
  return decodeInto(f, lh, jobs, im.get(), x0, y0) ? im.release() : nullptr;
}

}  // namespace

bool kro2ReadInto(kroKro2Ptr f, int level, int x, int y, kroImagePtr im) {
  const Kro2Header &lh = f->levels[static_cast<size_t>(level)];
  std::vector<Kro2Job> jobs;
  return collectJobs(f, lh, x, y, int64_t{x} + im->sx, int64_t{y} + im->sy, &jobs) &&
         decodeInto(f, lh, jobs, im, x, y);
}

namespace {

// A failure that left no code was a bad_alloc: the memory ceiling's when
// there is one (a chunk decoder's buffers), else the system's.
void escaped() {
  if (lastError() == KRO_OK) setError(memoryCeiling() != UINT64_MAX ? KRO_E_LIMIT : KRO_E_NOMEM);
}

}  // namespace
}  // namespace kro::detail

using namespace kro::detail;

kroKro2Struct::~kroKro2Struct() {
  if (fd >= 0) close(fd);
}

extern "C" {

kroKro2Ptr kroKro2Open(const char *path) {
  setError(KRO_OK);
  kroKro2Ptr f = guard<kroKro2Ptr>(nullptr, [&] { return openFile(path); });
  if (!f) escaped();
  return f;
}

void kroKro2Close(kroKro2Ptr f) { delete f; }

int kroKro2Levels(kroKro2Ptr f) { return f ? static_cast<int>(f->levels.size()) : 0; }

int kroKro2LevelInfo(kroKro2Ptr f, int level, int *sx, int *sy, int *trueColor, int *chunkSize) {
  if (!f || level < 0 || static_cast<size_t>(level) >= f->levels.size()) return 0;
  const Kro2Header &h = f->levels[static_cast<size_t>(level)];
  if (sx) *sx = static_cast<int>(h.width);
  if (sy) *sy = static_cast<int>(h.height);
  if (trueColor) *trueColor = h.trueColor ? 1 : 0;
  if (chunkSize) *chunkSize = static_cast<int>(h.cs);
  return 1;
}

int kroKro2LevelFormat(kroKro2Ptr f, int level) {
  if (!f || level < 0 || static_cast<size_t>(level) >= f->levels.size()) return 0;
  return f->levels[static_cast<size_t>(level)].compressed ? KRO2_FMT_COMPRESSED : KRO2_FMT_RAW;
}

kroImagePtr kroKro2Read(kroKro2Ptr f, int level, int x, int y, int w, int h) {
  setError(KRO_OK);
  kroImagePtr im = guard<kroImagePtr>(nullptr, [&] { return readRegion(f, level, x, y, w, h); });
  if (!im) escaped();
  return im;
}

}  // extern "C"
