// Palette transfer: one image takes another's palette, pixels remapped.
#include "kro_internal.h"
#include "kro_stream.h"

#include <algorithm>
#include <cstdint>

namespace {

struct Entry {
  int r, g, b, a;
};

// A palette as it may be read: the public record can hold any int, so
// counts and values are brought into range before use.
int entriesOf(const kroImageStruct *im) { return std::clamp(im->colorsTotal, 0, KRO_MAX_COLORS); }

// The colour entry i shows: the `transparent` entry is fully transparent
// whatever its alpha says, as the PNG writer and the comparison take it.
Entry entryAt(const kroImageStruct *im, int i) {
  const int a = i == im->transparent ? KRO_ALPHA_TRANSPARENT : std::clamp(im->alpha[i], 0, KRO_ALPHA_TRANSPARENT);
  return {std::clamp(im->red[i], 0, 255), std::clamp(im->green[i], 0, 255), std::clamp(im->blue[i], 0, 255), a};
}

bool invisible(const Entry &e) { return e.a == KRO_ALPHA_TRANSPARENT; }

// Squared distance with alpha weighed as a colour channel: alpha runs
// 0..127 and colours 0..255, so colour differences are scaled by 127 and
// alpha ones by 255, keeping the sum exact in integers (ties stay ties).
int64_t distance(const Entry &p, const Entry &q) {
  const int64_t dr = p.r - q.r, dg = p.g - q.g, db = p.b - q.b, da = p.a - q.a;
  return 127 * 127 * (dr * dr + dg * dg + db * db) + 255 * 255 * da * da;
}

// One lookup per pixel: a small share of a recolor, whose KRO2 decode and
// encode take the rest (and the workers, under KRO_THREADS).
void remap(unsigned char *p, size_t count, const unsigned char *map) {
  for (size_t k = 0; k < count; k++) p[k] = map[p[k]];
}

// False, with dst unchanged, for images it cannot map between.
bool paletteCopy(kroImagePtr dst, kroImagePtr src) {
  using kro::detail::fail;
  if (!dst || !src || dst->trueColor || src->trueColor) return fail(KRO_E_ARGUMENT);
  // A streamed image takes the mapping as its bands are read.
  kro::detail::PixelSource *const stream = kro::detail::sourceOf(*dst);
  if (!stream && (!dst->pixels || !kro::detail::validSize(dst->sx, dst->sy))) return fail(KRO_E_ARGUMENT);
  const int newCount = entriesOf(src);
  if (newCount == 0) return true;  // nothing to map onto: keep what the pixels show

  // Read both palettes before writing either: dst and src may be one image.
  // `stored` is what dst's record takes; `fresh` what each entry shows.
  Entry fresh[KRO_MAX_COLORS], stored[KRO_MAX_COLORS];
  bool anyInvisible = false, anyVisible = false;
  for (int i = 0; i < newCount; i++) {
    fresh[i] = entryAt(src, i);
    stored[i] = {fresh[i].r, fresh[i].g, fresh[i].b, std::clamp(src->alpha[i], 0, KRO_ALPHA_TRANSPARENT)};
    (invisible(fresh[i]) ? anyInvisible : anyVisible) = true;
  }
  const int newTransparent =
      src->transparent >= 0 && src->transparent < newCount ? src->transparent : -1;

  // One decision per index a pixel can hold, not per pixel. An index past
  // the old entries shows opaque black, as the PNG reader treats it. What
  // was invisible stays invisible and what showed keeps showing, wherever
  // the new palette has an entry of that kind: the nearest colour alone
  // would give a logo's clear background an opaque entry of the same
  // red, green and blue, or hide a black line behind a clear black entry.
  const int oldCount = entriesOf(dst);
  unsigned char map[KRO_MAX_COLORS];
  for (int i = 0; i < KRO_MAX_COLORS; i++) {
    const Entry old = i < oldCount ? entryAt(dst, i) : Entry{0, 0, 0, KRO_ALPHA_OPAQUE};
    const bool wantInvisible = invisible(old) ? anyInvisible : !anyVisible;
    int best = -1;
    int64_t bestDistance = 0;
    for (int j = 0; j < newCount; j++) {
      if (invisible(fresh[j]) != wantInvisible) continue;
      const int64_t d = distance(old, fresh[j]);
      if (best < 0 || d < bestDistance) best = j, bestDistance = d;  // strict: ties keep the lower index
      if (bestDistance == 0) break;
    }
    map[i] = static_cast<unsigned char>(best);
  }

  if (stream)
    stream->remapIndexes(map);
  else
    remap(dst->pixels, static_cast<size_t>(dst->sx) * static_cast<size_t>(dst->sy), map);
  for (int i = 0; i < KRO_MAX_COLORS; i++) {
    const Entry e = i < newCount ? stored[i] : Entry{0, 0, 0, KRO_ALPHA_OPAQUE};
    dst->red[i] = e.r;
    dst->green[i] = e.g;
    dst->blue[i] = e.b;
    dst->alpha[i] = e.a;
  }
  dst->colorsTotal = newCount;
  dst->transparent = newTransparent;
  return true;
}

}  // namespace

extern "C" {

void kroImagePaletteCopy(kroImagePtr dst, kroImagePtr src) {
  const kro::detail::ErrorScope scope;
  const bool done = kro::detail::guard(false, [&] { return paletteCopy(dst, src); });
  kro::detail::settle(done, KRO_E_ARGUMENT);
}

}  // extern "C"
