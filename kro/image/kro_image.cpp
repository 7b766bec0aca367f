// Image records: creation, release, pixels, palette and settings.
#include "kro_internal.h"
#include "kro_stream.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kro::detail {

namespace {
std::atomic<uint64_t> memoryUsed{0};
// kroSetMaxMemory's ceiling, or KRO_MEMORY_DEFAULT for the environment's.
std::atomic<uint64_t> memoryOverride{KRO_MEMORY_DEFAULT};

bool inMemory(const kroImageStruct &im) { return im.trueColor ? im.tpixels != nullptr : im.pixels != nullptr; }

size_t pixelBytes(const kroImageStruct &im) {
  return static_cast<size_t>(im.sx) * static_cast<size_t>(im.sy) * (im.trueColor ? sizeof(int) : 1);
}
}  // namespace

// A byte count, a blank or not, then a unit in any case: K, M, G, T alone
// or with iB (powers of 1024), with B (powers of 1000), or B or nothing
// for bytes. A count too large for 64 bits, with its unit, caps nothing and
// so means no ceiling; anything else that is not such a size is a ceiling
// of 0, so that a mistyped limit refuses work rather than lifting it.
uint64_t memorySetting(const char *value) {
  if (!value || !*value) return UINT64_MAX;
  const char *p = value;
  if (*p < '0' || *p > '9') return 0;
  uint64_t n = 0;
  bool tooLarge = false;
  for (; *p >= '0' && *p <= '9'; p++)
    tooLarge = tooLarge || __builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, *p - '0', &n);
  while (*p == ' ' || *p == '\t') p++;
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  uint64_t factor = 1;
  if (*p) {
    static constexpr char kPrefixes[] = "KMGT";
    const char *prefix = std::strchr(kPrefixes, upper(*p));
    if (prefix && *prefix) {
      const int power = static_cast<int>(prefix - kPrefixes) + 1;
      p++;
      const bool binary = upper(p[0]) == 'I' && upper(p[1]) == 'B';
      const bool decimal = upper(p[0]) == 'B';
      for (int i = 0; i < power; i++) factor *= binary || !decimal ? 1024 : 1000;
      p += binary ? 2 : decimal ? 1 : 0;
    } else if (upper(*p) == 'B') {
      p++;
    }
    if (*p) return 0;
  }
  uint64_t bytes = 0;
  if (tooLarge || __builtin_mul_overflow(n, factor, &bytes)) return UINT64_MAX;
  return bytes;
}

uint64_t memoryCeiling() {
  const uint64_t set = memoryOverride.load(std::memory_order_relaxed);
  return set != KRO_MEMORY_DEFAULT ? set : memorySetting(std::getenv("KRO_MAX_MEMORY"));
}

bool memoryReserve(size_t bytes) {
  const uint64_t ceiling = memoryCeiling();
  uint64_t used = memoryUsed.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t next = 0;
    if (__builtin_add_overflow(used, static_cast<uint64_t>(bytes), &next) ||
        (ceiling != UINT64_MAX && next > ceiling)) {
      noteRefusal();
      return false;
    }
    if (memoryUsed.compare_exchange_weak(used, next, std::memory_order_relaxed)) return true;
  }
}

void memoryRelease(size_t bytes) {
  if (bytes == 0) return;
  // Never below zero, whatever a caller hands back.
  uint64_t used = memoryUsed.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t next = used > bytes ? used - bytes : 0;
    if (memoryUsed.compare_exchange_weak(used, next, std::memory_order_relaxed)) return;
  }
}

uint64_t memoryLeft() {
  const uint64_t ceiling = memoryCeiling();
  if (ceiling == UINT64_MAX) return UINT64_MAX;
  const uint64_t used = memoryUsed.load(std::memory_order_relaxed);
  return ceiling > used ? ceiling - used : 0;
}

void *allocPixels(size_t bytes) {
  // A large image in small pages costs a page fault per 4 KiB to fill and
  // as many pages to free, several times the cost in huge pages; with
  // threads the small faults also queue on the page tables (bench/README.md,
  // "Figures behind the library's settings"). Huge pages need 2 MiB
  // alignment; the advice is only a hint.
  constexpr size_t kHugePage = size_t{2} << 20;
  if (bytes < kHugePage) return std::malloc(bytes ? bytes : 1);
  void *p = nullptr;
  if (posix_memalign(&p, kHugePage, bytes) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
  (void)madvise(p, bytes, MADV_HUGEPAGE);
#endif
  return p;
}

bool validSize(int sx, int sy) {
  if (sx < 1 || sy < 1 || sx > KRO_MAX_DIM || sy > KRO_MAX_DIM) return false;
  return static_cast<uint64_t>(sx) * static_cast<uint64_t>(sy) <= KRO_MAX_PIXELS;
}

kroImagePtr newImage(int sx, int sy, bool trueColor) {
  if (sx < 1 || sy < 1) return failNull(KRO_E_ARGUMENT);
  if (!validSize(sx, sy)) return failNull(KRO_E_LIMIT);
  size_t count = 0, bytes = 0;
  if (!mulSize(static_cast<size_t>(sx), static_cast<size_t>(sy), &count) ||
      !mulSize(count, trueColor ? sizeof(int) : 1, &bytes))
    return failNull(KRO_E_LIMIT);

  if (!memoryReserve(bytes)) return failNull(KRO_E_LIMIT);
  auto *im = static_cast<kroImagePtr>(std::calloc(1, sizeof(kroImageStruct)));
  void *px = im ? allocPixels(bytes) : nullptr;
  if (!px) {
    std::free(im);
    memoryRelease(bytes);
    return failNull(KRO_E_NOMEM);
  }
  im->sx = sx;
  im->sy = sy;
  im->trueColor = trueColor ? 1 : 0;
  im->transparent = -1;
  for (int i = 0; i < KRO_MAX_COLORS; i++) im->alpha[i] = KRO_ALPHA_OPAQUE;
  if (trueColor)
    im->tpixels = static_cast<int *>(px);
  else
    im->pixels = static_cast<unsigned char *>(px);
  return im;
}

bool probeStream(FILE *f, long *start, uint64_t *left, bool *seekable) {
  *seekable = false;
  *start = 0;
  *left = 0;
  const long pos = std::ftell(f);
  if (pos < 0 || std::fseek(f, 0, SEEK_END) != 0) {
    std::clearerr(f);
    return true;
  }
  const long end = std::ftell(f);
  if (std::fseek(f, pos, SEEK_SET) != 0) return fail(KRO_E_IO);
  *seekable = true;
  *start = pos;
  *left = end > pos ? static_cast<uint64_t>(end - pos) : 0;
  return true;
}

}  // namespace kro::detail

using namespace kro::detail;

extern "C" {

kroImagePtr kroImageCreate(int sx, int sy) {
  const ErrorScope scope;
  kroImagePtr im = newImage(sx, sy, false);
  if (im) std::memset(im->pixels, 0, static_cast<size_t>(sx) * static_cast<size_t>(sy));
  settle(im != nullptr, KRO_E_NOMEM);
  return im;
}

kroImagePtr kroImageCreateTrueColor(int sx, int sy) {
  const ErrorScope scope;
  kroImagePtr im = newImage(sx, sy, true);
  if (im)
    std::memset(im->tpixels, 0, static_cast<size_t>(sx) * static_cast<size_t>(sy) * sizeof(int));
  settle(im != nullptr, KRO_E_NOMEM);
  return im;
}

void kroSetMaxMemory(unsigned long long bytes) {
  memoryOverride.store(static_cast<uint64_t>(bytes), std::memory_order_relaxed);
}

void kroImageDestroy(kroImagePtr im) {
  if (!im) return;
  if (im->pixels || im->tpixels) memoryRelease(pixelBytes(*im));
  std::free(im->pixels);
  std::free(im->tpixels);
  delete static_cast<ImageExtra *>(im->extra);
  std::free(im);
}

void kroImageInterlace(kroImagePtr im, int interlace) {
  if (im) im->interlace = interlace ? 1 : 0;
  setError(im ? KRO_OK : KRO_E_ARGUMENT);
}

// The setting is kept equal to what a PNG reader of the written file finds,
// so a report made before writing matches one made after reading it back.
void kroImageColorTransparent(kroImagePtr im, int color) {
  const ErrorScope scope;
  if (!im) {
    fail(KRO_E_ARGUMENT);
    return;
  }
  // Values it ignores are documented as ignored: no failure.
  if (color < -1) return;
  if (im->trueColor) {
    // PNG names no transparent index for truecolour, only a colour whose
    // pixels are fully transparent: make them so, as a reader would.
    if (color == -1 || !loadForEdit(im)) return;
    const uint32_t rgb = static_cast<uint32_t>(color) & 0xFFFFFFU;
    const uint32_t clear = rgb | (uint32_t{KRO_ALPHA_TRANSPARENT} << 24);
    // A PNG file's kept samples stay good for these pixels: the writer
    // names the colour in tRNS, or clears their alpha samples (see
    // PngSamples).
    auto *extra = static_cast<ImageExtra *>(im->extra);
    PngSamples *kept = extra ? extra->pngSamples.get() : nullptr;
    const size_t count = static_cast<size_t>(im->sx) * static_cast<size_t>(im->sy);
    bool changed = false;
    for (size_t i = 0; i < count; i++) {
      const auto px = static_cast<uint32_t>(im->tpixels[i]);
      if ((px & 0xFFFFFFU) != rgb || px == clear) continue;
      if (kept) kept->pixels += pixelMark(i, clear) - pixelMark(i, px);
      im->tpixels[i] = static_cast<int>(clear);
      changed = true;
    }
    // As for any image, a colour no pixel shows is not named.
    if (kept && changed) {
      kept->keySet = true;
      kept->key = rgb;
    }
    return;
  }
  // An index no pixel can have would not survive a write.
  if (color >= im->colorsTotal || color >= KRO_MAX_COLORS) return;
  // The entry that stops being the transparent one shows again, and the
  // new one becomes fully transparent, as the file will carry it; every
  // other entry keeps its alpha.
  const int old = im->transparent;
  if (old >= 0 && old < KRO_MAX_COLORS && old != color) im->alpha[old] = KRO_ALPHA_OPAQUE;
  if (color >= 0) im->alpha[color] = KRO_ALPHA_TRANSPARENT;
  im->transparent = color;
}

// Called once per pixel by some programs: the record is set directly, and
// the load (with its scope) only for pixels not yet in memory.
int kroImageGetPixel(kroImagePtr im, int x, int y) {
  if (!im || x < 0 || y < 0 || x >= im->sx || y >= im->sy) {
    setError(KRO_E_ARGUMENT);
    return 0;
  }
  if (!inMemory(*im) && !loadPixels(im)) return 0;
  setError(KRO_OK);
  const size_t at = static_cast<size_t>(y) * static_cast<size_t>(im->sx) + static_cast<size_t>(x);
  return im->trueColor ? im->tpixels[at] : im->pixels[at];
}

void kroImageSetPixel(kroImagePtr im, int x, int y, int color) {
  if (!im || x < 0 || y < 0 || x >= im->sx || y >= im->sy) {
    setError(KRO_E_ARGUMENT);
    return;
  }
  if (!inMemory(*im) && !loadForEdit(im)) return;
  const size_t at = static_cast<size_t>(y) * static_cast<size_t>(im->sx) + static_cast<size_t>(x);
  setError(KRO_OK);
  if (im->trueColor)
    im->tpixels[at] = color;
  else if (color >= 0 && color < KRO_MAX_COLORS)
    im->pixels[at] = static_cast<unsigned char>(color);
  else
    setError(KRO_E_ARGUMENT);
}

int kroImageColorAllocateAlpha(kroImagePtr im, int r, int g, int b, int a) {
  if (!im || im->trueColor) {
    setError(KRO_E_ARGUMENT);
    return -1;
  }
  if (im->colorsTotal >= KRO_MAX_COLORS) {
    setError(KRO_E_LIMIT);
    return -1;
  }
  setError(KRO_OK);
  const int i = im->colorsTotal++;
  im->red[i] = r & 0xFF;
  im->green[i] = g & 0xFF;
  im->blue[i] = b & 0xFF;
  im->alpha[i] = a < 0 ? 0 : (a > KRO_ALPHA_TRANSPARENT ? KRO_ALPHA_TRANSPARENT : a);
  return i;
}

}  // extern "C"
