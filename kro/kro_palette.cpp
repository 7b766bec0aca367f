// Palette transfer: one image takes another's palette, pixels remapped.
#include "kro_internal.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

struct Entry {
  int r, g, b, a;
};

// A palette as it may be read: the public record can hold any int, so
// counts and values are brought into range before use.
int entriesOf(const kroImageStruct *im) { return std::clamp(im->colorsTotal, 0, KRO_MAX_COLORS); }

Entry entryAt(const kroImageStruct *im, int i) {
  return {std::clamp(im->red[i], 0, 255), std::clamp(im->green[i], 0, 255),
          std::clamp(im->blue[i], 0, 255), std::clamp(im->alpha[i], 0, KRO_ALPHA_TRANSPARENT)};
}

// Squared distance with alpha weighed as a colour channel: alpha runs
// 0..127 and colours 0..255, so colour differences are scaled by 127 and
// alpha ones by 255, keeping the sum exact in integers (ties stay ties).
int64_t distance(const Entry &p, const Entry &q) {
  const int64_t dr = p.r - q.r, dg = p.g - q.g, db = p.b - q.b, da = p.a - q.a;
  return 127 * 127 * (dr * dr + dg * dg + db * db) + 255 * 255 * da * da;
}

// Pixels in bands of 1 MiB, side by side when KRO_THREADS asks for
// workers: the pass is ~5% of a 4096x4096 KRO2 decode and encode, which
// use the workers too.
constexpr size_t kBandPixels = size_t{1} << 20;

void remapBand(unsigned char *p, size_t count, const unsigned char *map) {
  for (size_t k = 0; k < count; k++) p[k] = map[p[k]];
}

void remap(unsigned char *p, size_t count, const unsigned char *map) {
  const size_t bands = (count + kBandPixels - 1) / kBandPixels;
  const int threads = bands > 1 ? kro::detail::threadCount() : 1;
  std::vector<unsigned char> done;  // bands mapped, each written by one worker
  if (threads > 1) {
    try {
      done.assign(bands, 0);
      kro::detail::parallelFor(bands, threads, [&](size_t b, int) {
        remapBand(p + b * kBandPixels, std::min(kBandPixels, count - b * kBandPixels), map);
        done[b] = 1;
      });
      return;
    } catch (...) {
      // No memory for the workers: the rest is done here, each band once.
    }
  }
  for (size_t b = 0; b < bands; b++)
    if (b >= done.size() || !done[b])
      remapBand(p + b * kBandPixels, std::min(kBandPixels, count - b * kBandPixels), map);
}

void paletteCopy(kroImagePtr dst, kroImagePtr src) {
  if (!dst || !src || dst->trueColor || src->trueColor || !dst->pixels) return;
  if (!kro::detail::validSize(dst->sx, dst->sy)) return;
  const int newCount = entriesOf(src);
  if (newCount == 0) return;  // nothing to map onto: keep what the pixels show

  // Read both palettes before writing either: dst and src may be one image.
  Entry fresh[KRO_MAX_COLORS];
  for (int i = 0; i < newCount; i++) fresh[i] = entryAt(src, i);
  const int newTransparent =
      src->transparent >= 0 && src->transparent < newCount ? src->transparent : -1;

  // One decision per index a pixel can hold, not per pixel. An index past
  // the old entries shows opaque black, as the PNG reader treats it.
  const int oldCount = entriesOf(dst);
  unsigned char map[KRO_MAX_COLORS];
  for (int i = 0; i < KRO_MAX_COLORS; i++) {
    const Entry old = i < oldCount ? entryAt(dst, i) : Entry{0, 0, 0, KRO_ALPHA_OPAQUE};
    int best = 0;
    int64_t bestDistance = distance(old, fresh[0]);
    for (int j = 1; j < newCount && bestDistance > 0; j++) {
      const int64_t d = distance(old, fresh[j]);
      if (d < bestDistance) best = j, bestDistance = d;  // strict: ties keep the lower index
    }
    map[i] = static_cast<unsigned char>(best);
  }

  remap(dst->pixels, static_cast<size_t>(dst->sx) * static_cast<size_t>(dst->sy), map);
  for (int i = 0; i < KRO_MAX_COLORS; i++) {
    const Entry e = i < newCount ? fresh[i] : Entry{0, 0, 0, KRO_ALPHA_OPAQUE};
    dst->red[i] = e.r;
    dst->green[i] = e.g;
    dst->blue[i] = e.b;
    dst->alpha[i] = e.a;
  }
  dst->colorsTotal = newCount;
  dst->transparent = newTransparent;
}

}  // namespace

extern "C" {

void kroImagePaletteCopy(kroImagePtr dst, kroImagePtr src) {
  kro::detail::guard(0, [&] {
    paletteCopy(dst, src);
    return 0;
  });
}

}  // extern "C"
