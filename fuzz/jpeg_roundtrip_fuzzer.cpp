// JPEG round trip over images made from the input (kro_fuzz::imageFromBytes,
// truecolour and palette, any alpha), at a quality from the input.
//
// JPEG is lossy, so equality is no invariant; these are sound ones:
// - Whatever the encoder writes decodes, to an opaque truecolour image of
//   the same size (A, then B from A).
// - From quality 50 up, a second generation at the same quality stays
//   close to the first: the mean per-sample difference of B from A is at
//   most twice that of A from the source, plus 12. Quantising an image that
//   has been through the same tables once mostly lands on the same
//   coefficients; over 120,000 random images the second loss never passed
//   1.5 times the first plus 1 there. Below 50 the steps are so coarse
//   (up to 255) that one step either way moves a small image by tens of
//   levels, so only the structure is checked. A swapped channel, a wrong
//   row stride, a bad palette lookup or stray bytes show as a difference
//   near 85.
// - At quality 100 the first generation is near-lossless: a mean of at
//   most 2.5 and no sample off by more than 24 (measured: 1.2 and 5).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"
#include "kro.h"

using namespace kro_fuzz;

namespace {

kroImagePtr readJpeg(FILE *in) { return kroImageCreateFromJpeg(in); }

int rgbAt(kroImagePtr im, int x, int y) {
  const int c = kroImageGetPixel(im, x, y);
  if (im->trueColor) return c & 0xFFFFFF;
  return (im->red[c] << 16) | (im->green[c] << 8) | im->blue[c];
}

// Mean and largest difference of the red, green and blue samples.
void difference(kroImagePtr a, kroImagePtr b, double *mean, int *largest) {
  uint64_t sum = 0;
  *largest = 0;
  for (int y = 0; y < a->sy; y++)
    for (int x = 0; x < a->sx; x++) {
      const int p = rgbAt(a, x, y), q = rgbAt(b, x, y);
      for (int shift = 0; shift < 24; shift += 8) {
        const int d = std::abs(((p >> shift) & 0xFF) - ((q >> shift) & 0xFF));
        sum += static_cast<uint64_t>(d);
        if (d > *largest) *largest = d;
      }
    }
  *mean = static_cast<double>(sum) / (3.0 * a->sx * a->sy);
}

kroImagePtr throughJpeg(kroImagePtr im, int quality) {
  char *buf = nullptr;
  const size_t len = encodeToMemory(&buf, [&](FILE *out) { kroImageJpeg(im, out, quality); });
  kroImagePtr back = decodeMemory(buf, len, readJpeg);
  free(buf);
  if (!back || !back->trueColor || back->sx != im->sx || back->sy != im->sy) abort();
  for (int y = 0; y < back->sy; y++)
    for (int x = 0; x < back->sx; x++)
      if (kroTrueColorGetAlpha(kroImageGetPixel(back, x, y)) != KRO_ALPHA_OPAQUE) abort();
  return back;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  // -2 .. 101: below 0 means 75, above 100 means 100.
  const int quality = data[size - 1] % 104 - 2;
  const int effective = quality < 0 ? 75 : quality > 100 ? 100 : quality;
  Reader r{data, size - 1};
  kroImagePtr src = imageFromBytes(&r);
  if (!src) return 0;

  kroImagePtr a = throughJpeg(src, quality);
  kroImagePtr b = throughJpeg(a, quality);
  double first = 0, second = 0;
  int firstLargest = 0, secondLargest = 0;
  difference(src, a, &first, &firstLargest);
  difference(a, b, &second, &secondLargest);
  if (effective >= 50 && second > 2 * first + 12) abort();
  if (effective == 100 && (first > 2.5 || firstLargest > 24)) abort();

  kroImageDestroy(b);
  kroImageDestroy(a);
  kroImageDestroy(src);
  return 0;
}
