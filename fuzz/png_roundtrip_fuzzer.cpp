// PNG round trip. The input is a PNG file, or else the description of an
// image made through the public calls (kro_fuzz::imageFromBytes), which
// reaches images no decoder returns: pixels past colorsTotal, any
// transparent value, long thin sizes. Invariants: whatever the encoder
// writes decodes; once through the encoder and decoder (image A), a second
// encode and decode gives exactly A, in exactly the bytes A encodes to, so
// the encoder's normalisations are fixed points; and an image of valid
// pixels and no transparent setting comes back with the same colours (the
// palette order is the codec's). Never a crash, leak or hang.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "kro.h"
#include "png_mutator.h"

using namespace kro_fuzz;

namespace {

kroImagePtr readPng(FILE *in) { return kroImageCreateFromPng(in); }

int colorAt(kroImagePtr im, int x, int y) {
  const int c = kroImageGetPixel(im, x, y);
  if (im->trueColor) return c;
  return kroTrueColorAlpha(im->red[c], im->green[c], im->blue[c], im->alpha[c]);
}

bool sameColors(kroImagePtr a, kroImagePtr b) {
  if (a->sx != b->sx || a->sy != b->sy || !a->trueColor != !b->trueColor) return false;
  for (int y = 0; y < a->sy; y++)
    for (int x = 0; x < a->sx; x++)
      if (colorAt(a, x, y) != colorAt(b, x, y)) return false;
  return true;
}

// Pixels the public calls made valid: palette indexes below colorsTotal,
// truecolour alpha 0 .. 127; and no transparent setting, which PNG stores
// as a change of alpha.
bool plainImage(kroImagePtr im) {
  if (im->transparent != -1) return false;
  for (int y = 0; y < im->sy; y++)
    for (int x = 0; x < im->sx; x++) {
      const int c = kroImageGetPixel(im, x, y);
      if (im->trueColor ? c < 0 : c >= im->colorsTotal) return false;
    }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const bool isPng = size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0;
  if (isPng && size >= 24 && uint64_t{be32(data + 16)} * be32(data + 20) > kMaxFuzzPixels) return 0;
  Reader r{data, size};
  kroImagePtr src = isPng ? decodeMemory(data, size, readPng) : imageFromBytes(&r);
  if (!src) return 0;

  char *first = nullptr;
  const size_t firstLen = encodeToMemory(&first, [&](FILE *out) { kroImagePng(src, out); });
  kroImagePtr a = decodeMemory(first, firstLen, readPng);
  if (!a) abort();
  if (!isPng && plainImage(src) && !sameColors(src, a)) abort();

  char *second = nullptr;
  const size_t secondLen = encodeToMemory(&second, [&](FILE *out) { kroImagePng(a, out); });
  kroImagePtr b = decodeMemory(second, secondLen, readPng);
  if (!b || !sameImage(a, b)) abort();
  char *third = nullptr;
  const size_t thirdLen = encodeToMemory(&third, [&](FILE *out) { kroImagePng(b, out); });
  if (thirdLen != secondLen || std::memcmp(second, third, secondLen) != 0) abort();

  free(first);
  free(second);
  free(third);
  kroImageDestroy(b);
  kroImageDestroy(a);
  kroImageDestroy(src);
  return 0;
}
