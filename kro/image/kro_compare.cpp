// Image comparison: the difference mask of two images (docs/comparison.md).
#include <algorithm>
#include <cstring>

#include "kro_internal.h"
#include "kro_stream.h"

namespace kro::detail {
namespace {

// Every fully transparent pixel looks the same, whatever its red, green
// and blue: they all become this one value.
constexpr uint32_t kClear = uint32_t{KRO_ALPHA_TRANSPARENT} << 24;

inline uint32_t shown(uint32_t packed) {
  packed &= 0x7FFFFFFFu;  // only 7 alpha bits exist
  return (packed >> 24) == KRO_ALPHA_TRANSPARENT ? kClear : packed;
}

int colorsOf(const kroImageStruct &im) {
  return im.trueColor ? 0 : std::clamp(im.colorsTotal, 0, KRO_MAX_COLORS);
}

// What each of the 256 indexes shows, as the writers put it in a file:
// channels in their low 8 bits, alpha clamped, the transparent entry fully
// transparent, and indexes past the entries in use opaque black.
void shownPalette(const kroImageStruct &im, uint32_t out[KRO_MAX_COLORS]) {
  const int n = colorsOf(im);
  for (int i = 0; i < KRO_MAX_COLORS; i++) {
    if (i >= n) {
      out[i] = 0;
      continue;
    }
    const int a =
        i == im.transparent ? KRO_ALPHA_TRANSPARENT : std::clamp(im.alpha[i], 0, KRO_ALPHA_TRANSPARENT);
    out[i] = shown((static_cast<uint32_t>(a) << 24) | ((static_cast<uint32_t>(im.red[i]) & 0xFF) << 16) |
                   ((static_cast<uint32_t>(im.green[i]) & 0xFF) << 8) |
                   (static_cast<uint32_t>(im.blue[i]) & 0xFF));
  }
}

bool usable(const kroImageStruct *im) {
  if (!im) return fail(KRO_E_ARGUMENT);
  // A streamed image is compared as a decoded one, within the same limits.
  if (!loadPixels(const_cast<kroImagePtr>(im))) return false;
  return validSize(im->sx, im->sy) || fail(KRO_E_LIMIT);
}

bool hasTransparent(const kroImageStruct &im) {
  return im.trueColor ? im.transparent != -1 : im.transparent >= 0 && im.transparent < colorsOf(im);
}

// True when some pixel of the common top-left w x h area shows a different
// colour in a than in b; stops at the first one.
bool pixelsDiffer(const kroImageStruct &a, const kroImageStruct &b, int w, int h) {
  const size_t sa = static_cast<size_t>(a.sx), sb = static_cast<size_t>(b.sx);
  const size_t n = static_cast<size_t>(w);
  uint32_t pa[KRO_MAX_COLORS], pb[KRO_MAX_COLORS];
  if (!a.trueColor) shownPalette(a, pa);
  if (!b.trueColor) shownPalette(b, pb);

  if (!a.trueColor && !b.trueColor) {
    // Equal palettes make equal index rows equal colours; unequal indexes
    // may still show one colour (two entries alike), so they go through
    // both palettes.
    const bool samePalette = std::equal(pa, pa + KRO_MAX_COLORS, pb);
    for (int y = 0; y < h; y++) {
      const unsigned char *ra = a.pixels + static_cast<size_t>(y) * sa;
      const unsigned char *rb = b.pixels + static_cast<size_t>(y) * sb;
      if (samePalette && std::memcmp(ra, rb, n) == 0) continue;
      for (size_t x = 0; x < n; x++)
        if (pa[ra[x]] != pb[rb[x]]) return true;
    }
    return false;
  }
  if (a.trueColor && b.trueColor) {
    for (int y = 0; y < h; y++) {
      const int *ra = a.tpixels + static_cast<size_t>(y) * sa;
      const int *rb = b.tpixels + static_cast<size_t>(y) * sb;
      if (std::memcmp(ra, rb, n * sizeof(int)) == 0) continue;
      for (size_t x = 0; x < n; x++)
        if (shown(static_cast<uint32_t>(ra[x])) != shown(static_cast<uint32_t>(rb[x]))) return true;
    }
    return false;
  }
  // One of each: the palette side through its table.
  const kroImageStruct &pal = a.trueColor ? b : a, &tc = a.trueColor ? a : b;
  const uint32_t *lut = a.trueColor ? pb : pa;
  const size_t sp = static_cast<size_t>(pal.sx), st = static_cast<size_t>(tc.sx);
  for (int y = 0; y < h; y++) {
    const unsigned char *rp = pal.pixels + static_cast<size_t>(y) * sp;
    const int *rt = tc.tpixels + static_cast<size_t>(y) * st;
    for (size_t x = 0; x < n; x++)
      if (lut[rp[x]] != shown(static_cast<uint32_t>(rt[x]))) return true;
  }
  return false;
}

// *ok false when either image could not be compared (KRO_CMP_IMAGE).
int compare(const kroImageStruct *im1, const kroImageStruct *im2, bool *ok) {
  if (!usable(im1) || !usable(im2)) {
    *ok = false;
    return KRO_CMP_IMAGE;
  }
  const kroImageStruct &a = *im1, &b = *im2;
  int mask = 0;
  if (a.sx != b.sx) mask |= KRO_CMP_SIZE_X | KRO_CMP_IMAGE;
  if (a.sy != b.sy) mask |= KRO_CMP_SIZE_Y | KRO_CMP_IMAGE;
  if (colorsOf(a) != colorsOf(b)) mask |= KRO_CMP_NUM_COLORS;
  if (pixelsDiffer(a, b, std::min(a.sx, b.sx), std::min(a.sy, b.sy))) mask |= KRO_CMP_COLOR | KRO_CMP_IMAGE;
  if (hasTransparent(a) != hasTransparent(b) ||
      (a.trueColor && b.trueColor && a.transparent != b.transparent))
    mask |= KRO_CMP_TRANSPARENT;
  if ((a.interlace != 0) != (b.interlace != 0)) mask |= KRO_CMP_INTERLACE;
  if ((a.trueColor != 0) != (b.trueColor != 0)) mask |= KRO_CMP_TRUECOLOR;
  return mask;
}

}  // namespace
}  // namespace kro::detail

using namespace kro::detail;

extern "C" {

int kroImageCompare(kroImagePtr im1, kroImagePtr im2) {
  const ErrorScope scope;
  bool ok = true;
  const int mask = guard(-1, [&] { return compare(im1, im2, &ok); });
  settle(ok && mask >= 0, KRO_E_ARGUMENT);
  return mask < 0 ? KRO_CMP_IMAGE : mask;
}

}  // extern "C"
