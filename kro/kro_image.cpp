// Image records: creation, release, pixels, palette and settings.
#include "kro_internal.h"

#include <cstdlib>
#include <cstring>

namespace kro::detail {

// Both sides are bounded before they are multiplied, so the 64-bit product cannot wrap; two sides
// within KRO_MAX_DIM can still exceed KRO_MAX_PIXELS.
bool validSize(int sx, int sy) {
  if (sx < 1 || sy < 1 || sx > KRO_MAX_DIM || sy > KRO_MAX_DIM) return false;
  return static_cast<uint64_t>(sx) * static_cast<uint64_t>(sy) <= KRO_MAX_PIXELS;
}

// Pixels come back uninitialised, so the caller must fill them before the image is read. The whole
// palette starts as opaque black with no entries in use.
kroImagePtr newImage(int sx, int sy, bool trueColor) {
  if (!validSize(sx, sy)) return nullptr;
  size_t count = 0, bytes = 0;
  if (!mulSize(static_cast<size_t>(sx), static_cast<size_t>(sy), &count)) return nullptr;
  if (!mulSize(count, trueColor ? sizeof(int) : 1, &bytes)) return nullptr;

  // Zeroed memory leaves the pixel pointer that is not set below null, which lets kroImageDestroy
  // free both.
  auto *im = static_cast<kroImagePtr>(std::calloc(1, sizeof(kroImageStruct)));
  if (!im) return nullptr;
  void *px = std::malloc(bytes);
  if (!px) {
    std::free(im);
    return nullptr;
  }
  im->sx = sx;
  im->sy = sy;
  im->trueColor = trueColor ? 1 : 0;
  // Zero is a valid index, so "no transparent colour" needs its own value.
  im->transparent = -1;
  for (int i = 0; i < KRO_MAX_COLORS; i++) im->alpha[i] = KRO_ALPHA_OPAQUE;
  if (trueColor)
    im->tpixels = static_cast<int *>(px);
  else
    im->pixels = static_cast<unsigned char *>(px);
  return im;
}

// A stream that cannot seek still returns true, with `seekable` false. False means the position
// was moved to the end and could not be restored.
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
  if (std::fseek(f, pos, SEEK_SET) != 0) return false;
  *seekable = true;
  *start = pos;
  *left = end > pos ? static_cast<uint64_t>(end - pos) : 0;
  return true;
}

}  // namespace kro::detail

using namespace kro::detail;

extern "C" {

// Every pixel holds index 0, so the first colour allocated afterwards becomes the background.
kroImagePtr kroImageCreate(int sx, int sy) {
  kroImagePtr im = newImage(sx, sy, false);
  if (im) std::memset(im->pixels, 0, static_cast<size_t>(sx) * static_cast<size_t>(sy));
  return im;
}

kroImagePtr kroImageCreateTrueColor(int sx, int sy) {
  kroImagePtr im = newImage(sx, sy, true);
  if (im)
    std::memset(im->tpixels, 0, static_cast<size_t>(sx) * static_cast<size_t>(sy) * sizeof(int));
  return im;
}

void kroImageDestroy(kroImagePtr im) {
  if (!im) return;
  std::free(im->pixels);
  std::free(im->tpixels);
  std::free(im);
}

void kroImageInterlace(kroImagePtr im, int interlace) {
  if (im) im->interlace = interlace ? 1 : 0;
}

// Only the setting changes; the entry's alpha stays as it was.
void kroImageColorTransparent(kroImagePtr im, int color) {
  if (!im) return;
  // Palette images take -1 or an index a palette can have; writers skip an
  // index past the entries in use. Truecolour images take a packed colour.
  if (!im->trueColor && (color < -1 || color >= KRO_MAX_COLORS)) return;
  im->transparent = color;
}

// Outside the image the result is 0, which is also a valid colour or index.
int kroImageGetPixel(kroImagePtr im, int x, int y) {
  if (!im || x < 0 || y < 0 || x >= im->sx || y >= im->sy) return 0;
  // Rows are stored top to bottom without padding: with sx = 10, pixel (3, 2) is at 23.
  const size_t at = static_cast<size_t>(y) * static_cast<size_t>(im->sx) + static_cast<size_t>(x);
  return im->trueColor ? im->tpixels[at] : im->pixels[at];
}

void kroImageSetPixel(kroImagePtr im, int x, int y, int color) {
  if (!im || x < 0 || y < 0 || x >= im->sx || y >= im->sy) return;
  const size_t at = static_cast<size_t>(y) * static_cast<size_t>(im->sx) + static_cast<size_t>(x);
  if (im->trueColor)
    im->tpixels[at] = color;
  else if (color >= 0 && color < KRO_MAX_COLORS)
    im->pixels[at] = static_cast<unsigned char>(color);
}

// Appends without looking for an equal colour; -1 when the palette is full or the image is
// truecolour.
int kroImageColorAllocateAlpha(kroImagePtr im, int r, int g, int b, int a) {
  if (!im || im->trueColor || im->colorsTotal >= KRO_MAX_COLORS) return -1;
  const int i = im->colorsTotal++;
  // Colours wrap while alpha is clamped: a red of 256 becomes 0, an alpha of 200 becomes
  // KRO_ALPHA_TRANSPARENT.
  im->red[i] = r & 0xFF;
  im->green[i] = g & 0xFF;
  im->blue[i] = b & 0xFF;
  im->alpha[i] = a < 0 ? 0 : (a > KRO_ALPHA_TRANSPARENT ? KRO_ALPHA_TRANSPARENT : a);
  return i;
}

}  // extern "C"
